// Memory in real groups of the kernel's own: near a group's limit a file is
// dumped whole or refused, never killed part-way, with what standard output
// holds and locked cache counted, and refused when no descriptor is left for
// the check (MemoryCheckTest); a large buffer volunteers for the OOM killer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "memory_harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

// A large buffer makes the run the first the kernel ends if memory still
// runs out; a smaller one leaves the setting alone. The value is read at the
// tool's first write, which comes after the allocation, while most of the
// dump is still to come; then the run is ended.
TEST_F(DumpTest, LargeBufferVolunteersForTheOomKiller) {
  const std::string own = contents_of("/proc/self/oom_score_adj");
  const struct {
    std::uint64_t size;
    std::string expected;
  } cases[] = {{kPipeCheckedFrom - 1, own},
               {kPipeCheckedFrom, "1000\n"},
               {64 * kMiB, "1000\n"}};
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
      // A name of its own each time: a group the kernel is slow to let go
      // of can't stand in the way of the next.
      static int made = 0;
      dir_ = base + own + "/bytedump-test." + std::to_string(::getpid()) + "." +
             std::to_string(++made);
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
    limit_ = limit;
    limit_file_ = dir_ + file;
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
  // What of the group is not as asked, read back now, or "".
  [[nodiscard]] std::string unlike_asked() const {
    if (!problem_.empty()) return problem_;
    std::string now = contents_of(limit_file_);
    if (now == std::to_string(limit_) + "\n") return "";
    if (now.ends_with('\n')) now.pop_back();
    return "the group's limit reads \"" + now + "\", not the " +
           std::to_string(limit_) + " asked";
  }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }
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
  std::string limit_file_;
  std::uint64_t limit_ = 0;
  std::string problem_;
  bool v2_ = false;
};

// A run of a row is judged only in the world the row asks for. Under load
// the world may not be made so (another run takes the host's memory, the
// kernel gives a smaller pipe or the group another limit): then the run says
// so and the row runs again, and after kAttempts runs none of which had its
// world, the row fails for that reason, the tool not judged.
constexpr int kAttempts = 3;

// Why the host, not the group, could decide the run ("" if it can't): the
// host's memory available is short of four times the group's limit.
std::string host_short_of(std::uint64_t limit) {
  std::uint64_t kib = 0;
  std::istringstream meminfo(contents_of("/proc/meminfo"));
  for (std::string line; std::getline(meminfo, line);) {
    if (line.starts_with("MemAvailable:")) kib = std::stoull(line.substr(13));
  }
  if (kib * 1024 >= 4 * limit) return "";
  return "the host has " + std::to_string(kib / 1024) +
         " MiB available, too little to leave the decision to the group's " +
         std::to_string(limit / kMiB) + " MiB";
}

// What of a run's world was not as asked, or "": the child got into its
// group (and namespace) and ran the tool, the group kept its limit, the
// host kept room enough, and standard output was as wide as asked, as its
// reader saw it.
std::string unmade(const MemoryGroup& group, const Launch& launch,
                   const Result& r) {
  if (r.status == kChildSetupFailed) {
    return "the tool's set-up failed: " + r.err.substr(0, r.err.find('\n'));
  }
  if (std::string why = group.unlike_asked(); !why.empty()) return why;
  if (std::string why = host_short_of(group.limit()); !why.empty()) {
    return why;
  }
  if (launch.out == Stdout::kPipe && launch.pipe_size &&
      r.pipe_size != *launch.pipe_size) {
    return "the pipe's reader saw it " + std::to_string(r.pipe_size) +
           " bytes wide, not the " + std::to_string(*launch.pipe_size) +
           " asked";
  }
  if (launch.widen_after && r.widened_to < *launch.widen_after) {
    return "the output was widened to " + std::to_string(r.widened_to) +
           " bytes, not the " + std::to_string(*launch.widen_after) + " asked";
  }
  if (launch.out == Stdout::kSocket && launch.send_buffer &&
      r.send_buffer < 2 * *launch.send_buffer) {
    return "the socket's send buffer is " + std::to_string(r.send_buffer) +
           " bytes, not the " + std::to_string(2 * *launch.send_buffer) +
           " asked";
  }
  return "";
}

