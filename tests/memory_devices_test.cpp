// Memory: where the output's bytes come to rest, and which swap is room, on
// real block devices: loop devices over files on tmpfs and on disk, and
// zram, with ext4 on them. The host's and the groups' files are crafted as
// in the other tables; the devices, their objects in sysfs and
// /proc/devices are the kernel's (MemoryTableTest).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "memory_harness.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using namespace harness;  // the suite's own harness, used throughout

// Runs a command with its output thrown away; whether it exited with 0.
bool quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A device made for a test, and its undoing; why() says what went wrong
// where it could not be made.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  explicit operator bool() const { return why_.empty(); }

 protected:
  void failed(const std::string& what) {
    if (why_.empty()) why_ = what + ": " + std::strerror(errno);
  }
  std::string path_;
  std::string why_;
};

// A loop device over a file, taken with LOOP_CTL_GET_FREE and detached
// when this goes.
class Loop : public Made {
 public:
  explicit Loop(const std::string& backing) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || file < 0) failed("no loop control or backing file");
    // Another test may take the same free device first.
    for (int tries = 0; *this && fd_ < 0 && tries < 100; ++tries) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        failed("LOOP_CTL_GET_FREE");
        break;
      }
      const std::string path = "/dev/loop" + std::to_string(n);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::ioctl(fd, LOOP_SET_FD, file) == 0) {
        fd_ = fd;
        path_ = path;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ < 0) failed("no loop device could be set up");
    if (file >= 0) ::close(file);
    if (control >= 0) ::close(control);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    // Still mounted, it is detached once the mount goes.
    if (fd_ >= 0) ::ioctl(fd_, LOOP_CLR_FD, 0);
    if (fd_ >= 0) ::close(fd_);
  }

  // What sysfs names as the backing file.
  [[nodiscard]] std::string backing() const {
    struct stat st = {};
    if (::stat(path_.c_str(), &st) != 0) return {};
    std::string text = contents_of(
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
        std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  int fd_ = -1;
};

// An ext4 file system made on a device and mounted at a new folder,
// unmounted when this goes (before the device does, as it is declared
// after it).
class Ext4 : public Made {
 public:
  Ext4(const Made& device, const fs::path& at) {
    path_ = at.string();
    if (!device) {
      why_ = device.why();
      return;
    }
    fs::create_directories(at);
    if (!quietly({"mkfs.ext4", "-q", "-F", device.path()})) {
      why_ = "mkfs.ext4 on " + device.path() + " failed (e2fsprogs?)";
      return;
    }
    if (::mount(device.path().c_str(), path_.c_str(), "ext4", 0, nullptr) !=
        0) {
      failed("ext4 could not be mounted");
      return;
    }
    mounted_ = true;
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;
  ~Ext4() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] std::string file(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  bool mounted_ = false;
};

// A sparse file of the size, removed when this goes.
class Backing {
 public:
  Backing(std::string path, std::uint64_t size) : path_(std::move(path)) {
    std::ofstream(path_).close();
    fs::resize_file(path_, size);
  }
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  ~Backing() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::uint64_t kDeviceSize = 96 * kMiB;

// The devices every row of the table below can use: ext4 on a loop over a
// file on tmpfs, on one over a file on disk, and on a device (another loop
// over a disk file) whose objects in sysfs are replaced by a device-mapper
// or md device's: members, no backing file. zram is a loop device whose
// major number /proc/devices gives to zram; the swap rows also name the
// real /dev/zram0.
class DeviceTableTest : public MemoryTableTest {
 protected:
  void SetUp() override {
    MemoryTableTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    struct statfs fs = {};
    if (::statfs("/dev/shm", &fs) != 0 || magic_of(fs) != TMPFS_MAGIC) {
      SKIP_UNLESS_CI("/dev/shm is not tmpfs");
    }
    in_ram_ = std::make_unique<Backing>(
        "/dev/shm/bytedump-test-" + std::to_string(::getpid()), kDeviceSize);
    // On a disk: the build tree, where the test's own folder may not be
    // (a TMPDIR on tmpfs).
    const std::string disk = (fs::current_path() / "device-disk.").string() +
                             std::to_string(::getpid());
    struct statfs at = {};
    if (::statfs(fs::current_path().c_str(), &at) != 0 ||
        magic_of(at) == TMPFS_MAGIC || magic_of(at) == RAMFS_MAGIC ||
        magic_of(at) == OVERLAYFS_SUPER_MAGIC) {
      SKIP_UNLESS_CI("the working directory is not on a disk");
    }
    on_disk_ = std::make_unique<Backing>(disk + "a", kDeviceSize);
    on_disk_too_ = std::make_unique<Backing>(disk + "b", kDeviceSize);
    ram_loop_ = std::make_unique<Loop>(in_ram_->path());
    disk_loop_ = std::make_unique<Loop>(on_disk_->path());
    members_loop_ = std::make_unique<Loop>(on_disk_too_->path());
    on_ram_loop_ = std::make_unique<Ext4>(*ram_loop_, dir_ / "ram-loop");
    on_disk_loop_ = std::make_unique<Ext4>(*disk_loop_, dir_ / "disk-loop");
    on_members_ = std::make_unique<Ext4>(*members_loop_, dir_ / "members");
    for (const Made* made : {static_cast<const Made*>(on_ram_loop_.get()),
                             static_cast<const Made*>(on_disk_loop_.get()),
                             static_cast<const Made*>(on_members_.get())}) {
      if (!*made) SKIP_UNLESS_CI(made->why());
    }
    // The worlds are what they are meant to be: the loop's backing file,
    // as the kernel names it, is the one on tmpfs.
    ASSERT_EQ(ram_loop_->backing(), in_ram_->path());
    ASSERT_EQ(disk_loop_->backing(), fs::canonical(on_disk_->path()).string());
  }

  void TearDown() override {
    on_members_.reset();
    on_disk_loop_.reset();
    on_ram_loop_.reset();
    members_loop_.reset();
    disk_loop_.reset();
    ram_loop_.reset();
    on_disk_too_.reset();
    on_disk_.reset();
    in_ram_.reset();
    MemoryTableTest::TearDown();
  }

  // A folder that stands for the objects of a device made of the given
  // members, to be bound over the members loop's own.
  [[nodiscard]] std::string made_of(const std::string& name,
                                    const std::vector<const Loop*>& members) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder / "slaves");
    // Named by their order here, so that members given in the other order
    // are listed in the other order too.
    std::size_t i = 0;
    for (const Loop* member : members) {
      const std::string base = fs::path(member->path()).filename().string();
      std::string link = "m";  // not "m" + ...: g++ 12 warns of a false overlap
      link += std::to_string(i++);
      fs::create_directory_symlink("/sys/block/" + base,
                                   folder / "slaves" / link);
    }
    std::ofstream(folder / "dev") << "0:0\n";
    return folder.string();
  }

  // A folder that stands for a loop device's objects: its backing file as
  // sysfs names it, its size in sectors, its offset and its size limit.
  [[nodiscard]] std::string loop_objects(const std::string& name,
                                         const std::string& backing,
                                         std::uint64_t sectors,
                                         std::uint64_t offset = 0,
                                         std::uint64_t limit = 0) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder / "loop");
    std::ofstream(folder / "loop" / "backing_file") << backing << "\n";
    std::ofstream(folder / "loop" / "offset") << offset << "\n";
    std::ofstream(folder / "loop" / "sizelimit") << limit << "\n";
    std::ofstream(folder / "size") << sectors << "\n";
    std::ofstream(folder / "dev") << "0:0\n";
    return folder.string();
  }

  [[nodiscard]] std::string members_objects() const {
    return "/sys/block/" + fs::path(members_loop_->path()).filename().string();
  }

  std::unique_ptr<Backing> in_ram_, on_disk_, on_disk_too_;
  std::unique_ptr<Loop> ram_loop_, disk_loop_, members_loop_;
  std::unique_ptr<Ext4> on_ram_loop_, on_disk_loop_, on_members_;
};

