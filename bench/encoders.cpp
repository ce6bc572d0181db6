// Encoder benchmark, built from the tool's own source: GB/s of input for
// each encoder this CPU can run, hot (one 8 KiB piece encoded over and over,
// in cache) and streamed (a 256 MiB buffer, allocated as the tool allocates
// it, encoded piece by piece as the tool does), on random bytes and on
// text-like bytes (all below 0x20, so half the tokens are one digit). The
// output goes to a buffer that stays in cache, never to a file.
//
//   encoders [MiB]    the streamed buffer's size, 256 by default

#define BYTEDUMP_NO_MAIN
#include <time.h>

#include <random>
#include <vector>

#include "../test.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Median of five timings of one pass over in, piece by piece; GB/s.
double rate(Encoder encode, std::span<const std::uint8_t> in,
            std::size_t passes) {
  static std::vector<char> out(encoded_bound(kPiece));
  std::array<double, 5> rates{};
  std::size_t sink = 0;
  for (double& r : rates) {
    const double start = now();
    for (std::size_t pass = 0; pass < passes; ++pass) {
      for (std::size_t at = 0; at < in.size(); at += kPiece) {
        const auto piece = in.subspan(at, std::min(kPiece, in.size() - at));
        sink += encode(piece, out);
      }
    }
    r = static_cast<double>(in.size() * passes) / (now() - start) / 1e9;
  }
  if (sink == 0) std::puts("");  // keeps the work from being optimised out
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  Output out;
  ByteBuffer streamed =
      allocate_buffer(static_cast<std::int64_t>(mib << 20), out);
  if (!streamed) {
    std::puts("can't allocate the streamed buffer");
    return 1;
  }
  std::mt19937 rng(1);
  const struct {
    const char* name;
    unsigned mask;
  } mixes[] = {{"random", 0xff}, {"text-like", 0x1f}};
  std::printf(
      "| encoder | bytes | hot GB/s | streamed GB/s | streamed / hot |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& mix : mixes) {
    for (std::uint8_t& b : streamed.writable()) {
      b = static_cast<std::uint8_t>(rng() & mix.mask);
    }
    const auto all = streamed.bytes();
    const auto hot = all.first(kPiece);
    for_each_usable_encoder([&](NamedEncoder e) {
      const double h = rate(e.encode, hot, (std::size_t{1} << 30) / kPiece);
      const double s = rate(e.encode, all, 1);
      std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", e.name, mix.name, h, s,
                  s / h);
    });
  }
  return 0;
}
