// The parsers of one-number texts, against references written apart from
// them: parse_number takes decimal digits alone that fit 64 bits, and
// anything else is none, never 0 or the largest value; first_number and
// first_limit read the first line ("max" as no limit); lists_process finds
// a line of the process's id.

#define BYTEDUMP_NO_MAIN
#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  using fuzz::check;
  using fuzz::show;

  const auto want = fuzz::reference_number(text);
  const auto got = parse_number(text);
  check(got == want, "parse_number " + show(got) + ", want " + show(want));

  const auto line = fuzz::reference_first_line(text);
  const auto first = line ? fuzz::reference_number(*line) : std::nullopt;
  check(first_number(text) == first,
        "first_number " + show(first_number(text)) + ", want " + show(first));
  const auto limit = line && *line == "max" ? UINT64_MAX : first;
  check(first_limit(text) == limit,
        "first_limit " + show(first_limit(text)) + ", want " + show(limit));

  // The id of the first line, or one no line is likely to hold.
  const std::uint64_t pid = first.value_or(4194305);
  bool listed = false;
  for (std::size_t at = 0; at < text.size() && !listed;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    listed = fuzz::reference_number(text.substr(at, end - at)) == pid;
    at = end + 1;
  }
  check(lists_process(text, pid) == listed, "lists_process of " +
                                                std::to_string(pid) + " is " +
                                                (listed ? "false" : "true"));
  return 0;
}