// Runs a row until a run of it has the world it asks for, at most kAttempts
// times. attempt() makes the world and runs the tool; it returns what of
// the world was not as asked, or "" once it was and it has judged the run.
void until_made(const std::function<std::string()>& attempt) {
  std::string why;
  for (int i = 1; i <= kAttempts; ++i) {
    why = attempt();
    if (why.empty()) return;
    std::cout << "attempt " << i << " of " << kAttempts
              << ": the row's world was not as asked (" << why << ")"
              << (i < kAttempts ? "; again" : "") << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ADD_FAILURE() << "in " << kAttempts
                << " attempts the row's world was never as asked, so the "
                   "tool was not judged: "
                << why;
}

// Memory behaviour, which the encoder does not change: run once.
class MemoryCheckTest : public DumpTest {
 protected:
  // A sweep's inputs, random bytes of each length asked: each made once
  // and kept for the test's other cases.
  std::function<std::string(const std::string&)> random_inputs(
      std::uint32_t seed) {
    return [this, seed,
            made = std::make_shared<std::map<std::string, std::string>>()](
               const std::string& length) {
      std::string& path = (*made)[length];
      if (path.empty()) {
        path = file("input" + length, random_bytes(std::stoull(length), seed));
      }
      return path;
    };
  }
};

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
      // Clearly: room for a relay's stage even while another test has
      // fs.pipe-max-size raised to 8 MiB.
      {"clearly fitting is dumped", 32 * kMiB, 0, 16 * kMiB, false,
       Stdout::kPipe, true},
      {"in a cgroup namespace, past the limit", 32 * kMiB, 0,
       -8 * static_cast<std::int64_t>(kMiB), true, Stdout::kPipe, false},
      {"in a cgroup namespace, clearly fitting", 32 * kMiB, 0, 16 * kMiB, true,
       Stdout::kPipe, true},
  };
  {
    const MemoryGroup probe(std::begin(cases)->limit);
    if (!probe.problem().empty()) SKIP_UNLESS_CI(probe.problem());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    until_made([&]() -> std::string {
      const MemoryGroup group(c.limit);
      if (std::string why = group.unlike_asked(); !why.empty()) return why;
      if (std::string why = host_short_of(c.limit); !why.empty()) return why;
      pid_t neighbour = 0;
      // Ends the neighbour, if any; whether it lived to see the end.
      const auto end_neighbour = [&neighbour] {
        if (neighbour == 0) return true;
        int status = 0;
        const bool lived = ::waitpid(neighbour, &status, WNOHANG) == 0;
        ::kill(neighbour, SIGKILL);
        ::waitpid(neighbour, &status, 0);
        return lived;
      };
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
        if (const std::uint64_t holds = group.usage(); holds < c.neighbour) {
          end_neighbour();
          return "the neighbour came to hold only " + std::to_string(holds) +
                 " bytes of its " + std::to_string(c.neighbour);
        }
      }
      const std::uint64_t used = group.usage();
      const auto room = static_cast<std::int64_t>(c.limit - used);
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
      // The room the length was made for is the room the tool starts in,
      // give or take a few pages.
      if (const std::uint64_t now = group.usage();
          std::max(now, used) - std::min(now, used) > 256 << 10) {
        end_neighbour();
        return "the group's use went from " + std::to_string(used) + " to " +
               std::to_string(now) + " bytes before the run";
      }
      const Result r = run(launch);
      const bool neighbour_lived = end_neighbour();
      if (std::string why = unmade(group, launch, r); !why.empty()) return why;
      EXPECT_EQ(r.signal, 0) << "killed";
      const std::string refused =
          "flie len = " + std::to_string(length) + "\n" + kMallocError;
      const bool dumped = r.status == 0;
      EXPECT_EQ(dumped, c.dumped.value_or(dumped));
      if (c.out == Stdout::kPipe) {
        EXPECT_TRUE(dumped ? same_bytes(r.out, dump_of(bytes))
                           : r.out == refused)
            << "status " << r.status;
      }
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
      EXPECT_TRUE(neighbour_lived) << "the neighbour was killed";
      return "";
    });
  }
}

