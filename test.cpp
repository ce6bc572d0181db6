// bytedump: print a file's length, the count of bytes read, a separator and
// every byte as lower-case hex ("%x "), all on one line. For a file of the
// five bytes 48 69 00 0a ff:
//
//   flie len = 5
//   size flie = 5
//   ------------------------------------------------->
//   48 69 0 a ff
//
// where the last line ends in a space. Exit status 0 when the whole file was
// dumped and written; 255 otherwise: after one fixed message line, or with
// nothing more once standard output can't be written.
//
// The file reads in the order of a run: standard output, the input file, its
// buffer and the read, the encoders, dispatch, the dump and main. The Linux
// memory estimate that a large buffer is checked against follows main.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

// BYTEDUMP_VECTOR=0 leaves the vector encoders out; on x86-64 they are
// built unless it does.
#if !defined(BYTEDUMP_VECTOR) && defined(__x86_64__)
#define BYTEDUMP_VECTOR 1
#endif

#if BYTEDUMP_VECTOR
#include <immintrin.h>
// The C library's header of CPU features spells its result type _Bool,
// which clang's C++ does not know (g++ takes it as an extension).
#if defined(__clang__) && !defined(_Bool)
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define _Bool bool
#define BYTEDUMP_BOOL_FOR_CLANG 1
#endif
#include <sys/platform/x86.h>
#ifdef BYTEDUMP_BOOL_FOR_CLANG
#undef _Bool
#endif
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // exit status 255

constexpr std::string_view kSeparator =
    "------------------------------------------------->\n";

// The size standard output's pipe is widened to for a large dump.
constexpr int kWidePipe = 1 << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A count of bytes of memory, as large as the kernel's figures get: 64 bits
// where size_t has 32 too.
using ByteCount = std::uint64_t;

// n rounded up to whole huge pages; where that would pass the largest
// count, the largest whole number of them.
constexpr ByteCount whole_huge_pages(ByteCount n) {
  const ByteCount whole = n / kHugePage * kHugePage;
  return whole == n || whole > UINT64_MAX - kHugePage ? whole
                                                      : whole + kHugePage;
}

// A test build, the twin, whose encoder the suite can check and choose.
#ifdef BYTEDUMP_TWIN
constexpr bool kTwin = true;
#else
constexpr bool kTwin = false;
#endif

// ---------------------------------------------------------------------------
// Standard output: a cache-sized buffer, written with write(2) in pieces of
// exactly kWriteSize bytes but the last. Whole, page-aligned writes let the
// page cache of an output file take them in large folios, which writes of
// other sizes break up. What passes kWriteSize (a few
// characters, as the dump fills it) waits at the front for the next write. The
// buffer is static, not on the stack, so a small stack limit does not matter. A
// failed write is remembered; nothing more is written after it, and the run
// ends with kFailure.

class Output {
  static constexpr std::size_t kWriteSize = std::size_t{128} << 10;
  // Room past kWriteSize, for whatever a fill adds beyond it.
  static constexpr std::size_t kSpill = std::size_t{32} << 10;

 public:
  static constexpr std::size_t kCapacity = kWriteSize + kSpill;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void text(std::string_view s) {
    while (!s.empty()) {
      const std::span<char> room = free();
      const std::size_t n = std::min(room.size(), s.size());
      std::memcpy(room.data(), s.data(), n);
      commit(n);
      s.remove_prefix(n);
    }
  }

  void number_line(std::string_view label, std::int64_t value) {
    std::array<char, 24> digits{};
    const auto res =
        std::to_chars(digits.data(), digits.data() + digits.size(), value);
    text(label);
    text({digits.data(), static_cast<std::size_t>(res.ptr - digits.data())});
    text("\n");
  }

  // Room for a fill of at most Most characters: the free part of the
  // buffer, and how many items of each characters fit before the next write
  // (at least one), so that a fill of no more meets the write with a
  // character or two to carry over, not a whole fill's worth to move.
  // Whoever fills it commits what it keeps.
  struct Room {
    std::span<char> chars;
    std::size_t items;
  };
  template <std::size_t Most>
  [[nodiscard]] Room reserve(std::size_t each) const {
    static_assert(Most <= kSpill, "a fill must fit past the write size");
    return {free(), std::max<std::size_t>((kWriteSize - used_) / each, 1)};
  }
  void commit(std::size_t n) {
    used_ += n;
    if (used_ < kWriteSize) return;
    write_all({buffer_.data(), kWriteSize});
    used_ -= kWriteSize;
    std::memmove(buffer_.data(), buffer_.data() + kWriteSize, used_);
  }

  [[nodiscard]] bool ok() const { return !failed_; }

  // What the memory check counted standard output to hold: a pipe no wider
  // than pipe_size, a send buffer no larger than send_buffer (0: no bound).
  // Someone else may widen either once the dump is under way (the pipe's
  // reader, another holder of the socket), and what the kernel keeps beyond
  // it would be charged to this run unchecked: each write first sets it back.
  struct Bound {
    int pipe_size = 0;
    int send_buffer = 0;
  };
  void keep_within(Bound bound) { bound_ = bound; }

  // The dump of a file larger than a pipe's default 64 KiB (three times as
  // much text) moves markedly faster through a 1 MiB pipe (the unprivileged
  // maximum). Only ever grows the pipe; not a pipe, or not allowed: no harm.
  static void widen_pipe() {
    const int size = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (size >= 0 && size < kWidePipe) {
      ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kWidePipe);
    }
  }

  // Flushes, then closes standard output, since some file systems (NFS,
  // FUSE) report a failed write only there; a failed write fails the run.
  [[nodiscard]] int close(int status) {
    write_all({buffer_.data(), used_});
    used_ = 0;
    if (!failed_ && ::close(STDOUT_FILENO) != 0) failed_ = true;
    return failed_ ? kFailure : status;
  }

 private:
  // Always at least kSpill bytes.
  [[nodiscard]] std::span<char> free() const {
    return std::span(buffer_).subspan(used_);
  }

  void write_all(std::span<const char> left) {
    if (failed_) return;
    bool polled_error = false;
    while (!left.empty()) {
      hold_to_bound();
      // A send buffer raised by another holder while the write slept in it
      // would take the rest of the write, and each write after it that
      // sleeps until the next raise: so a bounded socket's write never
      // sleeps, the wait is a poll, and the buffer is set back after it.
      const ssize_t n =
          bound_.send_buffer > 0
              ? ::send(STDOUT_FILENO, left.data(), left.size(), MSG_DONTWAIT)
              : ::write(STDOUT_FILENO, left.data(), left.size());
      if (n > 0) {
        left = left.subspan(static_cast<std::size_t>(n));
        polled_error = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Non-blocking output (the flag belongs to the open file, which a
      // parent may share with us) is waited out. After an error from poll,
      // one more write lets the kernel say what it is, as it would to a
      // blocking writer: SIGPIPE for a reader that has gone.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !polled_error) {
        polled_error = !wait_until_writable();
        continue;
      }
      failed_ = true;
      return;
    }
  }

  void hold_to_bound() const {
    if (bound_.pipe_size > 0) narrow_pipe(bound_.pipe_size);
    if (bound_.send_buffer > 0) shrink_send_buffer(bound_.send_buffer);
  }

  // A pipe can't be made narrower than what it holds: the reader is waited
  // for until it can be, or until it has gone (the write then says so).
  static void narrow_pipe(int most) {
    if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) <= most) return;
    while (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, most) < 0) {
      if (errno != EBUSY && errno != EINTR) return;
      pollfd fd{STDOUT_FILENO, 0, 0};  // POLLERR alone: no reader left
      if (::poll(&fd, 1, 1) > 0) return;
    }
  }

  // The kernel doubles what it is given. Past net.core.wmem_max only a
  // privileged caller may set it; the others get that maximum, which is less.
  static void shrink_send_buffer(int most) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &size, &length) !=
            0 ||
        size <= most) {
      return;
    }
    const int half = most / 2;
    if (::setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUFFORCE, &half,
                     sizeof half) != 0) {
      ::setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
    }
  }

  static bool wait_until_writable() {
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    int n = 0;
    while ((n = ::poll(&fd, 1, -1)) < 0 && errno == EINTR) {
    }
    return n > 0 && (fd.revents & (POLLERR | POLLNVAL)) == 0;
  }

  std::size_t used_ = 0;
  bool failed_ = false;
  Bound bound_;
  alignas(64) static inline std::array<char, kCapacity> buffer_;
};

int fail(Output& out, std::string_view message) {
  out.text(message);
  return out.close(kFailure);
}

// ---------------------------------------------------------------------------
// The input file, opened read-only. A directory opens for reading on Linux
// but holds no bytes to dump, so it counts as a file that cannot be opened.

// A file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes what it held at once, so that a walk holds no more than it uses.
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class File {
 public:
  explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
    struct stat st = {};
    if (fd_ && (::fstat(fd_.get(), &st) != 0 || S_ISDIR(st.st_mode))) {
      fd_ = Descriptor();
    }
  }

  [[nodiscard]] int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  Descriptor fd_;
};

// Without 64-bit offsets a 32-bit build can't open a file of 2 GiB or more.
static_assert(sizeof(off_t) == sizeof(std::int64_t),
              "build with _FILE_OFFSET_BITS=64");

// The position at the end, or -1 when the file has no length. A file that
// refuses the seek as unsupported but has a position (many under /proc)
// reports that position, 0; a pipe has neither. Any other error (an I/O error
// on a network file system) leaves the length unknown, never 0.
std::int64_t file_length(const File& file) {
  off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0 && (errno == EINVAL || errno == ESPIPE)) {
    end = ::lseek(file.fd(), 0, SEEK_CUR);
  }
  if (end < 0) return -1;
  ::lseek(file.fd(), 0, SEEK_SET);
  return end;
}

// ---------------------------------------------------------------------------
// The byte buffer: exactly one for the whole file.

// Whom a cgroup v2 hierarchy charges for some memory: the writer's group
// always; only from the nearest level of its path where the io controller
// is on (a loop device's worker writes for the io group of the writer, and
// the memory of that group pays); or no group.
enum class V2Charge : std::uint8_t { kNone, kWhereIoIsOn, kAlways };

// What standard output holds of the dump while it runs, as the memory check
// counts it: bytes of the machine's memory, which a group of either
// hierarchy may be charged for or not (TCP's queue is not charged to a v1
// group, zram's memory to none); and the bound each write keeps it to.
struct OutputHold {
  ByteCount bytes = 0;
  ByteCount relayed = 0;  // what a relay may hold of it beyond, out of sight
  bool charged_on_v1 = true;
  V2Charge v2 = V2Charge::kAlways;
  Output::Bound bound;
};

// From the memory estimate at the end of this file.
OutputHold output_holds(ByteCount size);
bool memory_can_hold(ByteCount size, const OutputHold& output);
void volunteer_for_oom_killer();

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class ByteBuffer {
 public:
  // The most any buffer holds. A large one is whole huge pages from
  // aligned_alloc, which asks the C library's allocator for them and the
  // alignment besides, and the allocator refuses a request past the largest
  // object (PTRDIFF_MAX): the most huge pages that leave room for that.
  // 2 GiB less 4 MiB where size_t has 32 bits.
  static constexpr ByteCount kLargestBuffer =
      (static_cast<ByteCount>(std::numeric_limits<std::ptrdiff_t>::max()) -
       kHugePage) /
      kHugePage * kHugePage;

  // Large buffers are aligned to and advised for huge pages: faulting in 4
  // KiB pages, not copying, is what a naive whole-file read spends its time
  // on. Where huge pages are off the advice is ignored and nothing changes.
  static ByteBuffer allocate(std::size_t size) {
    if (size <= kInline) return ByteBuffer(size);
    if (size < 2 * kHugePage) return {size, std::malloc(size)};
    // Fits a size_t: size is at most kLargestBuffer.
    const auto rounded = static_cast<std::size_t>(whole_huge_pages(size));
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
    return {size, p};
  }

  // No buffer: the allocation failed.
  ByteBuffer() = default;

  explicit operator bool() const { return held_; }
  [[nodiscard]] std::span<std::uint8_t> writable() {
    return {heap_ ? heap_.get() : inline_.data(), size_};
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {heap_ ? heap_.get() : inline_.data(), size_};
  }

 private:
  // A small file's bytes are held in the buffer itself, on main's stack, in
  // pages the start-up has touched already. From the heap they would cost the
  // run three system calls (the C library seeds its heap and grows it) and a
  // fault on a fresh page, about 3 % of a small file's run.
  static constexpr std::size_t kInline = 1024;

  explicit ByteBuffer(std::size_t size) : size_(size), held_(true) {}
  ByteBuffer(std::size_t size, void* heap)
      : heap_(static_cast<std::uint8_t*>(heap)),
        size_(size),
        held_(heap != nullptr) {}

  std::unique_ptr<std::uint8_t, FreeDeleter> heap_;
  std::size_t size_ = 0;
  bool held_ = false;
  std::array<std::uint8_t, kInline> inline_;  // left unset: the read fills it
};

