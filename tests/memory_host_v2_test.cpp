// Memory: the length is held against what the process can still get. The
// kernel's files are replaced by crafted ones in a private mount namespace.
// Here: the host's memory, a v2 group's level and the walk up its tree, a
// room of exactly what a run charges, a stream without a length, and ZFS's
// cache (MemoryTableTest, MemoryTest).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "memory_harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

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

// For the rows whose tool sees no cgroup mounts beyond /proc and /sys, or
// is in the root group.
const std::string kNoMounts;
const std::string kRootGroup = "0::/\n";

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
      // the widened pipe's 1 MiB and a write, reach 8 MiB.
      {.what = "buffer and pipe under 8 MiB never checked",
       .length = kPipeCheckedFrom - 1,
       .meminfo = meminfo(kMiB, 0),
       .mounts = kNoMounts,
       .groups = kRootGroup,
       .dumped = true},
      {.what = "buffer and pipe of exactly 8 MiB are checked",
       .length = kPipeCheckedFrom,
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
      // 4 MiB of the cache is reclaimable, not the 12 MiB the larger of the
      // two would leave.
      {.what = "v2 shared and locked pages both stay",
       .files = in("cg/app/job", v2_level(32 * kMiB, 24 * kMiB, 20 * kMiB,
                                          8 * kMiB, 8 * kMiB)),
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
      {.what = "v2 group's swap where the kernel's swappiness is garbled",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(32 * kMiB, kMiB)),
       .dumped = false,
       .swappiness = "sixty\n"},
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
    // Folders of 200 while one more leaves room for a last "/" and a byte:
    // the last then takes 1 to 201 bytes, whatever TMPDIR's length.
    if (mount_point + group.size() + 2 > size) {
      throw std::length_error("TMPDIR too long for a path of " +
                              std::to_string(size));
    }
    while (mount_point + group.size() + 201 + 2 <= size) {
      group += "/" + std::string(200, 'g');
    }
    // Appended in two steps: g++ 12 sees an overlapping copy in the
    // concatenation (-Wrestrict) where the lambda is inlined.
    const std::size_t last = size - mount_point - group.size() - 1;
    group += '/';
    group.append(last, 'h');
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
  // holds its own size. A relay that splices holds one more stage, as wide
  // as fs.pipe-max-size (pinned to the kernel's 1 MiB unless a row says).
  const auto pipe_holds = [](std::uint64_t size, std::uint64_t stage = kMiB) {
    return std::max(size, kMiB) + (160 << 10) + stage;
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
  // A socket's queue: its send buffer and one write past it (at most the
  // output's 160 KiB buffer), the default a Unix stream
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
  const bool on_disk =
      magic_of(on) != TMPFS_MAGIC && magic_of(on) != RAMFS_MAGIC;
  // ramfs keeps a file's pages in memory as tmpfs does.
  {
    const int file = ramfs_file();
    struct statfs fs = {};
    const bool made =
        file >= 0 && ::fstatfs(file, &fs) == 0 && magic_of(fs) == RAMFS_MAGIC;
    const std::string why = std::strerror(errno);
    if (file >= 0) ::close(file);
    if (!made) SKIP_UNLESS_CI("can't make a file on ramfs: " + why);
  }
  const std::uint64_t odd = 9 * kMiB + 12345;
  // Three characters a byte come to 6 bytes short of 12 MiB: the report's
  // lines take it into a seventh huge page.
  const std::uint64_t tight = 4 * kMiB - 2;
  const struct {
    const char* what;
    std::uint64_t length;
    std::uint64_t holds;
    Stdout out = Stdout::kPipe;
    std::optional<int> pipe_size = std::nullopt;
    bool in_memory = false;
    bool on_ramfs = false;
    Files kernel = {};  // NOLINT(readability-redundant-member-init)
  } cases[] = {
      {"through a pipe, whole huge pages", 16 * kMiB, pipe_holds(64 << 10)},
      {"through a pipe, a byte past a huge page", 16 * kMiB + 1,
       pipe_holds(64 << 10)},
      {"through a pipe its reader widened", 16 * kMiB + 1, pipe_holds(kWide),
       Stdout::kPipe, kWide},
      {"through a pipe, a relay's stage of an 8 MiB fs.pipe-max-size",
       16 * kMiB + 1,
       pipe_holds(64 << 10, 8 * kMiB),
       Stdout::kPipe,
       std::nullopt,
       false,
       false,
       {{"/proc/sys/fs/pipe-max-size", "8388608\n"}}},
      {"to /dev/null", 16 * kMiB + 1, 0, Stdout::kDevNull},
      {"to a file, a length no multiple of 512", odd,
       on_disk ? 0 : in_huge_pages(report(odd)), Stdout::kFile},
      {"through a socket", 16 * kMiB + 1,
       static_cast<std::uint64_t>(send_buffer) + (160 << 10), Stdout::kSocket},
      {"to a file in memory", 5 * kMiB + 1, in_huge_pages(report(5 * kMiB + 1)),
       Stdout::kFile, std::nullopt, true},
      {"to a file in memory, its lines past a huge page", tight,
       in_huge_pages(report(tight)), Stdout::kFile, std::nullopt, true},
      {"to a file on ramfs", 5 * kMiB + 1, in_huge_pages(report(5 * kMiB + 1)),
       Stdout::kFile, std::nullopt, true, true},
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
           .in_memory = c.in_memory,
           .on_ramfs = c.on_ramfs,
           .kernel = c.kernel});
    }
  }
  // A pipe wider than the report holds the report: the charge counts that,
  // give or take the few bytes of its lines, not the pipe's size. So does a
  // socket whose send buffer (64 MiB) is far wider than the report.
  const std::uint64_t small = 2 * kMiB + 1;
  for (const bool above : {true, false}) {
    const std::uint64_t charge = run_charge(small, report(small));
    const Files room =
        in("cg/app/job",
           v2_level(above ? charge + (64 << 10) : charge - (64 << 10), 0, 0));
    rows.push_back(
        {.what = above ? "a pipe wider than the report, 64 KiB to spare"
                       : "a pipe wider than the report, 64 KiB short",
         .length = small,
         .files = room,
         .dumped = above,
         .pipe_size = kWide});
    rows.push_back(
        {.what = above ? "a socket wider than the report, 64 KiB to spare"
                       : "a socket wider than the report, 64 KiB short",
         .length = small,
         .files = room,
         .dumped = above,
         .out = Stdout::kSocket,
         .send_buffer = 32 << 20});
  }
  check(rows);
}