const std::string kRoot = "0::/\n";

// /proc/devices as the kernel prints it, with the loop driver's major
// number given to zram instead.
const std::string kLoopsAsZram =
    "Character devices:\n  1 mem\n  4 tty\n\nBlock devices:\n  7 zram\n"
    "254 virtblk\n259 blkext\n";

// A file on a file system whose device keeps its bytes in memory holds the
// whole dump there, whatever the file system's magic says: the device is
// followed to where its bytes rest (a loop device's backing file, a device
// made of others through its members). 40 MiB available on the host: a 16
// MiB file's run fits with its output on disk (some 18.2 MiB), not with 48
// MiB of dump in memory too.
TEST_F(DeviceTableTest, OutputOnADeviceInMemory) {
  const std::string host = meminfo(40 * kMiB, 0);
  const auto to = [&](const char* what, const std::string& file, bool dumped,
                      Files kernel = {}, Files folders = {}) {
    return MemoryRow{.what = what,
                     .meminfo = host,
                     .mounts = "",
                     .groups = kRoot,
                     .dumped = dumped,
                     .out = Stdout::kFile,
                     .out_file = file,
                     .kernel = std::move(kernel),
                     .kernel_folders = std::move(folders)};
  };
  const std::string dm = made_of("dm", {disk_loop_.get(), ram_loop_.get()});
  const std::string dm_turned =
      made_of("dm-turned", {ram_loop_.get(), disk_loop_.get()});
  const std::string md = made_of("md", {disk_loop_.get()});
  check({
      to("on a loop over a file on tmpfs", on_ram_loop_->file("out"), false),
      to("on a loop over a file on disk", on_disk_loop_->file("out"), true),
      to("on zram", on_disk_loop_->file("out"), false,
         {{"/proc/devices", kLoopsAsZram}}),
      to("on a device with a member that is a loop over tmpfs",
         on_members_->file("out"), false, {}, {{dm, members_objects()}}),
      to("the same, its members listed the other way round",
         on_members_->file("out"), false, {}, {{dm_turned, members_objects()}}),
      to("on a device whose members are on disk", on_members_->file("out"),
         true, {}, {{md, members_objects()}}),
  });
}

