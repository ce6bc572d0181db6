// The guest's side of the VM memory test, for what busybox can't do: run the
// tool in a memory group with its standard output on a pipe, a widened pipe,
// a socket with a large send buffer, a file or /dev/null, read late where
// asked, its pipe widened or its send buffer raised once the dump has begun,
// beside a neighbour that holds or grows memory, and judge the run from
// outside it: the exact dump (made here from the file itself) or the exact
// refusal, the exit status or signal, the group's oom_kill count and the
// machine's, and the neighbour's life. Linked -static, so that the initramfs
// needs nothing for it.
//
//   guest_helper make FILE BYTES
//   guest_helper run TOOL FILE OUTPUT GROUP [option...]
//   guest_helper fits GROUP MIB
//   guest_helper hold GROUP LEAVE_MIB
//
// OUTPUT is pipe, widepipe, socket, null or file:PATH. run prints one line,
// "ok: ..." or "FAIL: ...", and exits 0 or 1 with it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  std::exit(1);
}

double now() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_ms(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string read_text(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The pids of the processes the kernel's OOM killer has ended, in order,
// from its log ("Killed process PID (name)").
std::vector<long long> oom_victims() {
  const int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
  std::vector<long long> pids;
  if (size <= 0) return pids;
  std::string log(static_cast<std::size_t>(size), '\0');
  const int n = klogctl(3, log.data(), size);  // SYSLOG_ACTION_READ_ALL
  if (n <= 0) return pids;
  log.resize(static_cast<std::size_t>(n));
  const std::string mark = "Killed process ";
  for (std::size_t at = log.find(mark); at != std::string::npos;
       at = log.find(mark, at + 1)) {
    pids.push_back(std::atoll(log.c_str() + at + mark.size()));
  }
  return pids;
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// A key's count in a flat keyed file such as memory.events; -1 without it.
long long keyed(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, key.size() + 1, key + " ") == 0) {
      return std::atoll(line.c_str() + key.size() + 1);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

long long oom_kills(const std::string& group) {
  return keyed(read_text(group + "/memory.events"), "oom_kill");
}

// Every OOM kill of the machine, of a group's or the machine's own killer.
long long machine_oom_kills() {
  return keyed(read_text("/proc/vmstat"), "oom_kill");
}

// Moves the calling process into a group; in the child, before exec.
void join(const std::string& group) {
  if (!write_text(group + "/cgroup.procs", "0\n")) {
    std::fprintf(stderr, "can't join %s: %s\n", group.c_str(),
                 std::strerror(errno));
    _exit(126);
  }
}

// Pseudo-random bytes, so that no compression or same-page merging makes a
// file or a neighbour's memory cheaper than its size.
struct Noise {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(p + i, &v, 8);
    }
  }
};

// MIB of memory, written with noise so that it is resident and no swap
// compresses it; a child that can't have it ends 125.
char* touched(Noise& noise, long long mib) {
  const std::size_t n = static_cast<std::size_t>(mib) << 20;
  char* p = static_cast<char*>(std::malloc(n));
  if (p == nullptr) _exit(125);
  noise.fill(p, n);
  return p;
}

int make(const char* path, long long bytes) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(std::string("open ") + path + ": " + std::strerror(errno));
  std::vector<char> block(1 << 16);
  Noise noise;
  for (long long left = bytes; left > 0;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<long long>(left, 1 << 16));
    noise.fill(block.data(), block.size());
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write");
    left -= static_cast<long long>(n);
  }
  if (close(fd) != 0) die("close");
  return 0;
}

// The tool's report of a file, made here a piece at a time from the file's
// own bytes, and held against what the tool wrote as it arrives.
class Report {
 public:
  explicit Report(const std::string& file) {
    fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) die("can't open " + file);
    size_ = st.st_size;
    const std::string len = std::to_string(size_);
    want_ = "flie len = " + len + "\nsize flie = " + len + "\n" +
            std::string(49, '-') + ">\n";
    refusal_ = "flie len = " + len + "\nmalloc error!!!\n";
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() { close(fd_); }

