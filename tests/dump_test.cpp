// Black-box tests: run the built tool (path in $BYTEDUMP) and check the exact
// bytes on standard output, standard error and the exit status. What runs
// the tool and builds the expected output is in harness.h; here are the
// fixtures and cases.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "byte_mixes.h"
#include "harness.h"
#include "short_io_report.h"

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
// reported after the true length.

TEST_F(DumpTest, FileLargerThanMemoryLimitIsRefusedWithItsTrueLength) {
  if (kSanitized)
    // Expected: the one skip of the sanitizer build.
    GTEST_SKIP() << "the sanitizer runtime needs unlimited address space";
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  for (const std::uint64_t size :
       {2 * kGiB, 3 * kGiB, 4 * kGiB - 1, 4 * kGiB, 5 * kGiB}) {
    SCOPED_TRACE(size);
    Launch launch;
    launch.args = {sparse("big", size)};
    launch.address_space = kGiB;
    expect_failure(run(launch),
                   "flie len = " + std::to_string(size) + "\n" + kMallocError);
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

// ---------------------------------------------------------------------------
// Standard output that fails.

TEST_F(DumpTest, FailedWriteIsAFailure) {
  const std::string small_bytes = "Hi";
  const std::string big_bytes = random_bytes(1 << 20, 7);
  // With standard input open, a closed stdout means the input is opened as
  // descriptor 1: it must stay unwritten. With both closed, fd 1 really is.
  const struct {
    const char* what;
    Stdout out;
    bool close_stdin;
  } cases[] = {
      {"to /dev/full", Stdout::kDevFull, false},
      {"to closed stdout", Stdout::kClosed, false},
      {"to closed stdout, stdin closed", Stdout::kClosed, true},
  };
  for (const auto& c : cases) {
    for (const std::string* bytes : {&small_bytes, &big_bytes}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(bytes->size()) +
                   " bytes");
      Launch launch;
      launch.args = {file("input", *bytes)};
      launch.out = c.out;
      launch.close_stdin = c.close_stdin;
      const Result r = run(launch);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(contents_of(launch.args[0]), *bytes) << "input changed";
    }
  }
}

TEST_F(DumpTest, ReaderGoingAwayEndsTheRunBySigpipe) {
  Launch launch;
  launch.args = {file("big", random_bytes(4 << 20, 3))};
  launch.reader_hangs_up = true;
  const Result r = run(launch);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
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

// ---------------------------------------------------------------------------
// Memory: the length is held against what the process can still get. The
// kernel's files are replaced by crafted ones in a private mount namespace.

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class MemoryTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    if (HasFatalFailure()) return;
    Launch probe;
    probe.args = {file("probe", "")};
    probe.binds = {
        {file("probe-meminfo", "MemAvailable: 1 kB\n"), "/proc/meminfo"}};
    probe.without_file_rights = true;
    const Result r = run(probe);
    if (r.status == kChildSetupFailed) {
      const std::string why = r.err.substr(0, r.err.find('\n'));
      SKIP_UNLESS_CI("can't make a private mount namespace with bind mounts: " +
                     why);
    }
  }

  // A crafted file, made with its folders, and given the mode.
  std::string craft(const std::string& name, std::string_view text,
                    fs::perms mode = fs::perms::owner_read |
                                     fs::perms::owner_write) {
    fs::create_directories((dir_ / name).parent_path());
    std::string path = file(name, text);
    fs::permissions(path, mode);
    return path;
  }
};