// Swap in memory (zram, a RAM disk) stores a random file's pages at about
// their size: its free space is no room on the host. For a group it is room:
// what the group swaps there leaves its charge, and the memory it takes is
// charged to no group. Swap on a disk or in a file counts as free swap does.
// 8 MiB available on the host and 64 MiB of free swap: a 16 MiB file fits
// only with the swap.
TEST_F(MemoryTableTest, SwapInMemoryIsNoRoom) {
  const std::string host = meminfo(8 * kMiB, 64 * kMiB);
  const auto on_host = [&](const char* what, const std::string& swap_areas,
                           bool dumped) {
    return MemoryRow{.what = what,
                     .meminfo = host,
                     .mounts = kNoMounts,
                     .groups = kRootGroup,
                     .dumped = dumped,
                     .kernel = {{"/proc/swaps", swap_areas}}};
  };
  check({
      on_host("all of it on zram",
              swaps({area("/dev/zram0", "partition", 64 * kMiB, 0)}), false),
      on_host("all of it on a RAM disk",
              swaps({area("/dev/ram0", "partition", 64 * kMiB, 0)}), false),
      on_host("all of it in a file",
              swaps({area("/swapfile", "file", 64 * kMiB, 0)}), true),
      on_host("in a file named like zram, not a device",
              swaps({area("/var/zram0", "file", 64 * kMiB, 0)}), true),
      // 32 MiB free of 96 on zram, and 32 MiB free on a disk: 40 MiB.
      on_host("only zram's free part is taken off",
              swaps({area("/dev/zram1", "partition", 96 * kMiB, 64 * kMiB),
                     area("/dev/vda3", "partition", 32 * kMiB, 0)}),
              true),
      on_host("an unreadable line leaves the swap as it is",
              swaps({"/dev/zram0\t\tpartition\tlots\t0\t100"}), true),
      {.what = "a v2 group's swap room on zram",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(0, 0)),
       .dumped = true,
       .swappiness = "60\n",
       .kernel = {{"/proc/swaps",
                   swaps({area("/dev/zram0", "partition", 64 * kMiB, 0)})}}},
      {.what = "a v2 group's swap room on a disk",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .files = both(in("cg/app/job", low), swap_files(0, 0)),
       .dumped = true,
       .swappiness = "60\n",
       .kernel = {{"/proc/swaps",
                   swaps({area("/dev/sda2", "partition", 64 * kMiB, 0)})}}},
  });
}