// Below this much of the buffer and the output the dump leaves in memory,
// the memory estimate costs more at start-up than it can save. From there
// on, the run holds a checked buffer and so volunteers for the OOM killer.
constexpr ByteCount kCheckMemoryFrom = ByteCount{8} << 20;

// Below this the output can't take a run to kCheckMemoryFrom (it holds at
// most the dump, three characters a byte, rounded to huge pages), so a
// small file's run does not even look at it.
constexpr ByteCount kOutputMattersFrom = ByteCount{1} << 20;
static_assert(kOutputMattersFrom +
                  whole_huge_pages(3 * kOutputMattersFrom + 128) <
              kCheckMemoryFrom);

// Large runs are checked first (see kCheckMemoryFrom). A length no buffer
// can hold (only a 32-bit target has such files) is refused like a buffer
// that can't be had.
ByteBuffer allocate_buffer(std::int64_t length, Output& out) {
  if (length < 0 ||
      static_cast<ByteCount>(length) > ByteBuffer::kLargestBuffer) {
    return {};
  }
  const auto size = static_cast<std::size_t>(length);
  if (size >= kOutputMattersFrom) {
    const OutputHold output = output_holds(size);
    if (size + output.bytes >= kCheckMemoryFrom) {
      if (!memory_can_hold(size, output)) return {};
      volunteer_for_oom_killer();
    }
    // Checked or not, the run stays as small as it was taken to be: a pipe
    // widened later would hold many times more.
    out.keep_within(output.bound);
  }
  return ByteBuffer::allocate(size);
}

// Reads up to the buffer's size, stopping early only at end of file or on an
// error; returns how many bytes arrived. A single read(2) returns at most
// about 2 GiB, hence the loop.
std::int64_t read_fully(const File& file, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(file.fd(), into.data() + got, into.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

// ---------------------------------------------------------------------------
// Hex encoders. The contract, the same for each: encode(in, out) writes the
// "%x " tokens of the bytes of in at the start of out and returns how many
// characters they take, at most kMaxTokenChars a byte. It reads nothing past
// in, and may store past its tokens but never past encoded_bound(in.size())
// bytes from the start of out, which out must hold. A wide store that runs
// past its tokens ends within three characters a byte plus kOverrun: at
// most 8 past them for the AVX2 encoder's last 32-byte store, 1 for the
// AVX-512 encoder's 64-byte ones and the table encoder's 4-byte copies.

constexpr std::size_t kMaxTokenChars = 3;
constexpr std::size_t kOverrun = 16;
constexpr std::size_t encoded_bound(std::size_t n) {
  return kMaxTokenChars * n + kOverrun;
}

using Encoder = std::size_t (*)(std::span<const std::uint8_t> in,
                                std::span<char> out);

constexpr char kDigits[] = "0123456789abcdef";

// How far ahead the encoders prefetch their input, once a step (kPrefetchStep
// bytes for this table encoder, 32 for AVX2, 63 for AVX-512): the hardware's
// own prefetcher stops at each 4 KiB page, and without this a streamed
// encoder waits on memory.
constexpr std::size_t kPrefetchStep = 64;
constexpr std::size_t kPrefetchAhead = 2048;

// Each entry holds the token padded to 4 bytes, its length in the last byte:
// copy 4, advance by the real length.
constexpr auto kTokens = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    auto& t = table[b];
    if (b < 16) {
      t = {kDigits[b], ' ', ' ', 2};
    } else {
      t = {kDigits[b >> 4], kDigits[b & 15], ' ', 3};
    }
  }
  return table;
}();

// One token: copy its 4 bytes, advance by its length.
inline char* put_token(char* p, std::uint8_t byte) {
  const auto& token = kTokens[byte];
  std::memcpy(p, token.data(), token.size());
  return p + token[3];
}

// Eight bytes' tokens from one 8-byte load. A store through char* may alias
// the input, so byte by byte each load would wait behind the store before
// it; from a register nothing waits.
inline char* put_eight(char* p, const std::uint8_t* src) {
  std::uint64_t eight = 0;
  std::memcpy(&eight, src, sizeof eight);
  if constexpr (std::endian::native == std::endian::big) {
    eight = __builtin_bswap64(eight);
  }
  for (int k = 0; k < 8; ++k, eight >>= 8) {
    p = put_token(p, static_cast<std::uint8_t>(eight));
  }
  return p;
}

// 64 bytes a step, each with a prefetch ahead; the last few one at a time.
std::size_t encode_portable(std::span<const std::uint8_t> in,
                            std::span<char> out) {
  const std::uint8_t* const src = in.data();
  const std::size_t n = in.size();
  char* p = out.data();
  std::size_t i = 0;
  for (; i + kPrefetchStep <= n; i += kPrefetchStep) {
    __builtin_prefetch(src + i + kPrefetchAhead);
    for (std::size_t word = 0; word < kPrefetchStep; word += 8) {
      p = put_eight(p, src + i + word);
    }
  }
  for (; i < n; ++i) p = put_token(p, src[i]);
  return static_cast<std::size_t>(p - out.data());
}

#if BYTEDUMP_VECTOR

// Shuffle controls that turn the digits of eight bytes into their tokens,
// indexed by a mask whose bit i says byte i is below 0x10 and so loses its
// high digit. Both 128-bit lanes of the source hold the same interleaved
// digits [hi0 lo0 hi1 lo1 ... hi7 lo7], so lane 0 emits characters 0-15 of
// the tokens (at most 24 in all) and lane 1 the rest. 0x80 yields a zero
// byte, which the encoder turns into a space.
alignas(32) constexpr auto kCompact = [] {
  std::array<std::array<std::uint8_t, 32>, 256> table{};
  for (std::size_t mask = 0; mask < table.size(); ++mask) {
    auto& ctrl = table[mask];
    ctrl.fill(0x80);
    std::size_t o = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto hi = static_cast<std::uint8_t>(i * 2);
      if (((mask >> i) & 1) == 0) ctrl[o++] = hi;
      ctrl[o++] = hi + 1;
      ctrl[o++] = 0x80;
    }
  }
  return table;
}();

// What the vector functions are built for, and all that dispatch requires:
// the encoder places its stores by popcount, and without the instruction
// clang emits a bit-twiddling sequence for it.
#define BYTEDUMP_TARGET_VECTOR __attribute__((target("avx2,popcnt")))

// ctrl points at the table entry for the eight bytes whose digits fill both
// lanes of digits. The store runs past the tokens; the next one covers that.
BYTEDUMP_TARGET_VECTOR inline void emit_eight(char* p, __m256i digits,
                                              const std::uint8_t* ctrl) {
  // A zero byte becomes a space and a digit stays as it is: every digit
  // character, '0'-'9' and 'a'-'f', already has the space's bit 0x20 set.
  const __m256i tokens = _mm256_or_si256(
      _mm256_shuffle_epi8(
          digits, _mm256_load_si256(reinterpret_cast<const __m256i*>(ctrl))),
      _mm256_set1_epi8(' '));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), tokens);
}

BYTEDUMP_TARGET_VECTOR inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bit i set: byte i is below 0x10 and has a one-digit token.
BYTEDUMP_TARGET_VECTOR inline std::uint32_t short_tokens(__m256i v) {
  const __m256i high = _mm256_and_si256(v, _mm256_set1_epi8(char(0xf0)));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(high, _mm256_setzero_si256())));
}

// 32 bytes a step: split nibbles, look up digits, interleave, copy each run
// of eight bytes' digits to both lanes, then compact each run with one
// shuffle. Store addresses come from the token mask by popcount, and the mask
// is taken one step ahead: stores whose addresses wait on fresh loads hold up
// the loads behind them, which costs this loop about a tenth of its speed.
BYTEDUMP_TARGET_VECTOR std::size_t encode_avx2(std::span<const std::uint8_t> in,
                                               std::span<char> out) {
  const __m256i lut =
      _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                       'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                       '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const std::uint8_t* const src = in.data();
  const std::size_t n = in.size();

  char* p = out.data();
  std::size_t i = 0;
  if (n >= 32) {
    __m256i v = load32(src);
    std::uint32_t small = short_tokens(v);
    for (; i + 32 <= n; i += 32) {
      _mm_prefetch(reinterpret_cast<const char*>(src + i) + kPrefetchAhead,
                   _MM_HINT_T0);
      // The next step's bytes; on the last step there are none, so the
      // current ones are loaded again rather than reading past the input.
      const __m256i next = load32(src + (i + 64 <= n ? i + 32 : i));
      const __m256i hd = _mm256_shuffle_epi8(
          lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      const __m256i ld = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, nibble));
      // Lane 0 holds bytes 0-7 and 8-15, lane 1 bytes 16-23 and 24-31.
      const __m256i first = _mm256_unpacklo_epi8(hd, ld);
      const __m256i second = _mm256_unpackhi_epi8(hd, ld);
      // Run r (bytes 8r to 8r+7): where its tokens start, 24 characters a
      // run less one for each short token before it, and its table entry,
      // picked by its eight bits of the mask.
      const auto at = [p, small](std::size_t run) {
        const std::uint32_t before =
            small & ((std::uint32_t{1} << (8 * run)) - 1);
        return p + 24 * run - __builtin_popcount(before);
      };
      const auto ctrl = [small](std::size_t run) {
        return kCompact[(small >> (8 * run)) & 0xff].data();
      };
      emit_eight(at(0), _mm256_permute4x64_epi64(first, 0x44), ctrl(0));
      emit_eight(at(1), _mm256_permute4x64_epi64(second, 0x44), ctrl(1));
      emit_eight(at(2), _mm256_permute4x64_epi64(first, 0xee), ctrl(2));
      emit_eight(at(3), _mm256_permute4x64_epi64(second, 0xee), ctrl(3));
      p += 96 - __builtin_popcount(small);
      v = next;
      small = short_tokens(next);
    }
  }
  p += encode_portable(in.subspan(i),
                       out.subspan(static_cast<std::size_t>(p - out.data())));
  return static_cast<std::size_t>(p - out.data());
}

#define BYTEDUMP_TARGET_AVX512                          \
  __attribute__((                                       \
      target("avx512f,avx512bw,avx512vbmi,avx512vbmi2," \
             "popcnt")))

// A step takes 63 bytes, as three groups of 21, each spread to 63 slots of
// a register: high digit, low digit, space.
constexpr std::size_t kGroup = 21;

// Slot masks of a group: every third slot from 0 (the high digits), those
// and the one after each (the digits), and the two after each (kept whatever
// the byte).
constexpr std::uint64_t kHighSlots = [] {
  std::uint64_t m = 0;
  for (std::size_t k = 0; k < kGroup; ++k) m |= std::uint64_t{1} << (3 * k);
  return m;
}();
constexpr std::uint64_t kDigitSlots = kHighSlots | (kHighSlots << 1);
constexpr std::uint64_t kAlwaysSlots = (kHighSlots << 1) | (kHighSlots << 2);

// Permute indexes for group g: slots 3k and 3k+1 take byte kGroup*g+k, whose
// high and low digit they become. The space slots take nothing: the lookup
// leaves them a space.
alignas(64) constexpr auto kSpread = [] {
  std::array<std::array<std::uint8_t, 64>, 3> table{};
  for (std::size_t g = 0; g < table.size(); ++g) {
    table[g].fill(0);
    for (std::size_t k = 0; k < kGroup; ++k) {
      table[g][3 * k] = static_cast<std::uint8_t>(kGroup * g + k);
      table[g][3 * k + 1] = static_cast<std::uint8_t>(kGroup * g + k);
    }
  }
  return table;
}();