// What prepare makes of a group's world: what of it is not as asked ("" when
// all is), and what ends it, which says what the run did to it ("" when
// nothing the tool is to be blamed for).
struct Prepared {
  std::string unmade;
  std::function<std::string()> end = [] { return std::string(); };
  // Shown the run's result, to check what it left outside the tool.
  std::function<void(const Result&)> seen = [](const Result&) {};
};

// Lengths as the sweeps' tables give them, in MiB.
std::vector<std::uint64_t> in_mib(const std::vector<std::uint64_t>& mib) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(mib.size());
  for (const std::uint64_t m : mib) lengths.push_back(m * kMiB);
  return lengths;
}

// Runs the tool on files of each length in turn, each in a group of its own
// with the limit: every one is dumped whole or refused with exactly the
// length line, never killed, and nothing in its group is; the smallest is
// dumped and the largest refused. Where the check leaves out part of what
// the run charges, the lengths between where it refuses and where the run
// really fits are killed part-way. prepare(group) makes the group's world
// (a neighbour, say); the output is read from out_file where the launch
// writes there. Each length's run is judged in the world it asks for.
void sweep_near_the_limit(
    std::uint64_t limit, const std::vector<std::uint64_t>& lengths,
    Launch launch, const std::function<Prepared(const MemoryGroup&)>& prepare,
    const std::function<std::string(const std::string&)>& input_of) {
  {
    const MemoryGroup probe(limit);
    if (!probe.problem().empty()) SKIP_UNLESS_CI(probe.problem());
  }
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string input = input_of(std::to_string(length));
    until_made([&]() -> std::string {
      const MemoryGroup group(limit);
      if (std::string why = group.unlike_asked(); !why.empty()) return why;
      if (std::string why = host_short_of(limit); !why.empty()) return why;
      const Prepared world = prepare(group);
      if (!world.unmade.empty()) {
        world.end();
        return world.unmade;
      }
      launch.args = {input};
      launch.in_child = [&group] { group.join(); };
      Result r = run(launch);
      if (launch.out == Stdout::kFile) {
        r.out = contents_of(launch.out_file);
        fs::remove(launch.out_file);
      }
      const std::string fate = world.end();
      if (std::string why = unmade(group, launch, r); !why.empty()) return why;
      world.seen(r);
      EXPECT_EQ(fate, "");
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
      return "";
    });
  }
}

// A tmpfs of the test's own, over a folder made for it, in a mount
// namespace of the test process's own; unmounted when this goes, however
// the test ends, so that the test's folder holding it can be removed.
class Tmpfs {
 public:
  explicit Tmpfs(fs::path at) : at_(std::move(at)) {
    fs::create_directory(at_);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at_.c_str(), "tmpfs", 0, nullptr) != 0) {
      problem_ = std::string("can't mount a tmpfs of the test's own: ") +
                 std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "can't unmount " << at_ << ": " << std::strerror(errno);
    }
  }

  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  fs::path at_;
  std::string problem_;
  bool mounted_ = false;
};

// What standard output holds of the dump is charged to the tool's group as
// well: a pipe its reader widened, a socket's queue, a file on tmpfs, which
// keeps all of it. Each reader starts half a second late.
TEST_F(MemoryCheckTest, WhatTheOutputHoldsCounts) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  const fs::path shm = dir_ / "shm";
  const Tmpfs tmpfs(shm);
  if (!tmpfs.problem().empty()) SKIP_UNLESS_CI(tmpfs.problem());
  struct statfs on = {};
  ASSERT_EQ(::statfs(shm.c_str(), &on), 0);
  ASSERT_EQ(magic_of(on), TMPFS_MAGIC);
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
  const auto inputs = random_inputs(43);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
        48 * kMiB, in_mib(c.mib), launch,
        [](const MemoryGroup&) { return Prepared{}; }, inputs);
    if (IsSkipped()) return;
  }
}

