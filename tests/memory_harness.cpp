// The crafted memory worlds and the pipe-size setting of memory_harness.h.

#include "memory_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Builds the text of cgroup and /proc files, lays them out under the test directory and runs the
// tool with them bound over the kernel's own. The level builders give (name, text) lists, in()
// places them under t/, and check() writes each row's list to disk, launches the tool and compares
// its output. SetUp first tries one bind mount, so that the tests can be skipped where none can be
// made. PipeMaxSize stands apart from this: its objects share one setting through a lock file.
void MemoryTest::SetUp() {
  DumpTest::SetUp();
  // A fatal failure in the base's SetUp ends only that function, so without this return the probe
  // would run on a half-made fixture.
  if (HasFatalFailure()) return;
  Launch probe;
  probe.args = {file("probe", "")};
  probe.binds = {
      {file("probe-meminfo", "MemAvailable: 1 kB\n"), "/proc/meminfo"}};
  probe.without_file_rights = true;
  const Result r = run(probe);
  // Only a failed child setup matters here; whatever the tool itself makes of the 1 kB meminfo is
  // ignored.
  if (r.status == kChildSetupFailed) {
    const std::string why = r.err.substr(0, r.err.find('\n'));
    SKIP_UNLESS_CI("can't make a private mount namespace with bind mounts: " +
                   why);
  }
}

std::string MemoryTest::craft(const std::string& name, std::string_view text,
                              fs::perms mode) {
  fs::create_directories((dir_ / name).parent_path());
  std::string path = file(name, text);
  // The mode is set after the text is written, since a mode of none would keep an unprivileged
  // process from opening the file to write it.
  fs::permissions(path, mode);
  return path;
}

// Takes bytes and prints kB, dropping any remainder: 64 GiB becomes 67108864 kB. The other lines
// hold fixed fillers.
std::string meminfo(std::uint64_t available, std::uint64_t swap_free) {
  return "MemTotal:       99999999 kB\nMemFree:        1 kB\nMemAvailable:   " +
         std::to_string(available / 1024) +
         " kB\nBuffers:        1 kB\nSwapTotal:      99999999 kB\n"
         "SwapFree:       " +
         std::to_string(swap_free / 1024) + " kB\n";
}

Files v2_level(std::uint64_t max, std::uint64_t current,
               std::uint64_t file_cache, std::uint64_t shmem,
               std::uint64_t unevictable) {
  return Files{{"memory.max", max == 0 ? "max\n" : std::to_string(max) + "\n"},
               {"memory.current", std::to_string(current) + "\n"},
               {"memory.stat", "anon 1\nfile " + std::to_string(file_cache) +
                                   "\nkernel 1\nshmem " +
                                   std::to_string(shmem) + "\nunevictable " +
                                   std::to_string(unevictable) + "\n"}};
}