// The digits four times over: a byte permute reads the low six bits of
// each index, so any byte whose low four bits are a nibble finds its digit.
alignas(64) constexpr auto kDigitsRepeated = [] {
  std::array<char, 64> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = kDigits[i % 16];
  return table;
}();

// Multishift controls: for each slot, the bit offset within its 8-byte word
// of its nibble: the high one of its byte in a high slot, the low one in
// the others.
alignas(64) constexpr auto kNibbleAt = [] {
  std::array<std::uint8_t, 64> table{};
  for (std::size_t s = 0; s < table.size(); ++s) {
    table[s] = static_cast<std::uint8_t>(8 * (s % 8) + (s % 3 == 0 ? 4 : 0));
  }
  return table;
}();

// This encoder takes its input faster than the AVX2 one, and so prefetches
// further ahead for the same time.
constexpr std::size_t kPrefetchAheadAvx512 = 4096;

// 63 bytes a step, as three groups of 21. Each group's bytes are spread to
// their slots by one single-table permute, each digit slot's nibble is
// shifted into place within its 8-byte word, looked up as a digit by a
// second permute, and the high digits of bytes below 0x10, found by one
// compare on the spread bytes, are squeezed out by one byte compress. Two
// permutes of one table cost the permute unit less than one of two tables.
// As in the AVX2 encoder, store addresses come from a mask taken one step
// ahead. Each 64-byte store runs past its group's 42 to 63 characters; the
// next covers that.
BYTEDUMP_TARGET_AVX512 std::size_t encode_avx512(
    std::span<const std::uint8_t> in, std::span<char> out) {
  const __m512i digits = _mm512_load_si512(kDigitsRepeated.data());
  const __m512i nibble_at = _mm512_load_si512(kNibbleAt.data());
  const __m512i sixteen = _mm512_set1_epi8(0x10);
  const __m512i space = _mm512_set1_epi8(' ');
  constexpr std::uint64_t kGroupBits = (std::uint64_t{1} << kGroup) - 1;
  constexpr std::size_t kStep = 3 * kGroup;
  const std::uint8_t* const src = in.data();
  const std::size_t n = in.size();
  char* p = out.data();
  std::size_t i = 0;
  if (n >= 64) {
    __m512i v = _mm512_loadu_si512(src);
    std::uint64_t longs = _mm512_cmpge_epu8_mask(v, sixteen);
    for (; i + 64 <= n; i += kStep) {
      _mm_prefetch(
          reinterpret_cast<const char*>(src + i) + kPrefetchAheadAvx512,
          _MM_HINT_T0);
      // The next step's bytes; on the last step there are none, so the
      // current ones are loaded again rather than reading past the input.
      const __m512i next =
          _mm512_loadu_si512(src + (i + kStep + 64 <= n ? i + kStep : i));
      for (std::size_t g = 0; g < kSpread.size(); ++g) {
        // Masked forms throughout: the unmasked ones trip g++ 12's
        // uninitialised-use warning.
        const __m512i spread = _mm512_maskz_permutexvar_epi8(
            kDigitSlots, _mm512_load_si512(kSpread[g].data()), v);
        const __m512i nibbles =
            _mm512_maskz_multishift_epi64_epi8(kDigitSlots, nibble_at, spread);
        const __m512i tokens =
            _mm512_mask_permutexvar_epi8(space, kDigitSlots, nibbles, digits);
        const std::uint64_t keep =
            _mm512_mask_cmpge_epu8_mask(kHighSlots, spread, sixteen) |
            kAlwaysSlots;
        _mm512_storeu_si512(p, _mm512_maskz_compress_epi8(keep, tokens));
        p += 2 * kGroup + static_cast<std::size_t>(__builtin_popcountll(
                              (longs >> (kGroup * g)) & kGroupBits));
      }
      v = next;
      longs = _mm512_cmpge_epu8_mask(next, sixteen);
    }
  }
  p += encode_portable(in.subspan(i),
                       out.subspan(static_cast<std::size_t>(p - out.data())));
  return static_cast<std::size_t>(p - out.data());
}

#endif

// ---------------------------------------------------------------------------
// Dispatch: the encoder this CPU runs best.

// The encoders, fastest last, each with the CPU features it needs: dispatch
// runs the last one this CPU has, and the twin, the tests and the benchmark
// take theirs from here too. The features are read from what the C library
// found at start-up, since each CPUID instruction is slow in a virtual
// machine, and what the compiler's own check runs at start would cost a
// small file's run a tenth of its time.
struct NamedEncoder {
  const char* name;
  Encoder encode;
};

struct EncoderEntry {
  NamedEncoder encoder;
  std::array<unsigned, 5> needs;  // glibc's x86 feature indexes
  std::size_t count;              // of needs
};

constexpr EncoderEntry kEncoders[] = {
    {{"portable", encode_portable}, {}, 0},
#if BYTEDUMP_VECTOR
    {{"avx2", encode_avx2}, {x86_cpu_AVX2, x86_cpu_POPCNT}, 2},
    {{"avx512", encode_avx512},
     {x86_cpu_AVX512F, x86_cpu_AVX512BW, x86_cpu_AVX512_VBMI,
      x86_cpu_AVX512_VBMI2, x86_cpu_POPCNT},
     5},
#endif
};

// Whether has(feature) holds for every feature the entry needs.
template <class Has>
bool has_all(const EncoderEntry& entry, Has has) {
  for (std::size_t i = 0; i < entry.count; ++i) {
    if (!has(entry.needs[i])) return false;
  }
  return true;
}

// Whether this CPU has a feature, as the C library found at start-up (and
// as GLIBC_TUNABLES may have masked it since).
bool cpu_active([[maybe_unused]] unsigned feature) {
#if BYTEDUMP_VECTOR
  return x86_cpu_active(feature);
#else
  return false;  // no entry needs one
#endif
}

bool cpu_has(const EncoderEntry& entry) {
  return has_all(entry, [](unsigned f) { return cpu_active(f); });
}

// Dispatch's choice for a CPU of the features has(feature) names: a
// function of them alone, so that the tests can try every set of them.
template <class Has>
NamedEncoder choose_encoder(Has has) {
  NamedEncoder chosen{};
  for (const EncoderEntry& entry : kEncoders) {
    if (has_all(entry, has)) chosen = entry.encoder;
  }
  return chosen;
}

template <class Fn>
void for_each_usable_encoder(Fn fn) {
  for (const EncoderEntry& entry : kEncoders) {
    if (cpu_has(entry)) fn(entry.encoder);
  }
}

// The twin aborts unless dispatch chose BYTEDUMP_TWIN_EXPECT, and runs
// BYTEDUMP_TWIN_ENCODER instead, aborting where the CPU can't. It writes the
// name of the encoder it runs to the file BYTEDUMP_TWIN_RECORD, so that the
// suite sees from the tool's side which one ran, and the names of those this
// CPU can run, a line each, to the file BYTEDUMP_TWIN_USABLE, so that the
// suite takes them from this table too.
void write_twin_file(const char* variable, std::string_view text) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  const Descriptor fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             S_IRUSR | S_IWUSR));
  if (!fd) std::abort();
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno != EINTR) std::abort();
    text.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
}

Encoder twin_encoder(NamedEncoder chosen) {
  const char* expect = std::getenv("BYTEDUMP_TWIN_EXPECT");
  if (expect != nullptr && std::strcmp(expect, chosen.name) != 0) std::abort();
  const char* force = std::getenv("BYTEDUMP_TWIN_ENCODER");
  NamedEncoder forced{};
  std::array<char, 64> usable{};
  std::size_t used = 0;
  for_each_usable_encoder([&](NamedEncoder e) {
    if (force != nullptr && std::strcmp(force, e.name) == 0) forced = e;
    const std::size_t length = std::strlen(e.name);
    if (used + length + 1 > usable.size()) std::abort();
    std::memcpy(usable.data() + used, e.name, length);
    usable[used + length] = '\n';
    used += length + 1;
  });
  if (force != nullptr) {
    if (forced.encode == nullptr) std::abort();
    chosen = forced;
  }
  write_twin_file("BYTEDUMP_TWIN_USABLE", {usable.data(), used});
  write_twin_file("BYTEDUMP_TWIN_RECORD", chosen.name);
  return chosen.encode;
}

Encoder pick_encoder() {
  const NamedEncoder chosen =
      choose_encoder([](unsigned f) { return cpu_active(f); });
  return kTwin ? twin_encoder(chosen) : chosen.encode;
}

// ---------------------------------------------------------------------------
// The dump.

// The dump is encoded at most a fixed piece of input at a time, straight into
// the output buffer.
constexpr std::size_t kPiece = std::size_t{8} << 10;

// The dump line: one token per byte, then the newline.
void dump_hex(Output& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > (std::size_t{64} << 10)) Output::widen_pipe();
  const Encoder encode = pick_encoder();
  while (!bytes.empty() && out.ok()) {
    const auto room = out.reserve<encoded_bound(kPiece)>(kMaxTokenChars);
    const auto piece =
        bytes.first(std::min({bytes.size(), kPiece, room.items}));
    out.commit(encode(piece, room.chars));
    bytes = bytes.subspan(piece.size());
  }
  out.text("\n");
}

}  // namespace

// The encoders' tests and benchmark build this file without its main.
#ifndef BYTEDUMP_NO_MAIN
int main(int argc, char** argv) {
  Output out;
  if (argc != 2) return fail(out, "argc error!!!\n");

  const File file(argv[1]);
  if (!file) return fail(out, "fopen error!!!\n");

  const std::int64_t length = file_length(file);
  out.number_line("flie len = ", length);

  ByteBuffer buffer = allocate_buffer(length, out);
  if (!buffer) return fail(out, "malloc error!!!\n");

  const std::int64_t count = read_fully(file, buffer.writable());
  out.number_line("size flie = ", count);
  if (count != length) return fail(out, "fread error!!!\n");

  out.text(kSeparator);
  dump_hex(out, buffer.bytes());
  return out.close(kSuccess);
}
#endif

// ===========================================================================
// The Linux memory estimate, apart from the program: what /proc and the
// cgroup file systems say this process can still get.

namespace {

// ---------------------------------------------------------------------------
// Whether memory for the whole file can be had. Linux overcommits: a buffer
// larger than what is free is granted all the same, and then the run, or
// some other program, is killed part-way through the read. So before a large
// allocation the length is held against what the kernel says this process
// can still get. A source that is missing or can't be parsed is left out of
// the estimate, never taken as zero: a file that fits is never refused.

// Set when a source could not be opened for want of a descriptor: then the
// process's own limit, not a missing source, hides what memory there is, and
// the estimate can't be made at all.
bool out_of_descriptors = false;

void note_open_failure() {
  if (errno == EMFILE || errno == ENFILE) out_of_descriptors = true;
}

// Opens name relative to the directory at (AT_FDCWD for a path of its own).
Descriptor open_at(int at, const char* name, int flags) {
  const int fd = ::openat(at, name, flags | O_CLOEXEC);
  if (fd < 0) note_open_failure();
  return Descriptor(fd);
}

Descriptor open_dir(int at, const char* name) {
  return open_at(at, name, O_RDONLY | O_DIRECTORY);
}

// A folder's listing, read with readdir: its buffer is the C library's, on
// the heap, not in a frame that a small stack must hold.
struct ListingCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// The listing of an open folder, which takes the descriptor; none (the
// descriptor closed) where it can't be had.
Listing listing_of(Descriptor dir) {
  Listing listing(dir ? ::fdopendir(dir.get()) : nullptr);
  if (listing) dir.release();  // the listing's now
  return listing;
}

// Whether a listing's entry is a folder inside it: not "." or "..".
bool inner_folder(const dirent& entry) {
  const std::string_view name = entry.d_name;
  return entry.d_type == DT_DIR && name != "." && name != "..";
}

// The bytes of s from index from up to index to, clamped to s (unlike
// string_view::substr, which would throw and so pull in the C++ runtime).
std::string_view slice(std::string_view s, std::size_t from,
                       std::size_t to = std::string_view::npos) {
  to = std::min(to, s.size());
  from = std::min(from, to);
  return {s.data() + from, to - from};
}

// A copy of a string on the heap, ended by a zero byte, so that it can
// outlive the line it came from and be opened. Empty when its memory can't
// be had.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view s)
      : text_(static_cast<char*>(std::malloc(s.size() + 1))) {
    if (!text_) return;
    // A missing field is an empty view of no bytes at all, which memcpy
    // must not be given even to copy nothing.
    if (!s.empty()) std::memcpy(text_.get(), s.data(), s.size());
    text_.get()[s.size()] = '\0';
    size_ = s.size();
  }
  explicit operator bool() const { return text_ != nullptr; }
  [[nodiscard]] std::string_view view() const {
    return {text_.get(), text_ ? size_ : 0};
  }
  [[nodiscard]] const char* c_str() const { return text_.get(); }
  [[nodiscard]] char* data() { return text_.get(); }
  // Drops all from index size on.
  void cut(std::size_t size) {
    if (!text_ || size >= size_) return;
    size_ = size;
    text_.get()[size] = '\0';
  }

