// Standard output that fails or stalls: failed writes, a reader that goes
// away (SIGPIPE), a non-blocking pipe waited out, the pipe widened for a
// large dump, and a small stack limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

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

}  // namespace
