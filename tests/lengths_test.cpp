// Special files and lengths: files whose length is not what reading them
// yields, lengths past what the process may hold, and a 64-bit length
// dumped whole (LargeDumpTest, gigabytes through a pipe).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

// ---------------------------------------------------------------------------
// Files whose length is not what reading them yields.

TEST_F(DumpTest, ZeroSizeSpecialFilesDumpAsEmpty) {
  for (const char* path : {"/dev/zero", "/proc/self/status", "/proc/version"}) {
    SCOPED_TRACE(path);
    expect_dump(run({path}), "");
  }
}

TEST_F(DumpTest, NamedPipeHasNoLength) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Holding both ends lets the tool's open go through and finds it data.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  expect_failure(run({fifo}), "flie len = -1\n" + kMallocError);
  ::close(writer);
}

TEST_F(DumpTest, ShortReadIsAFailure) {
  // sysfs attributes report a size of 4096 and hold far less.
  for (const char* path :
       {"/sys/kernel/mm/transparent_hugepage/enabled",
        "/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online",
        "/sys/power/state"}) {
    struct stat st = {};
    if (::stat(path, &st) != 0 || st.st_size != 4096) continue;
    const std::string contents = contents_of(path);
    if (contents.empty() || contents.size() >= 4096) continue;
    SCOPED_TRACE(path);
    expect_failure(run({path}), "flie len = 4096\nsize flie = " +
                                    std::to_string(contents.size()) +
                                    "\nfread error!!!\n");
    return;
  }
  SKIP_UNLESS_CI(std::string("no sysfs file that reports more than it holds"));
}

// ---------------------------------------------------------------------------
// Large files: the length is 64-bit, and a buffer that can't be had is
// reported after the true length. Where size_t has 32 bits these lengths
// are past any buffer, and one cut to 32 bits would ask for 0 or 1 byte.

TEST_F(DumpTest, FileLargerThanMemoryLimitIsRefusedWithItsTrueLength) {
  if (kSanitized)
    // Expected: the one skip of the sanitizer build.
    GTEST_SKIP() << "the sanitizer runtime needs unlimited address space";
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  for (const std::uint64_t size :
       {2 * kGiB, 3 * kGiB, 4 * kGiB - 1, 4 * kGiB, 4 * kGiB + 1, 5 * kGiB}) {
    SCOPED_TRACE(size);
    Launch launch;
    launch.args = {sparse("big", size)};
    launch.address_space = kGiB;
    expect_failure(run(launch),
                   "flie len = " + std::to_string(size) + "\n" + kMallocError);
  }
}

// The word size of the tool under test: BYTEDUMP_TOOL_BITS where it is not
// the suite's own (an emulated 32-bit tool), else the suite's.
unsigned tool_bits() {
  const char* set = std::getenv("BYTEDUMP_TOOL_BITS");
  return set != nullptr ? static_cast<unsigned>(std::strtoul(set, nullptr, 10))
                        : static_cast<unsigned>(8 * sizeof(void*));
}

// Where size_t has 32 bits the largest buffer is 2 GiB less 4 MiB: the most
// whole huge pages the allocator grants with their alignment. A length past
// it is refused with its true length before the memory check, so the run
// never volunteers for the OOM killer over a buffer it can't have. Its
// oom_score_adj is read at its first write, which comes after that. A
// fixture of its own: a 64-bit tool has buffers for these lengths, so the
// native suites leave it out, and the emulated run keeps it for 32-bit
// targets alone.
class Word32Test : public DumpTest {};

TEST_F(Word32Test, LengthPastTheLargestBufferIsRefusedUnchecked) {
  ASSERT_EQ(tool_bits(), 32U) << "run for a 32-bit tool only";
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 31) - (4 << 20);
  const std::string own = contents_of("/proc/self/oom_score_adj");
  for (const std::uint64_t size :
       {kLargest + 1, kLargest + (2 << 20) - 1, (std::uint64_t{1} << 31) - 1}) {
    SCOPED_TRACE(size);
    pid_t pid = 0;
    std::optional<std::string> seen;
    std::string out;
    Launch launch;
    launch.args = {sparse("big", size)};
    launch.on_start = [&](pid_t p) { pid = p; };
    launch.on_output = [&](std::string_view piece) {
      if (!seen) {
        seen = contents_of("/proc/" + std::to_string(pid) + "/oom_score_adj");
      }
      out.append(piece);
    };
    const Result r = run(launch);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(out, "flie len = " + std::to_string(size) + "\n" + kMallocError);
    EXPECT_EQ(seen.value_or("(never read)"), own) << "volunteered";
  }
}

// Gigabytes through a pipe: a fixture of its own so the run can leave it out.
class LargeDumpTest : public DumpTest {};

TEST_F(LargeDumpTest, SparseFileOverTwoGibIsDumpedWhole) {
  constexpr std::uint64_t kSize = std::uint64_t{3} << 30;
  constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
  // Marks at the start, on both sides of 2 GiB and at the very end.
  const std::vector<std::pair<std::uint64_t, unsigned char>> marks = {
      {0, 0x01},
      {k2GiB - 1, 0x7f},
      {k2GiB, 0x80},
      {k2GiB + 1, 0x0a},
      {kSize - 1, 0xff}};
  const std::string path = sparse("big", kSize);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& [at, value] : marks) {
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);

  std::vector<StreamMatcher::Segment> expected = {{header(kSize), 1}};
  std::uint64_t next = 0;
  for (const auto& [at, value] : marks) {
    expected.push_back({"0 ", at - next});
    expected.push_back({token(value), 1});
    next = at + 1;
  }
  expected.push_back({"\n", 1});
  StreamMatcher matcher(std::move(expected));

  Launch launch;
  launch.args = {path};
  launch.on_output = [&](std::string_view piece) { matcher.feed(piece); };
  launch.deadline = std::chrono::seconds(540);  // its ctest timeout is 600 s
  const Result r = run(launch);
  EXPECT_TRUE(matcher.complete());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
