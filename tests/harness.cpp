// The harness's workings: the launcher's fork, exec and poll loop, and the
// expected output built byte by byte.

#include "harness.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace harness {

namespace {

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

// The child's side of run(): wire up the descriptors, limits and mounts,
// then exec. Exits kChildSetupFailed, with the reason on standard error, if
// a mount or a drop of rights fails.
[[noreturn]] void exec_child(const Launch& launch, bool piped, int out_write,
                             int err_write, std::vector<char*>& argv) {
  ::signal(SIGPIPE, SIG_DFL);
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, STDIN_FILENO);
  if (piped) ::dup2(out_write, STDOUT_FILENO);
  if (launch.out == Stdout::kDevFull || launch.out == Stdout::kDevNull) {
    const char* device =
        launch.out == Stdout::kDevFull ? "/dev/full" : "/dev/null";
    ::dup2(::open(device, O_WRONLY), STDOUT_FILENO);
  }
  ::dup2(err_write, STDERR_FILENO);
  if (null_in > STDERR_FILENO) ::close(null_in);
  if (launch.out == Stdout::kClosed) ::close(STDOUT_FILENO);
  if (launch.close_stdin) ::close(STDIN_FILENO);
  if (launch.address_space) {
    const rlimit limit{*launch.address_space, *launch.address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) setup_failed("RLIMIT_AS");
  }
  if (launch.stack) {
    const rlimit limit{*launch.stack, *launch.stack};
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) setup_failed("RLIMIT_STACK");
  }
  if (launch.in_child) launch.in_child();
  if (!launch.binds.empty()) {
    if (::unshare(CLONE_NEWNS) != 0) setup_failed("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setup_failed("making the mounts of / private");
    }
    for (const auto& [source, target] : launch.binds) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
                  nullptr) != 0) {
        std::string call = "bind mount of ";
        call.append(source).append(" on ").append(target);
        setup_failed(call);
      }
    }
  }
  // Opened in the tool's own mount namespace, where it looks its mount up.
  if (launch.out == Stdout::kFile) {
    const int mode = launch.append ? O_APPEND : O_TRUNC;
    ::dup2(::open(launch.out_file.c_str(), O_WRONLY | O_CREAT | mode, 0644),
           STDOUT_FILENO);
  }
  // Dropped from the bounding set, the rights are gone after exec too.
  if (launch.without_file_rights &&
      (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 ||
       ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0)) {
    setup_failed("prctl(PR_CAPBSET_DROP)");
  }
  // Nothing of the harness's (or of ctest's) reaches the tool but its
  // three standard descriptors.
  ::close_range(3, ~0U, 0);
  for (const std::string& e : launch.env) {
    ::putenv(const_cast<char*>(e.c_str()));
  }
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) _exit(126);
  ::execvp(argv[0], argv.data());
  _exit(127);
}

// A TCP connection over loopback: [0] the reader's end, [1] the tool's.
bool tcp_pair(std::array<int, 2>& ends) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* const any = reinterpret_cast<sockaddr*>(&address);
  bool made = listener >= 0 && ::bind(listener, any, sizeof address) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, any, &length) == 0;
  ends[1] = made ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  made = made && ends[1] >= 0 && ::connect(ends[1], any, sizeof address) == 0;
  ends[0] = made ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) ::close(listener);
  return ends[0] >= 0;
}

}  // namespace

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string tool_path() {
  const char* path = std::getenv("BYTEDUMP");
  return path != nullptr ? path : "";
}

std::string suite() {
  const char* name = std::getenv("BYTEDUMP_SUITE");
  return name != nullptr ? name : "";
}

std::string forced_encoder() { return suite() == "avx2" ? "avx2" : ""; }

[[noreturn]] void setup_failed(const std::string& call) {
  const std::string text = call + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] const ssize_t n =
      ::write(STDERR_FILENO, text.data(), text.size());
  _exit(kChildSetupFailed);
}