// Whether a command is found on PATH, as exec would find it.
bool on_path(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((fs::path(folder) / command).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The bytes a traced process moved with splice(2), from strace's record of
// it: lines "pid splice(...) = n".
std::uint64_t spliced(const fs::path& trace) {
  std::uint64_t moved = 0;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t result = line.rfind(") = ");
    if (line.find(" splice(") != std::string::npos &&
        result != std::string::npos) {
      moved += std::strtoull(line.c_str() + result + 4, nullptr, 10);
    }
  }
  return moved;
}

// A relay that splices moves the dump's pages on into its own output pipe,
// and they stay charged to the tool's group until they are read from there:
// that pipe counts too, as wide as fs.pipe-max-size lets its reader make
// it. Here pv relays through strace, which shows every byte spliced, into a
// pipe its reader widened to 8 MiB and starts reading half a second late.
TEST_F(MemoryCheckTest, ARelayThatSplicesHoldsItsPipe) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  for (const char* command : {"pv", "strace"}) {
    if (!on_path(command)) {
      SKIP_UNLESS_CI(std::string(command) + " is not installed");
    }
  }
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  const fs::path trace = dir_ / "splices";
  Launch launch;
  launch.relay = {"strace", "-f",           "-qq", "-e", "trace=splice",
                  "-o",     trace.string(), "pv",  "-q"};
  launch.pipe_size = kWide;
  launch.start_delay = std::chrono::milliseconds(500);
  const auto relayed = [&trace](const MemoryGroup&) {
    Prepared world;
    world.seen = [&trace](const Result& r) {
      EXPECT_EQ(r.relay_status, 0) << "pv failed";
      EXPECT_EQ(spliced(trace), r.out.size()) << "not every byte was spliced";
    };
    return world;
  };
  sweep_near_the_limit(48 * kMiB,
                       in_mib({16, 24, 26, 28, 30, 32, 34, 36, 38, 40, 44}),
                       launch, relayed, random_inputs(61));
}

// Mounts made in the test process's own mount namespace, undone when it
// goes, so that the test's folder can be removed.
class OwnMounts {
 public:
  OwnMounts()
      : made_(::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                  0) {}
  OwnMounts(const OwnMounts&) = delete;
  OwnMounts& operator=(const OwnMounts&) = delete;
  ~OwnMounts() {
    for (auto at = points_.rbegin(); at != points_.rend(); ++at) {
      ::umount2(at->c_str(), MNT_DETACH);
    }
  }
  // Empty when the mount was made, else why not.
  std::string mount(const char* type, const fs::path& at,
                    const std::string& options = {}) {
    fs::create_directories(at);
    if (!made_) return "can't make a mount namespace of the test's own";
    if (::mount(type, at.c_str(), type, 0,
                options.empty() ? nullptr : options.c_str()) != 0) {
      return std::string("can't mount ") + type + ": " + std::strerror(errno);
    }
    points_.push_back(at);
    return {};
  }
  // An overlay at `at` over lower, its upper layer and work folder on a new
  // tmpfs at mem.
  std::string overlay_on_tmpfs(const fs::path& lower, const fs::path& mem,
                               const fs::path& at) {
    if (std::string problem = mount("tmpfs", mem); !problem.empty()) {
      return problem;
    }
    fs::create_directories(mem / "upper");
    fs::create_directories(mem / "work");
    return mount("overlay", at,
                 "lowerdir=" + lower.string() +
                     ",upperdir=" + (mem / "upper").string() +
                     ",workdir=" + (mem / "work").string());
  }
  // With below, the mounts under from too.
  std::string bind(const fs::path& from, const fs::path& at,
                   bool below = false) {
    fs::create_directories(at);
    if (!made_) return "can't make a mount namespace of the test's own";
    if (::mount(from.c_str(), at.c_str(), nullptr,
                MS_BIND | (below ? MS_REC : 0), nullptr) != 0) {
      return std::string("can't bind: ") + std::strerror(errno);
    }
    points_.push_back(at);
    return {};
  }

 private:
  bool made_;
  std::vector<fs::path> points_;
};

