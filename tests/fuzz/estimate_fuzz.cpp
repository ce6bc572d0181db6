// The whole estimate, memory_room, on a world of texts split from the input
// ("=== /proc/meminfo", "=== /proc/self/mountinfo", "=== /proc/self/cgroup",
// "=== /proc/sys/vm/swappiness", "=== /proc/spl/kstat/zfs/arcstats", and for
// each level L of a group, L = 0 its own folder, "=== v2/L/memory.max" and
// so on, "v1/L/..." for the v1 memory group; "=== v2/cgroup.procs" lists the
// process, id 4242, in its group): the same parsers and sums the tool runs
// on the kernel's files. A file missing from the input can't be read.
//
// Held against figures the target reads with its own parsers: the room is
// there exactly when the host's figure or some level walked is complete;
// it never exceeds the host's figure (MemAvailable and SwapFree, and ZFS's
// cache above its floor), nor any complete level's limit plus free swap
// (a group's swap room is added per level, no more than SwapFree), and it
// never wraps: it is at least the least of the host's figure and each
// complete level's limit less its usage. The charge of a run of the sizes
// in "=== run" never wraps either.

#define BYTEDUMP_NO_MAIN
#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

namespace {

using fuzz::check;
using fuzz::show;
using Number = std::optional<std::uint64_t>;

constexpr std::uint64_t kPid = 4242;
constexpr std::size_t kMostLevels = 8;

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t kib(std::uint64_t n) {
  return n > UINT64_MAX / 1024 ? UINT64_MAX : n * 1024;
}

const char* kHierarchy[] = {"v2", "v1"};

struct TextWorld {
  fuzz::Files files;
  bool walked[2] = {false, false};
  std::size_t levels[2] = {0, 0};

  static Residence swap_residence(const char* name) {
    return residence_by_name(name);
  }
  // Its texts name no group beside the path, at the top or anywhere.
  static ByteCount protected_at_top(const Group& /*group*/) { return 0; }
  Source text(const std::string& path) const {
    const auto it = files.find(path);
    if (it == files.end()) return {};
    return Text(it->second);
  }
  [[nodiscard]] bool exists(const char* path) const {
    return files.contains(path);
  }
  template <class Level>
  std::optional<ByteCount> walk_up(const Group& group, Level level) {
    const auto h = static_cast<std::size_t>(group.hierarchy);
    const std::string at = kHierarchy[h];
    if (!group.mount_point) return {};
    const Source procs = text(at + "/cgroup.procs");
    if (!procs || !lists_process(procs->view(), kPid)) return {};
    walked[h] = true;
    std::optional<ByteCount> room;
    for (std::size_t l = 0; l < levels[h]; ++l) {
      const std::string folder = at + "/" + std::to_string(l) + "/";
      const auto read = [&](const char* name) { return text(folder + name); };
      // No group beside the path: its texts name none.
      const auto beside = [](const auto&) {};
      room = l == 0 ? level(read, beside) : least(room, level(read, beside));
    }
    return room;
  }
};

// A file's first line as a number, by the target's own parser.
Number first(const fuzz::Files& files, const std::string& name) {
  const auto it = files.find(name);
  if (it == files.end()) return {};
  const auto line = fuzz::reference_first_line(it->second);
  return line ? fuzz::reference_number(*line) : std::nullopt;
}

// A named value of a file, by the target's own parser.
Number value(const fuzz::Files& files, const std::string& name,
             std::string_view key, std::size_t column = 1) {
  const auto it = files.find(name);
  if (it == files.end()) return {};
  return fuzz::reference_value(it->second, key, column);
}

// What a complete source bounds the room by: at most high, at least low.
struct Bound {
  std::string what;
  std::uint64_t high;
  std::uint64_t low;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  TextWorld world;
  world.files = fuzz::split_files(fuzz::input(data, size));
  const fuzz::Files& files = world.files;
  for (const auto& [name, text] : files) {
    for (std::size_t h = 0; h < 2; ++h) {
      const std::string at = std::string(kHierarchy[h]) + "/";
      if (!name.starts_with(at) || name.size() <= at.size() + 1) continue;
      const char digit = name[at.size()];
      if (digit >= '0' && digit < '0' + static_cast<int>(kMostLevels) &&
          name[at.size() + 1] == '/') {
        world.levels[h] =
            std::max<std::size_t>(world.levels[h], digit - '0' + 1);
      }
    }
  }
  world.levels[0] = std::max<std::size_t>(world.levels[0], 1);
  world.levels[1] = std::max<std::size_t>(world.levels[1], 1);

  const auto room = memory_room(world);

  std::vector<Bound> bounds;
  const Number available = value(files, "/proc/meminfo", "MemAvailable:");
  const Number swap = value(files, "/proc/meminfo", "SwapFree:");
  const std::uint64_t swap_free = available && swap ? kib(*swap) : 0;
  if (available && swap) {
    std::optional<std::uint64_t> host = add(kib(*available), swap_free);
    constexpr const char* kArc = "/proc/spl/kstat/zfs/arcstats";
    if (files.contains(kArc)) {
      const Number arc = value(files, kArc, "size", 2);
      const Number floor = value(files, kArc, "c_min", 2);
      host = arc && floor
                 ? std::optional(add(*host, *arc > *floor ? *arc - *floor : 0))
                 : std::nullopt;
    }
    if (host) bounds.push_back({"the host's", *host, *host});
  }
  for (std::size_t h = 0; h < 2; ++h) {
    if (!world.walked[h]) continue;
    for (std::size_t l = 0; l < world.levels[h]; ++l) {
      const std::string at =
          std::string(kHierarchy[h]) + "/" + std::to_string(l) + "/";
      Number limit;
      Number usage;
      bool stat = false;
      if (h == 0) {
        const Number max = first(files, at + "memory.max");
        const Number high = first(files, at + "memory.high");
        limit = max ? max : high;
        if (max && high) limit = std::min(*max, *high);
        usage = first(files, at + "memory.current");
        stat = value(files, at + "memory.stat", "file") &&
               value(files, at + "memory.stat", "shmem") &&
               value(files, at + "memory.stat", "unevictable");
      } else {
        limit = value(files, at + "memory.stat", "hierarchical_memory_limit");
        usage = first(files, at + "memory.usage_in_bytes");
        stat = value(files, at + "memory.stat", "total_cache") &&
               value(files, at + "memory.stat", "total_shmem") &&
               value(files, at + "memory.stat", "total_unevictable");
      }
      if (!limit || !usage || !stat) continue;
      bounds.push_back(
          {at, add(*limit, swap_free), *limit > *usage ? *limit - *usage : 0});
    }
  }

  check(room.has_value() == !bounds.empty(), "room " + show(room) + ", but " +
                                                 std::to_string(bounds.size()) +
                                                 " complete sources");
  if (room) {
    std::uint64_t low = UINT64_MAX;
    for (const Bound& b : bounds) {
      check(*room <= b.high, "room " + std::to_string(*room) + " above " +
                                 b.what + " bound " + std::to_string(b.high));
      low = std::min(low, b.low);
    }
    check(*room >= low, "room " + std::to_string(*room) +
                            " below every source's least, " +
                            std::to_string(low) + ": wrapped");
  }

  const Number run_size = first(files, "run");
  if (run_size) {
    const std::uint64_t output = value(files, "run", "output").value_or(0);
    const std::uint64_t charge = charge_of_run(*run_size, output);
    check(charge >= add(*run_size, output),
          "charge " + std::to_string(charge) + " of a run of " +
              std::to_string(*run_size) + " and " + std::to_string(output));
  }
  return 0;
}