std::string meminfo(std::uint64_t available, std::uint64_t swap_free) {
  return "MemTotal:       99999999 kB\nMemFree:        1 kB\nMemAvailable:   " +
         std::to_string(available / 1024) +
         " kB\nBuffers:        1 kB\nSwapTotal:      99999999 kB\n"
         "SwapFree:       " +
         std::to_string(swap_free / 1024) + " kB\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// One level of a v2 tree; a max of 0 stands for "max", no limit. Locked
// pages are counted in the cache too, as the kernel counts them.
Files v2_level(std::uint64_t max, std::uint64_t current,
               std::uint64_t file_cache, std::uint64_t shmem = 0,
               std::uint64_t unevictable = 0) {
  return Files{{"memory.max", max == 0 ? "max\n" : std::to_string(max) + "\n"},
               {"memory.current", std::to_string(current) + "\n"},
               {"memory.stat", "anon 1\nfile " + std::to_string(file_cache) +
                                   "\nkernel 1\nshmem " +
                                   std::to_string(shmem) + "\nunevictable " +
                                   std::to_string(unevictable) + "\n"}};
}

// One level of a v1 tree: the limit is the hierarchical one, and the
// group's own cache, unless given, is the hierarchy's.
Files v1_level(std::uint64_t limit, std::uint64_t usage,
               std::uint64_t total_cache, std::uint64_t total_shmem = 0,
               std::optional<std::uint64_t> own_cache = std::nullopt,
               std::uint64_t total_unevictable = 0) {
  return Files{
      {"memory.stat",
       "cache " + std::to_string(own_cache.value_or(total_cache)) +
           "\nrss 1\nshmem 0\nunevictable 0\nhierarchical_memory_limit " +
           std::to_string(limit) + "\ntotal_cache " +
           std::to_string(total_cache) + "\ntotal_rss 1\ntotal_shmem " +
           std::to_string(total_shmem) + "\ntotal_unevictable " +
           std::to_string(total_unevictable) + "\n"},
      {"memory.usage_in_bytes", std::to_string(usage) + "\n"}};
}

// The v2 group t/cg/app/job's swap limit (0 for "max") and use.
Files swap_files(std::uint64_t max, std::uint64_t current) {
  return Files{
      {"t/cg/app/job/memory.swap.max",
       max == 0 ? "max\n" : std::to_string(max) + "\n"},
      {"t/cg/app/job/memory.swap.current", std::to_string(current) + "\n"}};
}

// The v1 group t/v1/app/job's own limits of memory and of memory and swap,
// the use of both together, and its swappiness.
Files v1_swap_files(std::uint64_t limit, std::uint64_t both_limit,
                    std::uint64_t both_usage, int swappiness) {
  const std::string at = "t/v1/app/job/";
  return Files{
      {at + "memory.limit_in_bytes", std::to_string(limit) + "\n"},
      {at + "memory.memsw.limit_in_bytes", std::to_string(both_limit) + "\n"},
      {at + "memory.memsw.usage_in_bytes", std::to_string(both_usage) + "\n"},
      {at + "memory.swappiness", std::to_string(swappiness) + "\n"}};
}

// memory.stat as a kernel prints it: every key in the kernel's order, those
// given with their values, the rest with small counts.
std::string stat_as_printed(
    const std::vector<std::string>& keys,
    const std::map<std::string, std::uint64_t>& values) {
  std::string text;
  std::uint64_t count = 0;
  for (const std::string& key : keys) {
    const auto value = values.find(key);
    text += key + " " +
            std::to_string(value != values.end() ? value->second : count += 7) +
            "\n";
  }
  return text;
}

// v2's memory.stat keys as 6.1 prints them, for a kernel with swap, zswap
// and transparent huge pages: file_thp and shmem_thp begin with the names
// of file and shmem and come after them, as do file_mapped, file_dirty and
// file_writeback.
std::vector<std::string> v2_keys_6_1() {
  return {"anon",
          "file",
          "kernel",
          "kernel_stack",
          "pagetables",
          "sec_pagetables",
          "percpu",
          "sock",
          "vmalloc",
          "shmem",
          "zswap",
          "zswapped",
          "file_mapped",
          "file_dirty",
          "file_writeback",
          "swapcached",
          "anon_thp",
          "file_thp",
          "shmem_thp",
          "inactive_anon",
          "active_anon",
          "inactive_file",
          "active_file",
          "unevictable",
          "slab_reclaimable",
          "slab_unreclaimable",
          "slab",
          "workingset_refault_anon",
          "workingset_refault_file",
          "workingset_activate_anon",
          "workingset_activate_file",
          "workingset_restore_anon",
          "workingset_restore_file",
          "workingset_nodereclaim",
          "pgfault",
          "pgmajfault",
          "pgrefill",
          "pgscan",
          "pgsteal",
          "pgactivate",
          "pgdeactivate",
          "pglazyfree",
          "pglazyfreed",
          "zswpin",
          "zswpout",
          "thp_fault_alloc",
          "thp_collapse_alloc"};
}

// And as 6.12 prints them: demotion counts after the working set's, and
// the events led by pgscan and pgsteal, split by who reclaimed.
std::vector<std::string> v2_keys_6_12() {
  std::vector<std::string> keys = v2_keys_6_1();
  keys.erase(std::find(keys.begin(), keys.end(), "pgfault"), keys.end());
  keys.insert(keys.end(), {"pgdemote_kswapd",
                           "pgdemote_direct",
                           "pgdemote_khugepaged",
                           "pgscan",
                           "pgsteal",
                           "pgscan_kswapd",
                           "pgscan_direct",
                           "pgscan_khugepaged",
                           "pgsteal_kswapd",
                           "pgsteal_direct",
                           "pgsteal_khugepaged",
                           "pgfault",
                           "pgmajfault",
                           "pgrefill",
                           "pgactivate",
                           "pgdeactivate",
                           "pglazyfree",
                           "pglazyfreed",
                           "zswpin",
                           "zswpout",
                           "zswpwb",
                           "thp_fault_alloc",
                           "thp_collapse_alloc",
                           "thp_swpout",
                           "thp_swpout_fallback"});
  return keys;
}

// A v2 level with the keys of a kernel's memory.stat: a 32 MiB limit, 28
// MiB used, 20 MiB of it page cache, 2 MiB of that shared memory and none
// in huge pages, so that 22 MiB are left once the cache is reclaimed.
Files v2_level_as_printed(const std::vector<std::string>& keys) {
  const std::map<std::string, std::uint64_t> values = {
      {"anon", 6 * kMiB},
      {"file", 20 * kMiB},
      {"kernel", 2 * kMiB},
      {"shmem", 2 * kMiB},
      {"file_mapped", 6 * kMiB},
      {"file_dirty", kMiB},
      {"file_writeback", 0},
      {"anon_thp", 2 * kMiB},
      {"file_thp", 0},
      {"shmem_thp", 0},
      {"inactive_anon", 8 * kMiB},
      {"active_anon", 0},
      {"inactive_file", 12 * kMiB},
      {"active_file", 6 * kMiB},
      {"unevictable", 0},
      {"slab_reclaimable", kMiB},
      {"slab_unreclaimable", kMiB},
      {"slab", 2 * kMiB}};
  return Files{{"memory.max", std::to_string(32 * kMiB) + "\n"},
               {"memory.current", std::to_string(28 * kMiB) + "\n"},
               {"memory.stat", stat_as_printed(keys, values)}};
}

// A v1 level with the keys of memory.stat as 6.18 prints them: the limit
// 32 MiB, 28 MiB used, 24 MiB of the hierarchy's in the page cache, 6 MiB
// of that shared or locked; the group's own cache is 1 MiB.
Files v1_level_as_printed() {
  const std::vector<std::string> keys = {"cache",
                                         "rss",
                                         "rss_huge",
                                         "shmem",
                                         "mapped_file",
                                         "dirty",
                                         "writeback",
                                         "workingset_refault_anon",
                                         "workingset_refault_file",
                                         "swap",
                                         "swapcached",
                                         "pgpgin",
                                         "pgpgout",
                                         "pgfault",
                                         "pgmajfault",
                                         "inactive_anon",
                                         "active_anon",
                                         "inactive_file",
                                         "active_file",
                                         "unevictable",
                                         "hierarchical_memory_limit",
                                         "hierarchical_memsw_limit",
                                         "total_cache",
                                         "total_rss",
                                         "total_rss_huge",
                                         "total_shmem",
                                         "total_mapped_file",
                                         "total_dirty",
                                         "total_writeback",
                                         "total_workingset_refault_anon",
                                         "total_workingset_refault_file",
                                         "total_swap",
                                         "total_swapcached",
                                         "total_pgpgin",
                                         "total_pgpgout",
                                         "total_pgfault",
                                         "total_pgmajfault",
                                         "total_inactive_anon",
                                         "total_active_anon",
                                         "total_inactive_file",
                                         "total_active_file",
                                         "total_unevictable"};
  const std::map<std::string, std::uint64_t> values = {
      {"cache", kMiB},
      {"shmem", 0},
      {"unevictable", 0},
      {"hierarchical_memory_limit", 32 * kMiB},
      {"hierarchical_memsw_limit", 9223372036854771712U},
      {"total_cache", 24 * kMiB},
      {"total_rss", 4 * kMiB},
      {"total_shmem", 2 * kMiB},
      {"total_unevictable", 4 * kMiB}};
  return Files{{"memory.stat", stat_as_printed(keys, values)},
               {"memory.usage_in_bytes", std::to_string(28 * kMiB) + "\n"}};
}

// The files of a level placed in a folder under t/.
Files in(const std::string& folder, const Files& level) {
  Files files;
  for (const auto& [name, text] : level) {
    std::string path = "t/" + folder;
    path.append("/").append(name);
    files.emplace_back(path, text);
  }
  return files;
}

// A group's folder with none of the files the tool reads.
Files folder(const std::string& name) {
  return Files{{"t/" + name + "/cgroup.type", "domain\n"}};
}

// A level's files but the one named.
Files without(Files level, const std::string& name) {
  std::erase_if(level, [&](const auto& f) { return f.first == name; });
  return level;
}

Files both(Files a, const Files& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint64_t kRowLength = 16 * kMiB;

std::string plenty() { return meminfo(std::uint64_t{64} << 30, 0); }

// A row of the memory table: a crafted world, and whether a file of the
// length is dumped in it or refused. Unset, a row has a 16 MiB file, plenty
// of memory on the host, the v2 hierarchy mounted at t/cg, the tool in its
// group /app/job and no cgroup files: most rows are about that group.
// Every field has an initializer, so that g++'s -Wmissing-field-initializers
// stays quiet on rows that leave it out.
// NOLINTBEGIN(readability-redundant-member-init)
struct MemoryRow {
  const char* what = "";
  std::uint64_t length = kRowLength;
  std::string meminfo = plenty();
  // mountinfo lines beyond the usual ones; unset, the v2 hierarchy's.
  std::optional<std::string> mounts = std::nullopt;
  std::string groups = "0::/app/job\n";  // /proc/self/cgroup
  Files files = {};  // crafted cgroup files, under the test directory
  bool dumped = false;
  bool unreadable = false;  // the files above can't be read
  // The group folder whose cgroup.procs lists the tool: unset, every folder
  // of the files above; "" none.
  std::optional<std::string> lists_tool = std::nullopt;
  std::string swappiness = {};  // /proc/sys/vm/swappiness, if set
  // Those of the files above that can't be read, the others readable.
  std::set<std::string> unreadable_files = {};
  // Each listing names another process before the tool, and with this one
  // after it too.
  bool others_after = false;
  Files links = {};  // symbolic links under the test directory, to targets
  // Standard output: a pipe (of pipe_size, if set), a socket, /dev/null, or
  // a file on disk, or a file in memory (a memfd) with in_memory.
  Stdout out = Stdout::kPipe;
  std::optional<int> pipe_size = std::nullopt;
  bool in_memory = false;
};
// NOLINTEND(readability-redundant-member-init)

// For the rows whose tool sees no cgroup mounts beyond /proc and /sys, or
// is in the root group.
const std::string kNoMounts;
const std::string kRootGroup = "0::/\n";

// Each row's world is made anew under t/ in the test directory, and the
// kernel's files are replaced by crafted ones.
class MemoryTableTest : public MemoryTest {
 protected:
  [[nodiscard]] std::string t() const { return (dir_ / "t").string(); }

  [[nodiscard]] std::string mount(const std::string& type,
                                  const std::string& root,
                                  const std::string& where,
                                  const std::string& options) const {
    return "30 23 0:26 " + root + " " + t() + "/" + where + " rw,nosuid - " +
           type + " " + type + " " + options + "\n";
  }
  [[nodiscard]] std::string v2_mount() const {
    return mount("cgroup2", "/", "cg", "rw");
  }
  [[nodiscard]] std::string v1_mount() const {
    return mount("cgroup", "/", "v1", "rw,memory");
  }

  const Files low = v2_level(8 * kMiB, kMiB, 0);
  const Files v1_low = v1_level(8 * kMiB, 0, 0);

  void check(const std::vector<MemoryRow>& rows) {
    const std::string other_mounts =
        "22 1 0:21 / /proc rw,relatime - proc proc rw\n"
        "23 1 0:22 / /sys rw - sysfs sysfs rw\n";
    const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write;
    std::map<std::uint64_t, std::string> inputs;
    for (const MemoryRow& c : rows) {
      SCOPED_TRACE(c.what);
      fs::remove_all(t());
      fs::create_directories(fs::path(t()) / "cg");
      const fs::perms mode = c.unreadable ? fs::perms::none : readable;
      for (const auto& [name, text] : c.files) {
        craft(name, text,
              c.unreadable_files.contains(name) ? fs::perms::none : mode);
      }
      if (!inputs.contains(c.length)) {
        inputs[c.length] = sparse("input" + std::to_string(c.length), c.length);
      }
      Launch launch;
      std::set<std::string> listing;
      if (c.lists_tool) {
        if (!c.lists_tool->empty()) listing.insert("t/" + *c.lists_tool);
      } else {
        for (const auto& f : c.files) {
          listing.insert(fs::path(f.first).parent_path().string());
        }
      }
      std::vector<std::string> procs;
      procs.reserve(listing.size());
      for (const std::string& folder : listing) {
        procs.push_back(craft(folder + "/cgroup.procs", ""));
      }
      for (const auto& [link, target] : c.links) {
        fs::create_directories((dir_ / link).parent_path());
        fs::create_directory_symlink(target, dir_ / link);
      }
      // The memfd is the parent's too, so that the dump can be read back.
      const int memfd = c.in_memory ? ::memfd_create("out", MFD_CLOEXEC) : -1;
      launch.in_child = [procs, memfd, after = c.others_after] {
        for (const std::string& p : procs) {
          std::ofstream(p) << "1\n"
                           << ::getpid() << "\n"
                           << (after ? "2\n" : "");
        }
        if (memfd >= 0) ::dup2(memfd, STDOUT_FILENO);
      };
      launch.out = c.in_memory ? Stdout::kDevNull : c.out;
      launch.out_file = (dir_ / "out").string();
      launch.pipe_size = c.pipe_size;
      // A row takes a fraction of a second; a walk that never ends shows
      // long before the default deadline.
      launch.deadline = std::chrono::seconds(20);
      launch.args = {inputs[c.length]};
      launch.binds = {
          {craft("meminfo", c.meminfo, mode), "/proc/meminfo"},
          {craft("mountinfo", other_mounts + c.mounts.value_or(v2_mount())),
           "/proc/self/mountinfo"},
          {craft("cgroup", c.groups), "/proc/self/cgroup"}};
      if (!c.swappiness.empty()) {
        launch.binds.emplace_back(craft("swappiness", c.swappiness),
                                  "/proc/sys/vm/swappiness");
      }
      launch.without_file_rights = true;
      Result r = run(launch);
      if (c.in_memory) {
        struct stat st = {};
        ::fstat(memfd, &st);
        r.out.resize(static_cast<std::size_t>(st.st_size));
        EXPECT_EQ(::pread(memfd, r.out.data(), r.out.size(), 0),
                  static_cast<ssize_t>(r.out.size()));
        ::close(memfd);
      } else if (c.out == Stdout::kFile) {
        r.out = contents_of(launch.out_file);
        fs::remove(launch.out_file);
      }
      if (c.pipe_size) {
        EXPECT_EQ(r.pipe_size, *c.pipe_size) << "the pipe is not as made";
      }
      // What reaches /dev/null can't be seen; the status tells.
      const bool seen = c.in_memory || c.out != Stdout::kDevNull;
      if (c.dumped) {
        if (seen) {
          EXPECT_TRUE(same_bytes(r.out, dump_of(std::string(c.length, '\0'))));
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
      } else {
        expect_failure(r, seen ? "flie len = " + std::to_string(c.length) +
                                     "\n" + kMallocError
                               : "");
      }
    }
  }
};

TEST_F(MemoryTableTest, HostMemory) {
  check({
      {.what = "available plus swap below the length",
       .meminfo = meminfo(8 * kMiB, 4 * kMiB),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = false},
      {.what = "swap makes up the difference",
       .meminfo = meminfo(8 * kMiB, 16 * kMiB),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "plenty",
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      // What the run charges after the check (the widened pipe alone is
      // 1 MiB) is held back too.
      {.what = "room just above the length",
       .meminfo = meminfo(kRowLength + kMiB, 0),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = false},
      // The check starts where the buffer and what the output holds, here
      // the widened pipe's 1 MiB, reach 8 MiB.
      {.what = "buffer and pipe under 8 MiB never checked",
       .length = 7 * kMiB - 1,
       .meminfo = meminfo(kMiB, 0),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "buffer and pipe of exactly 8 MiB are checked",
       .length = 7 * kMiB,
       .meminfo = meminfo(kMiB, 0),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = false},
      {.what = "garbled meminfo",
       .meminfo = "MemAvailable: lots kB\nSwapFree: 0 kB\n",
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "meminfo without MemAvailable",
       .meminfo = "SwapFree: 0 kB\n",
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "available in bytes past 64 bits saturates",
       .meminfo = "MemAvailable: 18014398509481984 kB\nSwapFree: 0 kB\n",
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "available plus swap past 64 bits saturates",
       .meminfo = "MemAvailable: 18446744073709551615 kB\nSwapFree: 1 kB\n",
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "unreadable meminfo",
       .meminfo = meminfo(kMiB, 0),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true,
       .unreadable = true},
  });
}

TEST_F(MemoryTableTest, V2Level) {
  check({
      {.what = "v2 limit below",
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "v2 limit met once the page cache is reclaimed",
       .files = in("cg/app/job", v2_level(32 * kMiB, 20 * kMiB, 12 * kMiB)),
       .dumped = true},
      {.what = "v2 shared memory in the page cache stays",
       .files = in("cg/app/job",
                   v2_level(24 * kMiB, 20 * kMiB, 20 * kMiB, 20 * kMiB)),
       .dumped = false},
      // The kernel lowers file before shmem when a tmpfs page goes.
      {.what = "v2 shared memory briefly above the page cache",
       .files =
           in("cg/app/job", v2_level(24 * kMiB, 20 * kMiB, 4 * kMiB, 8 * kMiB)),
       .dumped = false},
      {.what = "v2 page cache larger than the usage",
       .files = in("cg/app/job", v2_level(24 * kMiB, 10 * kMiB, 20 * kMiB)),
       .dumped = true},
      {.what = "v2 usage above the limit",
       .files = in("cg/app/job", v2_level(24 * kMiB, 40 * kMiB, 0)),
       .dumped = false},
      {.what = "v2 limit \"max\"",
       .files = in("cg/app/job", v2_level(0, kMiB, 0)),
       .dumped = true},
      {.what = "v2 locked pages in the page cache stay",
       .files = in("cg/app/job",
                   v2_level(32 * kMiB, 20 * kMiB, 20 * kMiB, 0, 16 * kMiB)),
       .dumped = false},
      // The kernel throttles a group above memory.high until the dump
      // crawls: it is held against like memory.max.
      {.what = "v2 memory.high below, memory.max none",
       .files = both(in("cg/app/job", v2_level(0, kMiB, 0)),
                     {{"t/cg/app/job/memory.high", "8388608\n"}}),
       .dumped = false},
      {.what = "v2 memory.high \"max\", memory.max below",
       .files =
           both(in("cg/app/job", low), {{"t/cg/app/job/memory.high", "max\n"}}),
       .dumped = false},
      {.what = "v2 memory.high and memory.max \"max\"",
       .files = both(in("cg/app/job", v2_level(0, kMiB, 0)),
                     {{"t/cg/app/job/memory.high", "max\n"}}),
       .dumped = true},
      // Swap the group may still use is room, no more than the host's free
      // swap, and only where the kernel swaps.
      {.what = "v2 group's swap makes up the difference",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(32 * kMiB, kMiB)),
       .dumped = true,
       .swappiness = "60\n"},
      {.what = "v2 group's swap used up",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(32 * kMiB, 28 * kMiB)),
       .dumped = false,
       .swappiness = "60\n"},
      {.what = "v2 group's swap \"max\" is the host's free swap",
       .meminfo = meminfo(std::uint64_t{64} << 30, 4 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(0, 0)),
       .dumped = false,
       .swappiness = "60\n"},
      {.what = "v2 group's swap with the host's free swap",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(0, 0)),
       .dumped = true,
       .swappiness = "60\n"},
      {.what = "v2 group's swap where the kernel does not swap",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(32 * kMiB, kMiB)),
       .dumped = false,
       .swappiness = "0\n"},
      {.what = "v2 group's swap limit 0",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low),
                     {{"t/cg/app/job/memory.swap.max", "0\n"},
                      {"t/cg/app/job/memory.swap.current", "0\n"}}),
       .dumped = false,
       .swappiness = "60\n"},
      {.what = "v2 limit garbled",
       .files = {{"t/cg/app/job/memory.max", "8M\n"},
                 {"t/cg/app/job/memory.current", "0\n"},
                 {"t/cg/app/job/memory.stat", "file 0\nshmem 0\n"}},
       .dumped = true},
      {.what = "unreadable v2 files",
       .files = in("cg/app/job", low),
       .dumped = true,
       .unreadable = true},
      // A level whose limit reads but not what it holds is left out: the
      // figure that is missing is not taken as none, nor is the file
      // refused.
      {.what = "v2 limit read, memory.current missing",
       .files = in("cg/app/job", without(low, "memory.current")),
       .dumped = true},
      {.what = "v2 limit read, memory.current unreadable",
       .files = in("cg/app/job", low),
       .dumped = true,
       .unreadable_files = {"t/cg/app/job/memory.current"}},
      {.what = "v2 limit read, memory.stat missing",
       .files = in("cg/app/job", without(low, "memory.stat")),
       .dumped = true},
      {.what = "v2 limit read, memory.stat unreadable",
       .files = in("cg/app/job", low),
       .dumped = true,
       .unreadable_files = {"t/cg/app/job/memory.stat"}},
      {.what = "v2 level half read, its ancestor's limit still counts",
       .files = both(in("cg/app/job", without(low, "memory.current")),
                     in("cg/app", low)),
       .dumped = false},
      // Keys are matched whole: file_thp is not file, nor
      // workingset_restore_file, nor shmem_thp shmem.
      {.what = "v2 memory.stat as 6.1 prints it",
       .files = in("cg/app/job", v2_level_as_printed(v2_keys_6_1())),
       .dumped = true},
      {.what = "v2 memory.stat as 6.12 prints it",
       .files = in("cg/app/job", v2_level_as_printed(v2_keys_6_12())),
       .dumped = true},
  });
}