  // All that fd reads, to its end, in a buffer doubled as it fills: none
  // when any read fails (a text cut short could parse as another one),
  // memory can't be had, or it holds most - 1 bytes or more (the largest
  // buffer, most bytes, keeps one for the ending zero and one to see the
  // end by).
  static std::optional<Text> read_all(int fd, std::size_t most) {
    Text text;
    for (std::size_t capacity = 4096; capacity <= most; capacity *= 2) {
      std::unique_ptr<char, FreeDeleter> grown(
          static_cast<char*>(std::malloc(capacity)));
      if (!grown) return {};
      if (text.size_ > 0) std::memcpy(grown.get(), text.data(), text.size_);
      text.text_ = std::move(grown);
      while (text.size_ + 1 < capacity) {
        const ssize_t n =
            ::read(fd, text.data() + text.size_, capacity - 1 - text.size_);
        if (n < 0) return {};
        if (n == 0) {
          text.data()[text.size_] = '\0';
          return text;
        }
        text.size_ += static_cast<std::size_t>(n);
      }
    }
    return {};
  }

 private:
  std::unique_ptr<char, FreeDeleter> text_;
  std::size_t size_ = 0;
};

// Each kernel file is read whole, closed, and then parsed as text, so that
// the tests feed texts to the very parsers the tool runs. None comes near
// this size (a mountinfo of thousands of mounts, the pids of a large group);
// one that reaches it is left out.
constexpr std::size_t kMostText = std::size_t{4} << 20;

// A source's text, or none where it can't be opened or read.
using Source = std::optional<Text>;

Source read_text(int at, const char* name) {
  const Descriptor fd = open_at(at, name, O_RDONLY);
  if (!fd) return {};
  return Text::read_all(fd.get(), kMostText);
}

// What parse makes of a source's text; none where there is no text.
template <class Parse>
auto parsed(const Source& source, Parse parse)
    -> decltype(parse(std::string_view())) {
  if (!source) return {};
  return parse(source->view());
}

// Calls fn on each line of a text, without its newline, until fn returns
// false. A last line without a newline counts; an empty text has none.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (!fn(slice(text, 0, end))) return;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Field i of a line of blank-separated fields, or "".
std::string_view field(std::string_view line, std::size_t i) {
  constexpr std::string_view kBlanks = " \t";
  std::size_t start = line.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    const std::size_t end =
        std::min(line.find_first_of(kBlanks, start), line.size());
    if (i-- == 0) return slice(line, start, end);
    start = line.find_first_not_of(kBlanks, end);
  }
  return {};
}

// Digits alone, in decimal unless told (/proc/self/maps prints hex).
std::optional<ByteCount> parse_number(std::string_view text, int base = 10) {
  ByteCount value = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto res = std::from_chars(begin, end, value, base);
  if (res.ec != std::errc{} || res.ptr != end) return {};
  return value;
}

// A text's first line, without its newline.
std::string_view first_line(std::string_view text) {
  return slice(text, 0, text.find('\n'));
}

// The first line of a file that holds one number.
std::optional<ByteCount> first_number(std::string_view text) {
  return parse_number(first_line(text));
}

// The first line of a limit file: a number, or "max" for none.
std::optional<ByteCount> first_limit(std::string_view text) {
  const std::string_view line = first_line(text);
  return line == "max" ? UINT64_MAX : parse_number(line);
}

// Named values of a text of lines "name value ..." with the value in the
// given column (0 is the name): meminfo, memory.stat, kstat files. Nullopt
// unless every name is found with a number; a name's last line counts.
template <std::size_t N>
std::optional<std::array<ByteCount, N>> read_values(
    std::string_view text, std::size_t column,
    const std::array<std::string_view, N>& names) {
  std::array<std::optional<ByteCount>, N> found{};
  for_each_line(text, [&](std::string_view line) {
    const std::string_view key = field(line, 0);
    for (std::size_t i = 0; i < N; ++i) {
      if (key == names[i]) found[i] = parse_number(field(line, column));
    }
    return true;
  });
  std::array<ByteCount, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::optional<ByteCount>& value = found[i];
    if (!value) return {};
    values[i] = *value;
  }
  return values;
}

ByteCount saturating_add(ByteCount a, ByteCount b) {
  ByteCount sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

ByteCount saturating_sub(ByteCount a, ByteCount b) { return a > b ? a - b : 0; }

// The tighter of two estimates, either of which may be missing.
std::optional<ByteCount> least(std::optional<ByteCount> a,
                               std::optional<ByteCount> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

ByteCount saturating_mul(ByteCount a, ByteCount b) {
  ByteCount product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// What can be reclaimed of a group's page cache: shared memory (tmpfs)
// stays without swap, and locked pages (mlock, SHM_LOCK, ramfs) stay in any
// case.
ByteCount reclaimable_cache(ByteCount cache, ByteCount shared,
                            ByteCount locked) {
  return saturating_sub(cache, saturating_add(shared, locked));
}

// What a limit leaves after the usage that can't be reclaimed: all of it but
// the page cache that can be, less what other groups below the limit
// protect of theirs (guarded).
ByteCount room_under(ByteCount limit, ByteCount usage, ByteCount cache,
                     ByteCount shared, ByteCount locked,
                     ByteCount guarded = 0) {
  const ByteCount reclaimable =
      saturating_sub(reclaimable_cache(cache, shared, locked), guarded);
  return saturating_sub(limit, saturating_sub(usage, reclaimable));
}

// From /proc/meminfo, in bytes: the kernel's own estimate of what can be
// had without swapping, and free swap.
struct HostMemory {
  ByteCount available = 0;
  ByteCount swap_free = 0;
};

std::optional<HostMemory> parse_meminfo(std::string_view text) {
  const auto mem = read_values<2>(text, 1, {"MemAvailable:", "SwapFree:"});
  if (!mem) return {};
  return HostMemory{saturating_mul((*mem)[0], 1024),
                    saturating_mul((*mem)[1], 1024)};
}

// The estimate's sources come from a world: the kernel's files here
// (KernelFiles, below), texts in the tests. world.text(path) reads a file,
// world.exists(path) says whether one is there, and world.walk_up(group,
// level) gives the least room level(read) finds at any level of the group,
// read(name) reading that level's file of that name.
template <class World>
std::optional<HostMemory> read_meminfo(World& world) {
  return parsed(world.text("/proc/meminfo"), parse_meminfo);
}

// What can be had without swapping, plus free swap. ZFS's cache gives way
// under pressure like the page cache, but the estimate leaves it out, so the
// part above its floor is added.
template <class World>
std::optional<ByteCount> host_room(World& world,
                                   const std::optional<HostMemory>& host) {
  if (!host) return {};
  ByteCount room = saturating_add(host->available, host->swap_free);
  constexpr const char* kArc = "/proc/spl/kstat/zfs/arcstats";
  if (const auto arc = parsed(world.text(kArc), [](std::string_view text) {
        return read_values<2>(text, 2, {"size", "c_min"});
      })) {
    const auto [size, minimum] = *arc;
    room = saturating_add(room, saturating_sub(size, minimum));
  } else if (world.exists(kArc)) {
    return {};
  }
  return room;
}

// A mountinfo path field, with its octal escapes (\040 for a space) undone.
Text unescape(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  Text text(s);
  if (!text) return text;
  char* out = text.data();
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      c = static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                            (s[i + 3] - '0'));
      i += 3;
    }
    out[o++] = c;
  }
  text.cut(o);
  return text;
}

// Calls each(item) on every item of a comma-separated list, in order.
template <class Each>
void for_each_item(std::string_view list, const Each& each) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    each(slice(list, 0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
}

bool has_item(std::string_view list, std::string_view item) {
  bool found = false;
  for_each_item(list,
                [&](std::string_view each) { found = found || each == item; });
  return found;
}

// The two hierarchies whose limits count: their levels hold other files.
enum class Hierarchy { kV2, kV1 };

// Where a group of this process lives: the mount of its hierarchy, and the
// group's path below that mount's root.
struct Group {
  explicit Group(Hierarchy of) : hierarchy(of) {}
  Hierarchy hierarchy;
  Text path;         // from /proc/self/cgroup
  Text mount_point;  // of the mount that holds it, once found
  // Where in path the part below the mount's root starts.
  std::size_t below = 0;
  // In a cgroup namespace entered without a mount of its own, the mount's
  // root shows as "/.." once for each level that the namespace's root lies
  // below the mount point: which directory it is must be searched for. A
  // process moved out of its namespace's root since has a path that starts
  // with "/.." too, once for each level it lies above it; this is how deep
  // below the mount point the folder that holds the rest of the path lies.
  std::size_t levels_hidden = 0;
  // v2 mounted with memory_recursiveprot: a group that claims no protection
  // of its own may get a share of its parent's.
  bool recursive_protection = false;
};

// The paths of the v2 group and the v1 memory group from the text of
// /proc/self/cgroup: lines "id:controllers:path"; v2 is id 0 with no
// controllers.
void find_group_paths(std::string_view text, Group& v2, Group& v1) {
  for_each_line(text, [&](std::string_view line) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      return true;
    }
    const std::string_view controllers = slice(line, first + 1, second);
    const std::string_view path = slice(line, second + 1);
    if (slice(line, 0, first) == "0" && controllers.empty())
      v2.path = Text(path);
    if (has_item(controllers, "memory")) v1.path = Text(path);
    return true;
  });
}

// How many "/.." a path starts with, each a whole component.
std::size_t leading_climbs(std::string_view path) {
  std::size_t levels = 0;
  for (; path.starts_with("/..") && (path.size() == 3 || path[3] == '/');
       path.remove_prefix(3)) {
    ++levels;
  }
  return levels;
}

// Whether a path has a ".." component.
bool climbs(std::string_view path) {
  for (std::size_t at = path.find(".."); at != std::string_view::npos;
       at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// How many "/.." a root made of nothing else holds; 0 for any other root.
std::size_t levels_above(std::string_view root) {
  std::size_t levels = 0;
  for (; root.starts_with("/.."); root.remove_prefix(3)) ++levels;
  return root.empty() ? levels : 0;
}

// Whether a later mount at mount_point covers a mount at mounted: at the
// same point, or at a folder above it.
bool covers(std::string_view mount_point, std::string_view mounted) {
  if (mount_point == "/" || mount_point == mounted) return true;
  return mounted.starts_with(mount_point) && mounted[mount_point.size()] == '/';
}

// Whether a line of a mountinfo text covers a mount at mounted.
bool covered_in(std::string_view mountinfo, std::string_view mounted) {
  bool covered = false;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (line.find(" - ") == std::string_view::npos) return true;
    covered = covers(unescape(field(line, 4)).view(), mounted);
    return !covered;
  });
  return covered;
}