// A loop device's backing file is named by a path from the root of the
// mount namespace it was opened in, which lies above this process's root in
// a chroot or a container: where the path does not open, a shorter tail of
// it that does counts if its size, less the offset and within the limit,
// is the device's (96 MiB here). The device's objects are crafted over
// those of a loop over disk, naming the file on tmpfs.
TEST_F(DeviceTableTest, LoopBackingFileFromAnotherRoot) {
  const std::string unreachable = "/no/such/root" + in_ram_->path();
  constexpr std::uint64_t kSectors = kDeviceSize / 512;
  const auto to = [&](const char* what, const std::string& objects,
                      bool dumped) {
    return MemoryRow{.what = what,
                     .meminfo = meminfo(40 * kMiB, 0),
                     .mounts = "",
                     .groups = kRoot,
                     .dumped = dumped,
                     .out = Stdout::kFile,
                     .out_file = on_members_->file("out"),
                     .kernel_folders = {{objects, members_objects()}}};
  };
  check({
      to("its path as named", loop_objects("named", in_ram_->path(), 1), false),
      to("a tail of the size", loop_objects("tail", unreachable, kSectors),
         false),
      to("a tail a sector off", loop_objects("off", unreachable, kSectors - 1),
         true),
      to("a tail of the size past an offset",
         loop_objects("offset", unreachable, kSectors - 2048, kMiB), false),
      to("a tail of the size within a limit",
         loop_objects("limit", unreachable, 2048, 0, kMiB), false),
      to("a tail that does not open either",
         loop_objects("none", "/no/such/file", kSectors), true),
  });
}