  void feed(const char* p, std::size_t n) {
    if (head_.size() < 256) head_.append(p, std::min<std::size_t>(n, 256));
    total_ += n;
    while (n > 0 && matches_) {
      if (at_ == want_.size() && !refill()) {
        matches_ = false;  // more than the whole dump
        break;
      }
      const std::size_t k = std::min(n, want_.size() - at_);
      if (std::memcmp(p, want_.data() + at_, k) != 0) {
        for (std::size_t i = 0; i < k; ++i) {
          if (p[i] != want_[at_ + i]) {
            mismatch_ = matched_ + i;
            break;
          }
        }
        matches_ = false;
        break;
      }
      at_ += k;
      matched_ += k;
      p += k;
      n -= k;
    }
  }
  [[nodiscard]] bool whole_dump() {
    if (!matches_) return false;
    if (at_ == want_.size() && refill()) return false;
    return at_ == want_.size();
  }
  [[nodiscard]] bool refusal() const {
    return head_ == refusal_ && total_ == refusal_.size();
  }
  [[nodiscard]] std::string describe() const {
    std::string head = head_.substr(0, 40);
    for (char& c : head) {
      if (c == '\n') c = '|';
    }
    return std::to_string(total_) + " bytes, first differing at " +
           std::to_string(matches_ ? matched_ : mismatch_) + ", starting \"" +
           head + "\"";
  }
  [[nodiscard]] long long size() const { return size_; }

 private:
  // The next piece of the expected output; false past its end.
  bool refill() {
    if (ended_) return false;
    unsigned char in[8192];
    const ssize_t n = read(fd_, in, sizeof in);
    if (n < 0) die("read of the input");
    want_.clear();
    at_ = 0;
    static const char* const kDigits = "0123456789abcdef";
    for (ssize_t i = 0; i < n; ++i) {
      if (in[i] >= 16) want_ += kDigits[in[i] >> 4];
      want_ += kDigits[in[i] & 15];
      want_ += ' ';
    }
    if (n == 0) {
      want_ += '\n';
      ended_ = true;
    }
    return true;
  }

  int fd_ = -1;
  long long size_ = 0;
  std::string want_;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool matches_ = true;
  std::uint64_t matched_ = 0;
  std::uint64_t mismatch_ = 0;
  std::uint64_t total_ = 0;
  std::string head_;
  std::string refusal_;
};

// A process in the group that holds memory, and on a signal from the parent
// grows to more, a step at a time; it then stays until it is killed.
struct Neighbour {
  pid_t pid = -1;
  int go = -1;

  void start(const std::string& group, long long hold_mib,
             long long grow_to_mib) {
    int ready[2];
    int start[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0) {
      die("pipe");
    }
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      join(group);
      Noise noise;
      touched(noise, hold_mib);
      if (write(ready[1], "r", 1) != 1) _exit(124);
      char c = 0;
      if (read(start[0], &c, 1) == 1) {
        // A step every 40 ms: still within the tool's run, but slow enough
        // that once the kernel has ended the tool, its memory is back
        // before the next step asks (under emulation, a step every 10 ms
        // was seen to come first, and the neighbour was ended as well).
        for (long long m = hold_mib; m < grow_to_mib; ++m) {
          touched(noise, 1);
          sleep_ms(40);
        }
      }
      for (;;) pause();
    }
    close(ready[1]);
    close(start[0]);
    go = start[1];
    char c = 0;
    if (read(ready[0], &c, 1) != 1) die("the neighbour died before it held");
    close(ready[0]);
  }
  void grow() const {
    if (go >= 0 && write(go, "g", 1) != 1) die("can't start the neighbour");
  }
  // Whether it still runs; it is ended and reaped either way.
  [[nodiscard]] std::string finish() const {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    std::string fate = "alive";
    if (got == pid) {
      fate = WIFSIGNALED(status)
                 ? "killed by signal " + std::to_string(WTERMSIG(status))
                 : "exited " + std::to_string(WEXITSTATUS(status));
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return fate;
  }
};

struct Options {
  std::string tool, file, output, group;
  std::vector<std::string> watch;  // groups whose oom_kill counts too
  long late_ms = 0;
  long long buffer = 0;  // SO_SNDBUFFORCE or F_SETPIPE_SZ; 0 leaves it
  // Once the dump has begun: the reader widens the pipe to this, or another
  // holder of the tool's end of the socket forces its send buffer to this.
  long long widen = 0, raise = 0;
  std::string expect = "either";
  double timeout = 60;
  double within = 0;
  long long hold_mib = 0, grow_to_mib = 0;
  std::string cgns;      // "", "inherit", "mount" or "cover"
  std::string cgns_sub;  // a child of the namespace's root to move into
};

