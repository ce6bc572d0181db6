// bytedump: print a file's length, the count of bytes read, a separator and
// every byte as lower-case hex ("%x "), all on one line.
//
// Exit status 0 when the whole file was dumped and written; 255 otherwise.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#if defined(__x86_64__) && !defined(BYTEDUMP_PORTABLE)
#include <immintrin.h>
#define BYTEDUMP_HAVE_AVX2 1
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // exit status 255

constexpr std::string_view kSeparator =
    "------------------------------------------------->\n";

// ---------------------------------------------------------------------------
// Standard output: one cache-sized buffer, written with write(2).
// A failed write is remembered; the run then ends with kFailure and nothing
// more is attempted, since stdout is the very channel that failed.

class Output {
 public:
  // Encoders may store up to this many bytes past the end of what they
  // report (the vector one's last store ends at most 16 bytes past its
  // tokens), so the buffer keeps that much room behind its capacity.
  static constexpr std::size_t kSlack = 32;
  static constexpr std::size_t kCapacity = std::size_t{128} << 10;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void text(std::string_view s) {
    while (!s.empty()) {
      if (room() == 0) flush();
      const std::size_t n = std::min(room(), s.size());
      std::memcpy(cursor(), s.data(), n);
      used_ += n;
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

  [[nodiscard]] char* cursor() { return buffer_.data() + used_; }
  [[nodiscard]] std::size_t room() const { return kCapacity - used_; }
  void advance(std::size_t n) { used_ += n; }
  [[nodiscard]] bool ok() const { return !failed_; }

  void flush() {
    const char* p = buffer_.data();
    std::size_t left = failed_ ? 0 : used_;
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  // Flushes and turns a failed write into a failed run.
  [[nodiscard]] int finish(int status) {
    flush();
    return failed_ ? kFailure : status;
  }

 private:
  std::size_t used_ = 0;
  bool failed_ = false;
  alignas(64) std::array<char, kCapacity + kSlack> buffer_;  // no need to clear
};

int finish_with(Output& out, std::string_view message) {
  out.text(message);
  return out.finish(kFailure);
}

// ---------------------------------------------------------------------------
// The input file.

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory opens for reading on Linux but holds no bytes to dump, so it
// counts as a file that cannot be opened.
File open_input(const char* path) {
  File file(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file && (::fstat(file.fd(), &st) != 0 || S_ISDIR(st.st_mode))) return {};
  return file;
}

// The position at the end, or -1 when the file has none (a pipe). Files that
// refuse to seek to their end but have a position (many under /proc) report
// that position, 0.
std::int64_t file_length(const File& file) {
  off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) end = ::lseek(file.fd(), 0, SEEK_CUR);
  ::lseek(file.fd(), 0, SEEK_SET);
  return end;
}

// ---------------------------------------------------------------------------
// The byte buffer: exactly one allocation for the whole file.

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  explicit operator bool() const { return data_ != nullptr; }
  [[nodiscard]] std::span<std::uint8_t> bytes() const {
    return {data_.get(), size_};
  }

 private:
  std::unique_ptr<std::uint8_t, FreeDeleter> data_;
  std::size_t size_ = 0;
};

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Large buffers are aligned to and advised for huge pages: faulting in 4 KiB
// pages, not copying, is what a naive whole-file read spends its time on.
// Where huge pages are off the advice is ignored and nothing changes.
ByteBuffer allocate_buffer(std::int64_t length) {
  if (length < 0) return {};
  const auto size = static_cast<std::size_t>(length);
  if (size < 2 * kHugePage) {
    return {static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size)),
            size};
  }
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  return {static_cast<std::uint8_t*>(p), size};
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
// Hex encoders. Each turns n bytes into "%x " tokens at out and returns the
// number of characters produced; it may scribble up to Output::kSlack bytes
// beyond them.

using Encoder = std::size_t (*)(const std::uint8_t* in, std::size_t n,
                                char* out);

constexpr char kDigits[] = "0123456789abcdef";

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

std::size_t encode_portable(const std::uint8_t* in, std::size_t n, char* out) {
  char* p = out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& token = kTokens[in[i]];
    std::memcpy(p, token.data(), token.size());
    p += token[3];
  }
  return static_cast<std::size_t>(p - out);
}

#ifdef BYTEDUMP_HAVE_AVX2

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

// The encoder places its stores by popcount; without the instruction enabled
// clang emits a bit-twiddling sequence for it instead.
#define BYTEDUMP_AVX2 __attribute__((target("avx2,bmi2,popcnt")))

