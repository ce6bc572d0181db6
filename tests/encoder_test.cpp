// The encoders' contract, checked on each encoder of the tool's table as
// the tool builds it: encode(in, out) writes exactly the reference tokens,
// returns their length, reads nothing past its input and stores nothing past
// encoded_bound(in.size()). Input and output each end right at an
// inaccessible page, so a stray access crashes the test.

#define BYTEDUMP_NO_MAIN
// The tool's own source, so that what is tested is what ships.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "byte_mixes.h"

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

std::string reference(std::span<const std::uint8_t> in) {
  std::string out;
  for (const std::uint8_t byte : in) {
    std::array<char, 4> text{};
    const int n = std::snprintf(text.data(), text.size(), "%x ", byte);
    out.append(text.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Byte i of a mix, from a generator seeded by the mix.
struct Mix {
  const char* what;
  std::uint8_t (*byte)(std::size_t i, std::mt19937& rng);
};

const Mix kMixes[] = {
    {"random",
     [](std::size_t, std::mt19937& rng) {
       return static_cast<std::uint8_t>(rng());
     }},
    {"all below 0x10",
     [](std::size_t i, std::mt19937&) { return mixes::below_0x10(i); }},
    {"all 0x10 and up",
     [](std::size_t i, std::mt19937&) { return mixes::from_0x10(i); }},
    {"alternating",
     [](std::size_t i, std::mt19937&) { return mixes::alternating(i); }},
    {"zeros", [](std::size_t, std::mt19937&) { return std::uint8_t{0}; }},
    {"all 0xff", [](std::size_t, std::mt19937&) { return std::uint8_t{0xff}; }},
    {"every arrangement of eight",
     [](std::size_t i, std::mt19937&) {
       return mixes::arrangement_of_eight(i);
     }},
};

// Shown by its name where a test names its parameter.
void PrintTo(const EncoderEntry& entry, std::ostream* os) {
  *os << entry.encoder.name;
}

// Every encoder of the tool's table, whether or not this CPU can run it: one
// it can't shows as skipped.
class EncoderContract : public testing::TestWithParam<EncoderEntry> {};

// For every length up to 400 bytes, and for 8 KiB (the tool's piece), in
// each mix: exactly the reference tokens, their length returned, nothing
// read past the input and nothing stored past encoded_bound.
TEST_P(EncoderContract, ExactTokensWithinTheBound) {
  const EncoderEntry& entry = GetParam();
  if (!cpu_has(entry)) {
    GTEST_SKIP() << "this CPU lacks what the " << entry.encoder.name
                 << " encoder needs";
  }
  std::vector<std::size_t> lengths(401);
  for (std::size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  lengths.push_back(kPiece);
  for (const Mix& mix : kMixes) {
    std::mt19937 rng(42);
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(std::string(mix.what) + ", length " + std::to_string(n));
      Guarded in(n);
      Guarded out(encoded_bound(n));
      ASSERT_TRUE(in.ok() && out.ok());
      auto* bytes = reinterpret_cast<std::uint8_t*>(in.data());
      for (std::size_t i = 0; i < n; ++i) bytes[i] = mix.byte(i, rng);
      const std::span<const std::uint8_t> input(bytes, n);
      const std::size_t written =
          entry.encoder.encode(input, std::span(out.data(), out.size()));
      const std::string expected = reference(input);
      ASSERT_EQ(written, expected.size());
      ASSERT_LE(written, kMaxTokenChars * n);
      ASSERT_EQ(std::string_view(out.data(), written), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderContract, testing::ValuesIn(kEncoders),
                         [](const testing::TestParamInfo<EncoderEntry>& info) {
                           return std::string(info.param.encoder.name);
                         });

// Dispatch's choice for every set of the features the table names, held
// against what each encoder is documented to need: AVX-512 F, BW, VBMI and
// VBMI2 with POPCNT for "avx512", AVX2 with POPCNT for "avx2", and the
// portable one anywhere else.
TEST(Dispatch, ChoiceFollowsEveryFeatureSet) {
  std::vector<unsigned> features;
  for (const EncoderEntry& entry : kEncoders) {
    for (std::size_t i = 0; i < entry.count; ++i) {
      if (std::find(features.begin(), features.end(), entry.needs[i]) ==
          features.end()) {
        features.push_back(entry.needs[i]);
      }
    }
  }
  ASSERT_LT(features.size(), 16U);
  for (unsigned set = 0; set < (1U << features.size()); ++set) {
    const auto in_set = [&](unsigned feature) {
      const auto at = std::find(features.begin(), features.end(), feature);
      return at != features.end() &&
             ((set >> (at - features.begin())) & 1U) != 0;
    };
    const NamedEncoder chosen = choose_encoder(in_set);
    NamedEncoder expected{"portable", encode_portable};
#if BYTEDUMP_VECTOR
    if (in_set(x86_cpu_AVX2) && in_set(x86_cpu_POPCNT)) {
      expected = {"avx2", encode_avx2};
    }
    if (in_set(x86_cpu_AVX512F) && in_set(x86_cpu_AVX512BW) &&
        in_set(x86_cpu_AVX512_VBMI) && in_set(x86_cpu_AVX512_VBMI2) &&
        in_set(x86_cpu_POPCNT)) {
      expected = {"avx512", encode_avx512};
    }
#endif
    SCOPED_TRACE(testing::Message() << "feature set " << set);
    EXPECT_STREQ(chosen.name, expected.name);
    EXPECT_EQ(chosen.encode, expected.encode);
  }
}

}  // namespace
