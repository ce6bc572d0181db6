// LD_PRELOAD shim for the tests: makes read(2) and write(2) short and
// sprinkles EINTR, as slow devices, pipes and signals do, so that the tool's
// loops are shown to resume where they left off.
//
//   SHORT_IO_MAX=N          at most N bytes a call (default 7)
//   SHORT_IO_EINTR_EVERY=K  every K-th call fails with EINTR first (0: never)

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

// Shortens a request, or says that this call is to fail with EINTR.
bool interrupted(std::size_t& count) {
  static const std::size_t max_bytes = setting("SHORT_IO_MAX", 7);
  static const std::size_t eintr_every = setting("SHORT_IO_EINTR_EVERY", 0);
  static std::size_t calls = 0;
  if (eintr_every != 0 && ++calls % eintr_every == 0) {
    errno = EINTR;
    return true;
  }
  if (max_bytes != 0 && count > max_bytes) count = max_bytes;
  return false;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* buf, std::size_t count) {
  if (interrupted(count)) return -1;
  return syscall(SYS_read, fd, buf, count);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void* buf, std::size_t count) {
  if (interrupted(count)) return -1;
  return syscall(SYS_write, fd, buf, count);
}
