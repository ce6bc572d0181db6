// read_values, on the key sets the estimate reads, against a reference
// written apart from it: every name found with a number in its column
// (the last line of a name counts), or none at all; and the host's figures
// from meminfo, in bytes, saturated rather than wrapped.

#define BYTEDUMP_NO_MAIN
#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

namespace {

template <std::size_t N>
void check_values(std::string_view text, std::size_t column,
                  const std::array<std::string_view, N>& names) {
  const auto got = read_values<N>(text, column, names);
  bool all = true;
  for (std::size_t i = 0; i < N; ++i) {
    const auto want = fuzz::reference_value(text, names[i], column);
    all = all && want;
    if (got) {
      fuzz::check(want == (*got)[i], std::string(names[i]) + " is " +
                                         std::to_string((*got)[i]) + ", want " +
                                         fuzz::show(want));
    }
  }
  fuzz::check(got.has_value() == all, std::string(names[0]) + "...: values " +
                                          (got ? "found" : "not found") +
                                          " by read_values");
}

std::uint64_t kib(std::uint64_t n) {
  return n > UINT64_MAX / 1024 ? UINT64_MAX : n * 1024;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  check_values<2>(text, 1, {"MemAvailable:", "SwapFree:"});
  check_values<3>(text, 1, {"file", "shmem", "unevictable"});
  check_values<4>(text, 1,
                  {"hierarchical_memory_limit", "total_cache", "total_shmem",
                   "total_unevictable"});
  check_values<2>(text, 2, {"size", "c_min"});
  if (const auto host = parse_meminfo(text)) {
    const auto available = fuzz::reference_value(text, "MemAvailable:", 1);
    const auto swap = fuzz::reference_value(text, "SwapFree:", 1);
    fuzz::check(host->available == kib(available.value_or(0)) &&
                    host->swap_free == kib(swap.value_or(0)),
                "meminfo in bytes: " + std::to_string(host->available) + ", " +
                    std::to_string(host->swap_free));
  }
  return 0;
}