// Finds the mount of a group in the text of /proc/self/mountinfo: the first
// mount of its hierarchy whose root holds the group and that no later mount
// covers (the one visible there counts). Another mount of the hierarchy
// that holds it may still show it where the first is covered, so each is
// held against the lines after it. Lines: "id parent dev root mountpoint
// options [optional...] - fstype source superoptions".
void find_group_mount(std::string_view mountinfo, Group& group) {
  if (!group.path) return;
  const std::string_view path = group.path.view();
  const std::size_t ups = leading_climbs(path);
  if (climbs(slice(path, 3 * ups))) return;
  for_each_line(mountinfo, [&](std::string_view line) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return true;
    const std::string_view tail = slice(line, dash + 3);
    const std::string_view type = field(tail, 0);
    if (group.hierarchy == Hierarchy::kV2
            ? type != "cgroup2"
            : type != "cgroup" || !has_item(field(tail, 2), "memory")) {
      return true;
    }
    const Text root = unescape(field(line, 3));
    const std::string_view base = root.view();
    const std::size_t hidden = levels_above(base);
    std::size_t below = 0;
    if (hidden > 0 || ups > 0) {
      // Only a root hidden at least as deep as the path climbs holds it.
      if (hidden < ups) return true;
      below = 3 * ups;
    } else if (base == "/") {
      below = 0;
    } else if (path.starts_with(base) &&
               (path.size() == base.size() || path[base.size()] == '/')) {
      below = base.size();
    } else {
      return true;
    }
    Text point = unescape(field(line, 4));
    const std::size_t next =
        static_cast<std::size_t>(line.data() - mountinfo.data()) + line.size() +
        1;
    if (covered_in(slice(mountinfo, next), point.view())) return true;
    group.mount_point = std::move(point);
    group.below = below;
    group.levels_hidden = hidden - std::min(hidden, ups);
    group.recursive_protection =
        has_item(field(tail, 2), "memory_recursiveprot");
    return false;
  });
}

// The mounts of the v2 group and of the v1 memory group.
void find_group_mounts(std::string_view mountinfo, Group& v2, Group& v1) {
  find_group_mount(mountinfo, v2);
  find_group_mount(mountinfo, v1);
}

// The part of a group path below a directory, as a name relative to it:
// "." for the directory itself.
const char* relative(std::string_view path, std::size_t from) {
  const std::string_view below = slice(path, from);
  const std::size_t skip = below.find_first_not_of('/');
  if (skip == std::string_view::npos) return ".";
  return below.data() + skip;  // a suffix, so still ended by the zero byte
}

// Whether a cgroup.procs text lists the process of the given id.
bool lists_process(std::string_view procs, ByteCount pid) {
  bool listed = false;
  for_each_line(procs, [&](std::string_view line) {
    listed = parse_number(line) == pid;
    return !listed;
  });
  return listed;
}

// Whether a directory's cgroup.procs lists this process.
bool lists_this_process(int dir) {
  const auto self = static_cast<ByteCount>(::getpid());
  const Source procs = read_text(dir, "cgroup.procs");
  return procs && lists_process(procs->view(), self);
}

// The folder path names below dir if it is this process's group, whose
// cgroup.procs lists it: anything else (a folder under a bind mount that
// covers the group's own, a stale path) is some other group, whose limit is
// not this run's. Dir is closed first, so that two descriptors are held.
Descriptor open_listing_group(Descriptor dir, const char* path) {
  Descriptor group = open_dir(dir.get(), path);
  dir = Descriptor();
  return group && lists_this_process(group.get()) ? std::move(group)
                                                  : Descriptor();
}

// Below dir, levels deep, the folder under which path is the group whose
// cgroup.procs lists this process: that group's directory, or none. Each
// level holds its folder's listing only, so that the search holds one
// descriptor for each level and two more.
Descriptor find_listing_group(Descriptor dir, std::size_t levels,
                              const char* path) {
  if (levels == 0) return open_listing_group(std::move(dir), path);
  const Listing folder = listing_of(std::move(dir));
  if (!folder) return {};
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!inner_folder(*entry)) continue;
    Descriptor below = open_dir(::dirfd(folder.get()), entry->d_name);
    if (!below) continue;
    if (Descriptor found =
            find_listing_group(std::move(below), levels - 1, path)) {
      return found;
    }
  }
  return {};
}

