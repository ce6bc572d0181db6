// Faults made on demand: system-call errors injected by strace (TracedTest)
// and short, interrupted or held reads and writes made by the preloaded
// shim, on the input, /proc/meminfo and standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "memory_harness.h"
#include "short_io_report.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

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

// The system call that the C library makes for poll, lseek and fcntl on
// this target, which strace names: aarch64 and riscv64 have no poll, and a
// 32-bit target seeks and takes fcntl by their 64-bit forms.
std::string system_call(const std::string& call) {
#ifndef __NR_poll
  if (call == "poll") return "ppoll";
#endif
#ifdef __NR__llseek
  if (call == "lseek") return "_llseek";
#endif
#ifdef __NR_fcntl64
  if (call == "fcntl") return "fcntl64";
#endif
  return call;
}

// An injection "call:..." with its call named as this target's.
std::string native(const std::string& injection) {
  const std::size_t colon = injection.find(':');
  return system_call(injection.substr(0, colon)) + injection.substr(colon);
}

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
      options.insert(options.end(), {"-e", "inject=" + native(injection)});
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
      const std::string call =
          system_call(injection.substr(0, injection.find(':')));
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
      const auto polls = calls_of(log, system_call("poll"));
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
  Launch launch =
      traced({"-o", log, "-e", "trace=" + system_call("fcntl"), "-e",
              "inject=" + native("fcntl:retval=2097152:when=1")});
  launch.args = {file("input", bytes)};
  expect_dump(run(launch), bytes);
  const auto calls = calls_of(log, system_call("fcntl"));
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

}  // namespace