// Page cache that a group protects with memory.min is out of reach of the
// host's reclaim too, wherever the group is, though MemAvailable counts it:
// at the top of the tree, as a group below one is protected no more than
// its parent is. The tool in the root group, 40 MiB available: a 16 MiB
// file (some 18.2 MiB) fits unless 30 MiB of cache is protected.
TEST_F(MemoryTableTest, ProtectedCacheAnywhereAtTheHost) {
  const auto cached = [](const std::string& at, const char* floor) {
    Files files = in(at, v2_level(0, 30 * kMiB, 30 * kMiB));
    files.emplace_back("t/" + at + "/memory.min", floor);
    return files;
  };
  const Files memory_below_root = {
      {"t/cg/cgroup.subtree_control", "cpu memory\n"}};
  const std::string floor = std::to_string(32 * kMiB) + "\n";
  // 160 groups of names 100 long, some 70 to each read of the listing, each
  // protecting 256 KiB: 40 MiB in all.
  Files many_protected = memory_below_root;
  for (int i = 0; i < 160; ++i) {
    const std::string name =
        "cg/" + std::string(96, 'g') + std::to_string(1000 + i);
    for (auto& file : in(name, v2_level(0, 256 << 10, 256 << 10))) {
      many_protected.push_back(std::move(file));
    }
    many_protected.emplace_back("t/" + name + "/memory.min", floor);
  }
  const auto row = [&](const char* what, const Files& files, bool dumped) {
    return MemoryRow{.what = what,
                     .meminfo = meminfo(40 * kMiB, 0),
                     .groups = kRootGroup,
                     .files = files,
                     .dumped = dumped,
                     .lists_tool = ""};
  };
  check({
      row("a top group's protected cache",
          both(memory_below_root, cached("cg/far", floor.c_str())), false),
      row("a top group's cache, unprotected",
          both(memory_below_root, cached("cg/far", "0\n")), true),
      row("below a top group that protects nothing",
          both(both(memory_below_root, cached("cg/far", "0\n")),
               cached("cg/far/x", floor.c_str())),
          true),
      row("the root gives no memory controller",
          cached("cg/far", floor.c_str()), true),
      row("more top groups than one read of the root's listing gives",
          many_protected, false),
  });
}

// What a v2 group swaps counts as room only where it reaches a swap device:
// not with zswap's writeback off at any level of the path, nor with zswap on
// (its compressed copies charged to the group, written out later) unless a
// level bars the group from it. An 8 MiB group that may swap 64 MiB, with
// plenty on the host: a 16 MiB file fits only with the swap.
TEST_F(MemoryTableTest, V2SwapThroughZswap) {
  constexpr const char* kZswap = "/sys/module/zswap/parameters/enabled";
  if (!fs::exists(kZswap)) {
    SKIP_UNLESS_CI(std::string("this kernel has no zswap: no ") + kZswap);
  }
  const auto row = [&](const char* what, const Files& knobs, bool zswap_on,
                       bool dumped) {
    return MemoryRow{
        .what = what,
        .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
        .files = both(both(in("cg/app/job", low), swap_files(0, 0)), knobs),
        .dumped = dumped,
        .swappiness = "60\n",
        .kernel = {{kZswap, zswap_on ? "Y\n" : "N\n"},
                   {"/proc/swaps",
                    swaps({area("/dev/vda3", "partition", 64 * kMiB, 0)})}}};
  };
  const Files writeback_on = {{"t/cg/app/memory.zswap.writeback", "1\n"},
                              {"t/cg/app/job/memory.zswap.writeback", "1\n"}};
  check({
      row("zswap off, writeback on", writeback_on, false, true),
      row("zswap off, writeback off at the group",
          {{"t/cg/app/job/memory.zswap.writeback", "0\n"}}, false, false),
      row("zswap off, writeback off above the group",
          {{"t/cg/app/memory.zswap.writeback", "0\n"}}, false, false),
      row("zswap on, the group may use it", writeback_on, true, false),
      row("zswap on, barred above the group",
          both(writeback_on, {{"t/cg/app/memory.zswap.max", "0\n"}}), true,
          true),
      row("zswap on, barred, writeback off",
          {{"t/cg/app/memory.zswap.max", "0\n"},
           {"t/cg/app/job/memory.zswap.writeback", "0\n"}},
          true, false),
      row("zswap on, a limit above that is not 0",
          both(writeback_on, {{"t/cg/app/memory.zswap.max", "max\n"}}), true,
          false),
  });
}