// The group's directory, opened below its mount point, whose identity goes
// to root; none when either can't be opened, or the folder is not this
// process's group. A group under a namespace's hidden root is searched for.
Descriptor open_group(const Group& group, struct stat& root) {
  if (!group.mount_point) return {};
  Descriptor mount = open_dir(AT_FDCWD, group.mount_point.c_str());
  if (!mount || ::fstat(mount.get(), &root) != 0) return {};
  const char* path = relative(group.path.view(), group.below);
  return find_listing_group(std::move(mount), group.levels_hidden, path);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A group's folder, by its name in an open folder: read(name) reads its
// file of that name, and each_inner(fn) calls fn with each group inside it,
// as a folder of its own.
class GroupFolder {
 public:
  static constexpr std::size_t kMostName = 255;

  // Given no name longer than kMostName (NAME_MAX), as its callers see to.
  GroupFolder(int dir, std::string_view name) : dir_(dir) {
    const std::size_t n = std::min(name.size(), kMostName);
    std::memcpy(name_.data(), name.data(), n);
    name_[n] = '\0';
  }

  Source operator()(const char* file) const {
    std::array<char, kMostName + 64> path{};
    std::snprintf(path.data(), path.size(), "%s/%s", name_.data(), file);
    return read_text(dir_, path.data());
  }

  template <class Fn>
  void each_inner(Fn fn) const {
    const Listing listing = listing_of(open_dir(dir_, name_.data()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (!inner_folder(*entry) || name.size() > kMostName) continue;
      fn(GroupFolder(::dirfd(listing.get()), name));
    }
  }

 private:
  int dir_;
  std::array<char, kMostName + 1> name_{};
};

// The groups beside the walk's path at a level: each folder of the level's
// directory but the one the walk came up from (none at the group itself).
// beside(fn) calls fn(folder) for each, a GroupFolder. The listing is read from
// the level's own descriptor and each file opened by its path from there, so
// that the walk still holds two at a time, and one more for each level of a
// group's inner groups that it follows.
class Beside {
 public:
  Beside(int dir, const struct stat* from) : dir_(dir), from_(from) {}

  template <class Fn>
  void operator()(Fn fn) const {
    if (::lseek(dir_, 0, SEEK_SET) != 0) return;
    alignas(8) std::array<char, 8192> entries{};
    ssize_t n = 0;
    while ((n = ::getdents64(dir_, entries.data(), entries.size())) > 0) {
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        unsigned short length = 0;
        unsigned char type = 0;
        std::memcpy(&length, entries.data() + at + offsetof(dirent64, d_reclen),
                    sizeof length);
        std::memcpy(&type, entries.data() + at + offsetof(dirent64, d_type),
                    sizeof type);
        const char* name = entries.data() + at + offsetof(dirent64, d_name);
        at += length;
        if (length == 0) return;
        if (type == DT_DIR) visit(name, fn);
      }
    }
  }

 private:
  template <class Fn>
  void visit(const char* name, Fn& fn) const {
    const std::string_view folder = name;
    struct stat st = {};
    if (folder == "." || folder == ".." ||
        folder.size() > GroupFolder::kMostName ||
        ::fstatat(dir_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || (from_ != nullptr && same_file(st, *from_))) {
      return;
    }
    fn(GroupFolder(dir_, folder));
  }

  int dir_;
  const struct stat* from_;
};

// The least room that any level leaves, from the group's directory up to
// its mount's root by "..": level(read, beside) gives one level's, or
// nothing when it sets no limit or its files can't be read; read(name)
// reads the level's file of that name, and beside the groups beside the
// path there.
template <class Level>
std::optional<ByteCount> walk_up(const Group& group, Level level) {
  const auto files = [](int dir) {
    return [dir](const char* name) { return read_text(dir, name); };
  };
  struct stat root = {};
  Descriptor dir = open_group(group, root);
  if (!dir) return {};
  struct stat here = {};
  const bool placed = ::fstat(dir.get(), &here) == 0;
  std::optional<ByteCount> room =
      level(files(dir.get()), Beside(dir.get(), nullptr));
  while (placed && !same_file(here, root)) {
    Descriptor up = open_dir(dir.get(), "..");
    struct stat above = {};
    // Never past the top of the file system, where ".." is itself.
    if (!up || ::fstat(up.get(), &above) != 0 || same_file(above, here)) break;
    dir = std::move(up);
    const struct stat below = here;
    here = above;
    room = least(room, level(files(dir.get()), Beside(dir.get(), &below)));
  }
  return room;
}

// Whether the bytes written to a file or a device come to rest in memory,
// and which groups are charged for them. A file on tmpfs is charged to
// whoever writes it, on either hierarchy. zram and RAM disks keep what they
// are given in memory charged to no group (zram stores a random file's pages
// at about their size). A loop device writes to its backing file from a
// kernel worker, for the writer's io group on v2 (the root group where the
// io controller is off) and for no group on v1, which ties no io group to
// a memory group.
struct Residence {
  bool in_memory = false;
  V2Charge v2 = V2Charge::kNone;
  bool charged_on_v1 = false;
};

constexpr Residence kChargedToWriter = {true, V2Charge::kAlways, true};
constexpr Residence kChargedToNoGroup = {true, V2Charge::kNone, false};

// What a device made of members holds: its members' bytes, wherever a
// write may land.
Residence either(Residence a, Residence b) {
  return {a.in_memory || b.in_memory, std::max(a.v2, b.v2),
          a.charged_on_v1 || b.charged_on_v1};
}

// A swap area by its name alone, where the kernel's objects for it can't be
// had: /dev/zramN or /dev/ramN.
Residence residence_by_name(std::string_view name) {
  const std::string_view device = slice(name, name.rfind('/') + 1);
  const auto numbered = [&](std::string_view prefix) {
    return device.starts_with(prefix) && device.size() > prefix.size() &&
           device.find_first_not_of("0123456789", prefix.size()) ==
               std::string_view::npos;
  };
  return name.starts_with("/dev/") && (numbered("zram") || numbered("ram"))
             ? kChargedToNoGroup
             : Residence{};
}

// The estimate's world as the kernel shows it.
struct KernelFiles {
  static Source text(const char* path) { return read_text(AT_FDCWD, path); }
  static bool exists(const char* path) { return ::access(path, F_OK) == 0; }
  // Where a swap area of /proc/swaps keeps what it takes in.
  static Residence swap_residence(const char* name);
  // What the groups at the top of the v2 hierarchy protect of their cache.
  static ByteCount protected_at_top(const Group& group);
  template <class Level>
  static std::optional<ByteCount> walk_up(const Group& group, Level level) {
    return ::walk_up(group, level);
  }
};

// What a group may still swap out, no more than the host's free swap; none
// where the kernel won't swap its memory (swappiness 0: a group at its limit
// is then killed, not swapped) or doesn't count its swap.
ByteCount swap_room(std::optional<ByteCount> may_swap, ByteCount swap_free,
                    std::optional<ByteCount> swappiness) {
  if (!may_swap || swappiness.value_or(0) == 0) return 0;
  return std::min(*may_swap, swap_free);
}

// cgroup v2: memory.max and memory.high ("max" for none) against
// memory.current. Above memory.high the kernel kills nothing but throttles
// the group on every return to user space, so that a dump would crawl for
// hours instead of seconds: it counts as a limit like memory.max.
// Swap the group may still use, memory.swap.max less memory.swap.current,
// is room too; swappiness is the system's.
template <class Read>
std::optional<std::array<ByteCount, 3>> v2_cache(const Read& read) {
  return parsed(read("memory.stat"), [](std::string_view text) {
    return read_values<3>(text, 1, {"file", "shmem", "unevictable"});
  });
}

// Whether a level's list of controllers (cgroup.controllers,
// cgroup.subtree_control: one line, blank-separated) names one; not where
// the list can't be read.
bool lists_controller(const Source& list, std::string_view name) {
  return parsed(list,
                [&](std::string_view text) {
                  const std::string_view line = first_line(text);
                  bool found = false;
                  for (std::size_t i = 0; !field(line, i).empty(); ++i) {
                    found = found || field(line, i) == name;
                  }
                  return std::optional<bool>(found);
                })
      .value_or(false);
}

// The page cache a group could give up to reclaim (memory.stat counts its
// inner groups' too).
template <class Read>
ByteCount reclaimable_of(const Read& read) {
  const auto stat = v2_cache(read);
  if (!stat) return 0;
  const auto [cache, shared, locked] = *stat;
  return reclaimable_cache(cache, shared, locked);
}

// Inner groups are followed this deep below a group beside the path.
constexpr int kMostInnerLevels = 8;

// What a group keeps of its page cache by memory.min, a floor no higher
// than cap (its parent's): reclaim takes from it only what it uses
// above that floor. Without memory_recursiveprot the floor covers only the
// group's own pages and what its inner groups keep by floors of their own,
// each capped by it: an inner group with none is reclaimed like any other.
// With it, or past the depth followed, the floor covers all it can.
// memory.low is a wish the kernel overrides under pressure, and counts for
// nothing.
template <class Folder>
ByteCount protected_cache(const Folder& read, bool recursive,
                          ByteCount cap = UINT64_MAX, int depth = 0) {
  const auto set = parsed(read("memory.min"), first_limit);
  if (!set || *set == 0 || cap == 0) return 0;
  const ByteCount floor = std::min(*set, cap);
  const auto usage = parsed(read("memory.current"), first_number);
  if (!usage) return 0;
  const ByteCount cache = reclaimable_of(read);
  const ByteCount kept = saturating_sub(cache, saturating_sub(*usage, floor));
  if (recursive || kept == 0 || depth >= kMostInnerLevels ||
      !lists_controller(read("cgroup.subtree_control"), "memory")) {
    return kept;
  }
  ByteCount inner_cache = 0;
  ByteCount inner_kept = 0;
  read.each_inner([&](const auto& inner) {
    inner_cache = saturating_add(inner_cache, reclaimable_of(inner));
    inner_kept = saturating_add(
        inner_kept, protected_cache(inner, false, floor, depth + 1));
  });
  return std::min(
      kept, saturating_add(saturating_sub(cache, inner_cache), inner_kept));
}

// The sum of each(read) over the groups beside the path, where the level
// gives its children the memory controller (only they have their own
// memory files).
template <class Read, class Beside, class Each>
ByteCount sum_beside(const Read& read, const Beside& beside, const Each& each) {
  ByteCount sum = 0;
  if (lists_controller(read("cgroup.subtree_control"), "memory")) {
    beside([&](const auto& of) { sum = saturating_add(sum, each(of)); });
  }
  return sum;
}

// What the groups beside the path protect of their cache, where the level
// gives its children the memory controller (only they have memory.min).
template <class Read, class Beside>
ByteCount protected_beside(const Read& read, const Beside& beside,
                           bool recursive) {
  return sum_beside(read, beside, [recursive](const auto& of) {
    return protected_cache(of, recursive);
  });
}

// The page cache the groups beside the path could reclaim, where the level
// gives its children the memory controller: the most they can protect.
template <class Read, class Beside>
ByteCount reclaimable_beside(const Read& read, const Beside& beside) {
  return sum_beside(read, beside,
                    [](const auto& of) { return reclaimable_of(of); });
}

// What the groups beside the path protect at the levels below a group
// whose limit is reached, where reclaim starts. A group's protection is
// capped by its parent's, relative to that group: a group beside the path
// at a level below keeps no more than the least memory.min of the path's
// groups from there up to the one below the limit (with
// memory_recursiveprot, no more than that one's, and then it may have a
// share of it without a memory.min of its own). Each level beside the path
// is kept as what it may protect and its cap so far.
class ProtectedBelow {
 public:
  explicit ProtectedBelow(bool recursive) : recursive_(recursive) {}

  // Moves up a level: the one left, whose own floor is given, is now below
  // the group whose limit is reached, and caps those below it.
  void climb(ByteCount floor_left) {
    for (std::size_t i = 0; i < levels_; ++i) {
      caps_[i] = recursive_ ? floor_left : std::min(caps_[i], floor_left);
    }
  }
  // The level's own: what its groups beside the path protect by their own
  // floors, and the most they could (all their reclaimable cache).
  void add(ByteCount by_floors, ByteCount at_most) {
    const ByteCount kept = recursive_ ? at_most : by_floors;
    if (levels_ == kLevels) {
      uncapped_ = saturating_add(uncapped_, kept);  // past the levels kept
      return;
    }
    kept_[levels_] = kept;
    caps_[levels_] = UINT64_MAX;
    ++levels_;
  }
  // What the levels below protect, as capped now.
  [[nodiscard]] ByteCount sum() const {
    ByteCount total = uncapped_;
    for (std::size_t i = 0; i < levels_; ++i) {
      total = saturating_add(total, std::min(kept_[i], caps_[i]));
    }
    return total;
  }

 private:
  static constexpr std::size_t kLevels = 64;
  bool recursive_;
  std::size_t levels_ = 0;
  ByteCount uncapped_ = 0;
  std::array<ByteCount, kLevels> kept_{};
  std::array<ByteCount, kLevels> caps_{};
};

// Of the top of the v2 hierarchy: each group below its mount's root, where
// the root gives its children the memory controller. In a cgroup namespace
// that root is the namespace's, whose groups' protection is capped by
// groups this process can't see: theirs is taken as it is set, the most it
// can be.
// Kept out of line: the listing's buffer would otherwise sit in the frame
// of the whole estimate, which must fit a small stack.
[[gnu::noinline]] ByteCount KernelFiles::protected_at_top(const Group& group) {
  if (!group.mount_point) return 0;
  const Descriptor top = open_dir(AT_FDCWD, group.mount_point.c_str());
  if (!top) return 0;
  const auto read = [&](const char* name) {
    return read_text(top.get(), name);
  };
  return protected_beside(read, Beside(top.get(), nullptr),
                          group.recursive_protection);
}

// guarded: what the groups beside the path, at this level and below it,
// protect of their cache.
template <class Read>
std::optional<ByteCount> v2_level_room(const Read& read, ByteCount swap_free,
                                       std::optional<ByteCount> swappiness,
                                       ByteCount guarded = 0) {
  const auto limit = least(parsed(read("memory.max"), first_number),
                           parsed(read("memory.high"), first_number));
  if (!limit) return {};
  const auto usage = parsed(read("memory.current"), first_number);
  const auto stat = v2_cache(read);
  if (!usage || !stat) return {};
  const auto [cache, shared, locked] = *stat;
  const ByteCount room =
      room_under(*limit, *usage, cache, shared, locked, guarded);
  if (swap_free == 0) return room;
  std::optional<ByteCount> may_swap;
  const auto swap_limit = parsed(read("memory.swap.max"), first_limit);
  const auto swapped = parsed(read("memory.swap.current"), first_number);
  if (swap_limit && swapped) may_swap = saturating_sub(*swap_limit, *swapped);
  return saturating_add(room, swap_room(may_swap, swap_free, swappiness));
}

// cgroup v1: the tightest limit of the level and its ancestors against the
// level's usage. That usage counts the groups below it, and so does the
// cache with the total_ prefix. Swap the level may still use is room too,
// at the level's own swappiness.
template <class Read>
std::optional<ByteCount> v1_level_room(const Read& read, ByteCount swap_free) {
  const auto stat = parsed(read("memory.stat"), [](std::string_view text) {
    return read_values<4>(text, 1,
                          {"hierarchical_memory_limit", "total_cache",
                           "total_shmem", "total_unevictable"});
  });
  if (!stat) return {};
  const auto usage = parsed(read("memory.usage_in_bytes"), first_number);
  if (!usage) return {};
  const auto [limit, cache, shared, locked] = *stat;
  const ByteCount room = room_under(limit, *usage, cache, shared, locked);
  if (swap_free == 0) return room;
  // The level's own memory and memory-and-swap limits and use: swap it may
  // still use is what the second leaves beyond the first.
  std::optional<ByteCount> may_swap;
  const auto own_limit = parsed(read("memory.limit_in_bytes"), first_number);
  const auto both_limit =
      parsed(read("memory.memsw.limit_in_bytes"), first_number);
  const auto both_usage =
      parsed(read("memory.memsw.usage_in_bytes"), first_number);
  if (own_limit && both_limit && both_usage) {
    may_swap = saturating_sub(saturating_sub(*both_limit, *own_limit),
                              saturating_sub(*both_usage, *usage));
  }
  return saturating_add(
      room, swap_room(may_swap, swap_free,
                      parsed(read("memory.swappiness"), first_number)));
}

// The least room of any level of each hierarchy's group, apart: what the
// kernel charges to one may not be charged to the other. And what the v2
// hierarchy protects of its cache anywhere, which the host can't reclaim.
struct GroupRooms {
  std::optional<ByteCount> v2;
  std::optional<ByteCount> v1;
  ByteCount protected_anywhere = 0;
};

// The free swap a group of each hierarchy may count on (for v2, at a level
// where the io controller is off and at one from where it is on).
struct SwapFree {
  ByteCount v2 = 0;
  ByteCount v2_io = 0;
  ByteCount v1 = 0;
};

// Whether what a v2 group swaps out reaches a swap device soon enough to be
// room. Not where any level of its path has zswap's writeback off
// (memory.zswap.writeback 0): nothing of the group then goes to a swap
// device. Nor where zswap is on and no level of the path bars the group
// from it (memory.zswap.max 0): what the group swaps is first kept
// compressed in memory charged to the group, a random file's pages at about
// their size, and written to the device only later, so that a group at its
// limit is still killed (a 64 MiB dump in a 24 MiB group, 2 runs of 5).
template <class World>
[[gnu::noinline]] bool v2_swap_reaches_a_device(World& world,
                                                const Group& group) {
  bool writeback_off = false;
  bool zswap_barred = false;
  world.walk_up(group, [&](const auto& read, const auto&) {
    writeback_off = writeback_off ||
                    parsed(read("memory.zswap.writeback"), first_number) == 0;
    zswap_barred =
        zswap_barred || parsed(read("memory.zswap.max"), first_limit) == 0;
    return std::optional<ByteCount>();
  });
  const bool zswap_on =
      parsed(world.text("/sys/module/zswap/parameters/enabled"),
             [](std::string_view text) {
               return std::optional<bool>(first_line(text) == "Y");
             })
          .value_or(false);
  return !writeback_off && (zswap_barred || !zswap_on);
}

// through_io: what standard output holds that a v2 group is charged for
// only from the nearest level of its path where the io controller is on.
template <class World>
GroupRooms cgroup_rooms(World& world, SwapFree swap_free,
                        ByteCount through_io) {
  Group v2(Hierarchy::kV2);
  Group v1(Hierarchy::kV1);
  if (const Source groups = world.text("/proc/self/cgroup")) {
    find_group_paths(groups->view(), v2, v1);
  }
  if (const Source mounts = world.text("/proc/self/mountinfo")) {
    find_group_mounts(mounts->view(), v2, v1);
  }
  if (swap_free.v2 > 0 && !v2_swap_reaches_a_device(world, v2)) {
    swap_free.v2 = 0;
    swap_free.v2_io = 0;
  }
  const auto swappiness =
      swap_free.v2 > 0 || swap_free.v1 > 0
          ? parsed(world.text("/proc/sys/vm/swappiness"), first_number)
          : std::nullopt;
  // Protection beside the path counts at every level above it too, as far
  // as the path's groups between let it, and so does the io controller once
  // a level has it on.
  ProtectedBelow below(v2.recursive_protection);
  std::optional<ByteCount> floor_left;
  const bool io_matters = through_io > 0 || swap_free.v2_io != swap_free.v2;
  bool io_on = false;
  // Global reclaim leaves what a group protects by memory.min, and only a
  // group at the top can have any: below, a group's protection is capped
  // by its parent's, and a top group's covers all below it.
  const ByteCount anywhere = world.protected_at_top(v2);
  return {
      world.walk_up(
          v2,
          [&](const auto& read, const auto& beside) {
            if (floor_left) below.climb(*floor_left);
            const ByteCount here =
                protected_beside(read, beside, v2.recursive_protection);
            const ByteCount guarded = saturating_add(here, below.sum());
            below.add(here, v2.recursive_protection
                                ? reclaimable_beside(read, beside)
                                : here);
            // A level without a floor of its own to read caps nothing.
            floor_left =
                parsed(read("memory.min"), first_limit).value_or(UINT64_MAX);
            io_on =
                io_on || (io_matters &&
                          lists_controller(read("cgroup.controllers"), "io"));
            const auto room =
                v2_level_room(read, io_on ? swap_free.v2_io : swap_free.v2,
                              swappiness, guarded);
            if (!room || !io_on) return room;
            return std::optional(saturating_sub(*room, through_io));
          }),
      world.walk_up(v1,
                    [&](const auto& read, const auto&) {
                      return v1_level_room(read, swap_free.v1);
                    }),
      anywhere};
}

// Free swap that is no room, at the host's level and for a group of each
// hierarchy (for v2, at a level where the io controller is off and at one
// from where it is on): what a swap area in memory takes in, memory gives
// up, and the group charged for it gains nothing.
struct SwapInMemory {
  ByteCount host = 0;
  ByteCount v2 = 0;
  ByteCount v2_io = 0;
  ByteCount v1 = 0;
};

// The free space of the swap areas in memory, from the text of /proc/swaps
// (lines "name type size used priority", sizes in KiB, after a header), each
// area placed by residence(name); none where a line of one can't be parsed.
template <class Place>
std::optional<SwapInMemory> swap_free_in_memory(std::string_view text,
                                                const Place& residence) {
  std::optional<SwapInMemory> free = SwapInMemory{};
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    if (std::exchange(header, false)) return true;
    const Residence where = residence(unescape(field(line, 0)).c_str());
    if (!where.in_memory) return true;
    const auto size = parse_number(field(line, 2));
    const auto used = parse_number(field(line, 3));
    if (!size || !used) {
      free.reset();
      return false;
    }
    const ByteCount bytes = saturating_mul(saturating_sub(*size, *used), 1024);
    free->host = saturating_add(free->host, bytes);
    if (where.v2 == V2Charge::kAlways)
      free->v2 = saturating_add(free->v2, bytes);
    if (where.v2 != V2Charge::kNone) {
      free->v2_io = saturating_add(free->v2_io, bytes);
    }
    if (where.charged_on_v1) free->v1 = saturating_add(free->v1, bytes);
    return true;
  });
  return free;
}

