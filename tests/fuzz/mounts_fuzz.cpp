// The group paths from /proc/self/cgroup and their mounts from mountinfo,
// both texts split from the input ("=== cgroup", "=== mountinfo"; an input
// without them is all mountinfo, for the groups "/" of both hierarchies).
// The paths are those of the last v2 line and the last line naming the
// memory controller. A mount found is the unescaped mount point of a line
// of its hierarchy that no later line covers (at the same point or a
// folder above it), and the part of the path below its root lies within
// the path. A plain path, with no "..", whose hierarchy has a mount of
// root "/" that no later line covers, is found.

#define BYTEDUMP_NO_MAIN
#include <algorithm>

#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

namespace {

using fuzz::check;

struct Paths {
  std::optional<std::string> v2;
  std::optional<std::string> v1;
};

Paths reference_paths(std::string_view cgroup) {
  Paths paths;
  for (const std::string& line : fuzz::reference_lines(cgroup)) {
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::vector<std::string> items;
    std::istringstream list(controllers);
    for (std::string item; std::getline(list, item, ',');)
      items.push_back(item);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) paths.v2 = path;
    if (std::find(items.begin(), items.end(), "memory") != items.end()) {
      paths.v1 = path;
    }
  }
  return paths;
}

// A mountinfo line as the reference reads it.
struct Mount {
  std::string point;
  std::string root;
  std::string type;
  std::vector<std::string> options;  // the super options
};

std::vector<Mount> reference_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (const std::string& line : fuzz::reference_lines(mountinfo)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto fields = fuzz::reference_fields(line);
    const auto tail = fuzz::reference_fields(line.substr(dash + 3));
    Mount m;
    m.point = fuzz::reference_unescape(fields.size() > 4 ? fields[4] : "");
    m.root = fuzz::reference_unescape(fields.size() > 3 ? fields[3] : "");
    m.type = tail.empty() ? "" : tail[0];
    std::istringstream list(tail.size() > 2 ? tail[2] : "");
    for (std::string item; std::getline(list, item, ',');) {
      m.options.push_back(item);
    }
    mounts.push_back(m);
  }
  return mounts;
}

bool covered(const std::string& point, const std::string& mounted) {
  return point == "/" || point == mounted ||
         (mounted.size() > point.size() &&
          mounted.compare(0, point.size(), point) == 0 &&
          mounted[point.size()] == '/');
}

bool of_hierarchy(const Mount& m, Hierarchy h) {
  if (h == Hierarchy::kV2) return m.type == "cgroup2";
  return m.type == "cgroup" && std::find(m.options.begin(), m.options.end(),
                                         "memory") != m.options.end();
}

void check_mount(const Group& g, const std::vector<Mount>& mounts,
                 const char* name) {
  const std::string what = std::string(name) + " group ";
  // Whether line i of its hierarchy is seen: no later line covers it.
  const auto visible = [&](std::size_t i) {
    return std::none_of(mounts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        mounts.end(), [&](const Mount& later) {
                          return covered(later.point, mounts[i].point);
                        });
  };
  if (g.mount_point) {
    const std::string found(g.mount_point.view());
    bool from_a_line = false;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      from_a_line = from_a_line || (of_hierarchy(mounts[i], g.hierarchy) &&
                                    mounts[i].point == found && visible(i));
    }
    check(from_a_line, what + "at \"" + found +
                           "\", which no visible mount of its kind has");
    check(g.path && g.below <= g.path.view().size(),
          what + "path below its root past its end");
    const char* rest = relative(g.path.view(), g.below);
    const std::string_view path = g.path.view();
    check(std::strcmp(rest, ".") == 0 ||
              (rest >= path.data() && rest <= path.data() + path.size()),
          what + "relative path outside its path");
  }
  if (!g.path) return;
  const std::string_view path = g.path.view();
  if (path.find("..") != std::string_view::npos) return;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (of_hierarchy(mounts[i], g.hierarchy) && mounts[i].root == "/" &&
        visible(i)) {
      check(static_cast<bool>(g.mount_point),
            what + "not found, though \"" + mounts[i].point + "\" holds it");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = fuzz::input(data, size);
  fuzz::Files files = fuzz::split_files(input);
  std::string cgroup = "0::/\n4:memory:/\n";
  std::string mountinfo(input);
  if (!files.empty()) {
    cgroup = files["cgroup"];
    mountinfo = files["mountinfo"];
  }
  Group v2(Hierarchy::kV2);
  Group v1(Hierarchy::kV1);
  find_group_paths(cgroup, v2, v1);
  const Paths want = reference_paths(cgroup);
  const auto same = [](const Text& got, const std::optional<std::string>& p) {
    return got ? p && got.view() == *p : !p;
  };
  check(same(v2.path, want.v2), "v2 path \"" + std::string(v2.path.view()) +
                                    "\", want \"" + want.v2.value_or("") +
                                    "\"");
  check(same(v1.path, want.v1), "v1 path \"" + std::string(v1.path.view()) +
                                    "\", want \"" + want.v1.value_or("") +
                                    "\"");
  find_group_mounts(mountinfo, v2, v1);
  const std::vector<Mount> mounts = reference_mounts(mountinfo);
  check_mount(v2, mounts, "v2");
  check_mount(v1, mounts, "v1");
  return 0;
}