// Only the hierarchical limit, the total_ lines and "cache" carry the arguments. An own_cache of 0
// is printed as 0, unlike an unset one, which repeats total_cache. A limit of 0 is also printed as
// it is, not turned into "no limit" as in v2_level.
Files v1_level(std::uint64_t limit, std::uint64_t usage,
               std::uint64_t total_cache, std::uint64_t total_shmem,
               std::optional<std::uint64_t> own_cache,
               std::uint64_t total_unevictable) {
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

// The names already hold the whole path from t/, so these lists join a row's files directly; in()
// would put a second prefix before them.
Files swap_files(std::uint64_t max, std::uint64_t current) {
  return Files{
      {"t/cg/app/job/memory.swap.max",
       max == 0 ? "max\n" : std::to_string(max) + "\n"},
      {"t/cg/app/job/memory.swap.current", std::to_string(current) + "\n"}};
}

Files v1_swap_files(std::uint64_t limit, std::uint64_t both_limit,
                    std::uint64_t both_usage, int swappiness) {
  const std::string at = "t/v1/app/job/";
  return Files{
      {at + "memory.limit_in_bytes", std::to_string(limit) + "\n"},
      {at + "memory.memsw.limit_in_bytes", std::to_string(both_limit) + "\n"},
      {at + "memory.memsw.usage_in_bytes", std::to_string(both_usage) + "\n"},
      {at + "memory.swappiness", std::to_string(swappiness) + "\n"}};
}

// /proc/swaps: its header, then an area a line, sizes in KiB.
std::string swaps(const std::vector<std::string>& areas) {
  std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  for (const std::string& area : areas) text += area + "\n";
  return text;
}

std::string area(const std::string& name, const std::string& type,
                 std::uint64_t size, std::uint64_t used) {
  return name + "\t\t\t\t" + type + "\t" + std::to_string(size / 1024) + "\t" +
         std::to_string(used / 1024) + "\t\t-2";
}

std::string stat_as_printed(
    const std::vector<std::string>& keys,
    const std::map<std::string, std::uint64_t>& values) {
  std::string text;
  std::uint64_t count = 0;
  for (const std::string& key : keys) {
    const auto value = values.find(key);
    // The count moves on only for keys without a given value: keys a, b, c with b = 5 print 7, 5
    // and 14. A value whose key isn't in the list is never printed.
    text += key + " " +
            std::to_string(value != values.end() ? value->second : count += 7) +
            "\n";
  }
  return text;
}

Files in(const std::string& folder, const Files& level) {
  Files files;
  for (const auto& [name, text] : level) {
    std::string path = "t/" + folder;
    path.append("/").append(name);
    files.emplace_back(path, text);
  }
  return files;
}

Files folder(const std::string& name) {
  return Files{{"t/" + name + "/cgroup.type", "domain\n"}};
}

// The level is taken by value, so a shared one such as low stays as it was. The name must match in
// full: after in() that means the path from t/.
Files without(Files level, const std::string& name) {
  std::erase_if(level, [&](const auto& f) { return f.first == name; });
  return level;
}

Files both(Files a, const Files& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string plenty() { return meminfo(std::uint64_t{64} << 30, 0); }

void MemoryTableTest::check(const std::vector<MemoryRow>& rows) {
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
    for (const std::string& name : c.closed_folders) {
      fs::create_directories(dir_ / name);
      fs::permissions(dir_ / name, fs::perms::none);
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
    // The file in memory is the parent's too, so that the dump can be read
    // back.
    int in_memory = -1;
    if (c.in_memory) {
      in_memory =
          c.on_ramfs ? ramfs_file() : ::memfd_create("out", MFD_CLOEXEC);
      if (in_memory < 0) {
        ADD_FAILURE() << "no file in memory: " << std::strerror(errno);
      }
    }
    std::string before = "1\n";
    for (std::size_t i = 1; i < c.listed_before; ++i) {
      // Above the most pid_max allows, so never the tool's.
      before += std::to_string(4194305 + i) + "\n";
    }
    launch.in_child = [procs, in_memory, before, after = c.others_after] {
      for (const std::string& p : procs) {
        std::ofstream(p) << before << ::getpid() << "\n"
                         << (after ? "2\n" : "");
      }
      if (in_memory >= 0) ::dup2(in_memory, STDOUT_FILENO);
    };
    launch.out = c.in_memory ? Stdout::kDevNull : c.out;
    launch.out_file = c.out_file.empty() ? (dir_ / "out").string() : c.out_file;
    launch.pipe_size = c.pipe_size;
    launch.send_buffer = c.send_buffer;
    // A row takes a fraction of a second; a walk that never ends shows
    // long before the default deadline.
    launch.deadline = std::chrono::seconds(20);
    launch.args = {inputs[c.length]};
    launch.binds = {
        {craft("meminfo", c.meminfo, mode), "/proc/meminfo"},
        {craft("mountinfo", usual_mounts + c.mounts.value_or(v2_mount())),
         "/proc/self/mountinfo"},
        {craft("cgroup", c.groups), "/proc/self/cgroup"}};
    if (!c.swappiness.empty()) {
      launch.binds.emplace_back(craft("swappiness", c.swappiness),
                                "/proc/sys/vm/swappiness");
    }
    for (std::size_t i = 0; i < c.kernel.size(); ++i) {
      const auto& [path, text] = c.kernel[i];
      launch.binds.emplace_back(craft("kernel" + std::to_string(i), text),
                                path);
    }
    // Settings the machine's own may differ in, or other tests change as
    // the row runs, pinned unless the row sets them: zswap (what swap is
    // room) off, the widest unprivileged pipe (a relay's stage) the
    // kernel's default.
    const std::pair<const char*, const char*> pinned[] = {
        {"/sys/module/zswap/parameters/enabled", "N\n"},
        {"/proc/sys/fs/pipe-max-size", "1048576\n"}};
    for (const auto& setting : pinned) {
      const std::string_view path = setting.first;
      if (fs::exists(path) &&
          std::none_of(c.kernel.begin(), c.kernel.end(),
                       [&](const auto& file) { return file.first == path; })) {
        launch.binds.emplace_back(
            craft(fs::path(path).filename().string(), setting.second),
            std::string(path));
      }
    }
    for (const auto& [folder, path] : c.kernel_folders) {
      launch.binds.emplace_back(folder, path);
    }
    launch.without_file_rights = true;
    Result r = run(launch);
    if (c.in_memory) {
      struct stat st = {};
      ::fstat(in_memory, &st);
      r.out.resize(static_cast<std::size_t>(st.st_size));
      EXPECT_EQ(::pread(in_memory, r.out.data(), r.out.size(), 0),
                static_cast<ssize_t>(r.out.size()));
      ::close(in_memory);
    } else if (c.out == Stdout::kFile) {
      r.out = contents_of(launch.out_file);
      fs::remove(launch.out_file);
    }
    if (c.pipe_size) {
      EXPECT_EQ(r.pipe_size, *c.pipe_size) << "the pipe is not as made";
    }
    // The kernel doubles what SO_SNDBUFFORCE is given.
    if (c.send_buffer) {
      EXPECT_EQ(r.send_buffer, 2 * *c.send_buffer)
          << "the socket's buffer is not as made";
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
      expect_failure(r, seen ? "flie len = " + std::to_string(c.length) + "\n" +
                                   kMallocError
                             : "");
    }
  }
}

// Goes from a file system context to a detached mount to a file in it. The mount's descriptor can
// be closed at once, since the open file keeps the file system alive.
int ramfs_file() {
  const int fs = ::fsopen("ramfs", FSOPEN_CLOEXEC);
  if (fs < 0) return -1;
  int file = -1;
  if (::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    const int mounted = ::fsmount(fs, FSMOUNT_CLOEXEC, 0);
    if (mounted >= 0) {
      file = ::openat(mounted, "out", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ::close(mounted);
    }
  }
  // Closing the context could overwrite errno, which the caller reports.
  const int saved = errno;
  ::close(fs);
  errno = saved;
  return file;
}

PipeMaxSize::PipeMaxSize(int at_least)
    : lock_(::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  // Tests beside this one, in this suite or another run's on the same
  // kernel, may need the setting raised too: the first raises it and
  // keeps what it was in the lock file, and the last to go puts it back.
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
  const std::string now = contents_of(kPath);
  // An empty read counts as 0, as stoll would throw on it. The exclusive lock is held from the
  // read to the write, so two processes can't both take the setting for the original.
  if (std::stoll(now.empty() ? "0" : now) < at_least) {
    std::ofstream(kPath) << at_least;
    // Saved only into an empty lock file: if one holder raises 1048576 to 2097152 and a second
    // goes on to 4194304, the file still says 1048576. Closing this stream doesn't drop the lock,
    // because flock belongs to the descriptor opened in lock_.
    if (contents_of(kLock).empty()) std::ofstream(kLock) << now;
  }
  ::flock(lock_, LOCK_SH);
}

PipeMaxSize::~PipeMaxSize() {
  if (lock_ < 0) return;
  ::flock(lock_, LOCK_UN);
  // Every live holder keeps a shared lock, so the exclusive one is granted only when no other is
  // left; without LOCK_NB this would wait for them instead of leaving the restoring to the last.
  if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
    const std::string was = contents_of(kLock);
    if (!was.empty()) std::ofstream(kPath) << was;
    // Emptied so that the next raise records the setting afresh.
    std::ofstream(kLock, std::ios::trunc).flush();
  }
  ::close(lock_);
}

}  // namespace harness
