#!/usr/bin/env bash
# The suite on other architectures: builds the tool, its tests and fuzz
# targets with Debian's cross compilers (GoogleTest from /usr/src/googletest
# with the same compiler), and runs them under qemu-user, each program given
# to qemu-ARCH -L /usr/TRIPLET (binfmt is not relied on):
#
#   - the binary is of the architecture, and dumps random bytes and every
#     byte value exactly as the native build does;
#   - the encoders' contract (tests/encoder_test.cpp) and the fuzz corpora;
#   - the black-box suite, built natively, with the emulated tool as
#     $BYTEDUMP: the report, byte mixes, write boundaries, failure messages,
#     the 2 to 5 GiB length rows on sparse files, and the memory estimate's
#     tables on crafted kernel files. What can't run under emulation is left
#     out by name below, with the reason, and printed.
#
#   tests/cross/run.sh                  aarch64, i686 (32-bit), s390x (big-endian)
#   tests/cross/run.sh armhf i686       any of aarch64 armhf i686 s390x
#
# Needs the dev preset's tools, g++-TRIPLET for each and qemu-user. Builds
# under build/cross-ARCH.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# The tests of the native black-box suite that can't run with an emulated
# tool, and why.
left_out=(
  "LargeDumpTest.*: gigabytes through a pipe, hours under emulation (the length rows of 2 to 5 GiB run)"
  "TracedTest.*: strace would trace and fault the emulator's own system calls"
  "TwinTest.*: dispatch among the x86-64 vector encoders, which other targets don't build"
  "MemoryCheckTest.*: real memory groups and descriptor limits would count the emulator's own"
  "DumpTest.ShortAndInterruptedReadsAndWrites: the LD_PRELOAD shim is native, so it would load into the emulator"
  "DumpTest.FileChangingWhileReadIsReadToItsLength: the same shim holds the reads at its gate"
  "MemoryTest.OverlayUpperFileIsKnownBySizeAndTimes: its decoys differ from the upper file by nanoseconds, which the s390x tool under Debian 13's qemu-user was seen not to get from stat"
)
filter=-
for entry in "${left_out[@]}"; do filter+="${entry%%:*}:"; done
filter=${filter%:}

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(aarch64 i686 s390x)

echo "== native build: the black-box suite and the tool to compare with"
cmake --preset dev >/dev/null
cmake --build --preset dev --target dump_tests bytedump >/dev/null
native=build/dev/bytedump
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
head -c 100000 /dev/urandom >"$scratch/random"
for ((b = 0; b < 256; ++b)); do printf '%b' "\\0$(printf %o "$b")"; done >"$scratch/bytes"

for arch in "${arches[@]}"; do
  # triplet, emulator, bits, what file(1) says of the binary
  case $arch in
  aarch64) set -- aarch64-linux-gnu qemu-aarch64 64 "64-bit LSB .* ARM aarch64" ;;
  armhf) set -- arm-linux-gnueabihf qemu-arm 32 "32-bit LSB .* ARM, EABI5" ;;
  i686) set -- i686-linux-gnu qemu-i386 32 "32-bit LSB .* Intel (80386|i386)" ;;
  s390x) set -- s390x-linux-gnu qemu-s390x 64 "64-bit MSB .* IBM S/?390" ;;
  *)
    echo "unknown architecture $arch" >&2
    exit 2
    ;;
  esac
  triplet=$1 qemu=$2 bits=$3 machine=$4
  build=$root/build/cross-$arch
  emulate=("$qemu" -L "/usr/$triplet")
  started=$SECONDS
  echo
  echo "== $arch: cross build with $triplet-g++, run under $qemu"
  toolchain=(--toolchain "$root/tests/cross/toolchain.cmake"
    -DBYTEDUMP_TRIPLET="$triplet" -DBYTEDUMP_QEMU="$qemu")
  if [ ! -f "$build/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja "${toolchain[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
      -DCMAKE_INSTALL_PREFIX="$build/gtest" >/dev/null
    cmake --build "$build/googletest" >/dev/null
    cmake --install "$build/googletest" >/dev/null
  fi
  # Everything the native test build has, warnings as errors: the tests
  # that run only natively (the VM's helper, the shim) build here too.
  cmake -S . -B "$build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DGTest_DIR="$build/gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$build" >/dev/null
  grep -q "^BYTEDUMP_VECTOR:BOOL=OFF" "$build/CMakeCache.txt" || {
    echo "$arch: the vector encoders were not left out"
    exit 1
  }
  kind=$(file -b "$build/bytedump")
  grep -Eq "$machine" <<<"$kind" || {
    echo "$arch: the tool is $kind"
    exit 1
  }
  echo "binary: ${kind%%, BuildID*}"

  for input in random bytes; do
    cmp <("${emulate[@]}" "$build/bytedump" "$scratch/$input") \
      <("$native" "$scratch/$input") || {
      echo "$arch: the dump of $input differs from the native one"
      exit 1
    }
  done
  echo "dumps: 100000 random bytes and every byte value as the native build"

  echo "-- encoders' contract"
  "${emulate[@]}" "$build/tests/encoder_tests" >"$scratch/encoders.log" 2>&1 || {
    cat "$scratch/encoders.log"
    exit 1
  }
  grep -E '^\[  (PASSED|SKIPPED) ' "$scratch/encoders.log"

  echo "-- fuzz corpora"
  for target in encoders numbers unescape values mounts estimate; do
    "${emulate[@]}" "$build/tests/fuzz/fuzz-$target" "tests/fuzz/corpus/$target" \
      2>"$scratch/fuzz.log" || {
      cat "$scratch/fuzz.log"
      exit 1
    }
    echo "$target: $(tail -n 1 "$scratch/fuzz.log")"
  done

  echo "-- black-box suite on the emulated tool"
  # qemu reserves a 32-bit guest's whole address space up front: under an
  # address-space limit (the refusal rows set 1 GiB) the guest gets half of
  # it, as the limit would leave a native process less still.
  wrapper=$build/emulated-bytedump
  run_tool="-L /usr/$triplet $build/bytedump \"\$@\""
  {
    echo "#!/bin/sh"
    if [ "$bits" = 32 ]; then
      # shellcheck disable=SC2016 # for the wrapper to expand
      echo 'limit=$(ulimit -v)'
      echo "[ \"\$limit\" = unlimited ] || exec $qemu -R \$((limit * 512)) $run_tool"
    fi
    echo "exec $qemu $run_tool"
  } >"$wrapper"
  chmod +x "$wrapper"
  # Word32Test is for a 32-bit tool alone.
  arch_filter=$filter
  [ "$bits" = 32 ] || arch_filter+=":Word32Test.*"
  BYTEDUMP=$wrapper BYTEDUMP_SUITE=bytedump BYTEDUMP_TOOL_BITS=$bits \
    build/dev/tests/dump_tests \
    --gtest_filter="$arch_filter" >"$scratch/suite.log" 2>&1 || {
    grep -vE '^\[ *(RUN|OK) ' "$scratch/suite.log" | tail -n 80
    exit 1
  }
  grep -E '^\[  (PASSED|SKIPPED) ' "$scratch/suite.log"
  echo "$arch: done in $((SECONDS - started)) s"
done

echo
echo "== left out of the black-box suite under emulation"
printf '%s\n' "${left_out[@]}"