TEST_F(MemoryTableTest, V2WalkUpToTheMountsRoot) {
  // A group path that makes the group's folder, mount point included, this
  // long: at 4080, "memory.current" and its "/" end a byte before PATH_MAX.
  const auto group_of_dir_size = [this](std::size_t size) {
    std::string group = "/app";
    const std::size_t mount_point = t().size() + 3;  // t + "/cg"
    while (mount_point + group.size() + 201 <= size) {
      group += "/" + std::string(200, 'g');
    }
    group += "/" + std::string(size - mount_point - group.size() - 1, 'h');
    return group;
  };
  const std::string deep = "/app" + [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "/a";
    return s;
  }();
  check({
      {.what = "v2 ancestor's limit below",
       .files = both(in("cg/app/job", v2_level(0, kMiB, 0)), in("cg/app", low)),
       .dumped = false},
      {.what = "v2 group tighter than its ancestor",
       .files = both(in("cg/app/job", low),
                     in("cg/app", v2_level(64 * kMiB, kMiB, 0))),
       .dumped = false},
      {.what = "v2 ancestor tighter than its group",
       .files = both(in("cg/app/job", v2_level(64 * kMiB, kMiB, 0)),
                     in("cg/app", low)),
       .dumped = false},
      {.what = "v2 ancestor's usage counts against its limit",
       .files = both(in("cg/app/job", v2_level(0, kMiB, 0)),
                     in("cg/app", v2_level(32 * kMiB, 30 * kMiB, 0))),
       .dumped = false},
      {.what = "v2 limit only at the mount's root",
       .mounts = mount("cgroup2", "/app", "cg", "rw"),
       .files = both(in("cg", low), folder("cg/job")),
       .dumped = false},
      {.what = "v2 limit above the mount's root is not seen",
       .mounts = mount("cgroup2", "/app", "cg/app", "rw"),
       .files = in("cg", low),
       .dumped = true},
      // A group whose files, as paths, would end a byte before PATH_MAX or
      // reach it: opened relative to its folder, the walk goes on up and
      // finds the mount root's own limit.
      {.what = "v2 group's file paths a byte short of PATH_MAX",
       .groups = "0::" + group_of_dir_size(4080) + "\n",
       .files = both(in("cg", low), folder("cg" + group_of_dir_size(4080))),
       .dumped = false},
      {.what = "v2 group's file paths reaching PATH_MAX",
       .groups = "0::" + group_of_dir_size(4081) + "\n",
       .files = both(in("cg", low), folder("cg" + group_of_dir_size(4081))),
       .dumped = false},
      {.what = "v2 group path too long to hold is left out",
       .groups = "0::" + deep + "\n",
       .files = in("cg/app", low),
       .dumped = true},
      // The walk ends at the mount's root even where the folders go on
      // above it.
      {.what = "v2 limit above the mount's root, with the group's folder",
       .mounts = mount("cgroup2", "/app", "cg/app", "rw"),
       .files = both(in("cg", low), folder("cg/app/job")),
       .dumped = true},
      // A folder that leads out of the mount never meets its root: the walk
      // goes on up to the top of the file system, and stops there.
      {.what = "v2 group's folder leading out of the mount",
       .files = in("out/job", low),
       .dumped = false,
       .links = {{"t/cg/app", t() + "/out"}}},
  });
}

TEST_F(MemoryTableTest, MountLookup) {
  // A mount point whose name mountinfo escapes: space, tab, newline and
  // backslash.
  const std::string odd = "c g\tt\nn\\b";
  const std::string odd_escaped = "c\\040g\\011t\\012n\\134b";
  // Each fits a path alone; together they don't.
  const std::string long_point = [] {
    std::string s = "m";
    while (s.size() < 3000) s += "/" + std::string(49, 'm');
    return s;
  }();
  const std::string long_group = "/app" + std::string(1200, 'g') + "/job";
  check({
      {.what = "v2 mount point with escaped characters",
       .mounts = mount("cgroup2", "/", odd_escaped, "rw"),
       .files = in(odd + "/app/job", low),
       .dumped = false},
      {.what = "v2 mount point ending in an escaped character",
       .mounts = mount("cgroup2", "/", "cg\\040", "rw"),
       .files = in("cg /app/job", low),
       .dumped = false},
      {.what = "v2 mount point and group path too long together",
       .mounts = mount("cgroup2", "/", long_point, "rw"),
       .groups = "0::" + long_group + "\n",
       .files = in(long_point, low),
       .dumped = true},
      {.what = "v2 group path climbing out of its mount is left out",
       .groups = "0::/../x\n",
       .files = in("x", low),
       .dumped = true},
      // A folder found by the group's path that does not list the process
      // is some other group, such as one bound over a folder on the way.
      {.what = "v2 group's folder that does not list the tool is left out",
       .files = in("cg/app/job", low),
       .dumped = true,
       .lists_tool = ""},
      {.what = "v2 group's folder found by its path and listing the tool",
       .files = in("cg/app/job", low),
       .dumped = false,
       .lists_tool = "cg/app/job"},
      {.what = "v2 folder named with dots is a name, not a climb",
       .groups = "0::/app/job..\n",
       .files = in("cg/app/job..", low),
       .dumped = false},
      // A process moved out of its cgroup namespace's root: its path climbs
      // from that root, which lies a level below the mount point here.
      {.what = "v2 group path climbing above the namespace's root",
       .mounts = mount("cgroup2", "/../..", "cg", "rw"),
       .groups = "0::/../limited\n",
       .files = both(in("cg/t/limited", low),
                     in("cg/u/limited", v2_level(0, kMiB, 0))),
       .dumped = false,
       .lists_tool = "cg/t/limited"},
      {.what = "v2 group path ending in a climb",
       .mounts = mount("cgroup2", "/../..", "cg", "rw"),
       .groups = "0::/..\n",
       .files = both(in("cg/t", low), folder("cg/t/ns")),
       .dumped = false,
       .lists_tool = "cg/t"},
      {.what = "v2 group path climbing above the mount point is left out",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/../../x\n",
       .files = in("cg", low),
       .dumped = true},
      // The namespace's own mount over the one whose root it hides.
      {.what = "v2 hidden root covered by a later mount of the namespace",
       .mounts = mount("cgroup2", "/..", "cg", "rw") +
                 mount("cgroup2", "/", "cg", "rw"),
       .groups = "0::/job\n",
       .files = in("cg/job", low),
       .dumped = false},
      {.what = "v2 mount covered by a later mount of another group",
       .mounts = v2_mount() + mount("cgroup2", "/other", "cg", "rw"),
       .files = in("cg/app/job", low),
       .dumped = true},
      {.what = "v2 mount covered by a later mount that holds the group",
       .mounts = v2_mount() + mount("cgroup2", "/app", "cg", "rw"),
       .files = in("cg/job", low),
       .dumped = false},
      {.what = "v2 group read through the covering mount, not the hidden one",
       .mounts = v2_mount() + mount("cgroup2", "/app", "cg", "rw"),
       .files = in("cg/app/job", low),
       .dumped = true},
      {.what = "v2 mount's folder covered by a later mount",
       .mounts = mount("cgroup2", "/", "cg/in", "rw") +
                 mount("tmpfs", "/", "cg", "rw"),
       .files = in("cg/in/app/job", low),
       .dumped = true},
      // A cgroup namespace entered without a mount of its own: the mount's
      // root is "/.." for each level the namespace's root lies below it.
      {.what = "v2 in a namespace: the group that lists the tool",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/job\n",
       .files =
           both(in("cg/ns/job", low), in("cg/decoy/job", v2_level(0, kMiB, 0))),
       .dumped = false,
       .lists_tool = "cg/ns/job"},
      {.what = "v2 in a namespace: not a group that does not list it",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/job\n",
       .files =
           both(in("cg/ns/job", v2_level(0, kMiB, 0)), in("cg/decoy/job", low)),
       .dumped = true,
       .lists_tool = "cg/ns/job"},
      {.what = "v2 in a namespace: no group lists it",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/job\n",
       .files = in("cg/ns/job", low),
       .dumped = true,
       .lists_tool = ""},
      {.what = "v1 in a namespace two levels down, the limit at its root",
       .mounts = mount("cgroup", "/../..", "v1", "rw,memory"),
       .groups = "4:memory:/\n",
       .files = both(in("v1/a/ns", v1_level(0x7ffffffffffff000, kMiB, 0)),
                     in("v1/a", v1_low)),
       .dumped = false,
       .lists_tool = "v1/a/ns"},
      {.what = "v2 group at the mount's root",
       .mounts = mount("cgroup2", "/app", "cg", "rw"),
       .groups = "0::/app\n",
       .files = in("cg", low),
       .dumped = false},
      {.what = "v2 group below the mount's root",
       .mounts = mount("cgroup2", "/app", "cg", "rw"),
       .files = in("cg/job", low),
       .dumped = false},
      {.what = "v2 group not under the mount's root",
       .mounts = mount("cgroup2", "/other", "cg", "rw"),
       .files = in("cg/app/job", low),
       .dumped = true},
      {.what = "v2 group in a sibling that shares the root's prefix",
       .mounts = mount("cgroup2", "/app", "cg", "rw"),
       .groups = "0::/application/job\n",
       .files = both(in("cglication/job", low), in("cg/lication/job", low)),
       .dumped = true},
      {.what = "v2 mounted twice: the first mount counts",
       .mounts = v2_mount() + mount("cgroup2", "/", "cg2", "rw"),
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "v2 mounted twice: the first that holds the group counts",
       .mounts = mount("cgroup2", "/other", "cg", "rw") +
                 mount("cgroup2", "/", "cg2", "rw"),
       .files = in("cg2/app/job", low),
       .dumped = false},
      // mountinfo escapes the mount's root as it does its mount point; an
      // escaped backslash followed by digits is undone once.
      {.what = "v2 mount root with escaped characters",
       .mounts = mount("cgroup2", "/a\\040b\\011c\\134d", "cg", "rw"),
       .groups = "0::/a b\tc\\d/job\n",
       .files = in("cg/job", low),
       .dumped = false},
      {.what = "v2 mount root with an escaped backslash before digits",
       .mounts = mount("cgroup2", "/x\\134040", "cg", "rw"),
       .groups = "0::/x\\040/job\n",
       .files = in("cg/job", low),
       .dumped = false},
      // ".." inside a name, or at its start, is no climb.
      {.what = "v2 group named with leading dots",
       .groups = "0::/..job\n",
       .files = in("cg/..job", low),
       .dumped = false},
      {.what = "v2 folder named with leading dots on the way",
       .groups = "0::/app/..job/x\n",
       .files = in("cg/app/..job/x", low),
       .dumped = false},
      {.what = "v2 group named with dots inside",
       .groups = "0::/a..b\n",
       .files = in("cg/a..b", low),
       .dumped = false},
      {.what =
           "v2 climb above the namespace's root to a name with leading dots",
       .mounts = mount("cgroup2", "/../..", "cg", "rw"),
       .groups = "0::/../..job\n",
       .files =
           both(in("cg/t/..job", low), in("cg/u/..job", v2_level(0, kMiB, 0))),
       .dumped = false,
       .lists_tool = "cg/t/..job"},
      // Only a whole line that names the tool lists it, wherever it comes.
      {.what = "v2 group's folder listing the tool among other processes",
       .files = in("cg/app/job", low),
       .dumped = false,
       .others_after = true},
      // The search goes down from the mount point, never up by "..".
      {.what = "v2 in a namespace: not a folder beside the mount point",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/job\n",
       .files = both(in("cg/ns/job", v2_level(0, kMiB, 0)), in("job", low)),
       .dumped = true,
       .lists_tool = "job"},
      // A root that climbs and then names a folder hides nothing: it is
      // some other folder, which does not hold the group.
      {.what = "v2 mount rooted at /../other before the group's own",
       .mounts = mount("cgroup2", "/../other", "cg2", "rw") + v2_mount(),
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "v2 mount covered by a later mount at /",
       .mounts = v2_mount() + "31 1 0:40 / / rw - ext4 /dev/vda rw\n",
       .files = in("cg/app/job", low),
       .dumped = true},
      {.what = "v2 mount beside a later mount whose name is its prefix",
       .mounts = v2_mount() + mount("tmpfs", "/", "c", "rw"),
       .files = in("cg/app/job", low),
       .dumped = false},
  });
}