// What standard output comes to hold after the check counts as well: a
// file on an overlay whose upper layer, where its pages go, is a tmpfs; a
// pipe that its reader widens to 8 MiB, or a socket whose send buffer
// another holder of the tool's end raises to 16 MiB, once the dump has
// begun (half a second in, then read).
TEST_F(MemoryCheckTest, WhatTheOutputHoldsLaterCounts) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  OwnMounts mounts;
  const fs::path overlay = dir_ / "overlay";
  fs::create_directories(dir_ / "lower");
  const std::string problem =
      mounts.overlay_on_tmpfs(dir_ / "lower", dir_ / "mem", overlay);
  if (!problem.empty()) SKIP_UNLESS_CI(problem);
  struct statfs on = {};
  ASSERT_EQ(::statfs(overlay.c_str(), &on), 0);
  ASSERT_EQ(magic_of(on), OVERLAYFS_SUPER_MAGIC);
  constexpr int kWide = 8 << 20;
  const PipeMaxSize pipes(kWide);
  const struct {
    const char* what;
    Stdout out;
    std::uint64_t limit;
    std::optional<int> widen_after;
    std::vector<std::uint64_t> mib;
  } cases[] = {
      {"a file on an overlay whose upper layer is on tmpfs",
       Stdout::kFile,
       48 * kMiB,
       {},
       {2, 4, 8, 10, 12, 16, 24, 44}},
      {"a pipe its reader widens to 8 MiB",
       Stdout::kPipe,
       48 * kMiB,
       kWide,
       {16, 28, 32, 36, 38, 40, 44, 46}},
      {"a socket whose send buffer is raised to 16 MiB",
       Stdout::kSocket,
       64 * kMiB,
       kWide,
       {8, 24, 40, 48, 52, 56, 58, 62}},
  };
  const auto inputs = random_inputs(53);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.out = c.out;
    launch.out_file = (overlay / "out").string();
    launch.widen_after = c.widen_after;
    launch.start_delay = std::chrono::milliseconds(500);
    sweep_near_the_limit(
        c.limit, in_mib(c.mib), launch,
        [](const MemoryGroup&) { return Prepared{}; }, inputs);
    if (IsSkipped()) return;
  }
}

// A file on an overlay mounted at the root of the tool's view (a live
// session's root, a container's), whose upper layer is a tmpfs: it keeps
// the whole dump. The tool runs chrooted into an overlay of the machine's
// root, which holds the tool, its input and the test's folder; inside it
// are /proc, the cgroup hierarchies, and the upper layer's tmpfs at the
// path its upperdir names. Its output is the file /out.
TEST_F(MemoryCheckTest, AFileOnAnOverlayAtTheRoot) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime's own memory needs no limit";
  }
  OwnMounts mounts;
  const fs::path mem = dir_ / "mem";
  const fs::path root = dir_ / "root";
  std::string problem = mounts.overlay_on_tmpfs("/", mem, root);
  if (problem.empty()) problem = mounts.mount("proc", root / "proc");
  if (problem.empty()) {
    problem = mounts.bind("/sys/fs/cgroup", root / "sys/fs/cgroup", true);
  }
  if (problem.empty()) problem = mounts.bind(mem, root / mem.relative_path());
  if (!problem.empty()) SKIP_UNLESS_CI(problem);
  struct statfs on = {};
  ASSERT_EQ(::statfs(root.c_str(), &on), 0);
  ASSERT_EQ(magic_of(on), OVERLAYFS_SUPER_MAGIC);
  // The overlay is at / as the tool sees it.
  {
    Launch probe;
    probe.tool = "chroot";
    probe.args = {root.string(), "grep", "-c", " / / .* - overlay ",
                  "/proc/self/mountinfo"};
    ASSERT_EQ(run(probe).out, "1\n");
  }
  Launch launch;
  launch.wrapper = {"chroot", root.string()};
  launch.out = Stdout::kFile;
  launch.out_file = (root / "out").string();
  sweep_near_the_limit(
      48 * kMiB, in_mib({2, 4, 8, 10, 12, 16, 24, 44}), launch,
      [](const MemoryGroup&) { return Prepared{}; }, random_inputs(67));
}

