// The report: its lines for a few files and for what the tool refuses,
// and the encoders checked against the reference over lengths and byte
// mixes that hit the edges of their vector steps and of the output buffer.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_mixes.h"
#include "harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

// ---------------------------------------------------------------------------
// The report.

TEST_F(DumpTest, FiveByteExample) {
  const Result r =
      run({file("five", std::string_view("\x48\x69\x00\x0a\xff", 5))});
  EXPECT_EQ(r.out,
            "flie len = 5\n"
            "size flie = 5\n"
            "------------------------------------------------->\n"
            "48 69 0 a ff \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DumpTest, EveryByteValue) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const Result r = run({file("all", bytes)});
  expect_dump(r, bytes);
  // Spelled out, in case the reference above shares a mistake.
  EXPECT_EQ(r.out.substr(header(256).size(), 20), "0 1 2 3 4 5 6 7 8 9 ");
  EXPECT_NE(r.out.find(" e f 10 11 "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(" fd fe ff \n"));
  EXPECT_EQ(r.out.find("ffffff"), std::string::npos);
  EXPECT_EQ(r.out.find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(DumpTest, EmptyFile) {
  const Result r = run({file("empty", "")});
  EXPECT_EQ(r.out, "flie len = 0\nsize flie = 0\n" + kSeparator + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DumpTest, RefusesWhatItCannotDump) {
  const std::string f = file("f", "x");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const std::string& out;
  } cases[] = {
      {"no path", {}, kArgcError},
      {"two paths", {f, f}, kArgcError},
      {"three paths", {f, f, f}, kArgcError},
      {"missing file", {(dir_ / "missing").string()}, kOpenError},
      {"empty path", {""}, kOpenError},
      {"directory", {dir_.string()}, kOpenError},
      {"root directory", {"/"}, kOpenError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_failure(run(c.args), c.out);
  }
}

TEST_F(DumpTest, NamesThatLookLikeOptionsAreFiles) {
  for (const std::string name : {"--help", "-", "-v", "--"}) {
    SCOPED_TRACE(name);
    const std::string bytes = "contents of " + name;
    file(name, bytes);
    Launch launch;
    launch.args = {name};
    launch.cwd = dir_;
    expect_dump(run(launch), bytes);
  }
}

// ---------------------------------------------------------------------------
// The encoders, checked against the reference over lengths and bit patterns
// that hit the edges of their vector steps and of the output buffer.

TEST_F(DumpTest, RandomFilesOfManySizes) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  // Around the largest buffer held inline, the 8 KiB pieces the dump is
  // encoded in, and the output buffer.
  for (const std::size_t around :
       {std::size_t{1} << 10, std::size_t{8} << 10, std::size_t{16} << 10,
        std::size_t{64} << 10, std::size_t{128} << 10, std::size_t{1} << 20}) {
    for (std::size_t n = around - 3; n <= around + 3; ++n) sizes.push_back(n);
  }
  // Past the inline buffer by more than a stray store's slack, and by a
  // page: a heap-sized file read into the buffer object overruns main's
  // frame.
  sizes.insert(sizes.end(), {1100, 4096});
  // Beyond 4 MiB the buffer is rounded up to whole 2 MiB pages, and from
  // 8 MiB on the length is first held against the memory that can be had.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t n : {3 * kMiB + 12345, 4 * kMiB + 1, 5 * kMiB + 12345,
                              6 * kMiB - 1, 8 * kMiB + 3}) {
    sizes.push_back(n);
  }
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string bytes = random_bytes(n, static_cast<std::uint32_t>(n));
    expect_dump(run({file("random", bytes)}), bytes);
  }
}

// Output is written 128 KiB at a time, and the input encoded 8 KiB at a
// time into a buffer with room for one piece past that. Inputs of long
// tokens (ab) with some short ones (7) first, so that the dump ends right at
// or beside a write boundary, or a whole piece of long tokens starts with
// the buffer one byte short of a write: an encoder given any less room than
// it needs stores past the buffer, which the sanitizer build catches.
TEST_F(DumpTest, OutputAroundEveryWriteBoundary) {
  constexpr std::size_t kWrite = std::size_t{128} << 10;
  constexpr std::size_t kPiece = std::size_t{8} << 10;
  // n bytes whose first `shorts` have one-digit tokens.
  const auto input = [](std::size_t n, std::size_t shorts) {
    return std::string(shorts, '\x07') + std::string(n - shorts, '\xab');
  };
  std::vector<std::string> inputs;
  // Dumps of k writes and d characters.
  for (std::size_t k = 1; k <= 3; ++k) {
    for (const int d : {-2, -1, 0, 1, 2}) {
      const std::size_t total = k * kWrite + static_cast<std::size_t>(d);
      for (std::size_t n = (total - 100) / 3;; ++n) {
        const std::size_t longest = header(n).size() + 3 * n + 1;
        if (longest >= total && longest - total <= n) {
          inputs.push_back(input(n, longest - total));
          break;
        }
      }
    }
  }
  // Six pieces that leave the buffer at a write less one, then a seventh.
  const std::size_t n = 7 * kPiece;
  const std::size_t before = header(n).size() + 3 * (6 * kPiece);
  inputs.push_back(input(n, before - (kWrite - 1)));
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    expect_dump(run({file("boundary", bytes)}), bytes);
  }
}

TEST_F(DumpTest, BytePatternsAtEveryShortLength) {
  const struct {
    const char* what;
    std::function<unsigned char(std::size_t)> byte;
  } patterns[] = {
      {"all below 0x10", mixes::below_0x10},
      {"all 0x10 and up", mixes::from_0x10},
      {"alternating", mixes::alternating},
      {"zeros", [](std::size_t) { return 0; }},
  };
  for (const auto& p : patterns) {
    for (std::size_t n = 0; n <= 100; ++n) {
      SCOPED_TRACE(std::string(p.what) + ", length " + std::to_string(n));
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(p.byte(i));
      expect_dump(run({file("pattern", bytes)}), bytes);
    }
  }
}

// Every arrangement of short and long tokens in a run of eight bytes, at each
// of the four places a run can take in a 32-byte step.
TEST_F(DumpTest, EveryMixOfShortAndLongTokens) {
  std::string bytes(std::size_t{8} << 10, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(mixes::arrangement_of_eight(i));
  }
  expect_dump(run({file("mixes", bytes)}), bytes);
}

}  // namespace