TEST_F(MemoryTableTest, ProcSelfCgroup) {
  check({
      {.what = "v2 line after v1 lines",
       .groups = "1:name=systemd:/user\n4:memory:/x\n0::/app/job\n",
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "group path holding ':'",
       .groups = "0::/app/job:1\n",
       .files = in("cg/app/job:1", low),
       .dumped = false},
      {.what = "v1 named hierarchy is not the memory one",
       .mounts = v1_mount(),
       .groups = "2:name=memory:/other\n4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = false},
  });
}

TEST_F(MemoryTableTest, V1) {
  check({
      {.what = "v1 limit below",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = false},
      {.what = "v1 limit less the usage below",
       .mounts = v1_mount(),
       .groups = "4:cpu,memory:/app/job\n",
       .files = in("v1/app/job", v1_level(32 * kMiB, 20 * kMiB, 2 * kMiB)),
       .dumped = false},
      {.what = "v1 locked pages in the page cache stay",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_level(32 * kMiB, 20 * kMiB, 20 * kMiB, 0,
                                          std::nullopt, 16 * kMiB)),
       .dumped = false},
      // Swap beyond the memory limit that memory and swap together allow.
      {.what = "v1 group's swap makes up the difference",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_low),
                     v1_swap_files(8 * kMiB, 40 * kMiB, 0, 60)),
       .dumped = true},
      {.what = "v1 group's swap used up",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_low),
                     v1_swap_files(8 * kMiB, 40 * kMiB, 30 * kMiB, 60)),
       .dumped = false},
      {.what = "v1 group's swap at its swappiness 0",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_low),
                     v1_swap_files(8 * kMiB, 40 * kMiB, 0, 0)),
       .dumped = false},
      {.what = "v1 unlimited",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_level(9223372036854771712U, kMiB, 0)),
       .dumped = true},
      {.what = "v1 ancestor's usage counts against its limit",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_level(32 * kMiB, kMiB, 0)),
                     in("v1/app", v1_level(32 * kMiB, 30 * kMiB, 0))),
       .dumped = false},
      {.what = "v1 the hierarchy's cache, not the group's own, is reclaimed",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files =
           in("v1/app/job", v1_level(32 * kMiB, 20 * kMiB, 12 * kMiB, 0, 0)),
       .dumped = true},
      {.what = "v1 shared memory in the cache stays",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job",
                   v1_level(24 * kMiB, 20 * kMiB, 20 * kMiB, 20 * kMiB)),
       .dumped = false},
      {.what = "v1 shared memory briefly above the cache",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files =
           in("v1/app/job", v1_level(24 * kMiB, 20 * kMiB, 4 * kMiB, 8 * kMiB)),
       .dumped = false},
      {.what = "v1 other controllers mounted first",
       .mounts = mount("cgroup", "/", "v1cpu", "rw,cpu,cpuacct") + v1_mount(),
       .groups = "3:cpu,cpuacct:/app/job\n4:memory:/app/job\n",
       .files = in("v1cpu/app/job", v1_low),
       .dumped = true},
      {.what = "v1 option naming something else with memory in it",
       .mounts =
           mount("cgroup", "/", "v1cpu", "rw,cpu,name=memorybank") + v1_mount(),
       .groups = "3:cpu,name=memorybank:/app/job\n4:memory:/app/job\n",
       .files = in("v1cpu/app/job", v1_low),
       .dumped = true},
      {.what = "v1 and v2 both mounted, v1 below",
       .mounts = v2_mount() + v1_mount(),
       .groups = "4:memory:/app/job\n0::/\n",
       .files = in("v1/app/job", v1_low),
       .dumped = false},
      // The limit read from memory.stat, but not the usage, or memory.stat
      // not read at all: the level is left out.
      {.what = "v1 limit read, memory.usage_in_bytes missing",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", without(v1_low, "memory.usage_in_bytes")),
       .dumped = true},
      {.what = "v1 limit read, memory.usage_in_bytes unreadable",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = true,
       .unreadable_files = {"t/v1/app/job/memory.usage_in_bytes"}},
      {.what = "v1 usage read, memory.stat missing",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", without(v1_low, "memory.stat")),
       .dumped = true},
      {.what = "v1 usage read, memory.stat unreadable",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = true,
       .unreadable_files = {"t/v1/app/job/memory.stat"}},
      {.what = "v1 memory.stat as 6.18 prints it",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_level_as_printed()),
       .dumped = true},
      {.what = "v1 mount covered by a later mount of another group",
       .mounts = v1_mount() + mount("cgroup", "/other", "v1", "rw,memory"),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = true},
      {.what = "v1 mount's folder covered by a later mount",
       .mounts = mount("cgroup", "/", "v1/in", "rw,memory") +
                 mount("tmpfs", "/", "v1", "rw"),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/in/app/job", v1_low),
       .dumped = true},
      {.what = "v1 mount covered by a later mount at /",
       .mounts = v1_mount() + "31 1 0:40 / / rw - ext4 /dev/vda rw\n",
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = true},
      {.what = "v1 mount beside a later mount whose name is its prefix",
       .mounts = v1_mount() + mount("tmpfs", "/", "v", "rw"),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_low),
       .dumped = false},
  });
}

// The most F_SETPIPE_SZ may ask without CAP_SYS_RESOURCE, raised to at
// least a size for as long as this lives, then put back.
class PipeMaxSize {
 public:
  explicit PipeMaxSize(int at_least)
      : lock_(::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Tests beside this one, in this suite or another run's on the same
    // kernel, may need the setting raised too: the first raises it and
    // keeps what it was in the lock file, and the last to go puts it back.
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
    const std::string now = contents_of(kPath);
    if (std::stoll(now.empty() ? "0" : now) < at_least) {
      std::ofstream(kPath) << at_least;
      if (contents_of(kLock).empty()) std::ofstream(kLock) << now;
    }
    ::flock(lock_, LOCK_SH);
  }
  PipeMaxSize(const PipeMaxSize&) = delete;
  PipeMaxSize& operator=(const PipeMaxSize&) = delete;
  ~PipeMaxSize() {
    if (lock_ < 0) return;
    ::flock(lock_, LOCK_UN);
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
      const std::string was = contents_of(kLock);
      if (!was.empty()) std::ofstream(kPath) << was;
      std::ofstream(kLock, std::ios::trunc).flush();
    }
    ::close(lock_);
  }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/pipe-max-size";
  // Shared by every root on this machine's kernel, as the setting is.
  static constexpr const char* kLock = "/dev/shm/bytedump-pipe-max-size";
  int lock_;
};

// What a run charges to its memory group once its buffer is granted, item
// by item as README counts it, so that a row's room reads as exactly that:
// the buffer in whole 2 MiB huge pages, its page tables where huge pages
// are off (8 bytes for each 4 KiB, 1/512 of the length), the 160 KiB output
// buffer, 2 MiB for the allocator, the stack and the kernel's objects, and
// what standard output holds of the dump until it is read.
std::uint64_t run_charge(std::uint64_t length, std::uint64_t output_holds) {
  constexpr std::uint64_t kHugePage = 2 * kMiB;
  const std::uint64_t buffer = (length + kHugePage - 1) / kHugePage * kHugePage;
  const std::uint64_t page_tables = length / 512;
  const std::uint64_t output_buffer = 160 << 10;
  const std::uint64_t slack = 2 * kMiB;
  return buffer + page_tables + output_buffer + slack + output_holds;
}

// A group whose room is exactly what a run charges, and one a byte short:
// dumped, then refused, for each kind of output, at lengths where each item
// of the charge shows (a byte past a whole huge page, a length that is no
// multiple of 512, whose page tables are rounded down). An item left out,
// halved or rounded another way, or a room that must exceed the charge,
// fails one row of a pair.
TEST_F(MemoryTableTest, RoomOfExactlyWhatTheRunCharges) {
  // The report, at most three characters a byte, as a file in memory keeps
  // it: in whole huge pages.
  const auto report = [](std::uint64_t length) {
    return header(length).size() + 3 * length + 1;
  };
  const auto in_huge_pages = [](std::uint64_t n) {
    return (n + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB);
  };
  // The dump widens a narrower pipe to 1 MiB before it writes; a wider one
  // holds its own size.
  const auto pipe_holds = [](std::uint64_t size) {
    return std::max(size, kMiB);
  };
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  {
    std::array<int, 2> pipe{-1, -1};
    ASSERT_EQ(::pipe(pipe.data()), 0);
    const bool widened = ::fcntl(pipe[0], F_SETPIPE_SZ, kWide) >= kWide;
    ::close(pipe[0]);
    ::close(pipe[1]);
    if (!widened) SKIP_UNLESS_CI("can't make a pipe 8 MiB wide");
  }
  // A socket's queue: twice its send buffer, the default a Unix stream
  // socket of this machine is made with.
  std::array<int, 2> sockets{-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets.data()), 0);
  int send_buffer = 0;
  socklen_t size = sizeof send_buffer;
  ASSERT_EQ(
      ::getsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, &size), 0);
  ::close(sockets[0]);
  ::close(sockets[1]);
  // A file on disk holds nothing for long; where the test's folder is in
  // memory its file keeps the whole report.
  struct statfs on = {};
  ASSERT_EQ(::statfs(dir_.c_str(), &on), 0);
  const bool on_disk = on.f_type != TMPFS_MAGIC && on.f_type != RAMFS_MAGIC;
  const std::uint64_t odd = 9 * kMiB + 12345;
  const struct {
    const char* what;
    std::uint64_t length;
    std::uint64_t holds;
    Stdout out = Stdout::kPipe;
    std::optional<int> pipe_size = std::nullopt;
    bool in_memory = false;
  } cases[] = {
      {"through a pipe, whole huge pages", 16 * kMiB, pipe_holds(64 << 10)},
      {"through a pipe, a byte past a huge page", 16 * kMiB + 1,
       pipe_holds(64 << 10)},
      {"through a pipe its reader widened", 16 * kMiB + 1, pipe_holds(kWide),
       Stdout::kPipe, kWide},
      {"to /dev/null", 16 * kMiB + 1, 0, Stdout::kDevNull},
      {"to a file, a length no multiple of 512", odd,
       on_disk ? 0 : in_huge_pages(report(odd)), Stdout::kFile},
      {"through a socket", 16 * kMiB + 1,
       2 * static_cast<std::uint64_t>(send_buffer), Stdout::kSocket},
      {"to a file in memory", 5 * kMiB + 1, in_huge_pages(report(5 * kMiB + 1)),
       Stdout::kFile, std::nullopt, true},
  };
  std::vector<std::string> names;
  names.reserve(2 * std::size(cases));
  std::vector<MemoryRow> rows;
  for (const auto& c : cases) {
    const std::uint64_t charge = run_charge(c.length, c.holds);
    for (const bool short_of_it : {false, true}) {
      names.push_back(std::string(c.what) +
                      (short_of_it ? ": a byte short" : ": exactly"));
      rows.push_back(
          {.what = names.back().c_str(),
           .length = c.length,
           .files =
               in("cg/app/job", v2_level(charge - (short_of_it ? 1 : 0), 0, 0)),
           .dumped = !short_of_it,
           .out = c.out,
           .pipe_size = c.pipe_size,
           .in_memory = c.in_memory});
    }
  }
  // A pipe wider than the report holds the report: the charge counts that,
  // give or take the few bytes of its lines, not the pipe's size.
  const std::uint64_t small = 2 * kMiB + 1;
  for (const bool above : {true, false}) {
    const std::uint64_t charge = run_charge(small, report(small));
    rows.push_back(
        {.what = above ? "a pipe wider than the report, 64 KiB to spare"
                       : "a pipe wider than the report, 64 KiB short",
         .length = small,
         .files = in(
             "cg/app/job",
             v2_level(above ? charge + (64 << 10) : charge - (64 << 10), 0, 0)),
         .dumped = above,
         .pipe_size = kWide});
  }
  check(rows);
}

// A stream has no length, and with no estimate at all to hold it against,
// the length itself refuses it, not an allocation of a wrapped size.
TEST_F(MemoryTest, StreamWithoutLengthAndNoEstimate) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  Launch launch;
  launch.args = {fifo};
  launch.binds = {{craft("meminfo", "", fs::perms::none), "/proc/meminfo"},
                  {craft("cgroup", "0::/\n"), "/proc/self/cgroup"}};
  launch.without_file_rights = true;
  expect_failure(run(launch), "flie len = -1\n" + kMallocError);
  ::close(writer);
}

