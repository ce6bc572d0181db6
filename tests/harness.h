// The black-box suite's harness: runs the built tool as a case asks and
// builds what it should print, independently of the tool's encoders, so
// that the suite's *_test.cpp files hold only fixtures and cases.

#ifndef BYTEDUMP_TESTS_HARNESS_H_
#define BYTEDUMP_TESTS_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

inline const std::string kSeparator =
    "------------------------------------------------->\n";
inline const std::string kArgcError = "argc error!!!\n";
inline const std::string kOpenError = "fopen error!!!\n";
inline const std::string kMallocError = "malloc error!!!\n";

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A test that can't run here for want of a tool, a right or a kernel
// feature skips with its reason; under CI (CI=true) it fails instead, so a
// green run means every test ran. The few skips that are expected anywhere
// (a CPU without the instructions, a sanitizer build) use GTEST_SKIP itself.
bool under_ci();

#define SKIP_UNLESS_CI(reason)                                       \
  do {                                                               \
    if (harness::under_ci()) {                                       \
      GTEST_FAIL() << (reason) << " (under CI every test must run)"; \
    }                                                                \
    GTEST_SKIP() << (reason);                                        \
  } while (false)

inline constexpr bool kVectorBuild = BYTEDUMP_VECTOR != 0;

// ---------------------------------------------------------------------------
// Running the tool.

// kSocket: one end of a Unix stream socket pair, read like the pipe; kTcp:
// a TCP connection over loopback, likewise.
enum class Stdout { kPipe, kSocket, kTcp, kDevFull, kDevNull, kClosed, kFile };

struct Launch {
  std::vector<std::string> args;
  Stdout out = Stdout::kPipe;
  std::string out_file;  // for Stdout::kFile
  bool append = false;   // opened to append, as >> does, not truncated
  bool close_stdin = false;
  std::optional<rlim_t> address_space;  // RLIMIT_AS for the child
  std::optional<rlim_t> stack;          // RLIMIT_STACK for the child
  std::string cwd;
  std::vector<std::string> env;      // NAME=VALUE, for the child
  std::vector<std::string> wrapper;  // a command that runs the tool (strace)
  std::string tool;                  // the tool to run, if not $BYTEDUMP
  // Bind mounts (source, target) made in a private mount namespace of the
  // child; then, if set, the child gives up root's right to read any file.
  std::vector<std::pair<std::string, std::string>> binds;
  bool without_file_rights = false;
  // The pipe on standard output: made non-blocking, sized, and read how.
  bool nonblocking = false;
  std::optional<int> pipe_size;
  std::optional<int> send_buffer;  // SO_SNDBUFFORCE on the socket's end
  std::size_t read_chunk = std::size_t{1} << 20;
  std::chrono::milliseconds read_pause{0};
  std::chrono::milliseconds start_delay{0};
  bool reader_hangs_up = false;  // after the delay, close instead of reading
  // Between the widening (if any) and the hang-up.
  std::chrono::milliseconds hang_up_delay{0};
  // After the delay, before the first read, once the tool has begun its
  // dump: the pipe widened to this size from the reader's end, or the tool's
  // end of the socket given this send buffer (SO_SNDBUFFORCE).
  std::optional<int> widen_after;
  // After the delay, before the first read: given a descriptor of the tool's
  // end of the socket (another holder of it), while nothing is read.
  std::function<void(int tool_end)> while_unread;
  // A command between the tool and the reader (a relay), for Stdout::kPipe:
  // its standard input a pipe from the tool, its standard output the pipe
  // read here (which pipe_size sizes). Waited for after the tool.
  std::vector<std::string> relay;
  // Runs in the child before the mounts.
  std::function<void()> in_child;
  // Told the child's pid once it runs.
  std::function<void(pid_t)> on_start;
  // Receives standard output piece by piece instead of Result::out.
  std::function<void(std::string_view)> on_output;
  // A run still going after this long fails, naming the case that hung
  // (SCOPED_TRACE), and is killed: short of ctest's own timeout.
  std::chrono::seconds deadline{240};
};

struct Result {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  int pipe_size = -1;     // of the stdout pipe, after the run
  int send_buffer = -1;   // SO_SNDBUF of the tool's end of the socket
  int widened_to = -1;    // the pipe's size or send buffer once widened
  std::string encoder;    // the one the twin recorded, if it got to the dump
  int relay_status = -1;  // the relay's exit status, if there was one
};

std::string tool_path();

// The run of the suite, as registered: "bytedump" (the tool as built),
// "portable" (built without the vector encoders) or "avx2" (the twin made to
// run that encoder). "" when the registration's environment went missing.
std::string suite();

// The encoder the twin must run in this suite, or "" for a suite of the
// tool as built.
std::string forced_encoder();

inline constexpr int kChildSetupFailed = 125;

// Says on the child's standard error which call failed, and how, then exits
// kChildSetupFailed.
[[noreturn]] void setup_failed(const std::string& call);

// fork/exec rather than a shell, so that the child gets the default SIGPIPE
// and limits of its own.
Result run(const Launch& given);
Result run(std::vector<std::string> args);

// The encoders this CPU can run, fastest last, as the tool's own table and
// CPU check say: asked of the twin once.
const std::vector<std::string>& usable_encoders();
bool cpu_runs(const std::string& encoder);

// ---------------------------------------------------------------------------
// Expected output, built independently of the tool's encoders.

std::string token(unsigned char byte);
std::string header(std::uint64_t length);
std::string dump_of(std::string_view bytes);
std::string random_bytes(std::size_t n, std::uint32_t seed);

// Compares large outputs without printing megabytes on a mismatch.
testing::AssertionResult same_bytes(const std::string& actual,
                                    const std::string& expected);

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

  void feed(std::string_view data);
  [[nodiscard]] testing::AssertionResult complete() const;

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
// The fixture every case starts from: the suite's environment checked, and
// a folder of its own for its files.

class DumpTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string file(const std::string& name, std::string_view bytes);

  // A file of the given size with holes: no disk, no time to write.
  std::string sparse(const std::string& name, std::uint64_t size);

  fs::path dir_;
};

void expect_failure(const Result& r, const std::string& out);
void expect_dump(const Result& r, std::string_view bytes);
std::string contents_of(const std::string& path);

}  // namespace harness

#endif  // BYTEDUMP_TESTS_HARNESS_H_
