// Memory: the length is held against what the process can still get. The
// kernel's files are replaced by crafted ones in a private mount namespace.
// Here: finding the group's hierarchy in the mounts, reading
// /proc/self/cgroup, and cgroup v1's groups (MemoryTableTest).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "memory_harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

// A v1 level with the keys of memory.stat as 6.18 prints them: the limit
// 32 MiB, 28 MiB used, 24 MiB of the hierarchy's in the page cache, 6 MiB
// of that shared or locked; the group's own cache is 1 MiB.
Files v1_level_as_printed() {
  // The order here is the order of the printed lines, so the plain keys, which speak for the group
  // alone, come before the total_ keys, which take in the groups below it. Several names are
  // contained in others: cache in total_cache and swapcached, shmem in total_shmem. A reader that
  // matched part of a name, or took the first likely line, would stop at the group's own figure,
  // so keep the plain keys first.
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
  // The figures agree with each other: 24 MiB of total_cache and 4 MiB of total_rss make the 28
  // MiB of usage. Of the cache, 2 MiB shared and 4 MiB unevictable stay, so 24 - 6 = 18 MiB can be
  // reclaimed, 28 - 18 = 10 MiB remain in use and 32 - 10 = 22 MiB are left, for which the case
  // expects a dump. Going by the group's own cache of 1 MiB would leave at most 5 MiB. A change to
  // one value must keep these sums and that gap.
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
  // The usage stands in a file of its own, while the limit is taken from hierarchical_memory_limit
  // in memory.stat, so both files are needed for a level to count. The names carry no folder: in()
  // puts them under the group's folder when the case is built.
  return Files{{"memory.stat", stat_as_printed(keys, values)},
               {"memory.usage_in_bytes", std::to_string(28 * kMiB) + "\n"}};
}

TEST_F(MemoryTableTest, MountLookup) {
  // 40 of them, so that the listing's order puts some before the group's.
  std::vector<std::string> closed;
  closed.reserve(40);
  for (int i = 0; i < 40; ++i)
    closed.push_back("t/cg/closed" + std::to_string(i));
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
  // Mounts that make mountinfo, its usual lines included, exactly size bytes
  // long, the v2 hierarchy's mount last: other mounts before it, the last of
  // them named to take up the bytes left.
  const auto mounts_making = [this](std::size_t size) {
    const std::string last = v2_mount();
    const std::size_t line = mount("tmpfs", "/", "", "rw").size();
    std::string mounts;
    for (std::size_t i = 0;
         usual_mounts.size() + mounts.size() + last.size() + 3 * line < size;
         ++i) {
      std::string name = "m";
      name += std::to_string(i);
      mounts += mount("tmpfs", "/", name, "rw");
    }
    const std::size_t left =
        size - usual_mounts.size() - mounts.size() - last.size() - line;
    return mounts + mount("tmpfs", "/", std::string(left, 'm'), "rw") + last;
  };
  // The longest text read whole is 4 MiB less 2 bytes; a longer one is
  // left out.
  const std::size_t most_text = std::size_t{4} << 20;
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
      {.what = "v2 group path climbing two levels above the namespace's root",
       .mounts = mount("cgroup2", "/../../..", "cg", "rw"),
       .groups = "0::/../../limited\n",
       .files = both(in("cg/t/limited", low),
                     in("cg/u/limited", v2_level(0, kMiB, 0))),
       .dumped = false,
       .lists_tool = "cg/t/limited"},
      // The namespace's root a level below the mount point, the process a
      // level above it: in a folder right under the mount point.
      {.what = "v2 group path climbing as far as the root is hidden",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/../limited\n",
       .files = both(in("cg/limited", low),
                     in("cg/ns/limited", v2_level(0, kMiB, 0))),
       .dumped = false,
       .lists_tool = "cg/limited"},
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
      // Folders that can't be opened at the hidden level, in whatever order
      // the listing gives them: the search goes on past each.
      {.what = "v2 in a namespace: past folders that can't be opened",
       .mounts = mount("cgroup2", "/..", "cg", "rw"),
       .groups = "0::/job\n",
       .files = in("cg/ns/job", low),
       .dumped = false,
       .lists_tool = "cg/ns/job",
       .closed_folders = closed},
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
      {.what = "v2 group's folder listing the tool past its first 4 KiB",
       .files = in("cg/app/job", low),
       .dumped = false,
       .listed_before = 1000},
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
      {.what = "v2 mount past the first 4 KiB of mountinfo",
       .mounts = mounts_making(12 << 10),
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "v2 mount at the end of the longest mountinfo read",
       .mounts = mounts_making(most_text - 2),
       .files = in("cg/app/job", low),
       .dumped = false},
      {.what = "mountinfo a byte longer than the longest read is left out",
       .mounts = mounts_making(most_text - 1),
       .files = in("cg/app/job", low),
       .dumped = true},
  });
}

// Lines have the form number:controllers:path, and v2's is the one with number 0 and no
// controllers. These rows check which line is chosen and where its path begins, with the mounts
// kept plain so that nothing else decides the outcome.
TEST_F(MemoryTableTest, ProcSelfCgroup) {
  // The path is what follows the second colon, to the end of the line, so /app/job:1 keeps its own
  // colon; splitting at the last one would lose the folder. In the last row name=memory is one
  // whole item of the controller list and differs from memory. Its line stands first with the path
  // /other, where no files are, so taking it by mistake would miss the limit and dump. The first
  // row has a v1 memory line but no v1 mount, so the v2 line has to be used although it comes
  // last.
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

// What is left is the limit less the usage, with reclaimable cache given back: the hierarchy's
// cache less its shared and locked pages. The figures of v1_level are limit, usage, cache, shared,
// the group's own cache and locked. With 32, 20 and 2 MiB, 32 - (20 - 2) = 14 MiB are left, too
// little. With 24 used, 20 of cache, 8 shared and 8 locked, 4 can be reclaimed and 12 are left;
// forgetting either 8 would make it 20. With 4 of cache and 8 shared nothing can be reclaimed, and
// the subtraction must not go below zero.
TEST_F(MemoryTableTest, V1) {
  // Swap adds to what is left only within what memory and swap together allow beyond the memory
  // limit. In the 20 MiB row that is 20 - 8 = 12, and with the 4 MiB free in memory 16 in all,
  // still too little, where counting 16 of swap would give 20. A swappiness of 0, or none to be
  // read, adds no swap. The controller must be the whole item memory among a mount's options, so
  // the rows with v1cpu put the low limit there and expect it to be ignored.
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
      {.what = "v1 shared and locked pages both stay",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_level(32 * kMiB, 24 * kMiB, 20 * kMiB,
                                          8 * kMiB, std::nullopt, 8 * kMiB)),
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
      {.what = "v1 group's swap without a swappiness of its own",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_low),
                     without(v1_swap_files(8 * kMiB, 40 * kMiB, 0, 60),
                             "t/v1/app/job/memory.swappiness")),
       .dumped = false},
      // Of memory and swap's 20 MiB, 8 are the memory limit's and 4 in use
      // in memory: 12 MiB of swap, not the 16 MiB memsw has left.
      {.what = "v1 group's swap is what memsw leaves beyond the memory limit",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_level(8 * kMiB, 4 * kMiB, 0)),
                     v1_swap_files(8 * kMiB, 20 * kMiB, 4 * kMiB, 60)),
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

}  // namespace