// ZFS's cache gives way under pressure, and the kernel's estimate leaves it
// out. Its statistics live under /proc/spl, which can't be made inside the
// real /proc, so here /proc is a crafted folder, with the real one mounted
// inside it for what else the process reads there (its own folder).
TEST_F(MemoryTest, ZfsCacheCountsAsAvailable) {
  const std::uint64_t kLength = 16 * kMiB;
  const auto arcstats = [](const std::string& size, std::uint64_t c_min) {
    return "13 1 0x01 123 33456 1 2\nname                            type "
           "data\nhits                            4    1\nsize            "
           "                4    " +
           size + "\nc_min                           4    " +
           std::to_string(c_min) + "\n";
  };
  const struct {
    const char* what;
    std::string arcstats;
    bool dumped;
    std::string meminfo = ::meminfo(8 * kMiB, 0);
  } cases[] = {
      {"cache above its floor makes up the difference",
       arcstats(std::to_string(48 * kMiB), 30 * kMiB), true},
      {"available saturated and a cache above its floor",
       arcstats(std::to_string(48 * kMiB), 30 * kMiB), true,
       "MemAvailable: 18446744073709551615 kB\nSwapFree: 0 kB\n"},
      {"cache at its floor", arcstats(std::to_string(30 * kMiB), 30 * kMiB),
       false},
      {"cache below its floor", arcstats(std::to_string(20 * kMiB), 30 * kMiB),
       false},
      {"cache statistics garbled", arcstats("many", 30 * kMiB), true},
  };
  const std::string big = sparse("big", kLength);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path proc = dir_ / "proc";
    fs::remove_all(proc);
    craft("proc/meminfo", c.meminfo);
    craft("proc/spl/kstat/zfs/arcstats", c.arcstats);
    fs::create_directory(proc / "real");
    fs::create_directory_symlink("real/self", proc / "self");
    fs::create_directory_symlink("real/sys", proc / "sys");
    Launch launch;
    launch.args = {big};
    launch.binds = {{"/proc", proc / "real"}, {proc, "/proc"}};
    launch.in_child = [&proc] {
      const std::string pid = std::to_string(::getpid());
      fs::create_directory_symlink("real/" + pid, proc / pid);
    };
    const Result r = run(launch);
    if (c.dumped) {
      EXPECT_TRUE(same_bytes(r.out, dump_of(std::string(kLength, '\0'))));
      EXPECT_EQ(r.status, 0);
    } else {
      expect_failure(
          r, "flie len = " + std::to_string(kLength) + "\n" + kMallocError);
    }
  }
}

