// What the fuzz targets share: a failed check prints what failed and the
// input in hex, then aborts, so that libFuzzer keeps the input and CI's log
// shows it; the split of an input into named files; and a reference number
// parser, written apart from the tool's.
#ifndef BYTEDUMP_FUZZ_CHECK_H
#define BYTEDUMP_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The input of the run in progress, for the report of a failed check.
inline std::string_view current_input;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr,
               "check failed: %s\ninput (%zu bytes, hex):", what.c_str(),
               current_input.size());
  for (std::size_t i = 0; i < current_input.size(); ++i) {
    std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n" : " ",
                 static_cast<unsigned char>(current_input[i]));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

inline std::string_view input(const std::uint8_t* data, std::size_t size) {
  current_input = {reinterpret_cast<const char*>(data), size};
  return current_input;
}

// A value, or "none", for messages.
inline std::string show(std::optional<std::uint64_t> v) {
  return v ? std::to_string(*v) : "none";
}

// A decimal number of digits alone that fits 64 bits; anything else,
// empty, signed, blank-padded or too large, is none.
inline std::optional<std::uint64_t> reference_number(std::string_view s) {
  if (s.empty()) return {};
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return {};
    value = value * 10 + digit;
  }
  return value;
}

// The first line of a text, without its newline; none in an empty text.
inline std::optional<std::string_view> reference_first_line(
    std::string_view text) {
  if (text.empty()) return {};
  return text.substr(0, text.find('\n'));
}

// The lines of a text, as a stream reads them: a last line without a
// newline counts, and an empty text has none.
inline std::vector<std::string> reference_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of a line, split at runs of spaces and tabs.
inline std::vector<std::string> reference_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (const char c : line) {
    if (c == ' ' || c == '\t') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// The number in the given column of the last line whose first field is
// key: none if there is no such line, or its column is no number.
inline std::optional<std::uint64_t> reference_value(std::string_view text,
                                                    std::string_view key,
                                                    std::size_t column) {
  std::optional<std::uint64_t> value;
  for (const std::string& line : reference_lines(text)) {
    const std::vector<std::string> fields = reference_fields(line);
    if (fields.empty() || fields[0] != key) continue;
    value = column < fields.size() ? reference_number(fields[column])
                                   : std::nullopt;
  }
  return value;
}

// A mountinfo path with its escapes undone: a backslash and three octal
// digits is the byte they name; any other backslash stays as it is.
inline std::string reference_unescape(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view next = s.substr(i, 4);
    const bool escape =
        next.size() == 4 && next[0] == '\\' &&
        next.substr(1).find_first_not_of("01234567") == std::string_view::npos;
    if (escape) {
      const std::string digits(next.substr(1));
      out += static_cast<char>(std::strtoul(digits.c_str(), nullptr, 8) & 0xff);
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// An input split into files: each begins after a line "=== name" and runs
// up to the next such line, its last newline included. Bytes before the
// first such line belong to no file; of two files of one name the last
// counts.
using Files = std::map<std::string, std::string, std::less<>>;

inline Files split_files(std::string_view input) {
  constexpr std::string_view kMark = "=== ";
  Files files;
  std::string name;
  bool in_file = false;
  std::string text;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t end = input.find('\n', at);
    const std::size_t next =
        end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(at, next - at);
    if (line.starts_with(kMark)) {
      if (in_file) files[name] = text;
      std::string_view header = line.substr(kMark.size());
      if (header.ends_with('\n')) header.remove_suffix(1);
      name = header;
      text.clear();
      in_file = true;
    } else if (in_file) {
      text += line;
    }
    at = next;
  }
  if (in_file) files[name] = text;
  return files;
}

}  // namespace fuzz

#endif
