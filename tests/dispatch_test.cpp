// Dispatch: the twin of the tool checks that its choice of encoder is the
// fastest the CPU can run, with CPU features masked as the C library
// honours them (TwinTest).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;  // the suite's own harness, used throughout

// ---------------------------------------------------------------------------
// Dispatch picks the fastest encoder the CPU can run: the twin of the tool
// aborts unless its choice is the one named.
struct CpuFeature;

class TwinTest : public DumpTest {
 protected:
  // Runs the twin with the feature masked in GLIBC_TUNABLES (none if
  // null) and checks the encoder it records.
  void expect_choice_under_mask(const CpuFeature* masked);
};

TEST_F(TwinTest, DispatchPicksTheFastestEncoder) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  ASSERT_FALSE(usable_encoders().empty());
  const std::string expected = usable_encoders().back();
  SCOPED_TRACE(expected);
  const std::string bytes = random_bytes(100 << 10, 29);
  Launch launch;
  launch.tool = TWIN;
  launch.args = {file("input", bytes)};
  launch.env = {"BYTEDUMP_TWIN_EXPECT=" + expected};
  expect_dump(run(launch), bytes);
}

// What the tool's table finds this CPU can run agrees with the compiler's
// own CPU check, the one list of features kept apart from the table.
TEST_F(TwinTest, UsableEncodersAgreeWithTheCompilersCpuCheck) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  std::vector<std::string> expected = {"portable"};
  // The compiler knows these feature names on x86 alone.
#if BYTEDUMP_VECTOR
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    expected.emplace_back("avx2");
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("popcnt")) {
    expected.emplace_back("avx512");
  }
#endif
  EXPECT_EQ(usable_encoders(), expected);
}

// The twin never falls back: a dispatch choice other than the one expected,
// or a forced encoder it does not know, ends it with SIGABRT.
TEST_F(TwinTest, WrongChoiceOrUnknownEncoderAborts) {
  const std::string not_chosen =
      usable_encoders().back() == "portable" ? "avx2" : "portable";
  const struct {
    const char* what;
    std::string env;
  } cases[] = {
      {"an encoder dispatch did not pick",
       "BYTEDUMP_TWIN_EXPECT=" + not_chosen},
      {"an unknown encoder", "BYTEDUMP_TWIN_ENCODER=avx1024"},
  };
  const std::string input = file("input", "bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.tool = TWIN;
    launch.args = {input};
    launch.env = {c.env};
    const Result r = run(launch);
    EXPECT_EQ(r.signal, SIGABRT);
  }
}

// The C library's record of the CPU features it found active, as its loader
// lists them: each CPUID leaf's registers by glibc's index of the leaf (0
// for leaf 1, 1 for leaf 7) and the register's (0 for EAX to 3 for EDX).
// Empty where the loader can't list them.
std::map<std::pair<unsigned, unsigned>, std::uint64_t> active_cpu_features(
    const std::string& tunables) {
  Launch launch;
  launch.tool = "/lib64/ld-linux-x86-64.so.2";
  launch.args = {"--list-diagnostics"};
  launch.env = {"GLIBC_TUNABLES=" + tunables};
  const Result r = run(launch);
  std::map<std::pair<unsigned, unsigned>, std::uint64_t> active;
  if (r.status != 0) return active;
  std::istringstream lines(r.out);
  const std::string prefix = "x86.cpu_features.features[";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    unsigned leaf = 0;
    unsigned reg = 0;
    unsigned long long value = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%x].active[%x]=%llx", &leaf,
                    &reg, &value) == 3) {
      active[{leaf, reg}] = value;
    }
  }
  return active;
}

// A CPU feature, and where the C library's record of the active ones keeps
// its bit.
struct CpuFeature {
  const char* name;  // as glibc.cpu.hwcaps spells it
  unsigned leaf;     // glibc's index of its CPUID leaf
  unsigned reg;
  unsigned bit;
};

// Those the encoder table names, at their CPUID bits.
const CpuFeature kAvx2{"AVX2", 1, 1, 5};
const CpuFeature kPopcnt{"POPCNT", 0, 2, 23};
const CpuFeature kAvx512f{"AVX512F", 1, 1, 16};
const CpuFeature kAvx512bw{"AVX512BW", 1, 1, 30};
const CpuFeature kAvx512vbmi{"AVX512_VBMI", 1, 2, 1};
const CpuFeature kAvx512vbmi2{"AVX512_VBMI2", 1, 2, 6};

void TwinTest::expect_choice_under_mask(const CpuFeature* masked) {
  if (!kVectorBuild) GTEST_SKIP() << "built without the vector encoders";
  const auto on = [](const auto& active, const CpuFeature& f) {
    const auto at = active.find({f.leaf, f.reg});
    return at != active.end() && ((at->second >> f.bit) & 1U) != 0;
  };
  const std::string tunables =
      masked != nullptr ? std::string("glibc.cpu.hwcaps=-") + masked->name : "";
  const auto active = active_cpu_features(tunables);
  if (active.empty()) {
    SKIP_UNLESS_CI(std::string("the C library's loader lists no features"));
  }
  if (masked != nullptr) {
    if (!on(active_cpu_features(""), *masked)) {
      GTEST_SKIP() << "this CPU lacks " << masked->name;  // expected there
    }
    // The mask landed, in the C library's own record.
    ASSERT_FALSE(on(active, *masked)) << "this C library ignores the mask";
  }
  std::string expected = "portable";
  if (on(active, kAvx2) && on(active, kPopcnt)) expected = "avx2";
  if (on(active, kAvx512f) && on(active, kAvx512bw) &&
      on(active, kAvx512vbmi) && on(active, kAvx512vbmi2) &&
      on(active, kPopcnt)) {
    expected = "avx512";
  }
  const std::string bytes = random_bytes(100 << 10, 53);
  const std::string record = (dir_ / "record").string();
  Launch launch;
  launch.tool = TWIN;
  launch.args = {file("input", bytes)};
  launch.env = {"GLIBC_TUNABLES=" + tunables, "BYTEDUMP_TWIN_RECORD=" + record};
  expect_dump(run(launch), bytes);
  EXPECT_EQ(contents_of(record), expected);
}

// A CPU feature masked in GLIBC_TUNABLES, as the C library's own string
// functions honour it, is gone for dispatch too: the twin runs the encoder
// the documented needs give for the features the C library still has
// active. Unmasked, it runs what they give for all of them.
TEST_F(TwinTest, ChoiceUnmasked) { expect_choice_under_mask(nullptr); }
TEST_F(TwinTest, ChoiceWithAvx2Masked) { expect_choice_under_mask(&kAvx2); }
TEST_F(TwinTest, ChoiceWithPopcntMasked) { expect_choice_under_mask(&kPopcnt); }
TEST_F(TwinTest, ChoiceWithAvx512fMasked) {
  expect_choice_under_mask(&kAvx512f);
}
TEST_F(TwinTest, ChoiceWithAvx512bwMasked) {
  expect_choice_under_mask(&kAvx512bw);
}

}  // namespace
