// The encoders' contract, checked on the encoders as the tool builds them:
// for every length up to a few hundred bytes and each mix of short and long
// tokens, encode(in, out) writes exactly the reference tokens, returns their
// length, reads nothing past its input and stores nothing past
// encoded_bound(in.size()). Input and output each end right at an
// inaccessible page, so a stray access crashes the test.

#define BYTEDUMP_NO_MAIN
// The tool's own source, so that what is tested is what ships.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../test.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

// size bytes that end where an inaccessible page begins.
class Guarded {
 public:
  explicit Guarded(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (size + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (::mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) return;
    data_ = base_ + mapped_ - page - size;
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
  }

  [[nodiscard]] bool ok() const { return data_ != nullptr; }
  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::size_t mapped_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

// Each encoder this CPU can run.
std::vector<NamedEncoder> usable_encoders() {
  std::vector<NamedEncoder> list;
  for_each_usable_encoder([&list](NamedEncoder e) { list.push_back(e); });
  return list;
}

std::string reference(std::span<const std::uint8_t> in) {
  std::string out;
  for (const std::uint8_t byte : in) {
    std::array<char, 4> text{};
    const int n = std::snprintf(text.data(), text.size(), "%x ", byte);
    out.append(text.data(), static_cast<std::size_t>(n));
  }
  return out;
}

TEST(EncoderContract, ExactTokensWithinTheBound) {
  std::mt19937 rng(42);
  const struct {
    const char* what;
    std::function<std::uint8_t(std::size_t)> byte;
  } mixes[] = {
      {"random", [&rng](std::size_t) { return rng() & 0xff; }},
      {"all below 0x10", [](std::size_t i) { return i * 7 % 16; }},
      {"all 0x10 and up", [](std::size_t i) { return 16 + i * 37 % 240; }},
      {"alternating", [](std::size_t i) { return i % 2 != 0 ? 0xab : 0x05; }},
      {"zeros", [](std::size_t) { return 0; }},
      {"all 0xff", [](std::size_t) { return 0xff; }},
  };
  for (const NamedEncoder& encoder : usable_encoders()) {
    for (const auto& mix : mixes) {
      for (std::size_t n = 0; n <= 400; ++n) {
        SCOPED_TRACE(std::string(encoder.name) + ", " + mix.what + ", length " +
                     std::to_string(n));
        Guarded in(n);
        Guarded out(encoded_bound(n));
        ASSERT_TRUE(in.ok() && out.ok());
        auto* bytes = reinterpret_cast<std::uint8_t*>(in.data());
        for (std::size_t i = 0; i < n; ++i) bytes[i] = mix.byte(i);
        const std::span<const std::uint8_t> input(bytes, n);
        const std::size_t written =
            encoder.encode(input, std::span(out.data(), out.size()));
        const std::string expected = reference(input);
        ASSERT_EQ(written, expected.size());
        ASSERT_LE(written, kMaxTokenChars * n);
        ASSERT_EQ(std::string_view(out.data(), written), expected);
      }
    }
  }
}

}  // namespace
