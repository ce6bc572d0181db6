// Byte i of the mixes that both the encoders' contract and the black-box
// suite run, so that the two test the same bytes.

#ifndef BYTEDUMP_TESTS_BYTE_MIXES_H_
#define BYTEDUMP_TESTS_BYTE_MIXES_H_

#include <cstddef>
#include <cstdint>

namespace mixes {

// One-digit tokens only, every value within 16 bytes.
constexpr std::uint8_t below_0x10(std::size_t i) {
  return static_cast<std::uint8_t>(i * 7 % 16);
}

// Two-digit tokens only, every value within 240 bytes.
constexpr std::uint8_t from_0x10(std::size_t i) {
  return static_cast<std::uint8_t>(16 + i * 37 % 240);
}

// A long token, then a short one.
constexpr std::uint8_t alternating(std::size_t i) {
  return i % 2 != 0 ? 0xab : 0x05;
}

// Each run of eight bytes takes the next arrangement of short and long
// tokens, so that over 8 KiB every arrangement meets each of the four
// places a run can take in a 32-byte step.
constexpr std::uint8_t arrangement_of_eight(std::size_t i) {
  const std::size_t run = i / 8 % 1024;
  const std::size_t mask = (run / 4 + 64 * (run % 4)) % 256;
  return static_cast<std::uint8_t>(((mask >> (i % 8)) & 1) != 0 ? i % 16
                                                                : 16 + i % 240);
}

}  // namespace mixes

#endif  // BYTEDUMP_TESTS_BYTE_MIXES_H_
