// Every encoder this CPU runs, on the input's bytes from each start offset
// within the widest vector's width and at every length (up to 256 bytes,
// then the whole rest): exactly the reference tokens, their length
// returned, nothing read past the input and nothing stored past
// encoded_bound, with input and output each ending at an inaccessible page.
// The reference is checked against the portable encoder on the whole input
// first, so each encoder gives exactly the portable encoder's tokens.

#define BYTEDUMP_NO_MAIN
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

namespace {

constexpr std::size_t kMostInput = std::size_t{1} << 16;
constexpr std::size_t kWidth = 64;  // the AVX-512 encoder's loads
// Past this, only the whole rest from each offset: the vector loops' steps
// and look-ahead all meet their boundaries well below it.
constexpr std::size_t kEveryLengthUpTo = 256;

// A mapping whose last page is inaccessible: a buffer of n bytes placed to
// end right at it.
class Guarded {
 public:
  explicit Guarded(std::size_t most) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (most + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) fuzz::fail("mmap");
    end_ = static_cast<char*>(base) + mapped_ - page;
    if (::mprotect(end_, page, PROT_NONE) != 0) fuzz::fail("mprotect");
  }
  [[nodiscard]] char* ending(std::size_t n) const { return end_ - n; }

 private:
  std::size_t mapped_ = 0;
  char* end_ = nullptr;
};

// The "%x " tokens, built apart from the tool's tables, and where each
// byte's token starts (one entry more, for the end).
void reference(std::string_view bytes, std::string& tokens,
               std::vector<std::size_t>& starts) {
  constexpr std::string_view kHex = "0123456789abcdef";
  tokens.clear();
  starts.assign(1, 0);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 16) tokens += kHex[b / 16];
    tokens += kHex[b % 16];
    tokens += ' ';
    starts.push_back(tokens.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes = fuzz::input(data, size);
  if (size > kMostInput) return 0;
  static const Guarded in_area(kMostInput);
  static const Guarded out_area(encoded_bound(kMostInput));
  std::string tokens;
  std::vector<std::size_t> starts;
  reference(bytes, tokens, starts);
  for_each_usable_encoder([&](NamedEncoder encoder) {
    for (std::size_t from = 0; from < kWidth && from <= size; ++from) {
      const std::size_t rest = size - from;
      for (std::size_t n = 0; n <= rest; ++n) {
        if (n > kEveryLengthUpTo) n = rest;
        auto* in = reinterpret_cast<std::uint8_t*>(in_area.ending(n));
        if (n > 0) std::memcpy(in, data + from, n);
        const std::size_t bound = encoded_bound(n);
        char* out = out_area.ending(bound);
        // A token left from an earlier run can't pass for one written.
        std::memset(out, '#', bound);
        const std::size_t written =
            encoder.encode(std::span(in, n), std::span(out, bound));
        const std::string_view want = std::string_view(tokens).substr(
            starts[from], starts[from + n] - starts[from]);
        if (written != want.size() || std::string_view(out, written) != want) {
          fuzz::fail(std::string(encoder.name) + " encoder, bytes " +
                     std::to_string(from) + " to " + std::to_string(from + n) +
                     ": wrote " + std::to_string(written) + " characters \"" +
                     std::string(out, std::min(written, bound)) +
                     "\", want \"" + std::string(want) + "\"");
        }
      }
    }
  });
  return 0;
}
