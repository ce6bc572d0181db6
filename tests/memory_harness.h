// Memory: the length is held against what the process can still get. The
// kernel's files are replaced by crafted ones in a private mount namespace
// (MemoryTest, MemoryTableTest and its rows), and PipeMaxSize raises the
// widest pipe an unprivileged writer may ask for, for the tests that need
// wide pipes, crafted or real.

#ifndef BYTEDUMP_TESTS_MEMORY_HARNESS_H_
#define BYTEDUMP_TESTS_MEMORY_HARNESS_H_

#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"

namespace harness {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A file system's magic: 32 bits, in a field whose type and sign differ by
// architecture.
inline std::uint32_t magic_of(const struct statfs& fs) {
  return static_cast<std::uint32_t>(fs.f_type);
}

class MemoryTest : public DumpTest {
 protected:
  void SetUp() override;

  // A crafted file, made with its folders, and given the mode.
  std::string craft(const std::string& name, std::string_view text,
                    fs::perms mode = fs::perms::owner_read |
                                     fs::perms::owner_write);
};

std::string meminfo(std::uint64_t available, std::uint64_t swap_free);

using Files = std::vector<std::pair<std::string, std::string>>;

// One level of a v2 tree; a max of 0 stands for "max", no limit. Locked
// pages are counted in the cache too, as the kernel counts them.
Files v2_level(std::uint64_t max, std::uint64_t current,
               std::uint64_t file_cache, std::uint64_t shmem = 0,
               std::uint64_t unevictable = 0);

// One level of a v1 tree: the limit is the hierarchical one, and the
// group's own cache, unless given, is the hierarchy's.
Files v1_level(std::uint64_t limit, std::uint64_t usage,
               std::uint64_t total_cache, std::uint64_t total_shmem = 0,
               std::optional<std::uint64_t> own_cache = std::nullopt,
               std::uint64_t total_unevictable = 0);

// The v2 group t/cg/app/job's swap limit (0 for "max") and use.
Files swap_files(std::uint64_t max, std::uint64_t current);

// The v1 group t/v1/app/job's own limits of memory and of memory and swap,
// the use of both together, and its swappiness.
Files v1_swap_files(std::uint64_t limit, std::uint64_t both_limit,
                    std::uint64_t both_usage, int swappiness);

// memory.stat as a kernel prints it: every key in the kernel's order, those
// given with their values, the rest with small counts.
// /proc/swaps: its header, then an area a line, sizes in KiB.
std::string swaps(const std::vector<std::string>& areas);
std::string area(const std::string& name, const std::string& type,
                 std::uint64_t size, std::uint64_t used);

std::string stat_as_printed(const std::vector<std::string>& keys,
                            const std::map<std::string, std::uint64_t>& values);

// The files of a level placed in a folder under t/.
Files in(const std::string& folder, const Files& level);

// A group's folder with none of the files the tool reads.
Files folder(const std::string& name);

// A level's files but the one named.
Files without(Files level, const std::string& name);

Files both(Files a, const Files& b);

inline constexpr std::uint64_t kRowLength = 16 * kMiB;

// The shortest file checked through a pipe: with the 1 MiB the dump widens
// it to and one 160 KiB write in flight, 8 MiB.
inline constexpr std::uint64_t kPipeCheckedFrom = 8 * kMiB - kMiB - (160 << 10);

std::string plenty();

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
  // Folders under the test directory that can't be opened, made empty.
  std::vector<std::string> closed_folders = {};
  // Each listing names this many other processes before the tool (the first
  // 1, the rest ids above any the kernel gives), and with others_after one
  // after it too.
  std::size_t listed_before = 1;
  bool others_after = false;
  Files links = {};  // symbolic links under the test directory, to targets
  // Standard output: a pipe (of pipe_size, if set), a socket (send_buffer
  // given to SO_SNDBUFFORCE, if set), /dev/null, or a file on disk, or a
  // file in memory with in_memory: a memfd, or with on_ramfs a file on
  // ramfs.
  Stdout out = Stdout::kPipe;
  std::optional<int> pipe_size = std::nullopt;
  std::optional<int> send_buffer = std::nullopt;
  bool in_memory = false;
  bool on_ramfs = false;
  std::string out_file = {};  // the file, if not the test directory's "out"
  // More of the kernel's files replaced: (path, text), e.g. /proc/swaps.
  Files kernel = {};
  // The kernel's folders replaced: (a folder of the test's, path), e.g. a
  // device's objects in sysfs.
  Files kernel_folders = {};
};
// NOLINTEND(readability-redundant-member-init)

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
  // The mountinfo lines every row has before its own mounts.
  const std::string usual_mounts =
      "22 1 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 1 0:22 / /sys rw - sysfs sysfs rw\n";

  void check(const std::vector<MemoryRow>& rows);
};

// A new file on a ramfs of its own, mounted nowhere (gone once the file is
// closed), open for reading and writing; -1 with errno where it can't be
// made.
int ramfs_file();

// The most F_SETPIPE_SZ may ask without CAP_SYS_RESOURCE, raised to at
// least a size for as long as this lives, then put back.
class PipeMaxSize {
 public:
  explicit PipeMaxSize(int at_least);
  PipeMaxSize(const PipeMaxSize&) = delete;
  PipeMaxSize& operator=(const PipeMaxSize&) = delete;
  ~PipeMaxSize();

 private:
  static constexpr const char* kPath = "/proc/sys/fs/pipe-max-size";
  // Shared by every root on this machine's kernel, as the setting is.
  static constexpr const char* kLock = "/dev/shm/bytedump-pipe-max-size";
  int lock_;
};

}  // namespace harness

#endif  // BYTEDUMP_TESTS_MEMORY_HARNESS_H_
