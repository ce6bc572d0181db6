// Black-box tests: run the built tool (path in $BYTEDUMP) and check the exact
// bytes on standard output, standard error and the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kSeparator =
    "------------------------------------------------->\n";
const std::string kArgcError = "argc error!!!\n";
const std::string kOpenError = "fopen error!!!\n";
const std::string kMallocError = "malloc error!!!\n";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ---------------------------------------------------------------------------
// Running the tool.

enum class Stdout { kPipe, kDevFull, kClosed, kPipeReaderGone };

struct Launch {
  std::vector<std::string> args;
  Stdout out = Stdout::kPipe;
  std::optional<rlim_t> address_space;  // RLIMIT_AS for the child
  std::string cwd;
  // Receives standard output piece by piece instead of Result::out.
  std::function<void(std::string_view)> on_output;
};

struct Result {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

std::string tool_path() {
  const char* path = std::getenv("BYTEDUMP");
  return path != nullptr ? path : "";
}

void read_into(int fd, std::string& into, const Launch& launch, bool is_out,
               bool& open, std::vector<char>& chunk) {
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    open = false;
    return;
  }
  const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
  if (is_out && launch.on_output) {
    launch.on_output(piece);
  } else {
    into.append(piece);
  }
}

// fork/exec rather than a shell, so that the child gets the default SIGPIPE
// and a memory limit of its own.
Result run(const Launch& launch) {
  const std::string path = tool_path();
  std::vector<std::string> words{path};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  const bool piped =
      launch.out == Stdout::kPipe || launch.out == Stdout::kPipeReaderGone;
  if ((piped && ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) ||
      ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    if (piped) ::dup2(out_pipe[1], STDOUT_FILENO);
    if (launch.out == Stdout::kDevFull) {
      ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
    }
    if (launch.out == Stdout::kClosed) ::close(STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (launch.address_space) {
      const rlimit limit{*launch.address_space, *launch.address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) _exit(126);
    ::execv(path.c_str(), argv.data());
    _exit(127);
  }

  if (piped) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (launch.out == Stdout::kPipeReaderGone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  Result result;
  // As large as the 1 MiB pipe the tool asks for, to drain it in one read.
  std::vector<char> chunk(std::size_t{1} << 20);
  bool out_open = out_pipe[0] >= 0;
  bool err_open = true;
  while (out_open || err_open) {
    std::array<pollfd, 2> fds{{{out_open ? out_pipe[0] : -1, POLLIN, 0},
                               {err_open ? err_pipe[0] : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    if (fds[0].revents != 0) {
      read_into(out_pipe[0], result.out, launch, true, out_open, chunk);
    }
    if (fds[1].revents != 0) {
      read_into(err_pipe[0], result.err, launch, false, err_open, chunk);
    }
  }
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

Result run(std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  return run(launch);
}

// ---------------------------------------------------------------------------
// Expected output, built independently of the tool's encoders.

std::string token(unsigned char byte) {
  std::array<char, 4> text{};
  const int n = std::snprintf(text.data(), text.size(), "%x ", byte);
  return {text.data(), static_cast<std::size_t>(n)};
}

std::string header(std::uint64_t length) {
  return "flie len = " + std::to_string(length) +
         "\nsize flie = " + std::to_string(length) + "\n" + kSeparator;
}

std::string dump_of(std::string_view bytes) {
  std::string out = header(bytes.size());
  for (const char c : bytes) out += token(static_cast<unsigned char>(c));
  out += '\n';
  return out;
}

// Compares large outputs without printing megabytes on a mismatch.
testing::AssertionResult same_bytes(const std::string& actual,
                                    const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  const auto diff =
      static_cast<std::size_t>(std::mismatch(actual.begin(), actual.end(),
                                             expected.begin(), expected.end())
                                   .first -
                               actual.begin());
  const std::size_t from = diff < 20 ? 0 : diff - 20;
  return testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size()
         << ", first difference at " << diff << "\n  actual:   \""
         << actual.substr(from, 40) << "\"\n  expected: \""
         << expected.substr(from, 40) << "\"";
}

// Checks an output stream piece by piece against a list of segments, each a
// text repeated some number of times, without holding the stream.
class StreamMatcher {
 public:
  struct Segment {
    std::string text;
    std::uint64_t repeat = 1;
  };

  explicit StreamMatcher(std::vector<Segment> segments)
      : segments_(std::move(segments)) {}

  void feed(std::string_view data) {
    while (!data.empty() && failure_.empty()) {
      if (index_ == segments_.size()) {
        failure_ =
            "output runs past its expected end at " + std::to_string(position_);
        return;
      }
      const Segment& seg = segments_[index_];
      const std::uint64_t total = seg.text.size() * seg.repeat;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({total - offset_, data.size(), 1 << 16}));
      if (repeated_of_ != seg.text) {
        repeated_of_ = seg.text;
        repeated_.clear();
        while (repeated_.size() < (1 << 16) + seg.text.size()) {
          repeated_ += seg.text;
        }
      }
      const std::size_t phase = offset_ % seg.text.size();
      if (data.compare(0, n, repeated_, phase, n) != 0) {
        failure_ = "mismatch in segment " + std::to_string(index_) +
                   " near output offset " + std::to_string(position_);
        return;
      }
      data.remove_prefix(n);
      offset_ += n;
      position_ += n;
      if (offset_ == total) {
        ++index_;
        offset_ = 0;
      }
    }
  }

  testing::AssertionResult complete() const {
    if (!failure_.empty()) return testing::AssertionFailure() << failure_;
    if (index_ != segments_.size()) {
      return testing::AssertionFailure()
             << "output ends early at " << position_;
    }
    return testing::AssertionSuccess();
  }

 private:
  std::vector<Segment> segments_;
  std::string repeated_of_;  // the text that repeated_ repeats
  std::string repeated_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t position_ = 0;
  std::string failure_;
};

// ---------------------------------------------------------------------------
// Fixtures.

class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tool_path().empty()) << "set BYTEDUMP to the tool's path";
    std::string pattern = (fs::temp_directory_path() / "bytedump.XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string file(const std::string& name, std::string_view bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // A file of the given size with holes: no disk, no time to write.
  std::string sparse(const std::string& name, std::uint64_t size) {
    std::string path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  fs::path dir_;
};

void expect_failure(const Result& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

void expect_dump(const Result& r, std::string_view bytes) {
  EXPECT_TRUE(same_bytes(r.out, dump_of(bytes)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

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
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_size != 4096) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (contents.empty() || contents.size() >= 4096) continue;
    SCOPED_TRACE(path);
    expect_failure(run({path}), "flie len = 4096\nsize flie = " +
                                    std::to_string(contents.size()) +
                                    "\nfread error!!!\n");
    return;
  }
  GTEST_SKIP() << "no sysfs file that reports more than it holds";
}

// ---------------------------------------------------------------------------
// Large files: the length is 64-bit, and a buffer that can't be had is
// reported after the true length.

TEST_F(DumpTest, FileLargerThanMemoryLimitIsRefusedWithItsTrueLength) {
  if (kSanitized)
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
  const Result r = run(launch);
  EXPECT_TRUE(matcher.complete());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// Standard output that fails.

TEST_F(DumpTest, FailedWriteIsAFailure) {
  const std::string small = file("small", "Hi");
  const std::string big = file("big", random_bytes(1 << 20, 7));
  for (const Stdout out : {Stdout::kDevFull, Stdout::kClosed}) {
    for (const std::string& path : {small, big}) {
      SCOPED_TRACE(path + (out == Stdout::kDevFull ? " to /dev/full"
                                                   : " to closed stdout"));
      Launch launch;
      launch.args = {path};
      launch.out = out;
      const Result r = run(launch);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 255);
    }
  }
}

TEST_F(DumpTest, ReaderGoingAwayEndsTheRunBySigpipe) {
  Launch launch;
  launch.args = {file("big", random_bytes(4 << 20, 3))};
  launch.out = Stdout::kPipeReaderGone;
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
  for (const std::size_t around :
       {std::size_t{64} << 10, std::size_t{128} << 10, std::size_t{1} << 20}) {
    for (std::size_t n = around - 3; n <= around + 3; ++n) sizes.push_back(n);
  }
  sizes.push_back((std::size_t{3} << 20) + 12345);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string bytes = random_bytes(n, static_cast<std::uint32_t>(n));
    expect_dump(run({file("random", bytes)}), bytes);
  }
}

TEST_F(DumpTest, BytePatternsAtEveryShortLength) {
  const struct {
    const char* what;
    std::function<unsigned char(std::size_t)> byte;
  } patterns[] = {
      {"all below 0x10", [](std::size_t i) { return i * 7 % 16; }},
      {"all 0x10 and up", [](std::size_t i) { return 16 + i * 37 % 240; }},
      {"alternating", [](std::size_t i) { return i % 2 != 0 ? 0xab : 0x05; }},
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
  std::string bytes;
  for (std::size_t run_index = 0; run_index < 1024; ++run_index) {
    const std::size_t mask = (run_index / 4 + 64 * (run_index % 4)) % 256;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t k = run_index * 8 + i;
      bytes +=
          static_cast<char>(((mask >> i) & 1) != 0 ? k % 16 : 16 + k % 240);
    }
  }
  expect_dump(run({file("mixes", bytes)}), bytes);
}

}  // namespace