// Where each figure comes from: the host's, and each hierarchy's group.
struct Rooms {
  std::optional<ByteCount> host;
  GroupRooms groups;
};

// What the process can still get, from the world's sources. Free swap in
// memory is no room on the host; for a group it is room unless the group is
// charged for what it swaps there (zram's memory is the machine's, which
// the host's room already leaves out). through_io as for cgroup_rooms.
template <class World>
Rooms memory_rooms(World& world, ByteCount through_io = 0) {
  auto host = read_meminfo(world);
  SwapFree swap;
  if (host) {
    swap = {host->swap_free, host->swap_free, host->swap_free};
    if (const auto in_memory =
            parsed(world.text("/proc/swaps"), [&](std::string_view text) {
              return swap_free_in_memory(text, [&](const char* name) {
                return world.swap_residence(name);
              });
            })) {
      host->swap_free = saturating_sub(host->swap_free, in_memory->host);
      swap.v2 = saturating_sub(swap.v2, in_memory->v2);
      swap.v2_io = saturating_sub(swap.v2_io, in_memory->v2_io);
      swap.v1 = saturating_sub(swap.v1, in_memory->v1);
    }
  }
  const GroupRooms groups = cgroup_rooms(world, swap, through_io);
  auto room = host_room(world, host);
  if (room) *room = saturating_sub(*room, groups.protected_anywhere);
  return {room, groups};
}

// The least of them.
template <class World>
std::optional<ByteCount> memory_room(World& world) {
  const Rooms rooms = memory_rooms(world);
  return least(rooms.host, least(rooms.groups.v2, rooms.groups.v1));
}

// The most the report takes for a file of size bytes: three characters a
// byte, the lines around them.
ByteCount dump_length(ByteCount size) {
  return saturating_add(saturating_mul(size, kMaxTokenChars), 128);
}

// The most a TCP socket's send buffer grows to by itself.
ByteCount tcp_send_buffer_max() {
  return parsed(read_text(AT_FDCWD, "/proc/sys/net/ipv4/tcp_wmem"),
                [](std::string_view text) {
                  return parse_number(field(first_line(text), 2));
                })
      .value_or(0);
}

// A socket's queue holds its send buffer and at most one write past it (the
// buffer is checked before each piece is queued). TCP grows the buffer by
// itself, up to tcp_wmem's maximum unless a size was set, and its queue is
// charged on the host and to a cgroup v2 group, not to a v1 one.
OutputHold socket_holds(int fd, ByteCount dump) {
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
      buffer <= 0) {
    return {};
  }
  int protocol = 0;
  size = sizeof protocol;
  const bool tcp =
      ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
      protocol == IPPROTO_TCP;
  ByteCount most = static_cast<ByteCount>(buffer);
  if (tcp) most = std::max(most, tcp_send_buffer_max());
  most = std::min<ByteCount>(most, INT_MAX);
  return {std::min(dump, most + Output::kCapacity),
          0,
          !tcp,
          V2Charge::kAlways,
          {.send_buffer = static_cast<int>(most)}};
}

// A mount's line in a mountinfo text, found by its id (the first field).
std::string_view mount_line(std::string_view mountinfo, ByteCount id) {
  std::string_view found;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (parse_number(field(line, 0)) == id) found = line;
    return found.empty();
  });
  return found;
}

// The mount an open file is on, from its fdinfo.
std::optional<ByteCount> mount_id(int fd) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "/proc/self/fdinfo/%d", fd);
  return parsed(read_text(AT_FDCWD, name.data()), [](std::string_view text) {
    const auto id = read_values<1>(text, 1, {"mnt_id:"});
    return id ? std::optional<ByteCount>((*id)[0]) : std::nullopt;
  });
}

// The value of a mount option "name=value" in a list of them, with its
// escapes undone; empty where there is none.
Text mount_option(std::string_view options, std::string_view name) {
  Text value;
  for_each_item(options, [&](std::string_view item) {
    if (item.size() > name.size() && item.starts_with(name) &&
        item[name.size()] == '=') {
      value = unescape(slice(item, name.size() + 1));
    }
  });
  return value;
}

// An overlay's layer path as its options show it, with the overlay's own
// backslash escapes (of a comma, a backslash) undone too: "a\\,b" for "a,b".
Text without_backslashes(const Text& shown) {
  Text text(shown.view());
  if (!text) return text;
  const std::string_view s = shown.view();
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    text.data()[o++] = s[i];
  }
  text.cut(o);
  return text;
}

// Whether two files are one as an overlay shows its upper file: the same
// size and times, to the nanosecond. Not the inode: a file copied up from
// the lower layer keeps the lower one's.
bool same_contents(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file that an open regular file on an overlay is in its upper layer,
// where every write goes, by its path: its upperdir, from the overlay's line
// in mountinfo (with or without the overlay's own escapes undone), joined
// with the file's path below the mount. The path is this mount namespace's,
// and an overlay mounted in another one (a container's) names a folder that
// is not its upper layer or not here at all: the file found counts only
// where the kernel shows it to be the same file (the overlay passes its
// upper file's size and times through). None otherwise.
Descriptor upper_layer_file(int fd, const Source& mounts) {
  const auto id = mount_id(fd);
  if (!id || !mounts) return {};
  const std::string_view line = mount_line(mounts->view(), *id);
  const std::size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return {};
  const std::string_view tail = slice(line, dash + 3);
  if (field(tail, 0) != "overlay") return {};
  const Text shown = mount_option(field(tail, 2), "upperdir");
  const Text root = unescape(field(line, 3));
  const Text point = unescape(field(line, 4));
  std::array<char, 64> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink(link.data(), path.data(), path.size());
  if (shown.view().empty() || !root || !point || n <= 0 ||
      static_cast<std::size_t>(n) >= path.size()) {
    return {};
  }
  const std::string_view here(path.data(), static_cast<std::size_t>(n));
  const std::string_view at = point.view() == "/" ? "" : point.view();
  if (!here.starts_with(at) || here.size() == at.size() ||
      here[at.size()] != '/') {
    return {};
  }
  struct stat mine = {};
  if (::fstat(fd, &mine) != 0) return {};
  for (const Text& upper : {without_backslashes(shown), Text(shown.view())}) {
    // upperdir, the mount's root within the overlay, the rest of the path.
    const std::string_view parts[] = {upper.view(),
                                      root.view() == "/" ? "" : root.view(),
                                      slice(here, at.size())};
    std::size_t length = 0;
    for (const std::string_view part : parts) length += part.size();
    std::array<char, 8192> whole{};
    if (length >= whole.size()) continue;
    std::size_t o = 0;
    for (const std::string_view part : parts) {
      std::memcpy(whole.data() + o, part.data(), part.size());
      o += part.size();
    }
    Descriptor file = open_at(AT_FDCWD, whole.data(), O_PATH | O_NOFOLLOW);
    struct stat theirs = {};
    if (file && ::fstat(file.get(), &theirs) == 0 && S_ISREG(theirs.st_mode) &&
        same_contents(mine, theirs)) {
      return file;
    }
  }
  return {};
}

// Files over devices over files are followed this deep: a loop device's
// backing file may itself sit on a loop device, a device-mapper or md device
// is made of others, and an overlay's upper layer may be another overlay.
constexpr int kMostLayers = 8;

// The name of the driver of a block device's major number, from the text of
// /proc/devices: its "Block devices:" part, lines "major name".
std::string_view block_driver(std::string_view devices, unsigned major) {
  std::string_view name;
  bool block = false;
  for_each_line(devices, [&](std::string_view line) {
    if (!block) {
      block = line == "Block devices:";
    } else if (parse_number(field(line, 0)) == major) {
      name = field(line, 1);
    }
    return name.empty();
  });
  return name;
}

// A device number from its "major:minor" text, in the given base.
std::optional<dev_t> device_number(std::string_view numbers, int base) {
  const std::size_t colon = numbers.find(':');
  const auto major = parse_number(slice(numbers, 0, colon), base);
  const auto minor = parse_number(slice(numbers, colon + 1), base);
  if (colon == std::string_view::npos || !major || !minor ||
      *major > UINT_MAX || *minor > UINT_MAX) {
    return {};
  }
  return ::makedev(static_cast<unsigned>(*major),
                   static_cast<unsigned>(*minor));
}

// A device number from its text in sysfs, in decimal.
std::optional<dev_t> parse_device(std::string_view text) {
  return device_number(first_line(text), 10);
}

Residence file_residence(int fd, int depth);

// A loop device's backing file, from the folder of its objects in sysfs, by
// the path the kernel gives for it. That path leads from the root of the
// mount namespace the file was opened in, which may lie above this
// process's root (a chroot, a container's root): where the path does not
// open, each shorter tail of it is tried, and a file found so counts only if
// its size, less the device's offset and within its limit, is the device's.
// None where no file is found.
Descriptor loop_backing_file(int dir) {
  const Source named = read_text(dir, "loop/backing_file");
  if (!named) return {};
  const Text path(first_line(named->view()));
  if (!path) return {};
  if (Descriptor file = open_at(AT_FDCWD, path.c_str(), O_PATH)) return file;
  const auto sectors = parsed(read_text(dir, "size"), first_number);
  const auto offset = parsed(read_text(dir, "loop/offset"), first_number);
  const auto limit = parsed(read_text(dir, "loop/sizelimit"), first_number);
  if (!sectors || !offset || !limit) return {};
  const std::string_view whole = path.view();
  for (std::size_t at = whole.find('/', 1); at != std::string_view::npos;
       at = whole.find('/', at + 1)) {
    Descriptor tail = open_at(AT_FDCWD, path.c_str() + at, O_PATH);
    struct stat st = {};
    if (!tail || ::fstat(tail.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ByteCount bytes =
        saturating_sub(static_cast<ByteCount>(st.st_size), *offset);
    if (*limit > 0) bytes = std::min(bytes, *limit);
    if (bytes / 512 == *sectors) return tail;
  }
  return {};
}

// Where the bytes written to a block device rest, as its kernel objects in
// sysfs say: a partition's on its disk; zram's and a RAM disk's in memory; a
// loop device's where its backing file's do (or its backing device's), a
// file that can't be found counting as on disk; a device made of others
// (device-mapper, md) where any of its members' do. A device sysfs doesn't
// show counts as a disk.
Residence device_residence(dev_t device, int depth) {
  if (depth > kMostLayers) return {};
  std::array<char, 64> name{};
  std::snprintf(name.data(), name.size(), "/sys/dev/block/%u:%u",
                ::major(device), ::minor(device));
  const Descriptor dir = open_dir(AT_FDCWD, name.data());
  if (!dir) return {};
  if (::faccessat(dir.get(), "partition", F_OK, 0) == 0) {
    const auto disk = parsed(read_text(dir.get(), "../dev"), parse_device);
    return disk && *disk != device ? device_residence(*disk, depth + 1)
                                   : Residence{};
  }
  // The text the driver's name is a view of lives until the name is used.
  const Source devices = read_text(AT_FDCWD, "/proc/devices");
  const std::string_view driver =
      devices ? block_driver(devices->view(), ::major(device)) : "";
  if (driver == "zram" || driver == "ramdisk") return kChargedToNoGroup;
  if (::faccessat(dir.get(), "loop/backing_file", F_OK, 0) == 0) {
    const Descriptor file = loop_backing_file(dir.get());
    struct stat st = {};
    if (!file || ::fstat(file.get(), &st) != 0) return {};
    Residence behind = S_ISBLK(st.st_mode)
                           ? device_residence(st.st_rdev, depth + 1)
                           : file_residence(file.get(), depth + 1);
    behind.charged_on_v1 = false;
    if (behind.v2 != V2Charge::kNone) behind.v2 = V2Charge::kWhereIoIsOn;
    return behind;
  }
  Residence members;
  const Listing listing = listing_of(open_dir(dir.get(), "slaves"));
  if (!listing) return members;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view member = entry->d_name;
    if (member == "." || member == "..") continue;
    std::array<char, sizeof entry->d_name + 8> dev{};
    std::snprintf(dev.data(), dev.size(), "%s/dev", entry->d_name);
    if (const auto number = parsed(
            read_text(::dirfd(listing.get()), dev.data()), parse_device)) {
      members = either(members, device_residence(*number, depth + 1));
    }
  }
  return members;
}

// What an overlay's open file really is: the file the overlay maps in its
// place (its upper file once it was opened for writing, wherever that layer
// is mounted or not). Where this process may follow /proc/self/map_files
// (CAP_SYS_ADMIN), that file itself, opened; and its device from
// /proc/self/maps. Kernels since about 6.8 show the overlay's own file in
// both places instead: then neither is set.
struct RealFile {
  std::optional<dev_t> device;
  Descriptor file;
};

// The device of the mapping that starts at an address, from the text of
// /proc/self/maps: lines "start-end perms offset major:minor inode path",
// numbers in hex but the inode.
std::optional<dev_t> mapped_device(std::string_view maps, ByteCount start) {
  std::optional<dev_t> device;
  for_each_line(maps, [&](std::string_view line) {
    if (parse_number(slice(field(line, 0), 0, field(line, 0).find('-')), 16) !=
        start) {
      return true;
    }
    device = device_number(field(line, 3), 16);
    return false;
  });
  return device;
}

// One page of the file, opened again for reading by its link in
// /proc/self/fd, mapped (never touched) to see what the kernel maps, then
// unmapped. None where the file can't be opened so or mapped.
std::optional<RealFile> real_file(int fd) {
  std::array<char, 64> name{};
  std::snprintf(name.data(), name.size(), "/proc/self/fd/%d", fd);
  const Descriptor again = open_at(AT_FDCWD, name.data(), O_RDONLY);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!again || page <= 0) return {};
  void* const at = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ,
                          MAP_PRIVATE, again.get(), 0);
  if (at == MAP_FAILED) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const auto device =
      parsed(read_text(AT_FDCWD, "/proc/self/maps"),
             [&](std::string_view maps) { return mapped_device(maps, start); });
  std::snprintf(
      name.data(), name.size(), "/proc/self/map_files/%lx-%lx",
      static_cast<unsigned long>(start),
      static_cast<unsigned long>(start + static_cast<std::uintptr_t>(page)));
  const int file = ::open(name.data(), O_PATH | O_CLOEXEC);
  ::munmap(at, static_cast<std::size_t>(page));
  RealFile real{device, Descriptor(file)};
  struct stat own = {};
  if (::fstat(fd, &own) != 0 || real.device == own.st_dev) real.device.reset();
  // Where the kernel shows the overlay's file there too, it gives that.
  struct statfs fs = {};
  if (real.file &&
      (::fstatfs(real.file.get(), &fs) != 0 ||
       static_cast<std::uint32_t>(fs.f_type) == OVERLAYFS_SUPER_MAGIC)) {
    real.file = Descriptor();
  }
  return real;
}

