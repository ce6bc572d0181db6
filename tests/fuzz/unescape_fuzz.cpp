// unescape against a reference written apart from it: a backslash and
// three octal digits is the byte they name (mountinfo writes \040 for a
// space, \011, \012 and \134 for a tab, a newline and a backslash); any
// other backslash, a lone one or one short of three digits, stays as it is.

#define BYTEDUMP_NO_MAIN
#include "../../test.cpp"  // NOLINT(bugprone-suspicious-include)
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const Text got = unescape(text);
  const std::string want = fuzz::reference_unescape(text);
  fuzz::check(static_cast<bool>(got), "unescape: no memory");
  fuzz::check(got.view() == want, "unescape gave \"" + std::string(got.view()) +
                                      "\", want \"" + want + "\"");
  // Ended by a zero byte where the text ends, so that it can be opened.
  fuzz::check(got.c_str()[want.size()] == '\0', "unescape: no zero byte");
  return 0;
}