// A large buffer makes the run the first the kernel ends if memory still
// runs out; a smaller one leaves the setting alone. The value is read at the
// tool's first write, which comes after the allocation, while most of the
// dump is still to come; then the run is ended.
TEST_F(DumpTest, LargeBufferVolunteersForTheOomKiller) {
  const std::string own = contents_of("/proc/self/oom_score_adj");
  const struct {
    std::uint64_t size;
    std::string expected;
  } cases[] = {
      {7 * kMiB - 1, own}, {7 * kMiB, "1000\n"}, {64 * kMiB, "1000\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    pid_t pid = 0;
    std::optional<std::string> seen;
    Launch launch;
    launch.args = {sparse("big", c.size)};
    launch.on_start = [&](pid_t p) { pid = p; };
    launch.on_output = [&](std::string_view) {
      if (seen) return;
      seen = contents_of("/proc/" + std::to_string(pid) + "/oom_score_adj");
      ::kill(pid, SIGKILL);
    };
    run(launch);
    EXPECT_EQ(seen.value_or("(never read)"), c.expected);
  }
}

// A memory group of the kernel's own, made below the test's group with a
// limit and removed at the end; cgroup v1 or v2.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t limit) {
    std::string own;  // the test's group, below its hierarchy's mount
    bool v2 = false;
    std::istringstream groups(contents_of("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
      const std::size_t a = line.find(':');
      const std::size_t b = line.find(':', a + 1);
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (controllers == "memory" || controllers.starts_with("memory,") ||
          controllers.ends_with(",memory") ||
          controllers.find(",memory,") != std::string::npos) {
        own = line.substr(b + 1);
      } else if (line.starts_with("0::") && own.empty()) {
        own = line.substr(3);
        v2 = true;
      }
    }
    const std::string mount =
        v2 ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup/memory";
    for (const std::string& base : {mount, std::string("/sys/fs/cgroup")}) {
      if (!fs::exists(
              base + own +
              (v2 ? "/cgroup.controllers" : "/memory.limit_in_bytes"))) {
        continue;
      }
      dir_ = base + own + "/bytedump-test." + std::to_string(::getpid());
      break;
    }
    if (dir_.empty()) {
      problem_ = "no memory group of this process to make a child in";
      return;
    }
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      problem_ =
          "can't make a memory group: " + std::string(std::strerror(errno));
      dir_.clear();
      return;
    }
    const std::string file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    std::ofstream(dir_ + file) << limit;
    if (contents_of(dir_ + file) != std::to_string(limit) + "\n") {
      problem_ = "can't set the group's limit (" + file + ")";
    }
    usage_file_ = dir_ + (v2 ? "/memory.current" : "/memory.usage_in_bytes");
    v2_ = v2;
    events_file_ = dir_ + (v2 ? "/memory.events" : "/memory.oom_control");
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  ~MemoryGroup() {
    // Its processes have gone; the kernel may take a moment to let go.
    for (int i = 0; !dir_.empty() && i < 100 && ::rmdir(dir_.c_str()) != 0;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] std::uint64_t usage() const {
    std::uint64_t bytes = 0;
    std::ifstream(usage_file_) >> bytes;
    return bytes;
  }
  [[nodiscard]] bool v2() const { return v2_; }
  // A value of the group's memory.stat, 0 when it has none.
  [[nodiscard]] std::uint64_t stat(const std::string& name) const {
    std::ifstream stat(dir_ + "/memory.stat");
    std::string key;
    std::uint64_t value = 0;
    while (stat >> key >> value) {
      if (key == name) return value;
    }
    return 0;
  }
  // How many processes the kernel has killed in the group for want of
  // memory, from its own count.
  [[nodiscard]] std::uint64_t kills() const {
    std::ifstream events(events_file_);
    std::string key;
    std::uint64_t value = 0;
    while (events >> key >> value) {
      if (key == "oom_kill") return value;
    }
    return 0;
  }
  // Moves the calling process in; for a child between fork and exec.
  void join() const {
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open((dir_ + "/cgroup.procs").c_str(), O_WRONLY);
    if (fd < 0 || ::write(fd, pid.data(), pid.size()) < 0) {
      setup_failed("joining the memory group");
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  std::string usage_file_;
  std::string events_file_;
  std::string problem_;
  bool v2_ = false;
};

// Memory behaviour, which the encoder does not change: run once.
class MemoryCheckTest : public DumpTest {};

// Near a group's limit, a file that passes the check is dumped whole, and
// one that would not leave room for the rest of the run is refused: never a
// kill part-way, of the tool or of a neighbour. Real groups, so what the
// kernel charges (the pipe's pages among it) is what it really charges.
TEST_F(MemoryCheckTest, NearTheLimitDumpsWholeOrRefuses) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  const struct {
    const char* what;
    std::uint64_t limit;
    std::uint64_t neighbour;  // what another process of the group holds
    std::int64_t below_room;  // the file's length is the room less this
    bool namespaced = false;  // run in a cgroup namespace of its own
    Stdout out = Stdout::kPipe;
    std::optional<bool> dumped = std::nullopt;  // if it must come out so
  } cases[] = {
      {"through a pipe, 512 KiB below the room", 32 * kMiB, 0, 512 << 10},
      {"through a pipe, 1.5 MiB below the room", 32 * kMiB, 0, 1536 << 10},
      {"to /dev/null, 512 KiB below the room", 32 * kMiB, 0, 512 << 10, false,
       Stdout::kDevNull},
      {"beside a neighbour", 96 * kMiB, 48 * kMiB, 512 << 10},
      {"clearly fitting is dumped", 32 * kMiB, 0, 8 * kMiB, false,
       Stdout::kPipe, true},
      {"in a cgroup namespace, past the limit", 32 * kMiB, 0,
       -8 * static_cast<std::int64_t>(kMiB), true, Stdout::kPipe, false},
      {"in a cgroup namespace, clearly fitting", 32 * kMiB, 0, 8 * kMiB, true,
       Stdout::kPipe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryGroup group(c.limit);
    if (!group.problem().empty()) SKIP_UNLESS_CI(group.problem());
    pid_t neighbour = 0;
    if (c.neighbour != 0) {
      neighbour = ::fork();
      if (neighbour == 0) {
        group.join();
        std::vector<char> held(c.neighbour, 1);
        ::pause();
        _exit(0);
      }
      // Until it holds what it is to hold.
      for (int i = 0; i < 500 && group.usage() < c.neighbour; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto room = static_cast<std::int64_t>(c.limit - group.usage());
    const auto length = static_cast<std::size_t>(room - c.below_room);
    const std::string bytes = random_bytes(length, 41);
    Launch launch;
    launch.args = {file("input", bytes)};
    launch.out = c.out;
    launch.in_child = [&group, namespaced = c.namespaced] {
      group.join();
      if (namespaced && ::unshare(CLONE_NEWCGROUP) != 0) {
        setup_failed("unshare(CLONE_NEWCGROUP)");
      }
    };
    const Result r = run(launch);
    EXPECT_EQ(r.signal, 0) << "killed";
    const std::string refused =
        "flie len = " + std::to_string(length) + "\n" + kMallocError;
    const bool dumped = r.status == 0;
    EXPECT_EQ(dumped, c.dumped.value_or(dumped));
    if (c.out == Stdout::kPipe) {
      EXPECT_TRUE(dumped ? same_bytes(r.out, dump_of(bytes)) : r.out == refused)
          << "status " << r.status;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
    if (neighbour != 0) {
      int status = 0;
      EXPECT_EQ(::waitpid(neighbour, &status, WNOHANG), 0)
          << "the neighbour was killed";
      ::kill(neighbour, SIGKILL);
      ::waitpid(neighbour, &status, 0);
    }
  }
}

// Runs the tool on files of each length in turn, each in a group of its own
// with the limit: every one is dumped whole or refused with exactly the
// length line, never killed, and nothing in its group is; the smallest is
// dumped and the largest refused. Where the check leaves out part of what
// the run charges, the lengths between where it refuses and where the run
// really fits are killed part-way. prepare(group) makes the group's world
// (a neighbour, say) and returns what to undo after the run; the output is
// read from out_file where the launch writes there.
void sweep_near_the_limit(
    std::uint64_t limit, const std::vector<std::uint64_t>& lengths,
    Launch launch,
    const std::function<std::function<void()>(const MemoryGroup&)>& prepare,
    const std::function<std::string(const std::string&)>& input_of) {
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const MemoryGroup group(limit);
    if (!group.problem().empty()) SKIP_UNLESS_CI(group.problem());
    const std::function<void()> undo = prepare(group);
    const std::string input = input_of(std::to_string(length));
    launch.args = {input};
    launch.in_child = [&group] { group.join(); };
    Result r = run(launch);
    if (launch.out == Stdout::kFile) {
      r.out = contents_of(launch.out_file);
      fs::remove(launch.out_file);
    }
    undo();
    EXPECT_EQ(r.signal, 0) << "killed";
    EXPECT_EQ(group.kills(), 0U) << "the kernel killed in the group";
    const bool dumped = r.status == 0;
    if (length == lengths.front()) {
      EXPECT_TRUE(dumped) << "refused";
    }
    if (length == lengths.back()) {
      EXPECT_FALSE(dumped) << "dumped";
    }
    if (dumped) {
      EXPECT_TRUE(same_bytes(r.out, dump_of(contents_of(input))));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out,
                "flie len = " + std::to_string(length) + "\n" + kMallocError);
    }
  }
}

// What standard output holds of the dump is charged to the tool's group as
// well: a pipe its reader widened, a socket's queue, a file on tmpfs, which
// keeps all of it. Each reader starts half a second late.
TEST_F(MemoryCheckTest, WhatTheOutputHoldsCounts) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  // A tmpfs of the test's own, in a mount namespace of the test process's
  // own, gone with it.
  const fs::path shm = dir_ / "shm";
  fs::create_directory(shm);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", shm.c_str(), "tmpfs", 0, nullptr) != 0) {
    SKIP_UNLESS_CI(std::string("can't mount a tmpfs of the test's own: ") +
                   std::strerror(errno));
  }
  struct statfs on = {};
  ASSERT_EQ(::statfs(shm.c_str(), &on), 0);
  ASSERT_EQ(on.f_type, TMPFS_MAGIC);
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  const struct {
    const char* what;
    Stdout out;
    std::optional<int> pipe_size;
    std::optional<int> send_buffer;
    std::vector<std::uint64_t> mib;
  } cases[] = {
      {"a pipe its reader widened to 8 MiB",
       Stdout::kPipe,
       kWide,
       {},
       {16, 28, 32, 34, 36, 38, 40, 44}},
      {"a socket whose send buffer is 8 MiB",
       Stdout::kSocket,
       {},
       kWide / 2,
       {8, 16, 20, 24, 28, 32, 36, 44}},
      {"a file on tmpfs", Stdout::kFile, {}, {}, {2, 4, 8, 10, 12, 16, 24, 44}},
  };
  std::map<std::string, std::string> inputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint64_t> lengths;
    lengths.reserve(c.mib.size());
    for (const std::uint64_t mib : c.mib) lengths.push_back(mib * kMiB);
    Launch launch;
    launch.out = c.out;
    launch.out_file = (shm / "out").string();
    launch.pipe_size = c.pipe_size;
    launch.send_buffer = c.send_buffer;
    launch.start_delay = std::chrono::milliseconds(500);
    // The kernel made the pipe or the socket's buffer as wide as asked.
    if (c.out != Stdout::kFile) {
      launch.args = {file("small", "x")};
      const Result probe = run(launch);
      const int size =
          c.out == Stdout::kPipe ? probe.pipe_size : probe.send_buffer;
      if (size < kWide) {
        SKIP_UNLESS_CI("can't make the output " + std::to_string(kWide) +
                       " bytes wide: " + std::to_string(size));
      }
    }
    sweep_near_the_limit(
        48 * kMiB, lengths, launch, [](const MemoryGroup&) { return [] {}; },
        [&](const std::string& length) {
          auto& path = inputs[length];
          if (path.empty()) {
            path =
                file("input" + length, random_bytes(std::stoull(length), 43));
          }
          return path;
        });
    if (IsSkipped()) return;
  }
}

// Page cache that a process of the group has locked in memory can't be
// reclaimed to make room for the run: it counts as used. The neighbour
// writes a 40 MiB file of its own, so that its cache is charged to the
// group, and locks it.
TEST_F(MemoryCheckTest, LockedCacheCountsAsUsed) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  // On a disk, where unlocked cache could be reclaimed: the build tree.
  const fs::path locked =
      fs::current_path() / ("locked." + std::to_string(::getpid()));
  struct statfs on = {};
  ASSERT_EQ(::statfs(fs::current_path().c_str(), &on), 0);
  if (on.f_type == TMPFS_MAGIC) {
    SKIP_UNLESS_CI("the working directory is on tmpfs, not a disk");
  }
  constexpr std::size_t kLocked = 40 * kMiB;
  const auto neighbour_locks = [&](const MemoryGroup& group) {
    std::array<int, 2> ready{-1, -1};
    EXPECT_EQ(::pipe(ready.data()), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      group.join();
      const int fd = ::open(locked.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      const std::string chunk(kMiB, 'l');
      for (std::size_t i = 0; fd >= 0 && i < kLocked / kMiB; ++i) {
        if (::write(fd, chunk.data(), chunk.size()) != kMiB) _exit(1);
      }
      void* map = ::mmap(nullptr, kLocked, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED || ::mlock(map, kLocked) != 0) _exit(1);
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the neighbour could not lock";
    ::close(ready[0]);
    // The kernel counts its pages as locked (its figures lag by a few
    // pages for each CPU).
    EXPECT_GE(group.stat(group.v2() ? "unevictable" : "total_unevictable"),
              kLocked - 4 * kMiB);
    return std::function<void()>([pid, &locked] {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0)
          << "the neighbour was killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      fs::remove(locked);
    });
  };
  std::map<std::string, std::string> inputs;
  const std::vector<std::uint64_t> lengths = {8 * kMiB,  16 * kMiB, 20 * kMiB,
                                              24 * kMiB, 32 * kMiB, 44 * kMiB};
  sweep_near_the_limit(64 * kMiB, lengths, Launch{}, neighbour_locks,
                       [&](const std::string& length) {
                         auto& path = inputs[length];
                         if (path.empty()) {
                           path = file("input" + length,
                                       random_bytes(std::stoull(length), 47));
                         }
                         return path;
                       });
}

// With no descriptor left for the check, what memory there is can't be
// known: a file large enough to be checked is refused, not risked; a small
// one is never checked. RLIMIT_NOFILE 4: standard input, output, error and
// the file take them all; the check holds two at a time, a group's folder
// and one of its files. In a cgroup namespace of its own, whose root hides
// the levels of the group's path from the mounts, the search for the group
// holds one more for each hidden level.
TEST_F(MemoryCheckTest, NoDescriptorLeftForTheCheck) {
  // The levels a new namespace hides: the most of any group of this process.
  std::size_t hidden = 0;
  std::istringstream groups(contents_of("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const std::string path =
        line.substr(line.find(':', line.find(':') + 1) + 1);
    hidden = std::max<std::size_t>(
        hidden,
        path.size() <= 2 ? 0 : std::count(path.begin(), path.end(), '/'));
  }
  const auto search = static_cast<rlim_t>(4 + 2 + hidden);
  const struct {
    std::uint64_t length;
    std::optional<rlim_t> files;  // RLIMIT_NOFILE for the tool
    bool dumped;
    bool namespaced = false;
  } cases[] = {
      {16 * kMiB, 4, false},
      {16 * kMiB, 5, false},
      {16 * kMiB, 6, true},
      {16 * kMiB, std::nullopt, true},
      {kMiB, 4, true},
      {16 * kMiB, search - 1, hidden == 0, true},
      {16 * kMiB, search, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, limit " +
                 (c.files ? std::to_string(*c.files) : "none") +
                 (c.namespaced ? ", in a cgroup namespace" : ""));
    Launch launch;
    launch.args = {sparse("input", c.length)};
    launch.in_child = [files = c.files, namespaced = c.namespaced] {
      if (namespaced && ::unshare(CLONE_NEWCGROUP) != 0) {
        setup_failed("unshare(CLONE_NEWCGROUP)");
      }
      if (!files) return;
      const rlimit limit{*files, *files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        setup_failed("RLIMIT_NOFILE");
      }
    };
    const Result r = run(launch);
    if (c.dumped) {
      expect_dump(r, std::string(c.length, '\0'));
    } else {
      expect_failure(
          r, "flie len = " + std::to_string(c.length) + "\n" + kMallocError);
    }
  }
}

// ---------------------------------------------------------------------------
// Standard output that stalls.

TEST_F(DumpTest, NonBlockingStdoutIsWaitedOut) {
  using std::chrono::milliseconds;
  const std::string bytes = random_bytes(1 << 20, 11);
  const std::string path = file("input", bytes);
  const struct {
    const char* what;
    std::size_t chunk;
    milliseconds pause;
    milliseconds delay;
  } cases[] = {
      {"a reader that drains slowly", 16 << 10, milliseconds(2),
       milliseconds(0)},
      {"a reader that starts late", 1 << 20, milliseconds(0),
       milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.args = {path};
    launch.nonblocking = true;
    launch.read_chunk = c.chunk;
    launch.read_pause = c.pause;
    launch.start_delay = c.delay;
    expect_dump(run(launch), bytes);
  }
}

// The reader goes while the tool waits on a full non-blocking pipe: the
// kernel's SIGPIPE ends the run, or, where the parent ignores SIGPIPE, the
// failed write does, with status 255 (poll reports the error condition; a
// loop of poll and write would spin until ctest's time-out).
TEST_F(DumpTest, ReaderGoingAwayWhileWaitedFor) {
  for (const bool sigpipe_ignored : {false, true}) {
    SCOPED_TRACE(sigpipe_ignored ? "SIGPIPE ignored" : "SIGPIPE by default");
    Launch launch;
    launch.args = {file("big", random_bytes(4 << 20, 5))};
    launch.nonblocking = true;
    launch.start_delay = std::chrono::milliseconds(300);
    launch.reader_hangs_up = true;
    if (sigpipe_ignored) {
      launch.in_child = [] { ::signal(SIGPIPE, SIG_IGN); };
    }
    const Result r = run(launch);
    EXPECT_EQ(r.signal, sigpipe_ignored ? 0 : SIGPIPE);
    EXPECT_EQ(r.status, sigpipe_ignored ? 255 : -1);
    EXPECT_EQ(r.err, "");
  }
}

// The pipe is widened for a large dump, and never narrowed.
TEST_F(DumpTest, StdoutPipeIsWidenedForALargeDump) {
  const std::string small_bytes = random_bytes(1000, 1);
  const std::string edge_bytes = random_bytes(64 << 10, 4);
  const std::string past_edge_bytes = random_bytes((64 << 10) + 1, 6);
  const std::string big_bytes = random_bytes(1 << 20, 2);
  const struct {
    const char* what;
    const std::string& bytes;
    int after;
  } cases[] = {
      {"large dump", big_bytes, 1 << 20},
      {"one byte past 64 KiB", past_edge_bytes, 1 << 20},
      {"exactly 64 KiB", edge_bytes, 64 << 10},
      {"small dump", small_bytes, 64 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.args = {file("input", c.bytes)};
    launch.pipe_size = 64 << 10;
    const Result r = run(launch);
    expect_dump(r, c.bytes);
    EXPECT_EQ(r.pipe_size, c.after);
  }
}

// The environment lives on the stack too and counts against its limit. From
// 8 MiB on, the memory estimate runs as well.
TEST_F(DumpTest, SmallStackLimit) {
  const std::string small_bytes = random_bytes(300 << 10, 9);
  const std::string checked_bytes = random_bytes(8 << 20, 10);
  const std::string small_input = file("small", small_bytes);
  const std::string checked_input = file("checked", checked_bytes);
  const struct {
    const char* what;
    const std::string& bytes;
    const std::string& input;
    rlim_t stack;
    std::size_t environment;  // bytes of it
  } cases[] = {
      {"300 KiB, 64 KiB of stack", small_bytes, small_input, 64 << 10, 0},
      {"8 MiB, 64 KiB of stack, 30 KB of it environment", checked_bytes,
       checked_input, 64 << 10, 30000},
      {"8 MiB, 32 KiB of stack", checked_bytes, checked_input, 32 << 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.args = {c.input};
    launch.stack = c.stack;
    for (std::size_t i = 0; i * 1000 < c.environment; ++i) {
      launch.env.push_back("FILLER" + std::to_string(i) + "=" +
                           std::string(1000, 'x'));
    }
    expect_dump(run(launch), c.bytes);
  }
}

// ---------------------------------------------------------------------------
// Faults made on demand: system-call errors injected by strace, aimed at the
// input or output file (-P) so that the loader is left alone.

const std::string kPreloadShim = std::string("LD_PRELOAD=") + SHORT_IO_SHIM;

// What the shim says it did (SHORT_IO_REPORT); all zero if it wrote nothing,
// as when it was never loaded or the build bypassed it.
ShimReport shim_report(const std::string& path) {
  return parse_shim_report(contents_of(path).c_str());
}

// Options for the sanitizer runtime, where there is one: its leak checker
// can't work under ptrace (strace), and it wants to come first among the
// loaded libraries, which a preloaded shim does not allow.
std::vector<std::string> sanitizer_env(bool traced, bool preloaded) {
  if (!kSanitized) return {};
  std::string options = "ASAN_OPTIONS=";
  if (traced) options += "detect_leaks=0:";
  if (preloaded) options += "verify_asan_link_order=0";
  return {options};
}

// Why strace can't serve here, or "" when it can.
std::string strace_problem() {
  static const std::string problem = [] {
    Launch probe;
    probe.tool = "strace";
    probe.args = {"-qq", "-o", "/dev/null", "-e", "trace=none", "true"};
    const Result r = run(probe);
    if (r.status == 0) return std::string();
    if (r.status == 127) return std::string("strace is not installed");
    return "strace can't trace here (status " + std::to_string(r.status) +
           "): " + r.err;
  }();
  return problem;
}

// A run of the tool under strace with these options.
Launch traced(std::vector<std::string> options, bool preloaded = false) {
  Launch launch;
  launch.wrapper = {"strace", "-qq"};
  launch.wrapper.insert(launch.wrapper.end(), options.begin(), options.end());
  launch.env = sanitizer_env(true, preloaded);
  return launch;
}

// The lines of the strace log for one call.
std::vector<std::string> calls_of(const std::string& log,
                                  const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(contents_of(log));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + "(")) lines.push_back(line);
  }
  return lines;
}

// The tests that run the tool under strace, which skip where it can't serve.
class TracedTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = strace_problem(); !why.empty()) {
      SKIP_UNLESS_CI(why);
    }
  }
};