// Page cache that a group beside the tool's path protects with memory.min
// can't be reclaimed for the tool at a limit above both: reclaim takes from
// that group only what it uses above its floor. memory.low is best effort
// and counts for nothing. The limit: 48 MiB at /app, 40 MiB used there, 30
// MiB of it cache, so 38 MiB of room where nothing is protected; a 16 MiB
// file needs some 19.4 MiB.
TEST_F(MemoryTableTest, ProtectedCacheBesideThePath) {
  const Files limit =
      both(in("cg/app", v2_level(48 * kMiB, 40 * kMiB, 30 * kMiB)),
           {{"t/cg/app/cgroup.subtree_control", "memory\n"}});
  // A group holding 20 MiB of cache, or of anonymous memory, under a floor.
  const auto guarded = [](const std::string& at, const std::string& knob,
                          const std::string& floor, bool cache = true) {
    Files files = in(at, v2_level(0, 20 * kMiB, cache ? 20 * kMiB : 0));
    files.emplace_back("t/" + at + "/" + knob, floor + "\n");
    return files;
  };
  const std::string mib24 = std::to_string(24 * kMiB);
  // The path's group between the limit and the tool, with a floor.
  const auto mid_floor = [](const std::string& floor) {
    return Files{{"t/cg/app/mid/cgroup.subtree_control", "memory\n"},
                 {"t/cg/app/mid/memory.min", floor + "\n"},
                 {"t/cg/app/mid/job/cgroup.type", "domain\n"}};
  };
  const auto row = [&](const char* what, const Files& beside, bool dumped) {
    return MemoryRow{.what = what,
                     .files = both(both(limit, in("cg/app/job", {})), beside),
                     .dumped = dumped,
                     .lists_tool = "cg/app/job"};
  };
  // The tool a level further down, at /app/mid/job, under the same limit.
  const auto under_mid = [&](const char* what, const Files& files, bool dumped,
                             std::optional<std::string> mounts = std::nullopt) {
    return MemoryRow{.what = what,
                     .mounts = std::move(mounts),
                     .groups = "0::/app/mid/job\n",
                     .files = both(limit, files),
                     .dumped = dumped,
                     .lists_tool = "cg/app/mid/job"};
  };
  const Files unfloored =
      in("cg/app/mid/other", v2_level(0, 20 * kMiB, 20 * kMiB));
  // A sibling under a floor of 24 MiB whose 20 MiB of cache are all an inner
  // group's, under a floor of its own or none.
  const auto inner = [&](const std::string& floor, bool memory_inside = true) {
    Files files = both(guarded("cg/app/other", "memory.min", mib24),
                       guarded("cg/app/other/inner", "memory.min", floor));
    if (memory_inside) {
      files.emplace_back("t/cg/app/other/cgroup.subtree_control", "memory\n");
    }
    return files;
  };
  check({
      row("a sibling's memory.min keeps its cache",
          guarded("cg/app/other", "memory.min", mib24), false),
      row("memory.min \"max\" keeps all of it",
          guarded("cg/app/other", "memory.min", "max"), false),
      row("memory.low keeps nothing",
          guarded("cg/app/other", "memory.low", mib24), true),
      // 8 MiB kept: 22 MiB reclaimable, 30 MiB of room.
      row("a floor below its use keeps only that much",
          guarded("cg/app/other", "memory.min", std::to_string(8 * kMiB)),
          true),
      row("a floor over anonymous memory keeps no cache",
          guarded("cg/app/other", "memory.min", mib24, false), true),
      // 30 MiB used, 20 of it cache, 24 kept: reclaim may take 6 MiB, all
      // of it cache, and must leave 14 (not the 20 of cache under the
      // floor): 24 MiB of room.
      row("what reclaim must leave of the cache, not all under the floor",
          both(in("cg/app/other", v2_level(0, 30 * kMiB, 20 * kMiB)),
               {{"t/cg/app/other/memory.min", mib24 + "\n"}}),
          true),
      // Without memory_recursiveprot a floor keeps a group's own pages and
      // what its inner groups keep by their own floors, no higher than its.
      row("a sibling's inner group without a floor of its own", inner("0"),
          true),
      row("a sibling's inner group with a floor of its own", inner(mib24),
          false),
      row("a sibling not giving its inner groups memory keeps all of it",
          inner("0", false), false),
      {.what = "a sibling's inner group sharing its floor (recursiveprot)",
       .mounts = mount("cgroup2", "/", "cg", "rw,memory_recursiveprot"),
       .files = both(both(limit, in("cg/app/job", {})), inner("0")),
       .dumped = false,
       .lists_tool = "cg/app/job"},
      row("the tool's own floor is not beside it",
          guarded("cg/app/job", "memory.min", mib24), true),
      {.what = "memory not given to the children: no memory.min counts",
       .files =
           both(both(in("cg/app", v2_level(48 * kMiB, 40 * kMiB, 30 * kMiB)),
                     in("cg/app/job", {})),
                guarded("cg/app/other", "memory.min", mib24)),
       .dumped = true,
       .lists_tool = "cg/app/job"},
      // A floor beside the path a level down keeps no more than the floor
      // of the path's group there: 8 MiB kept, 30 MiB of room; none kept.
      under_mid("a floor beside the path under a smaller one on the path",
                both(mid_floor(std::to_string(8 * kMiB)),
                     guarded("cg/app/mid/other", "memory.min", mib24)),
                true),
      under_mid("a floor beside the path under none on the path",
                both(mid_floor("0"),
                     guarded("cg/app/mid/other", "memory.min", mib24)),
                true),
      // With memory_recursiveprot a group without a floor of its own has a
      // share of its parent's: all of the 20 MiB of cache beside the path.
      under_mid("no floor beside the path, its parent's shared out",
                both(mid_floor(mib24), unfloored), false,
                mount("cgroup2", "/", "cg", "rw,memory_recursiveprot")),
      under_mid("no floor beside the path, none shared out",
                both(mid_floor(mib24), unfloored), true),
      // Beside the path a level down, counted at the limit above it.
      under_mid("a floor beside the path below the limit",
                both({{"t/cg/app/mid/cgroup.subtree_control", "memory\n"},
                      {"t/cg/app/mid/job/cgroup.type", "domain\n"}},
                     guarded("cg/app/mid/other", "memory.min", mib24)),
                false),
  });
}

