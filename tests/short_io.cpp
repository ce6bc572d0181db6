// LD_PRELOAD shim for the tests: makes read(2) and write(2) short and
// sprinkles EINTR, as slow devices, pipes and signals do, so that the tool's
// loops are shown to resume where they left off.
//
//   SHORT_IO_MAX=N          at most N bytes a call (default 7; 0: no limit,
//                           for a run that wants only the EINTRs or the gate)
//   SHORT_IO_EINTR_EVERY=K  every K-th call fails with EINTR first (0: never)
//   SHORT_IO_REPORT=PATH    at exit, what the shim did, written to PATH
//                           (short_io_report.h)
//   SHORT_IO_GATE=DIR       the first SHORT_IO_GATE_READS reads (default 1)
//                           each wait at a gate before they start: a byte
//                           written to the FIFO DIR/entered says the read has
//                           begun, and it goes on once a byte can be read
//                           from the FIFO DIR/proceed. The test holds both
//                           FIFOs open, so that neither open blocks.
//
// A fortified build calls __read_chk in place of read, so that entry point is
// replaced too: a shim that a build bypasses would make no fault at all, and
// the report shows it.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "short_io_report.h"

namespace {

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

ShimReport counts;

// Shortens a request, or says that this call is to fail with EINTR.
bool interrupted(std::size_t& count, std::size_t& shortened) {
  static const std::size_t max_bytes = setting("SHORT_IO_MAX", 7);
  static const std::size_t eintr_every = setting("SHORT_IO_EINTR_EVERY", 0);
  static std::size_t calls = 0;
  if (eintr_every != 0 && ++calls % eintr_every == 0) {
    ++counts.interrupted;
    errno = EINTR;
    return true;
  }
  if (max_bytes != 0 && count > max_bytes) {
    count = max_bytes;
    ++shortened;
  }
  return false;
}

// A FIFO of the gate's folder, opened by system calls; -1 on failure.
int open_gate(const char* dir, const char* name, int flags) {
  std::array<char, 4096> path{};
  const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, name);
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return -1;
  return static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path.data(), flags | O_CLOEXEC));
}

// Says the read has begun, then waits to be let on. A gate that can't be
// passed ends the process, so that the test sees it rather than a read
// that went ahead unheld.
void pass_gate() {
  static const char* const dir = std::getenv("SHORT_IO_GATE");
  static std::size_t left = setting("SHORT_IO_GATE_READS", 1);
  if (dir == nullptr || left == 0) return;
  --left;
  char byte = 'r';
  const int entered = open_gate(dir, "entered", O_WRONLY);
  const bool said = entered >= 0 && syscall(SYS_write, entered, &byte, 1) == 1;
  const int proceed = open_gate(dir, "proceed", O_RDONLY);
  const bool let_on = proceed >= 0 && syscall(SYS_read, proceed, &byte, 1) == 1;
  syscall(SYS_close, entered);
  syscall(SYS_close, proceed);
  if (!said || !let_on) std::abort();
}

ssize_t shim_read(int fd, void* buf, std::size_t count) {
  ++counts.reads;
  pass_gate();
  if (interrupted(count, counts.short_reads)) return -1;
  return syscall(SYS_read, fd, buf, count);
}

// Written by system calls, past the shim's own write.
__attribute__((destructor)) void report() {
  const char* path = std::getenv("SHORT_IO_REPORT");
  if (path == nullptr) return;
  std::array<char, 160> text{};
  const std::size_t n = format_shim_report(counts, text.data(), text.size());
  const auto fd =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0 || n == 0) return;
  syscall(SYS_write, fd, text.data(), n);
  syscall(SYS_close, fd);
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* buf, std::size_t count) {
  return shim_read(fd, buf, count);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ssize_t __read_chk(int fd, void* buf, std::size_t count,
                              std::size_t buflen) {
  if (count > buflen) std::abort();  // what the checked read would do
  return shim_read(fd, buf, count);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void* buf, std::size_t count) {
  ++counts.writes;
  if (interrupted(count, counts.short_writes)) return -1;
  return syscall(SYS_write, fd, buf, count);
}