TEST_F(TracedTest, InjectedFaults) {
  const std::string bytes = random_bytes(300 << 10, 13);  // several writes
  const std::string large = random_bytes(5 << 20, 17);    // huge-page path
  const std::string input = file("input", bytes);
  const std::string large_input = file("large", large);
  // Large enough for the memory check, which opens its sources.
  const std::string checked_input = sparse("checked", 16 * kMiB);
  const std::string out = (dir_ / "out").string();
  const std::string len = "flie len = " + std::to_string(bytes.size()) + "\n";
  const std::string refused =
      "flie len = " + std::to_string(16 * kMiB) + "\n" + kMallocError;
  const std::string report = (dir_ / "shim.report").string();
  enum Expect { kDump, kMessage, kFailedWrite };
  // Every field has an initializer, so that g++'s
  // -Wmissing-field-initializers stays quiet on rows that leave it out.
  // NOLINTBEGIN(readability-redundant-member-init)
  struct Case {
    std::string what = {};
    std::string inject = {};  // strace -e inject= arguments, blank-separated
    std::string path = {};    // -P: the file the call must touch, if set
    Expect expect = kDump;
    std::string message = {};  // all of stdout, for kMessage
    bool large_input = false;
    std::size_t writes = 0;      // for kFailedWrite, if set: how many are made
    const char* landed_on = "";  // what the call failed must show, if set
    bool checked_input = false;
    bool reader_gone = false;  // the pipe's reader closes as the tool starts
    std::size_t short_writes = 0;  // if set, the shim's most bytes a write
    const char* polled = "";       // what every wait's poll must report, if set
  };
  std::vector<Case> cases = {
      {.what = "read EIO at once",
       .inject = "read:error=EIO",
       .path = input,
       .expect = kMessage,
       .message = len + "size flie = 0\nfread error!!!\n"},
      {.what = "read EINTR at once",
       .inject = "read:error=EINTR:when=1",
       .path = input,
       .expect = kDump},
      {.what = "seek to the end EIO",
       .inject = "lseek:error=EIO:when=1",
       .path = input,
       .expect = kMessage,
       .message = "flie len = -1\n" + kMallocError},
      {.what = "open EACCES",
       .inject = "openat:error=EACCES",
       .path = input,
       .expect = kMessage,
       .message = kOpenError},
      {.what = "open EMFILE",
       .inject = "openat:error=EMFILE",
       .path = input,
       .expect = kMessage,
       .message = kOpenError},
      // A wait that failed is not held against the waits after it.
      {.what = "write EAGAIN every other call, the first wait failing",
       .inject = "write:error=EAGAIN:when=1+2 poll:error=ENOMEM:when=1",
       .path = out,
       .expect = kDump},
      {.what = "write EAGAIN twice, the wait interrupted",
       .inject = "write:error=EAGAIN:when=1..2 poll:error=EINTR:when=1",
       .path = out,
       .expect = kDump},
      // One more write after the failed wait, and no busy loop.
      {.what = "write EAGAIN for good, the wait failing",
       .inject = "write:error=EAGAIN:when=1+ poll:error=ENOMEM",
       .path = out,
       .expect = kFailedWrite,
       .writes = 2},
      {.what = "close of stdout EIO",
       .inject = "close:error=EIO",
       .path = out,
       .expect = kFailedWrite},
      // The second fcntl: the first asks the pipe's size.
      {.what = "widening the pipe EPERM",
       .inject = "fcntl:error=EPERM:when=2",
       .expect = kDump,
       .landed_on = "F_SETPIPE_SZ"},
      {.what = "huge-page advice EINVAL",
       .inject = "madvise:error=EINVAL",
       .expect = kDump,
       .large_input = true},
      // Out of descriptors, for the process or the whole system, the memory
      // check can't be made: the file is refused, not risked. The second
      // source fails after the first was read.
      {.what = "the check's open of meminfo EMFILE",
       .inject = "openat:error=EMFILE",
       .path = "/proc/meminfo",
       .expect = kMessage,
       .message = refused,
       .landed_on = "/proc/meminfo",
       .checked_input = true},
      {.what = "the check's open of meminfo ENFILE",
       .inject = "openat:error=ENFILE",
       .path = "/proc/meminfo",
       .expect = kMessage,
       .message = refused,
       .landed_on = "/proc/meminfo",
       .checked_input = true},
      {.what = "the check's open of the ZFS statistics ENFILE",
       .inject = "openat:error=ENFILE",
       .path = "/proc/spl/kstat/zfs/arcstats",
       .expect = kMessage,
       .message = refused,
       .landed_on = "arcstats",
       .checked_input = true},
      // Poll reports the gone reader's error; the one more write fails too,
      // and ends the run: no SIGPIPE, since the kernel never ran it.
      {.what = "write EAGAIN for good, the reader gone",
       .inject = "write:error=EAGAIN:when=1+",
       .expect = kFailedWrite,
       .writes = 2,
       .reader_gone = true,
       .polled = "POLLERR"},
      // The failed wait is forgotten once a short write gets on, within the
      // same 128 KiB.
      {.what = "write EAGAIN every other call in short writes, a wait failing",
       .inject = "write:error=EAGAIN:when=1+2 poll:error=ENOMEM:when=1",
       .path = out,
       .expect = kDump,
       .short_writes = 4096},
  };
  // NOLINTEND(readability-redundant-member-init)
  // A write that fails once, at the first call or a later one: an error the
  // tool waits out or retries still dumps whole, any other is a failure.
  const struct {
    std::vector<std::string> errors;
    Expect expect;
  } write_faults[] = {
      {.errors = {"EINTR", "EAGAIN"}, .expect = kDump},
      {.errors = {"EIO", "ENOSPC"}, .expect = kFailedWrite},
  };
  for (const auto& fault : write_faults) {
    for (const std::string& error : fault.errors) {
      for (const auto& [when, call] :
           {std::pair{"first", 1}, std::pair{"later", 3}}) {
        cases.push_back(
            {.what = "write " + error + ", " + when,
             .inject = "write:error=" + error + ":when=" + std::to_string(call),
             .path = out,
             .expect = fault.expect});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = (dir_ / "strace.log").string();
    std::vector<std::string> options = {"-o", log};
    std::istringstream injections(c.inject);
    for (std::string injection; injections >> injection;) {
      options.insert(options.end(), {"-e", "inject=" + injection});
    }
    if (c.short_writes != 0) {
      options.insert(options.end(),
                     {"-E", kPreloadShim, "-E",
                      "SHORT_IO_MAX=" + std::to_string(c.short_writes), "-E",
                      "SHORT_IO_REPORT=" + report});
    }
    Launch launch = traced(options, c.short_writes != 0);
    launch.args = {input};
    if (c.large_input) launch.args = {large_input};
    if (c.checked_input) launch.args = {checked_input};
    launch.reader_hangs_up = c.reader_gone;
    // A row takes well under a second; one that spins is cut short.
    launch.deadline = std::chrono::seconds(10);
    if (!c.path.empty()) {
      launch.wrapper.insert(launch.wrapper.end(), {"-P", c.path});
    }
    const bool to_file = c.path == out;
    if (to_file) {
      launch.out = Stdout::kFile;
      launch.out_file = out;
    }
    const Result r = run(launch);
    const std::string got = to_file ? contents_of(out) : r.out;
    const std::string& data = c.large_input ? large : bytes;
    EXPECT_EQ(r.err, "");
    // strace's own record that each injection landed on the call it names.
    std::istringstream landed(c.inject);
    for (std::string injection; landed >> injection;) {
      const std::string call = injection.substr(0, injection.find(':'));
      const auto calls = calls_of(log, call);
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                              [&](const auto& l) {
                                return l.find("(INJECTED)") !=
                                           std::string::npos &&
                                       l.find(c.landed_on) != std::string::npos;
                              }))
          << "no " << call << " " << c.landed_on << " was injected";
    }
    if (*c.polled != '\0') {
      const auto polls = calls_of(log, "poll");
      EXPECT_FALSE(polls.empty()) << "no wait";
      for (const std::string& poll : polls) {
        EXPECT_NE(poll.find(c.polled), std::string::npos) << poll;
      }
    }
    if (c.short_writes != 0) {
      EXPECT_GT(shim_report(report).short_writes, 0U) << "no write was short";
    }
    switch (c.expect) {
      case kDump:
        EXPECT_TRUE(same_bytes(got, dump_of(data)));
        EXPECT_EQ(r.status, 0);
        break;
      case kMessage:
        EXPECT_TRUE(same_bytes(got, c.message));
        EXPECT_EQ(r.status, 255);
        break;
      case kFailedWrite: {
        EXPECT_EQ(r.status, 255);
        const std::string full = dump_of(data);
        EXPECT_TRUE(full.starts_with(got)) << "output is not a prefix";
        // Nothing is written once a write has failed.
        const auto writes = calls_of(log, "write");
        ASSERT_FALSE(writes.empty());
        if (c.writes != 0) {
          EXPECT_EQ(writes.size(), c.writes);
        }
        if (c.inject.starts_with("write")) {
          EXPECT_NE(writes.back().find("(INJECTED)"), std::string::npos)
              << "a write followed the failed one: " << writes.back();
          EXPECT_LT(got.size(), full.size());
        } else {
          EXPECT_EQ(got, full);
        }
        break;
      }
    }
  }
}