// A TCP socket's queue grows with its send buffer, by itself, up to
// tcp_wmem's maximum: that much and a write is held back on the host and
// for a cgroup v2 group, which the kernel charges for it, and nothing for a
// v1 group, which it does not charge. Each room is exactly the charge, or a
// KiB short of it.
TEST_F(MemoryTableTest, TcpQueueWhereTheKernelChargesIt) {
  Launch probe;
  probe.out = Stdout::kTcp;
  probe.args = {file("small", "x")};
  const int send_buffer = run(probe).send_buffer;
  ASSERT_GT(send_buffer, 0) << "no TCP connection over loopback";
  constexpr std::uint64_t kMost = 8 * kMiB;
  ASSERT_LT(static_cast<std::uint64_t>(send_buffer), kMost);
  const std::uint64_t length = 16 * kMiB + 1;
  const std::uint64_t queue = kMost + (160 << 10);
  const std::string wmem = "4096\t16384\t" + std::to_string(kMost) + "\n";
  // Its default in the middle, the maximum last.
  const std::string default_large =
      "4096\t" + std::to_string(kMost) + "\t16384\n";
  // Where the maximum is small, the send buffer is what counts: set here,
  // since one left to grow by itself need not read the same in every run.
  constexpr int kSet = 256 << 10;
  const std::uint64_t small_queue = 2 * kSet + (160 << 10);
  std::vector<std::string> names;
  std::vector<MemoryRow> rows;
  names.reserve(16);
  const auto pair = [&](const std::string& what, std::uint64_t charge,
                        const std::string& tcp_wmem, bool v1, bool host,
                        std::optional<int> send_buffer = std::nullopt) {
    for (const bool short_of_it : {false, true}) {
      names.push_back(what + (short_of_it ? ": a KiB short" : ": exactly"));
      const std::uint64_t room = charge - (short_of_it ? 1024 : 0);
      MemoryRow row{.what = names.back().c_str(),
                    .length = length,
                    .dumped = !short_of_it,
                    .out = Stdout::kTcp,
                    .send_buffer = send_buffer,
                    .kernel = {{"/proc/sys/net/ipv4/tcp_wmem", tcp_wmem}}};
      if (host) {
        row.meminfo = meminfo(room, 0);
        row.mounts = kNoMounts;
        row.groups = kRootGroup;
      } else if (v1) {
        row.mounts = v1_mount();
        row.groups = "4:memory:/app/job\n";
        row.files = in("v1/app/job", v1_level(room, 0, 0));
      } else {
        row.files = in("cg/app/job", v2_level(room, 0, 0));
      }
      rows.push_back(row);
    }
  };
  pair("v2 group, tcp_wmem's maximum", run_charge(length, queue), wmem, false,
       false);
  pair("v2 group, tcp_wmem's default is not its maximum",
       run_charge(length, small_queue), default_large, false, false, kSet);
  pair("the host, tcp_wmem's maximum", run_charge(length, queue), wmem, false,
       true);
  pair("v1 group, not charged for the queue", run_charge(length, 0), wmem, true,
       false);
  check(rows);
}