// ctrl points at the table entry for the eight bytes whose digits fill both
// lanes of digits. The store runs past the tokens; the next one covers that.
BYTEDUMP_AVX2 inline void emit_eight(char* p, __m256i digits,
                                     const std::uint8_t* ctrl) {
  const __m256i tokens = _mm256_or_si256(
      _mm256_shuffle_epi8(
          digits, _mm256_load_si256(reinterpret_cast<const __m256i*>(ctrl))),
      _mm256_set1_epi8(' '));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), tokens);
}

BYTEDUMP_AVX2 inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bit i set: byte i is below 0x10 and has a one-digit token.
BYTEDUMP_AVX2 inline std::uint32_t short_tokens(__m256i v) {
  const __m256i high = _mm256_and_si256(v, _mm256_set1_epi8(char(0xf0)));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(high, _mm256_setzero_si256())));
}

// 32 bytes a step: split nibbles, look up digits, interleave, copy each run
// of eight bytes' digits to both lanes, then compact each run with one
// shuffle. Store addresses come from the token mask by popcount, and the mask
// is taken one step ahead: stores whose addresses wait on fresh loads hold up
// the loads behind them, which costs this loop about a tenth of its speed.
BYTEDUMP_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t n,
                                      char* out) {
  const __m256i lut =
      _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                       'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                       '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const auto* table = kCompact.front().data();
  // Eight mask bits, shifted into place as the byte offset of their entry.
  constexpr std::uint32_t kEntry = 0xff * sizeof(kCompact[0]);

  char* p = out;
  std::size_t i = 0;
  if (n >= 32) {
    __m256i v = load32(in);
    std::uint32_t small = short_tokens(v);
    for (; i + 32 <= n; i += 32) {
      const __m256i next = load32(in + (i + 64 <= n ? i + 32 : i));
      const __m256i hd = _mm256_shuffle_epi8(
          lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      const __m256i ld = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, nibble));
      // Lane 0 holds bytes 0-7 and 8-15, lane 1 bytes 16-23 and 24-31.
      const __m256i first = _mm256_unpacklo_epi8(hd, ld);
      const __m256i second = _mm256_unpackhi_epi8(hd, ld);
      // Where run r's tokens start: 24 characters a run, less one for each
      // short token before it.
      const auto at = [p, small](std::size_t run) {
        const std::uint32_t before =
            small & ((std::uint32_t{1} << (8 * run)) - 1);
        return p + 24 * run - __builtin_popcount(before);
      };
      emit_eight(p, _mm256_permute4x64_epi64(first, 0x44),
                 table + ((small << 5) & kEntry));
      emit_eight(at(1), _mm256_permute4x64_epi64(second, 0x44),
                 table + ((small >> 3) & kEntry));
      emit_eight(at(2), _mm256_permute4x64_epi64(first, 0xee),
                 table + ((small >> 11) & kEntry));
      emit_eight(at(3), _mm256_permute4x64_epi64(second, 0xee),
                 table + ((small >> 19) & kEntry));
      p += 96 - __builtin_popcount(small);
      v = next;
      small = short_tokens(next);
    }
  }
  p += encode_portable(in + i, n - i, p);
  return static_cast<std::size_t>(p - out);
}

#endif

Encoder pick_encoder() {
#ifdef BYTEDUMP_HAVE_AVX2
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt")) {
    return encode_avx2;
  }
#endif
  return encode_portable;
}

// A dump larger than a pipe's default 64 KiB moves markedly faster through a
// 1 MiB pipe (the unprivileged maximum). Only ever grows the pipe; not a pipe,
// or not allowed: no harm.
void widen_stdout_pipe() {
  constexpr int kWide = 1 << 20;
  const int size = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (size >= 0 && size < kWide) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kWide);
}

// The dump line: one token per byte, encoded straight into the output buffer
// in pieces that fit it.
void dump_hex(Output& out, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxToken = 3;
  if (bytes.size() > (std::size_t{64} << 10)) widen_stdout_pipe();
  const Encoder encode = pick_encoder();
  while (!bytes.empty() && out.ok()) {
    const std::size_t take = std::min(bytes.size(), out.room() / kMaxToken);
    if (take == 0) {
      out.flush();
      continue;
    }
    out.advance(encode(bytes.data(), take, out.cursor()));
    bytes = bytes.subspan(take);
  }
  out.text("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Output out;
  if (argc != 2) return finish_with(out, "argc error!!!\n");

  const File file = open_input(argv[1]);
  if (!file) return finish_with(out, "fopen error!!!\n");

  const std::int64_t length = file_length(file);
  out.number_line("flie len = ", length);

  const ByteBuffer buffer = allocate_buffer(length);
  if (!buffer) return finish_with(out, "malloc error!!!\n");

  const std::int64_t count = read_fully(file, buffer.bytes());
  out.number_line("size flie = ", count);
  if (count != length) return finish_with(out, "fread error!!!\n");

  out.text(kSeparator);
  dump_hex(out, buffer.bytes());
  return out.finish(kSuccess);
}