Options parse(int argc, char** argv) {
  if (argc < 6) die("usage: run TOOL FILE OUTPUT GROUP [option...]");
  Options o;
  o.tool = argv[2];
  o.file = argv[3];
  o.output = argv[4];
  o.group = argv[5];
  for (int i = 6; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) die("no value for " + key);
    const char* v = argv[i + 1];
    if (key == "--watch") {
      o.watch.emplace_back(v);
    } else if (key == "--late-ms") {
      o.late_ms = std::atol(v);
    } else if (key == "--buffer") {
      o.buffer = std::atoll(v);
    } else if (key == "--widen") {
      o.widen = std::atoll(v);
    } else if (key == "--raise") {
      o.raise = std::atoll(v);
    } else if (key == "--expect") {
      o.expect = v;
    } else if (key == "--timeout") {
      o.timeout = std::atof(v);
    } else if (key == "--within") {
      o.within = std::atof(v);
    } else if (key == "--hold-mib") {
      o.hold_mib = std::atoll(v);
    } else if (key == "--grow-to-mib") {
      o.grow_to_mib = std::atoll(v);
    } else if (key == "--cgns") {
      o.cgns = v;
    } else if (key == "--cgns-sub") {
      o.cgns_sub = v;
    } else {
      die("unknown option " + key);
    }
  }
  return o;
}