// A group is charged for what a loop over tmpfs keeps only on v2, where the
// loop's worker writes for the writer's io group: from the nearest level of
// its path where the io controller is on (cgroup.controllers), and at no
// level where it is off. For what zram keeps, no group is charged. A level
// with 30 MiB of room: enough for the run, not for its dump.
TEST_F(DeviceTableTest, OutputInMemoryChargedWhereTheKernelChargesIt) {
  const Files limit = in("cg/app/job", v2_level(30 * kMiB, kMiB, 0));
  const Files io_at_job = {
      {"t/cg/app/job/cgroup.controllers", "cpu io memory\n"}};
  const Files io_at_app = {{"t/cg/app/cgroup.controllers", "io memory\n"},
                           {"t/cg/app/job/cgroup.controllers", "memory\n"}};
  const auto v2 = [&](const char* what, const std::string& file, bool dumped,
                      Files files, Files kernel = {}) {
    return MemoryRow{.what = what,
                     .files = std::move(files),
                     .dumped = dumped,
                     .out = Stdout::kFile,
                     .out_file = file,
                     .kernel = std::move(kernel)};
  };
  const std::string on_ram = on_ram_loop_->file("out");
  check({
      v2("v2: on a loop over tmpfs, io on", on_ram, false,
         both(limit, io_at_job)),
      v2("v2: on a loop over tmpfs, io off", on_ram, true,
         both(limit, {{"t/cg/app/job/cgroup.controllers", "cpu memory\n"}})),
      v2("v2: on a loop over tmpfs, io on above the limit", on_ram, true,
         both(limit, io_at_app)),
      v2("v2: on a loop over tmpfs, io on below the limit", on_ram, false,
         both(in("cg/app", v2_level(30 * kMiB, kMiB, 0)), io_at_job)),
      v2("v2: on a loop over tmpfs, io on at the limit's level above", on_ram,
         false, both(in("cg/app", v2_level(30 * kMiB, kMiB, 0)), io_at_app)),
      v2("v2: on zram", on_disk_loop_->file("out"), true,
         both(limit, io_at_job), {{"/proc/devices", kLoopsAsZram}}),
      v2("v2: on a loop over disk", on_disk_loop_->file("out"), true,
         both(limit, io_at_job)),
      {.what = "v1: on a loop over tmpfs",
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = in("v1/app/job", v1_level(30 * kMiB, 0, 0)),
       .dumped = true,
       .out = Stdout::kFile,
       .out_file = on_ram_loop_->file("out")},
  });
}

// Swap on a device whose bytes rest in memory, under whatever name
// /proc/swaps gives it, is no room on the host. For a group it is room
// unless the group is charged for what it swaps there: zram's memory is
// charged to no group (the host's room already leaves it out), a loop
// over tmpfs's to a v2 group that swaps, none to a v1 one.
TEST_F(DeviceTableTest, SwapOnADeviceInMemory) {
  const std::string swap_file = on_ram_loop_->file("swapfile");
  std::ofstream(swap_file).close();
  const auto on = [](const std::string& name, const char* type = "partition") {
    return Files{{"/proc/swaps", swaps({area(name, type, 64 * kMiB, 0)})}};
  };
  // 8 MiB available and 64 MiB of free swap: a 16 MiB file fits only with
  // the swap.
  const auto host = [&](const char* what, const Files& areas, bool dumped,
                        Files folders = {}) {
    return MemoryRow{.what = what,
                     .meminfo = meminfo(8 * kMiB, 64 * kMiB),
                     .mounts = "",
                     .groups = kRoot,
                     .dumped = dumped,
                     .kernel = areas,
                     .kernel_folders = std::move(folders)};
  };
  // An 8 MiB group that may swap 64 MiB, on a host with plenty, with the
  // io controller on or off.
  const auto v2 = [&](const char* what, const Files& areas, bool dumped,
                      const char* controllers = "io memory\n") {
    return MemoryRow{
        .what = what,
        .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
        .files = both(both(in("cg/app/job", low), swap_files(0, 0)),
                      {{"t/cg/app/job/cgroup.controllers", controllers}}),
        .dumped = dumped,
        .swappiness = "60\n",
        .kernel = areas};
  };
  check({
      host("host: a loop over tmpfs", on(ram_loop_->path()), false),
      host("host: a loop over disk", on(disk_loop_->path()), true),
      host("host: zram", on("/dev/zram0"), false),
      host("host: a file on a loop over tmpfs", on(swap_file, "file"), false),
      host("host: a device with a member in memory", on(members_loop_->path()),
           false, {{made_of("dm", {ram_loop_.get()}), members_objects()}}),
      v2("v2: zram", on("/dev/zram0"), true),
      v2("v2: a loop over tmpfs, io on", on(ram_loop_->path()), false),
      v2("v2: a loop over tmpfs, io off", on(ram_loop_->path()), true,
         "memory\n"),
      v2("v2: a loop over disk", on(disk_loop_->path()), true),
      {.what = "v1: a loop over tmpfs",
       .meminfo = meminfo(std::uint64_t{64} << 30, 64 * kMiB),
       .mounts = v1_mount(),
       .groups = "4:memory:/app/job\n",
       .files = both(in("v1/app/job", v1_low),
                     v1_swap_files(8 * kMiB, 72 * kMiB, 0, 60)),
       .dumped = true,
       .kernel = on(ram_loop_->path())},
  });
}

}  // namespace
