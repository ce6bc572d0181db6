// What the short-I/O shim did, as it writes it at exit (SHORT_IO_REPORT) and
// the suite reads it back: one line, each count after its word, in the order
// of kShimReportFields. Both sides take the order from here, so they can't
// drift apart. Free of the C++ runtime, as the shim is.

#ifndef BYTEDUMP_TESTS_SHORT_IO_REPORT_H_
#define BYTEDUMP_TESTS_SHORT_IO_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

struct ShimReport {
  std::size_t reads = 0;
  std::size_t short_reads = 0;
  std::size_t writes = 0;
  std::size_t short_writes = 0;
  std::size_t interrupted = 0;
};

struct ShimReportField {
  const char* word;
  // clang-format 14 and 19 space a pointer to member differently.
  // clang-format off
  std::size_t ShimReport::*count;
  // clang-format on
};

// "reads R short S writes W short T eintr E"
inline constexpr std::array<ShimReportField, 5> kShimReportFields = {{
    {"reads", &ShimReport::reads},
    {"short", &ShimReport::short_reads},
    {"writes", &ShimReport::writes},
    {"short", &ShimReport::short_writes},
    {"eintr", &ShimReport::interrupted},
}};

// The report's line into text, at most size bytes with its terminator; its
// length, or 0 if it didn't fit.
inline std::size_t format_shim_report(const ShimReport& report, char* text,
                                      std::size_t size) {
  std::size_t used = 0;
  for (const ShimReportField& field : kShimReportFields) {
    const int n =
        std::snprintf(text + used, size - used, "%s%s %zu",
                      used == 0 ? "" : " ", field.word, report.*field.count);
    if (n <= 0 || static_cast<std::size_t>(n) >= size - used) return 0;
    used += static_cast<std::size_t>(n);
  }
  if (used + 1 >= size) return 0;
  text[used++] = '\n';
  text[used] = '\0';
  return used;
}

// The counts of a report's line; those it lacks stay zero.
inline ShimReport parse_shim_report(const char* text) {
  ShimReport report;
  for (const ShimReportField& field : kShimReportFields) {
    while (*text == ' ' || *text == '\n') ++text;
    while (*text != '\0' && *text != ' ' && *text != '\n') ++text;  // word
    char* end = nullptr;
    const unsigned long count = std::strtoul(text, &end, 10);
    if (end == text) break;
    report.*field.count = count;
    text = end;
  }
  return report;
}

#endif  // BYTEDUMP_TESTS_SHORT_IO_REPORT_H_