// In the tool's child: into a cgroup namespace rooted at the group, with or
// without a cgroup2 mount of its own, and then perhaps one level down. What
// the child then sees goes back to the parent as evidence.
void enter_namespace(const Options& o, int evidence) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    _exit(122);
  };
  if (unshare(CLONE_NEWCGROUP) != 0) fail("unshare(CLONE_NEWCGROUP)");
  if (o.cgns == "mount" || o.cgns == "cover") {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail("making / private");
    }
    // The same file system can't be mounted on its own mount's root: the
    // outer mount goes first, or a tmpfs covers it, which leaves it listed
    // in mountinfo, hidden, as in a container whose /sys/fs/cgroup was
    // mounted over.
    const bool cleared =
        o.cgns == "mount"
            ? umount2("/sys/fs/cgroup", MNT_DETACH) == 0
            : mount("cover", "/sys/fs/cgroup", "tmpfs", 0, nullptr) == 0;
    if (!cleared) fail("making way at /sys/fs/cgroup");
    if (mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      fail("mounting cgroup2");
    }
  }
  if (!o.cgns_sub.empty()) {
    // Through the mount the child sees: the outer one shows the whole tree,
    // its own shows the namespace's root at the top.
    const std::string base = o.cgns == "inherit" ? o.group : "/sys/fs/cgroup";
    join(base + "/" + o.cgns_sub);
  }
  std::string seen = read_text("/proc/self/cgroup");
  // The root of the cgroup2 mount visible at /sys/fs/cgroup: the last one.
  const std::string info = read_text("/proc/self/mountinfo");
  std::string root;
  int mounts = 0;
  for (std::size_t at = 0; at < info.size();) {
    std::size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    const std::string line = info.substr(at, end - at);
    at = end + 1;
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    ++mounts;
    // Fields: id parent dev root mountpoint ...
    std::size_t f = 0;
    for (int skip = 0; skip < 3; ++skip) f = line.find(' ', f) + 1;
    const std::size_t e = line.find(' ', f);
    const std::size_t pe = line.find(' ', e + 1);
    if (line.substr(e + 1, pe - e - 1) == "/sys/fs/cgroup") {
      root = line.substr(f, e - f);
    }
  }
  if (!seen.empty() && seen.back() == '\n') seen.pop_back();
  const std::string report = "cgroup " + seen + " mount-root " + root + " of " +
                             std::to_string(mounts) + " cgroup2";
  if (write(evidence, report.data(), report.size()) < 0) fail("evidence");
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<std::string> watched = {o.group};
  watched.insert(watched.end(), o.watch.begin(), o.watch.end());
  std::vector<long long> kills_before(watched.size());
  for (std::size_t i = 0; i < watched.size(); ++i) {
    kills_before[i] = oom_kills(watched[i]);
  }
  if (kills_before[0] < 0) die("no memory.events in " + o.group);
  const long long machine_kills_before = machine_oom_kills();
  if (machine_kills_before < 0) die("no oom_kill in /proc/vmstat");

  Neighbour neighbour;
  if (o.hold_mib > 0) neighbour.start(o.group, o.hold_mib, o.grow_to_mib);

  // Standard output for the tool, and the end the parent reads.
  int out = -1;
  int in = -1;
  std::string details;
  const bool streamed =
      o.output == "pipe" || o.output == "widepipe" || o.output == "socket";
  if (o.output == "pipe" || o.output == "widepipe") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
    in = p[0];
    out = p[1];
    if (o.output == "widepipe") {
      const int asked = static_cast<int>(o.buffer);
      fcntl(out, F_SETPIPE_SZ, asked);
      const int got = fcntl(out, F_GETPIPE_SZ);
      if (got != asked) {
        die("pipe is " + std::to_string(got) + " bytes, asked " +
            std::to_string(asked));
      }
      details += " pipe=" + std::to_string(got);
    }
  } else if (o.output == "socket") {
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) {
      die("socketpair");
    }
    in = s[0];
    out = s[1];
    const int asked = static_cast<int>(o.buffer);
    if (asked > 0 && setsockopt(out, SOL_SOCKET, SO_SNDBUFFORCE, &asked,
                                sizeof asked) != 0) {
      die(std::string("SO_SNDBUFFORCE: ") + std::strerror(errno));
    }
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(out, SOL_SOCKET, SO_SNDBUF, &got, &len);
    // The kernel doubles what is asked, for its own bookkeeping.
    if (got < asked) {
      die("send buffer is " + std::to_string(got) + " bytes, asked " +
          std::to_string(asked));
    }
    details += " sndbuf=" + std::to_string(got);
  } else if (o.output == "null") {
    out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (o.output.rfind("file:", 0) == 0) {
    out = open(o.output.c_str() + 5, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
               0644);
  } else {
    die("unknown output " + o.output);
  }
  if (out < 0) die("can't open the output");
  // The other holder of the tool's end, which raises its send buffer.
  int holder = -1;
  if (o.raise > 0) {
    if (o.output != "socket") die("--raise is for a socket");
    holder = fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (holder < 0) die("dup");
  }
  if (o.widen > 0 && o.output != "pipe" && o.output != "widepipe") {
    die("--widen is for a pipe");
  }

  int evidence[2];
  if (pipe2(evidence, O_CLOEXEC) != 0) die("pipe");
  Report report(o.file);
  const double started = now();
  const std::size_t victims_before = oom_victims().size();
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    join(o.group);
    if (!o.cgns.empty()) enter_namespace(o, evidence[1]);
    if (dup2(out, STDOUT_FILENO) < 0) _exit(120);
    execl(o.tool.c_str(), o.tool.c_str(), o.file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out);
  close(evidence[1]);
  neighbour.grow();

  const double deadline = started + o.timeout;
  bool timed_out = false;
  if (streamed) {
    if (o.widen > 0 || o.raise > 0) {
      // Past the check: more than the report's first lines are queued.
      // Until then, or until the tool has ended, nothing is touched.
      int held = 0;
      siginfo_t info = {};
      while (now() < deadline) {
        if (ioctl(in, FIONREAD, &held) == 0 && held > 4096) break;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(child), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child) {
          break;
        }
        sleep_ms(1);
      }
      details += " begun=" + std::to_string(held);
      if (o.widen > 0) {
        const int got = fcntl(in, F_SETPIPE_SZ, static_cast<int>(o.widen));
        details += " widened=" + std::to_string(got);
      } else {
        const int asked = static_cast<int>(o.raise);
        int got = -1;
        socklen_t len = sizeof got;
        // The kernel doubles what it is given. Read back at once, the size
        // may already be the tool's again: it sets the buffer back before
        // each write, so the call's success is the evidence.
        if (setsockopt(holder, SOL_SOCKET, SO_SNDBUFFORCE, &asked,
                       sizeof asked) != 0 ||
            getsockopt(holder, SOL_SOCKET, SO_SNDBUF, &got, &len) != 0) {
          details += " raised=-1";
        } else {
          details += " raised=" + std::to_string(2 * asked) +
                     " read-back=" + std::to_string(got);
        }
        // Its end stays open until the tool closes its own.
        close(holder);
        holder = -1;
      }
    }
    // A late reader lets the kernel hold what the tool writes meanwhile.
    if (o.late_ms > 0) {
      sleep_ms(o.late_ms);
      int held = 0;
      ioctl(in, FIONREAD, &held);
      details += " held-late=" + std::to_string(held);
      // What the group holds meanwhile: the buffer and, if charged, the
      // queue.
      std::string current = read_text(o.group + "/memory.current");
      if (!current.empty() && current.back() == '\n') current.pop_back();
      details += " group-then=" + current;
      if (o.output == "widepipe" || o.widen > 0) {
        details += " pipe-then=" + std::to_string(fcntl(in, F_GETPIPE_SZ));
      }
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      const double left = deadline - now();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      pollfd p = {in, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      const ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      report.feed(buf.data(), static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (now() > deadline) {
      timed_out = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    sleep_ms(5);
  }
  const double took = now() - started;
  if (in >= 0) close(in);

  std::string seen;
  char buf[512];
  const ssize_t n = read(evidence[0], buf, sizeof buf);
  if (n > 0) seen.assign(buf, static_cast<std::size_t>(n));
  close(evidence[0]);

  if (o.output.rfind("file:", 0) == 0) {
    const std::string path = o.output.substr(5);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> chunk(1 << 16);
    ssize_t got = 0;
    while (fd >= 0 && (got = read(fd, chunk.data(), chunk.size())) > 0) {
      report.feed(chunk.data(), static_cast<std::size_t>(got));
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());  // its pages are charged to the group
  }

  const std::string fate = o.hold_mib > 0 ? neighbour.finish() : "";
  std::vector<long long> kills(watched.size());
  for (std::size_t i = 0; i < watched.size(); ++i) {
    kills[i] = oom_kills(watched[i]) - kills_before[i];
  }
  // Last, as the machine's killer may strike a group not watched.
  watched.emplace_back("machine");
  kills.push_back(machine_oom_kills() - machine_kills_before);

  // What the run was.
  std::string outcome;
  const bool checked = o.output != "null";
  if (timed_out) {
    outcome = "timed out";
  } else if (WIFSIGNALED(status)) {
    outcome = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) == 0 && (!checked || report.whole_dump())) {
    outcome = "dump";
  } else if (WEXITSTATUS(status) == 255 && (!checked || report.refusal())) {
    outcome = "refused";
  } else {
    outcome = "status " + std::to_string(WEXITSTATUS(status)) + " with " +
              report.describe();
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s in %.2fs, oom_kill +%lld",
                outcome.c_str(), took, kills[0]);
  details = line + details;
  for (std::size_t i = 1; i < watched.size(); ++i) {
    if (watched[i] == "machine" && kills[i] == 0) continue;
    details += " (" + watched[i] + " +" + std::to_string(kills[i]) + ")";
  }
  if (!fate.empty()) details += ", neighbour " + fate;
  if (!seen.empty()) details += ", saw " + seen;

  // What was asked of it.
  std::string wrong;
  const bool killed_by_oom = WIFSIGNALED(status) &&
                             WTERMSIG(status) == SIGKILL && kills[0] == 1 &&
                             !timed_out;
  // Whether the tool was the first process the kernel ended in this run.
  // Under emulation the kernel has been seen to end a growing neighbour as
  // well, once the tool had gone: no check can prevent that, and what the
  // tool answers for is that it goes first (it volunteers, with
  // oom_score_adj 1000).
  const std::vector<long long> victims = oom_victims();
  const bool tool_first = WIFSIGNALED(status) &&
                          WTERMSIG(status) == SIGKILL &&
                          victims.size() > victims_before &&
                          victims[victims_before] == child && !timed_out;
  if (victims.size() > victims_before) {
    details += " first-killed=" + std::to_string(victims[victims_before]) +
               (victims[victims_before] == child ? "(the tool)" : "");
  }
  if (o.expect == "dump" && outcome != "dump") {
    wrong = "not dumped";
  } else if (o.expect == "refused" && outcome != "refused") {
    wrong = "not refused";
  } else if (o.expect == "either" && outcome != "dump" &&
             outcome != "refused") {
    wrong = "neither dumped nor refused";
  } else if (o.expect == "survive" && outcome != "dump" &&
             outcome != "refused" && !tool_first) {
    wrong = "neither dumped, refused nor the first killed";
  }
  // After the tool, the neighbour alone may have been ended too.
  const bool then_neighbour = o.expect == "survive" && tool_first &&
                              !killed_by_oom && kills[0] == 2 &&
                              victims.size() == victims_before + 2;
  for (std::size_t i = 0; wrong.empty() && i < kills.size(); ++i) {
    long long allowed = 0;
    if (o.expect == "survive" && tool_first) allowed = then_neighbour ? 2 : 1;
    if (kills[i] > allowed) wrong = "the kernel's OOM killer ran";
  }
  if (wrong.empty() && !fate.empty() && fate != "alive" && !then_neighbour) {
    wrong = "the neighbour is gone";
  }
  if (wrong.empty() && o.within > 0 && took > o.within) {
    wrong = "slower than " + std::to_string(static_cast<int>(o.within)) + "s";
  }
  std::printf("%s: %s%s\n", wrong.empty() ? "ok" : "FAIL",
              wrong.empty() ? "" : (wrong + ": ").c_str(), details.c_str());
  return wrong.empty() ? 0 : 1;
}

// Whether MIB of touched memory can live in the group: the process holds it
// until the swap it took is read, then ends.
int fits(const char* group, long long mib) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    join(group);
    Noise noise;
    touched(noise, mib);
    if (write(ready[1], "r", 1) != 1) _exit(124);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  const std::string swapped =
      read_text(std::string(group) + "/memory.swap.current");
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("%s swap %s", held ? "fits" : "killed",
              swapped.empty() ? "?\n" : swapped.c_str());
  return held ? 0 : 1;
}

// A process in the group that takes touched memory, a step at a time,
// until the machine has no more than LEAVE MiB available (MemAvailable), and
// holds it until it is killed. Once it holds it all, its id and how much it
// holds are printed; it keeps no descriptor of the caller's, so that a
// shell's $(...) ends. On SIGUSR1 it takes or gives back memory until LEAVE
// MiB are available again, give or take a step, so that each row of a table
// starts in the same world whatever the kernel did meanwhile; never during
// a row, where it would make room for the tool.
long long available_mib() {
  return keyed(read_text("/proc/meminfo"), "MemAvailable:") / 1024;
}

volatile sig_atomic_t rebalance_asked = 0;
extern "C" void ask_rebalance(int) { rebalance_asked = 1; }

int hold(const char* group, long long leave_mib) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    join(group);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    setsid();
    struct sigaction on_usr1 = {};
    on_usr1.sa_handler = ask_rebalance;
    sigaction(SIGUSR1, &on_usr1, nullptr);
    Noise noise;
    std::vector<char*> chunks;
    constexpr long long kStep = 2;  // MiB
    const auto take_until_left = [&] {
      while (available_mib() > leave_mib) {
        chunks.push_back(touched(noise, kStep));
      }
    };
    take_until_left();
    const long long held = kStep * static_cast<long long>(chunks.size());
    if (write(ready[1], &held, sizeof held) != sizeof held) _exit(124);
    close(ready[1]);
    for (;;) {
      pause();
      if (rebalance_asked == 0) continue;
      rebalance_asked = 0;
      while (available_mib() < leave_mib - kStep && !chunks.empty()) {
        std::free(chunks.back());
        chunks.pop_back();
      }
      take_until_left();
    }
  }
  close(ready[1]);
  long long held = 0;
  if (read(ready[0], &held, sizeof held) != sizeof held) {
    die("the holder died before it held");
  }
  std::printf("%d %lld\n", static_cast<int>(pid), held);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc == 4) return make(argv[2], std::atoll(argv[3]));
  if (what == "run") return run(argc, argv);
  if (what == "fits" && argc == 4) return fits(argv[2], std::atoll(argv[3]));
  if (what == "hold" && argc == 4) return hold(argv[2], std::atoll(argv[3]));
  die("usage: guest_helper make FILE BYTES | run ... | fits GROUP MIB | "
      "hold GROUP LEAVE_MIB");
}