// From a file of 1 MiB on, the tool looks at its output and keeps it to
// what it counted: a pipe its reader widens to 8 MiB once the dump has
// begun is narrowed back to the 1 MiB counted. A byte shorter, nothing is
// looked at, and the pipe stays as wide as the reader made it.
TEST_F(MemoryTest, OutputKeptToItsBoundFromExactly1MiB) {
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  for (const auto& [length, after] :
       {std::pair{kMiB - 1, kWide}, std::pair{kMiB, 1 << 20}}) {
    SCOPED_TRACE(length);
    Launch launch;
    launch.args = {sparse("input" + std::to_string(length), length)};
    launch.start_delay = std::chrono::milliseconds(300);
    launch.widen_after = kWide;
    const Result r = run(launch);
    EXPECT_EQ(r.widened_to, kWide) << "the pipe was not widened";
    EXPECT_EQ(r.pipe_size, after);
    expect_dump(r, std::string(length, '\0'));
  }
}

// A pipe its reader widened to 8 MiB, filled past what the tool counted and
// so not narrowed back, and then the reader goes away while the tool waits
// to narrow it: the run ends by SIGPIPE at once, as a writer's does, rather
// than waiting for a reader that will never take anything.
TEST_F(MemoryTest, ReaderGoingAwayWhileThePipeIsTooFullToNarrow) {
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  Launch launch;
  launch.args = {sparse("input", 32 * kMiB)};
  launch.start_delay = std::chrono::milliseconds(300);
  launch.widen_after = kWide;
  launch.reader_hangs_up = true;
  // Long enough for the tool to fill the wide pipe and wait to narrow it.
  launch.hang_up_delay = std::chrono::milliseconds(500);
  launch.deadline = std::chrono::seconds(20);
  const Result r = run(launch);
  EXPECT_EQ(r.widened_to, kWide) << "the pipe was not widened";
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// Another holder of the tool's end of a socket raises its send buffer to 64
// MiB every millisecond while nothing is read, so that the tool waits to
// write all the while: the queue stays within the send buffer the tool
// counted and one write, as the tool never sleeps inside a write (where the
// kernel goes on queueing under a buffer raised meanwhile) and sets the
// buffer back after each wait.
TEST_F(MemoryTest, SendBufferRaisedWhileTheToolWaitsStaysBounded) {
  constexpr std::uint64_t kLength = 32 * kMiB;
  Launch launch;
  launch.args = {sparse("input", kLength)};
  launch.out = Stdout::kSocket;
  launch.start_delay = std::chrono::milliseconds(300);
  int raised = 0;
  int most = 0;
  launch.while_unread = [&](int tool_end) {
    const int asked = 32 << 20;  // the kernel doubles it
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      int now = 0;
      socklen_t size = sizeof now;
      if (::setsockopt(tool_end, SOL_SOCKET, SO_SNDBUFFORCE, &asked,
                       sizeof asked) == 0 &&
          ::getsockopt(tool_end, SOL_SOCKET, SO_SNDBUF, &now, &size) == 0 &&
          now == 2 * asked) {
        ++raised;
      }
      int queued = 0;
      if (::ioctl(tool_end, SIOCOUTQ, &queued) == 0) {
        most = std::max(most, queued);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const Result r = run(launch);
  ASSERT_GT(raised, 100) << "the send buffer was not raised";
  EXPECT_GT(most, 0) << "nothing was queued while the tool waited";
  EXPECT_LE(most, r.send_buffer + (160 << 10))
      << "queued past the counted send buffer of " << r.send_buffer;
  expect_dump(r, std::string(kLength, '\0'));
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
// inside it for what else the process reads there (its own folder, vm's
// settings).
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
    // The widest unprivileged pipe pinned, as other tests change it.
    craft("proc/sys/fs/pipe-max-size", "1048576\n");
    fs::create_directory_symlink("../real/sys/vm", proc / "sys" / "vm");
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

}  // namespace