// Whether this kernel shows, in /proc/self/maps, the file an overlay maps
// in place of its own (before about 6.8), not the overlay's: for a file on
// the overlay mounted at root.
bool maps_show_the_real_file(const fs::path& root, const fs::path& file) {
  struct stat mounted = {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::stat(root.c_str(), &mounted) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  void* at = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) return false;
  std::ostringstream start;
  start << std::hex << reinterpret_cast<std::uintptr_t>(at) << "-";
  std::string shown;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.starts_with(start.str())) {
      std::istringstream(line) >> shown >> shown >> shown >> shown;
    }
  }
  ::munmap(at, 4096);
  std::ostringstream own;
  own << std::hex << std::setfill('0') << std::setw(2) << major(mounted.st_dev)
      << ":" << std::setw(2) << minor(mounted.st_dev);
  return !shown.empty() && shown != own.str();
}

// A folder of the test's on a disk, where an upper layer is to be on one:
// in the build tree (the test's own folder may be on tmpfs). Declared before
// the mounts over it, it goes after them.
struct DiskFolder {
  fs::path path =
      fs::current_path() / ("overlay." + std::to_string(::getpid()));
  bool on_disk = false;
  DiskFolder() {
    fs::create_directories(path);
    struct statfs on = {};
    on_disk = ::statfs(path.c_str(), &on) == 0 && magic_of(on) != TMPFS_MAGIC &&
              magic_of(on) != OVERLAYFS_SUPER_MAGIC;
  }
  DiskFolder(const DiskFolder&) = delete;
  DiskFolder& operator=(const DiskFolder&) = delete;
  ~DiskFolder() {
    std::error_code failed;
    fs::remove_all(path, failed);
    EXPECT_FALSE(failed) << "can't remove " << path << ": " << failed.message();
  }
};