Result run(const Launch& given) {
  Launch launch = given;
  const std::string path = launch.tool.empty() ? tool_path() : launch.tool;
  // The twin under test runs the suite's encoder and records the one it ran.
  const std::string forced = launch.tool.empty() ? forced_encoder() : "";
  std::string record;
  if (!forced.empty()) {
    record = fs::temp_directory_path() /
             ("bytedump-encoder." + std::to_string(::getpid()));
    ::unlink(record.c_str());
    launch.env.insert(launch.env.end(), {"BYTEDUMP_TWIN_ENCODER=" + forced,
                                         "BYTEDUMP_TWIN_RECORD=" + record});
  }
  std::vector<std::string> words = launch.wrapper;
  words.push_back(path);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  const bool tcp = launch.out == Stdout::kTcp;
  const bool socket = launch.out == Stdout::kSocket || tcp;
  const bool piped = launch.out == Stdout::kPipe || socket;
  if ((launch.out == Stdout::kPipe &&
       ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) ||
      (launch.out == Stdout::kSocket &&
       ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pipe.data()) !=
           0) ||
      (tcp && !tcp_pair(out_pipe)) ||
      ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  Result result;
  if (socket && launch.send_buffer &&
      ::setsockopt(out_pipe[1], SOL_SOCKET, SO_SNDBUFFORCE,
                   &*launch.send_buffer, sizeof(int)) != 0) {
    ADD_FAILURE() << "SO_SNDBUFFORCE: " << std::strerror(errno);
  }
  socklen_t length = sizeof result.send_buffer;
  if (socket) {
    ::getsockopt(out_pipe[1], SOL_SOCKET, SO_SNDBUF, &result.send_buffer,
                 &length);
  }
  if (piped && launch.pipe_size &&
      ::fcntl(out_pipe[0], F_SETPIPE_SZ, *launch.pipe_size) < 0) {
    ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
  }
  if (piped && launch.nonblocking) {
    ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
  }

  // The relay reads the tool's pipe and writes the reader's.
  std::array<int, 2> relay_pipe{-1, -1};
  pid_t relay = -1;
  if (!launch.relay.empty() && launch.out == Stdout::kPipe) {
    if (::pipe2(relay_pipe.data(), O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return {};
    }
    relay = ::fork();
    if (relay == 0) {
      ::dup2(relay_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::close_range(3, ~0U, 0);
      std::vector<std::string> words_of_relay = launch.relay;
      std::vector<char*> relay_argv;
      relay_argv.reserve(words_of_relay.size() + 1);
      for (auto& w : words_of_relay) relay_argv.push_back(w.data());
      relay_argv.push_back(nullptr);
      ::execvp(relay_argv[0], relay_argv.data());
      _exit(127);
    }
    ::close(relay_pipe[0]);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(launch, piped, relay >= 0 ? relay_pipe[1] : out_pipe[1],
               err_pipe[1], argv);
  }
  if (relay >= 0) ::close(relay_pipe[1]);
  if (launch.on_start) launch.on_start(pid);

  // The tool's end stays open here too where it is to be widened later.
  const int tool_end = socket && (launch.widen_after || launch.while_unread)
                           ? ::dup(out_pipe[1])
                           : -1;
  if (piped) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::this_thread::sleep_for(launch.start_delay);
  // What the widening gave is taken from the call itself: the tool may set
  // it back before a second call could read it.
  if (tool_end >= 0 && launch.while_unread) {
    launch.while_unread(tool_end);
    if (!launch.widen_after) ::close(tool_end);
  }
  if (piped && launch.widen_after) {
    if (socket) {
      // The kernel doubles what is asked, as SO_SNDBUF reads it back.
      if (::setsockopt(tool_end, SOL_SOCKET, SO_SNDBUFFORCE,
                       &*launch.widen_after, sizeof(int)) == 0) {
        result.widened_to = 2 * *launch.widen_after;
      }
      ::close(tool_end);
    } else {
      result.widened_to =
          ::fcntl(out_pipe[0], F_SETPIPE_SZ, *launch.widen_after);
    }
  }
  if (piped && launch.reader_hangs_up) {
    std::this_thread::sleep_for(launch.hang_up_delay);
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  std::vector<char> chunk(launch.read_chunk);
  bool out_open = out_pipe[0] >= 0;
  bool err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + launch.deadline;
  while (out_open || err_open) {
    std::array<pollfd, 2> fds{{{out_open ? out_pipe[0] : -1, POLLIN, 0},
                               {err_open ? err_pipe[0] : -1, POLLIN, 0}}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n =
        ::poll(fds.data(), fds.size(),
               static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n == 0) {
      ADD_FAILURE() << words[0] << " still running after "
                    << launch.deadline.count() << " s: killed";
      ::kill(pid, SIGKILL);
      if (relay >= 0) ::kill(relay, SIGKILL);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    if (fds[0].revents != 0) {
      read_into(out_pipe[0], result.out, launch, true, out_open, chunk);
      std::this_thread::sleep_for(launch.read_pause);
    }
    if (fds[1].revents != 0) {
      read_into(err_pipe[0], result.err, launch, false, err_open, chunk);
    }
  }
  if (out_pipe[0] >= 0) {
    result.pipe_size = ::fcntl(out_pipe[0], F_GETPIPE_SZ);
    ::close(out_pipe[0]);
  }
  ::close(err_pipe[0]);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  if (relay >= 0) {
    while (::waitpid(relay, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.relay_status = WEXITSTATUS(wstatus);
  }
  if (!record.empty() && fs::exists(record)) {
    std::ifstream in(record);
    std::getline(in, result.encoder);
    ::unlink(record.c_str());
    EXPECT_EQ(result.encoder, forced) << "the twin ran another encoder";
  }
  return result;
}

Result run(std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  return run(launch);
}

const std::vector<std::string>& usable_encoders() {
  static const std::vector<std::string> names = [] {
    const std::string list = fs::temp_directory_path() /
                             ("bytedump-usable." + std::to_string(::getpid()));
    Launch launch;
    launch.tool = TWIN;
    launch.args = {"/dev/null"};
    launch.env = {"BYTEDUMP_TWIN_USABLE=" + list};
    EXPECT_EQ(run(launch).status, 0) << "the twin could not list its encoders";
    std::vector<std::string> found;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    ::unlink(list.c_str());
    return found;
  }();
  return names;
}

bool cpu_runs(const std::string& encoder) {
  const auto& names = usable_encoders();
  return std::find(names.begin(), names.end(), encoder) != names.end();
}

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
  static const std::array<std::string, 256> tokens = [] {
    std::array<std::string, 256> all;
    for (std::size_t b = 0; b < all.size(); ++b) {
      all[b] = token(static_cast<unsigned char>(b));
    }
    return all;
  }();
  std::string out = header(bytes.size());
  out.reserve(out.size() + 3 * bytes.size() + 1);
  for (const char c : bytes) out += tokens[static_cast<unsigned char>(c)];
  out += '\n';
  return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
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

void StreamMatcher::feed(std::string_view data) {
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

testing::AssertionResult StreamMatcher::complete() const {
  if (!failure_.empty()) return testing::AssertionFailure() << failure_;
  if (index_ != segments_.size()) {
    return testing::AssertionFailure() << "output ends early at " << position_;
  }
  return testing::AssertionSuccess();
}

void DumpTest::SetUp() {
  ASSERT_FALSE(tool_path().empty()) << "set BYTEDUMP to the tool's path";
  const std::string name = suite();
  ASSERT_TRUE(name == "bytedump" || name == "portable" || name == "avx2")
      << "BYTEDUMP_SUITE is \"" << name
      << "\": the suite's registered environment went missing";
  // The twin made to run the AVX2 encoder needs a CPU that can.
  if (name == "avx2" && !cpu_runs("avx2")) {
    GTEST_SKIP() << "this CPU can't run the AVX2 encoder";  // expected there
  }
  std::string pattern = (fs::temp_directory_path() / "bytedump.XXXXXX");
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // The twin shows on a small dump that it runs the suite's encoder.
  if (const std::string forced = forced_encoder(); !forced.empty()) {
    const Result probe = run({file("encoder-probe", random_bytes(100, 1))});
    ASSERT_EQ(probe.status, 0);
    ASSERT_EQ(probe.encoder, forced) << "the twin recorded no encoder";
  }
}

// A folder that can't be removed (a mount left inside, say) fails the test:
// it would stay behind in TMPDIR with all it holds.
void DumpTest::TearDown() {
  if (dir_.empty()) return;  // skipped before it was made
  std::error_code error;
  fs::remove_all(dir_, error);
  EXPECT_FALSE(error) << "can't remove the test's folder " << dir_ << ": "
                      << error.message();
}

std::string DumpTest::file(const std::string& name, std::string_view bytes) {
  const fs::path path = dir_ / name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string DumpTest::sparse(const std::string& name, std::uint64_t size) {
  std::string path = dir_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

void expect_failure(const Result& r, const std::string& out) {
  EXPECT_TRUE(same_bytes(r.out, out));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

void expect_dump(const Result& r, std::string_view bytes) {
  EXPECT_TRUE(same_bytes(r.out, dump_of(bytes)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace harness