// Every write but the last is exactly 128 KiB, whole and page-aligned, so
// that an output file's page cache takes it in large folios: to a file and
// through a pipe, from strace's record of each write's size and result.
TEST_F(TracedTest, EveryWriteButTheLastIsExactly128KiB) {
  const std::string bytes = random_bytes(1 << 20, 53);  // about 24 writes
  const std::string input = file("input", bytes);
  for (const Stdout out : {Stdout::kFile, Stdout::kPipe}) {
    SCOPED_TRACE(out == Stdout::kFile ? "to a file" : "through a pipe");
    const std::string log = (dir_ / "strace.log").string();
    Launch launch = traced({"-o", log, "-e", "trace=write"});
    launch.args = {input};
    launch.out = out;
    launch.out_file = (dir_ / "out").string();
    Result r = run(launch);
    if (out == Stdout::kFile) r.out = contents_of(launch.out_file);
    expect_dump(r, bytes);
    // Lines "write(1, "..."..., asked) = written".
    const auto writes = calls_of(log, "write");
    ASSERT_GT(writes.size(), 2U);
    std::size_t total = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const std::string& line = writes[i];
      const std::size_t equals = line.rfind(") = ");
      const std::size_t comma = line.rfind(", ", equals);
      ASSERT_NE(equals, std::string::npos) << line;
      ASSERT_NE(comma, std::string::npos) << line;
      const std::size_t asked = std::stoul(line.substr(comma + 2));
      const std::size_t written = std::stoul(line.substr(equals + 4));
      EXPECT_EQ(written, asked) << line;
      if (i + 1 < writes.size()) {
        EXPECT_EQ(asked, 131072U) << "write " << i + 1 << ": " << line;
      } else {
        EXPECT_LE(asked, 131072U) << line;
      }
      total += written;
    }
    EXPECT_EQ(total, r.out.size()) << "not every write is in the log";
  }
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The file changes while the tool waits to read it: each read of the input
// is held at the shim's gate, and the test changes the file once the read
// has begun (after the length was taken), then lets it on. Only the
// length's worth is read, and a read after a short one asks only for what
// is missing.
TEST_F(DumpTest, FileChangingWhileReadIsReadToItsLength) {
  constexpr std::size_t kSize = 100 << 10;
  constexpr int kWaitMs = 20000;
  const std::string original = random_bytes(kSize, 31);
  const std::string more = random_bytes(kSize, 37);
  const std::string half = original.substr(0, kSize / 2);
  enum Change { kAppend, kTruncateToHalf };
  const struct {
    const char* what;
    std::vector<Change> changes;  // the one made while read k + 1 waits
    std::string dumped;
  } cases[] = {
      {"grown after its length was taken", {kAppend}, original},
      {"shrunk before the first read, grown before the second",
       {kTruncateToHalf, kAppend},
       half + more.substr(0, kSize - kSize / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = file("input", original);
    const fs::path gate = dir_ / "gate";
    fs::remove_all(gate);
    fs::create_directory(gate);
    ASSERT_EQ(::mkfifo((gate / "entered").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((gate / "proceed").c_str(), 0600), 0);
    // Held open both ways, so that neither of the shim's opens blocks.
    const Descriptor entered(
        ::open((gate / "entered").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    const Descriptor proceed(
        ::open((gate / "proceed").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(entered.get(), 0);
    ASSERT_GE(proceed.get(), 0);
    const std::string report = (dir_ / "shim.report").string();
    Launch launch;
    launch.args = {input};
    launch.env = sanitizer_env(false, true);
    launch.env.insert(
        launch.env.end(),
        {kPreloadShim, "SHORT_IO_MAX=0", "SHORT_IO_GATE=" + gate.string(),
         "SHORT_IO_GATE_READS=" + std::to_string(c.changes.size()),
         "SHORT_IO_REPORT=" + report});
    launch.on_start = [&](pid_t) {
      const auto let_on = [&] {
        const char byte = 'g';
        EXPECT_EQ(::write(proceed.get(), &byte, 1), 1);
      };
      for (std::size_t k = 0; k < c.changes.size(); ++k) {
        pollfd fd{entered.get(), POLLIN, 0};
        char byte = 0;
        if (::poll(&fd, 1, kWaitMs) != 1 ||
            ::read(entered.get(), &byte, 1) != 1) {
          ADD_FAILURE() << "read " << k + 1 << " did not reach the gate in "
                        << kWaitMs / 1000 << " s";
          // Whatever gates are still to come open at once.
          for (; k < c.changes.size(); ++k) let_on();
          return;
        }
        if (c.changes[k] == kAppend) {
          std::ofstream(input, std::ios::binary | std::ios::app)
              .write(more.data(), static_cast<std::streamsize>(more.size()));
        } else {
          fs::resize_file(input, kSize / 2);
        }
        let_on();
      }
    };
    const Result r = run(launch);
    EXPECT_EQ(shim_report(report).reads, c.changes.size());
    expect_dump(r, c.dumped);
  }
}

// A pipe wider than the tool would make it (which takes a privilege this
// suite may lack, so its size is reported by strace) is left as it is.
TEST_F(TracedTest, WiderPipeIsNotNarrowed) {
  // Under 1 MiB, so that the memory check does not ask the pipe's size first.
  const std::string bytes = random_bytes(512 << 10, 3);
  const std::string log = (dir_ / "strace.log").string();
  Launch launch = traced({"-o", log, "-e", "trace=fcntl", "-e",
                          "inject=fcntl:retval=2097152:when=1"});
  launch.args = {file("input", bytes)};
  expect_dump(run(launch), bytes);
  const auto calls = calls_of(log, "fcntl");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().find("F_GETPIPE_SZ"), std::string::npos)
      << calls.front();
  EXPECT_NE(calls.front().find("(INJECTED)"), std::string::npos)
      << calls.front();
  for (const std::string& call : calls) {
    EXPECT_EQ(call.find("F_SETPIPE_SZ"), std::string::npos) << call;
  }
}

// A read that fails after some bytes arrived: reads made short by the shim
// (4 KiB each), the third one failing.
TEST_F(TracedTest, ReadFailingPartWayReportsWhatArrived) {
  const std::string bytes = random_bytes(100 << 10, 19);
  const std::string input = file("input", bytes);
  const std::string log = (dir_ / "strace.log").string();
  const std::string report = (dir_ / "shim.report").string();
  Launch launch =
      traced({"-o", log, "-E", kPreloadShim, "-E", "SHORT_IO_MAX=4096", "-E",
              "SHORT_IO_REPORT=" + report, "-P", input, "-e", "trace=read",
              "-e", "inject=read:error=EIO:when=3"},
             true);
  launch.args = {input};
  expect_failure(run(launch), "flie len = " + std::to_string(bytes.size()) +
                                  "\nsize flie = 8192\nfread error!!!\n");
  // The shim shortened all three reads, and strace failed the third.
  EXPECT_EQ(shim_report(report).short_reads, 3U);
  const auto reads = calls_of(log, "read");
  ASSERT_EQ(reads.size(), 3U);
  EXPECT_NE(reads.back().find("(INJECTED)"), std::string::npos) << reads.back();
}

// A read of /proc/meminfo that fails once the first has brought part of it
// leaves the host's figure out, as a failed open does, rather than taking
// what arrived: that part says 1 MiB is available, which refuses the file
// when the whole of it is read. Lines the tool ignores pad it past the C
// library's buffer, so that the read that fails is not the one at its end.
TEST_F(TracedTest, MeminfoReadFailingLeavesTheHostOut) {
  constexpr std::uint64_t kLength = 16 * kMiB;
  std::string crafted = meminfo(kMiB, 0);
  for (int i = 0; crafted.size() < (16 << 10); ++i) {
    crafted += "Padding" + std::to_string(i) + ":    0 kB\n";
  }
  const std::string input = sparse("input", kLength);
  const std::vector<std::pair<std::string, std::string>> binds = {
      {file("meminfo", crafted), "/proc/meminfo"},
      {file("cgroup", "0::/\n"), "/proc/self/cgroup"},
      {file("mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n"),
       "/proc/self/mountinfo"}};
  const struct {
    const char* what;
    std::string inject;  // strace -e inject=, if any
    bool dumped;
  } cases[] = {
      {"read whole", "", false},
      {"the first read failing", "read:error=EIO:when=1", true},
      {"the second read failing", "read:error=EIO:when=2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = (dir_ / "strace.log").string();
    std::vector<std::string> options = {
        "-o", log, "-y", "-P", "/proc/meminfo", "-e", "trace=read"};
    if (!c.inject.empty()) {
      options.insert(options.end(), {"-e", "inject=" + c.inject});
    }
    Launch launch = traced(options);
    launch.args = {input};
    launch.binds = binds;
    const Result r = run(launch);
    if (r.status == kChildSetupFailed) {
      SKIP_UNLESS_CI("can't make a private mount namespace with bind mounts: " +
                     r.err.substr(0, r.err.find('\n')));
    }
    // strace's record: the reads were of the crafted file, and the one
    // injected failed; before it, the first brought part of the file.
    const auto reads = calls_of(log, "read");
    ASSERT_FALSE(reads.empty());
    for (const std::string& read : reads) {
      EXPECT_NE(read.find("</proc/meminfo>"), std::string::npos) << read;
    }
    if (!c.inject.empty()) {
      const std::size_t when =
          std::stoul(c.inject.substr(c.inject.rfind('=') + 1));
      ASSERT_GE(reads.size(), when);
      EXPECT_NE(reads[when - 1].find("(INJECTED)"), std::string::npos)
          << reads[when - 1];
      if (when > 1) {
        const std::uint64_t first =
            std::stoull(reads[0].substr(reads[0].rfind(" = ") + 3));
        EXPECT_GT(first, 0U);
        EXPECT_LT(first, crafted.size());
      }
    }
    if (c.dumped) {
      expect_dump(r, std::string(kLength, '\0'));
    } else {
      expect_failure(
          r, "flie len = " + std::to_string(kLength) + "\n" + kMallocError);
    }
  }
}

// Reads and writes a few bytes at a time with EINTR sprinkled in: every
// loop must resume exactly where it left off.
TEST_F(DumpTest, ShortAndInterruptedReadsAndWrites) {
  const std::string bytes = random_bytes(200 << 10, 23);
  const std::string input = file("input", bytes);
  for (const Stdout out : {Stdout::kPipe, Stdout::kFile}) {
    SCOPED_TRACE(out == Stdout::kPipe ? "to a pipe" : "to a file");
    Launch launch;
    launch.args = {input};
    launch.out = out;
    launch.out_file = (dir_ / "out").string();
    launch.env = sanitizer_env(false, true);
    const std::string report = (dir_ / "shim.report").string();
    launch.env.insert(launch.env.end(),
                      {kPreloadShim, "SHORT_IO_MAX=7", "SHORT_IO_EINTR_EVERY=3",
                       "SHORT_IO_REPORT=" + report});
    Result r = run(launch);
    if (out == Stdout::kFile) r.out = contents_of(launch.out_file);
    expect_dump(r, bytes);
    // The faults were made: reads and writes shortened, some interrupted.
    const ShimReport made = shim_report(report);
    EXPECT_GT(made.short_reads, 1000U);
    EXPECT_GT(made.short_writes, 1000U);
    EXPECT_GT(made.interrupted, 1000U);
  }
}

// ---------------------------------------------------------------------------
// Dispatch picks the fastest encoder the CPU can run: the twin of the tool
// aborts unless its choice is the one named.
struct CpuFeature;

class TwinTest : public DumpTest {
 protected:
  // Runs the twin with the feature masked in GLIBC_TUNABLES (none if
  // null) and checks the encoder it records.
  void expect_choice_under_mask(const CpuFeature* masked);
};

TEST_F(TwinTest, DispatchPicksTheFastestEncoder) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  ASSERT_FALSE(usable_encoders().empty());
  const std::string expected = usable_encoders().back();
  SCOPED_TRACE(expected);
  const std::string bytes = random_bytes(100 << 10, 29);
  Launch launch;
  launch.tool = TWIN;
  launch.args = {file("input", bytes)};
  launch.env = {"BYTEDUMP_TWIN_EXPECT=" + expected};
  expect_dump(run(launch), bytes);
}

// What the tool's table finds this CPU can run agrees with the compiler's
// own CPU check, the one list of features kept apart from the table.
TEST_F(TwinTest, UsableEncodersAgreeWithTheCompilersCpuCheck) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  std::vector<std::string> expected = {"portable"};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    expected.emplace_back("avx2");
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("popcnt")) {
    expected.emplace_back("avx512");
  }
  EXPECT_EQ(usable_encoders(), expected);
}

// The twin never falls back: a dispatch choice other than the one expected,
// or a forced encoder it does not know, ends it with SIGABRT.
TEST_F(TwinTest, WrongChoiceOrUnknownEncoderAborts) {
  const std::string not_chosen =
      usable_encoders().back() == "portable" ? "avx2" : "portable";
  const struct {
    const char* what;
    std::string env;
  } cases[] = {
      {"an encoder dispatch did not pick",
       "BYTEDUMP_TWIN_EXPECT=" + not_chosen},
      {"an unknown encoder", "BYTEDUMP_TWIN_ENCODER=avx1024"},
  };
  const std::string input = file("input", "bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.tool = TWIN;
    launch.args = {input};
    launch.env = {c.env};
    const Result r = run(launch);
    EXPECT_EQ(r.signal, SIGABRT);
  }
}

// The C library's record of the CPU features it found active, as its loader
// lists them: each CPUID leaf's registers by glibc's index of the leaf (0
// for leaf 1, 1 for leaf 7) and the register's (0 for EAX to 3 for EDX).
// Empty where the loader can't list them.
std::map<std::pair<unsigned, unsigned>, std::uint64_t> active_cpu_features(
    const std::string& tunables) {
  Launch launch;
  launch.tool = "/lib64/ld-linux-x86-64.so.2";
  launch.args = {"--list-diagnostics"};
  launch.env = {"GLIBC_TUNABLES=" + tunables};
  const Result r = run(launch);
  std::map<std::pair<unsigned, unsigned>, std::uint64_t> active;
  if (r.status != 0) return active;
  std::istringstream lines(r.out);
  const std::string prefix = "x86.cpu_features.features[";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    unsigned leaf = 0;
    unsigned reg = 0;
    unsigned long long value = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%x].active[%x]=%llx", &leaf,
                    &reg, &value) == 3) {
      active[{leaf, reg}] = value;
    }
  }
  return active;
}

// A CPU feature, and where the C library's record of the active ones keeps
// its bit.
struct CpuFeature {
  const char* name;  // as glibc.cpu.hwcaps spells it
  unsigned leaf;     // glibc's index of its CPUID leaf
  unsigned reg;
  unsigned bit;
};

// Those the encoder table names, at their CPUID bits.
const CpuFeature kAvx2{"AVX2", 1, 1, 5};
const CpuFeature kPopcnt{"POPCNT", 0, 2, 23};
const CpuFeature kAvx512f{"AVX512F", 1, 1, 16};
const CpuFeature kAvx512bw{"AVX512BW", 1, 1, 30};
const CpuFeature kAvx512vbmi{"AVX512_VBMI", 1, 2, 1};
const CpuFeature kAvx512vbmi2{"AVX512_VBMI2", 1, 2, 6};

void TwinTest::expect_choice_under_mask(const CpuFeature* masked) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  const auto on = [](const auto& active, const CpuFeature& f) {
    const auto at = active.find({f.leaf, f.reg});
    return at != active.end() && ((at->second >> f.bit) & 1U) != 0;
  };
  const std::string tunables =
      masked != nullptr ? std::string("glibc.cpu.hwcaps=-") + masked->name : "";
  const auto active = active_cpu_features(tunables);
  if (active.empty()) {
    SKIP_UNLESS_CI(std::string("the C library's loader lists no features"));
  }
  if (masked != nullptr) {
    if (!on(active_cpu_features(""), *masked)) {
      GTEST_SKIP() << "this CPU lacks " << masked->name;  // expected there
    }
    // The mask landed, in the C library's own record.
    ASSERT_FALSE(on(active, *masked)) << "this C library ignores the mask";
  }
  std::string expected = "portable";
  if (on(active, kAvx2) && on(active, kPopcnt)) expected = "avx2";
  if (on(active, kAvx512f) && on(active, kAvx512bw) &&
      on(active, kAvx512vbmi) && on(active, kAvx512vbmi2) &&
      on(active, kPopcnt)) {
    expected = "avx512";
  }
  const std::string bytes = random_bytes(100 << 10, 53);
  const std::string record = (dir_ / "record").string();
  Launch launch;
  launch.tool = TWIN;
  launch.args = {file("input", bytes)};
  launch.env = {"GLIBC_TUNABLES=" + tunables, "BYTEDUMP_TWIN_RECORD=" + record};
  expect_dump(run(launch), bytes);
  EXPECT_EQ(contents_of(record), expected);
}

// A CPU feature masked in GLIBC_TUNABLES, as the C library's own string
// functions honour it, is gone for dispatch too: the twin runs the encoder
// the documented needs give for the features the C library still has
// active. Unmasked, it runs what they give for all of them.
TEST_F(TwinTest, ChoiceUnmasked) { expect_choice_under_mask(nullptr); }
TEST_F(TwinTest, ChoiceWithAvx2Masked) { expect_choice_under_mask(&kAvx2); }
TEST_F(TwinTest, ChoiceWithPopcntMasked) { expect_choice_under_mask(&kPopcnt); }
TEST_F(TwinTest, ChoiceWithAvx512fMasked) {
  expect_choice_under_mask(&kAvx512f);
}
TEST_F(TwinTest, ChoiceWithAvx512bwMasked) {
  expect_choice_under_mask(&kAvx512bw);
}

}  // namespace