// A file on an overlay keeps its pages where the overlay's upper layer is,
// counted as in memory on tmpfs, as on disk elsewhere. The upper file is
// found from what the kernel maps in the overlay file's place, where it
// shows it, else from the overlay's upperdir (its escapes undone) by its
// size and times (not its inode: a file copied up from the lower layer keeps
// the lower one's). A path there that is not the file's upper copy (covered
// by another mount, as a container's overlay names a path of another mount
// namespace) is not taken for it: the upper layer is then unknown and
// counts as a disk, unless the kernel shows the upper file. A 4 MiB file
// with 12 MiB available: its dump fits on a disk but not in memory.
TEST_F(MemoryTest, OverlayUpperLayerIsFoundNotGuessed) {
  const DiskFolder disk_folder;
  const fs::path& disk = disk_folder.path;
  if (!disk_folder.on_disk) {
    SKIP_UNLESS_CI("the working directory is not on a disk");
  }
  OwnMounts mounts;
  // An overlay over a lower folder, its upper layer in base. A comma or a
  // backslash in a layer's path is escaped by a backslash in the options.
  const auto escaped = [](const std::string& path) {
    std::string text;
    for (const char c : path) {
      if (c == ',' || c == '\\') text += '\\';
      text += c;
    }
    return text;
  };
  const auto overlay = [&](const std::string& name, const fs::path& base) {
    fs::create_directories(base / "upper" / "sub");
    fs::create_directories(base / "work");
    fs::create_directories(dir_ / "lower");
    return mounts.mount("overlay", dir_ / name,
                        "lowerdir=" + (dir_ / "lower").string() +
                            ",upperdir=" + escaped((base / "upper").string()) +
                            ",workdir=" + escaped((base / "work").string()));
  };
  std::string problem = mounts.mount("tmpfs", dir_ / "mem");
  for (const auto& [name, base] : {std::pair{"in-memory", dir_ / "mem" / "a"},
                                   {"on-disk", disk / "b"},
                                   {"decoyed", disk / "c"},
                                   {"hidden", dir_ / "mem" / "d"},
                                   {"escaped", dir_ / "mem" / "e,s\\c"}}) {
    if (problem.empty()) problem = overlay(name, base);
  }
  // A folder of the in-memory overlay mounted again: its root is /sub.
  if (problem.empty()) {
    problem = mounts.bind(dir_ / "in-memory" / "sub", dir_ / "bound");
  }
  // The decoyed overlay's upperdir covered by a tmpfs with a file at the
  // same path; the hidden one's by an empty tmpfs.
  if (problem.empty()) problem = mounts.mount("tmpfs", disk / "c");
  if (problem.empty()) problem = mounts.mount("tmpfs", dir_ / "mem" / "d");
  if (!problem.empty()) SKIP_UNLESS_CI(problem);
  fs::create_directories(disk / "c" / "upper");
  std::ofstream(disk / "c" / "upper" / "out") << "decoy";
  // A file of the lower layer, which opening it for writing copies up.
  std::ofstream(dir_ / "lower" / "copied") << "lower";
  std::ofstream(dir_ / "hidden" / "probe") << "probe";
  const bool shown =
      maps_show_the_real_file(dir_ / "hidden", dir_ / "hidden" / "probe");
  const struct {
    const char* what;
    fs::path out;
    bool dumped;
  } cases[] = {
      {"upper layer on tmpfs", dir_ / "in-memory" / "out", false},
      {"upper layer on a disk", dir_ / "on-disk" / "out", true},
      {"a folder of it mounted again", dir_ / "bound" / "out", false},
      {"upperdir covered, with a file there", dir_ / "decoyed" / "out", true},
      {"upperdir covered, shown by the kernel or not found",
       dir_ / "hidden" / "out", !shown},
      {"copied up to tmpfs", dir_ / "in-memory" / "copied", false},
      {"copied up to a disk", dir_ / "on-disk" / "copied", true},
      {"upperdir named with a comma and a backslash", dir_ / "escaped" / "out",
       false},
  };
  const std::string input = sparse("input", 4 * kMiB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.args = {input};
    launch.out = Stdout::kFile;
    launch.out_file = c.out.string();
    launch.binds = {{craft("meminfo", meminfo(12 * kMiB, 0)), "/proc/meminfo"}};
    Result r = run(launch);
    r.out = contents_of(launch.out_file);
    fs::remove(launch.out_file);
    if (c.dumped) {
      expect_dump(r, std::string(4 * kMiB, '\0'));
    } else {
      expect_failure(
          r, "flie len = " + std::to_string(4 * kMiB) + "\n" + kMallocError);
    }
  }
}