// The type of the file system mounted from a device, from this process's
// mountinfo (its third field); empty where no mount of it is listed.
Text mounted_type(dev_t device, const Source& mounts) {
  std::array<char, 32> numbers{};
  std::snprintf(numbers.data(), numbers.size(), "%u:%u", ::major(device),
                ::minor(device));
  Text type;
  if (!mounts) return type;
  for_each_line(mounts->view(), [&](std::string_view line) {
    const std::size_t dash = line.find(" - ");
    if (field(line, 2) != numbers.data() || dash == std::string_view::npos) {
      return true;
    }
    type = Text(field(slice(line, dash + 3), 0));
    return false;
  });
  return type;
}

// Where the pages written to a file on an overlay rest: where its upper
// file's do, as every write goes there. That file is found from what the
// kernel maps for it: the file itself where map_files can be followed (a
// lazily unmounted or covered upper layer's, a container's); else its
// device where maps shows it, followed as any device is, or for a file
// system without one its type where this process has it mounted; else by
// the upperdir path. An upper file found none of these ways counts as on
// disk.
Residence overlay_residence(int fd, int depth) {
  const std::optional<RealFile> real = real_file(fd);
  if (real && real->file) return file_residence(real->file.get(), depth + 1);
  // Read once for the device's mount and the upperdir.
  const Source mounts = read_text(AT_FDCWD, "/proc/self/mountinfo");
  if (real && real->device) {
    if (::major(*real->device) != 0) {
      return device_residence(*real->device, depth + 1);
    }
    // The overlay itself where the kernel shows its own file in maps.
    const Text type = mounted_type(*real->device, mounts);
    const std::string_view kind = type.view();
    if (!kind.empty() && kind != "overlay") {
      return kind == "tmpfs" || kind == "ramfs" || kind == "hugetlbfs" ||
                     kind == "devtmpfs"
                 ? kChargedToWriter
                 : Residence{};
    }
  }
  const Descriptor upper = upper_layer_file(fd, mounts);
  return upper ? file_residence(upper.get(), depth + 1) : Residence{};
}

// Where the pages written to an open file rest: in memory on tmpfs, ramfs
// or hugetlbfs (memfd's files are on one of those), where the overlay's
// upper file's do on an overlay, where its device's do on a file system on a
// block device. An overlay whose upper file can't be found counts as on
// disk, as any other file system does.
Residence file_residence(int fd, int depth) {
  if (depth > kMostLayers) return {};
  struct statfs fs = {};
  if (::fstatfs(fd, &fs) != 0) return {};
  // The magic is 32 bits, in a field whose type and sign differ by
  // architecture.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC || type == HUGETLBFS_MAGIC) {
    return kChargedToWriter;
  }
  if (type == OVERLAYFS_SUPER_MAGIC) return overlay_residence(fd, depth);
  struct stat st = {};
  // Major 0 is a file system without a device of its own (NFS, FUSE, btrfs).
  if (::fstat(fd, &st) != 0 || ::major(st.st_dev) == 0) return {};
  return device_residence(st.st_dev, depth + 1);
}

// A swap area is a block device or a file; its name is a path, which is
// believed only where it can't be followed.
Residence KernelFiles::swap_residence(const char* name) {
  const Descriptor area = open_at(AT_FDCWD, name, O_PATH);
  struct stat st = {};
  if (!area || ::fstat(area.get(), &st) != 0) return residence_by_name(name);
  if (S_ISBLK(st.st_mode)) return device_residence(st.st_rdev, 0);
  if (S_ISREG(st.st_mode)) return file_residence(area.get(), 0);
  return residence_by_name(name);
}

// A relay that splices (a pipe viewer, say) moves the dump's pages on into
// its own output pipe without copying them, and they stay charged to this
// run until they are read from there. That pipe is out of sight: counted
// as wide as a reader may make one without privilege, fs.pipe-max-size
// (the kernel's default where it can't be read). One stage: a chain of
// splicing relays, or a reader privileged to pass that size, holds more.
ByteCount relay_stage() {
  constexpr ByteCount kDefaultPipeMax = ByteCount{1} << 20;
  return parsed(read_text(AT_FDCWD, "/proc/sys/fs/pipe-max-size"), first_number)
      .value_or(kDefaultPipeMax);
}

// How much of the dump of a file of size bytes standard output holds in
// memory until it is read: its pages are charged to the writer's group,
// like the rest of the run. A pipe holds its size (at least what the dump
// widens it to), a write and a relay's stage, a socket its queue, a file whose
// bytes rest in memory all of the dump, for good; a file on disk is written
// back and reclaimed, and a device keeps nothing.
OutputHold output_holds(ByteCount size) {
  const ByteCount dump = dump_length(size);
  struct stat st = {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return {};
  if (S_ISFIFO(st.st_mode)) {
    const int widest =
        std::max(::fcntl(STDOUT_FILENO, F_GETPIPE_SZ), kWidePipe);
    // A write under way when the pipe was widened may pass the bound by
    // what is left of it.
    const ByteCount held =
        std::min(dump, static_cast<ByteCount>(widest) + Output::kCapacity);
    return {held,
            std::min(dump - held, relay_stage()),
            true,
            V2Charge::kAlways,
            {.pipe_size = widest}};
  }
  if (S_ISSOCK(st.st_mode)) return socket_holds(STDOUT_FILENO, dump);
  const Residence where =
      S_ISREG(st.st_mode) ? file_residence(STDOUT_FILENO, 0) : Residence{};
  // Memory that holds files may take whole huge pages.
  if (where.in_memory) {
    return {whole_huge_pages(dump), 0, where.charged_on_v1, where.v2, {}};
  }
  return {};
}

// What the run goes on to charge to its memory group after the check, the
// buffer and the output included: left out, a file that just fits is
// killed part-way through its dump, or a neighbour is.
ByteCount charge_of_run(ByteCount size, ByteCount output) {
  // The buffer, rounded up to whole huge pages.
  const ByteCount buffer = whole_huge_pages(size);
  // Its page tables where huge pages are off: 8 bytes for each 4 KiB.
  const ByteCount page_tables = size / 512;
  // The output buffer, first touched during the dump.
  const ByteCount output_buffer = Output::kCapacity;
  // The allocator's own pages, the stack, the kernel's objects for the run.
  const ByteCount slack = ByteCount{2} << 20;
  return saturating_add(saturating_add(buffer, output),
                        page_tables + output_buffer + slack);
}

bool memory_can_hold(ByteCount size, const OutputHold& output) {
  KernelFiles kernel;
  const ByteCount held = saturating_add(output.bytes, output.relayed);
  const bool through_io = output.v2 == V2Charge::kWhereIoIsOn;
  const Rooms rooms = memory_rooms(kernel, through_io ? held : 0);
  if (out_of_descriptors) return false;
  const ByteCount charge = charge_of_run(size, held);
  const ByteCount uncharged = charge_of_run(size, 0);
  const ByteCount v2_charge =
      output.v2 == V2Charge::kAlways ? charge : uncharged;
  const ByteCount v1_charge = output.charged_on_v1 ? charge : uncharged;
  const auto fits = [](std::optional<ByteCount> room, ByteCount c) {
    return !room || c <= *room;
  };
  return fits(rooms.host, charge) && fits(rooms.groups.v2, v2_charge) &&
         fits(rooms.groups.v1, v1_charge);
}

// If memory still runs out because something else grew meanwhile, the kernel
// should end this run, which holds a buffer it checked against what was free
// then, not a neighbour that had done nothing. Allowed without privilege; a
// failure changes nothing.
void volunteer_for_oom_killer() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t ignored = ::write(fd, "1000", 4);
  ::close(fd);
}

}  // namespace