// The upper file found by the upperdir's path is the overlay's own upper
// file only where it has its size and times: a file there that differs in
// any of them is another (a container's overlay names a path of another
// mount namespace). The overlay's upper layer is on a disk, and its
// upperdir covered by a tmpfs; a 4 MiB file with 12 MiB available: its dump
// fits on a disk but not in memory.
TEST_F(MemoryTest, OverlayUpperFileIsKnownBySizeAndTimes) {
  const DiskFolder disk_folder;
  const fs::path& disk = disk_folder.path;
  if (!disk_folder.on_disk) {
    SKIP_UNLESS_CI("the working directory is not on a disk");
  }
  OwnMounts mounts;
  fs::create_directories(disk / "upper");
  fs::create_directories(disk / "work");
  fs::create_directories(dir_ / "lower");
  std::string problem =
      mounts.mount("overlay", dir_ / "decoyed",
                   "lowerdir=" + (dir_ / "lower").string() +
                       ",upperdir=" + (disk / "upper").string() +
                       ",workdir=" + (disk / "work").string());
  if (problem.empty()) problem = mounts.mount("tmpfs", disk / "upper");
  if (!problem.empty()) SKIP_UNLESS_CI(problem);
  std::ofstream(dir_ / "decoyed" / "probe") << "probe";
  const bool shown =
      maps_show_the_real_file(dir_ / "decoyed", dir_ / "decoyed" / "probe");
  const std::string input = sparse("input", 4 * kMiB);
  // At the covered upperdir's path, a decoy like the upper file in all but
  // one thing the match compares (its size, its mtime, its ctime), or in
  // all: then it is taken for the upper file, and its tmpfs counts, unless
  // the kernel shows the real one (shown: the overlay's file mapped shows
  // its upper file's device, not the overlay's). The dump is appended to the
  // file, which keeps its times until the tool writes. Both are given their
  // mtime at once, and so one ctime on the kernel's clock (a ctime looked at
  // since its last change is stamped finer), unless a row wants it later; a
  // world that did not come out as asked is made again.
  const fs::path real = dir_ / "decoyed" / "kept";
  const fs::path decoy = disk / "upper" / "kept";
  const struct {
    const char* what;
    const char* text;  // the decoy's; the upper file's is "kept"
    long nanoseconds;  // past the upper file's mtime
    bool later;        // changed a moment after the upper file
    bool dumped;
  } decoys[] = {
      {"a decoy of the same size and times", "kept", 0, false, shown},
      {"a decoy a byte longer", "kept!", 0, false, true},
      {"a decoy a nanosecond newer", "kept", 1, false, true},
      {"a decoy changed a moment later", "kept", 0, true, true},
  };
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  for (const auto& d : decoys) {
    SCOPED_TRACE(d.what);
    bool made = false;
    for (int tries = 0; tries < 100 && !made; ++tries) {
      std::ofstream(real, std::ios::trunc) << "kept";
      std::ofstream(decoy, std::ios::trunc) << d.text;
      std::array<timespec, 2> times{{{0, UTIME_OMIT}, {1700000000, 500}}};
      ::utimensat(AT_FDCWD, real.c_str(), times.data(), 0);
      if (d.later) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      times[1].tv_nsec += d.nanoseconds;
      ::utimensat(AT_FDCWD, decoy.c_str(), times.data(), 0);
      struct stat a = {};
      struct stat b = {};
      made = ::stat(real.c_str(), &a) == 0 && ::stat(decoy.c_str(), &b) == 0 &&
             (a.st_size == b.st_size) == (std::string_view(d.text) == "kept") &&
             same(a.st_mtim, b.st_mtim) == (d.nanoseconds == 0) &&
             same(a.st_ctim, b.st_ctim) == !d.later;
    }
    ASSERT_TRUE(made) << "the decoy could not be made so";
    Launch launch;
    launch.args = {input};
    launch.out = Stdout::kFile;
    launch.out_file = real.string();
    launch.append = true;
    launch.binds = {{craft("meminfo", meminfo(12 * kMiB, 0)), "/proc/meminfo"}};
    Result r = run(launch);
    const std::string kept = contents_of(real);
    ASSERT_TRUE(kept.starts_with("kept"));
    r.out = kept.substr(4);
    if (d.dumped) {
      expect_dump(r, std::string(4 * kMiB, '\0'));
    } else {
      expect_failure(
          r, "flie len = " + std::to_string(4 * kMiB) + "\n" + kMallocError);
    }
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
  if (magic_of(on) == TMPFS_MAGIC) {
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
    Prepared world;
    if (::read(ready[0], &byte, 1) != 1) {
      world.unmade = "the neighbour could not write and lock its file";
    }
    ::close(ready[0]);
    // The kernel counts its pages as locked (its figures lag by a few
    // pages for each CPU).
    const std::uint64_t counted =
        group.stat(group.v2() ? "unevictable" : "total_unevictable");
    if (world.unmade.empty() && counted < kLocked - 4 * kMiB) {
      world.unmade = "the group counts " + std::to_string(counted) +
                     " bytes locked of the neighbour's " +
                     std::to_string(kLocked);
    }
    world.end = [pid, &locked] {
      int status = 0;
      const bool lived = ::waitpid(pid, &status, WNOHANG) == 0;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      fs::remove(locked);
      return lived ? std::string() : std::string("the neighbour was killed");
    };
    return world;
  };
  const std::vector<std::uint64_t> lengths = {8 * kMiB,  16 * kMiB, 20 * kMiB,
                                              24 * kMiB, 32 * kMiB, 44 * kMiB};
  sweep_near_the_limit(64 * kMiB, lengths, Launch{}, neighbour_locks,
                       random_inputs(47));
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

}  // namespace
