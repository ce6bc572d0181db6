#!/usr/bin/env bash
# Cross-builds the package as Debian's cross builds run it: on this machine,
# dpkg-buildpackage -a ARCH -Pcross,nocheck from the committed tree, with
# the cross build-dependencies that apt-get build-dep -a ARCH resolves. Then
# checks that the .deb is for ARCH and holds a binary of that machine which,
# run under qemu-user (qemu-CPU -L /usr/TRIPLET, not binfmt), prints what the
# native build prints, byte for byte, with the same exit status: a random
# file, every byte value, an empty file, a missing one.
#
#   packaging/cross.sh          arm64
#   packaging/cross.sh s390x    any of arm64 armhf i386 s390x
#
# As root: adds ARCH to dpkg's architectures and installs what is missing.
set -euo pipefail
arch=${1:-arm64}
# triplet, emulator, what file(1) says of the binary
case $arch in
arm64) set -- aarch64-linux-gnu qemu-aarch64 "64-bit LSB .* ARM aarch64" ;;
armhf) set -- arm-linux-gnueabihf qemu-arm "32-bit LSB .* ARM, EABI5" ;;
i386) set -- i686-linux-gnu qemu-i386 "32-bit LSB .* Intel (80386|i386)" ;;
s390x) set -- s390x-linux-gnu qemu-s390x "64-bit MSB .* IBM S/?390" ;;
*)
  echo "unknown architecture $arch" >&2
  exit 2
  ;;
esac
triplet=$1 qemu=$2 machine=$3
top=$(git rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
fi
apt-cache show "libc6-dev:$arch" >/dev/null 2>&1 || apt-get update -qq
# The cross compilers, and the C library of ARCH, which dpkg-shlibdeps reads
# for the package's dependencies.
apt-get install -y -qq --no-install-recommends "crossbuild-essential-$arch" \
  "libc6-dev:$arch" >/dev/null
git -C "$top" archive --prefix=bytedump/ HEAD | tar -x -C "$work"
apt-get build-dep -y -qq -a "$arch" -P cross,nocheck "$work/bytedump" >/dev/null
version=$(cd "$work/bytedump" && dpkg-parsechangelog -S Version)
# As a build runs it: without CI's rule that every test must run.
(cd "$work/bytedump" &&
  env -u CI dpkg-buildpackage -a "$arch" -Pcross,nocheck -us -uc -b \
    >"$work/build.log" 2>&1) || {
  tail -n 60 "$work/build.log"
  exit 1
}
deb=$work/bytedump_${version}_${arch}.deb
dpkg-deb -f "$deb" Package Version Architecture Depends
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || exit 1
dpkg-deb -x "$deb" "$work/deb"
tool=$work/deb/usr/bin/bytedump
kind=$(file -b "$tool")
grep -Eq "$machine" <<<"$kind" || {
  echo "the packaged binary is $kind"
  exit 1
}
echo "binary: ${kind%%, BuildID*}"

# The same committed tree built natively, as the package would be.
native=$work/native
cmake -S "$work/bytedump" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" >/dev/null
inputs=$work/inputs
mkdir "$inputs"
head -c 1000000 /dev/urandom >"$inputs/random"
for ((b = 0; b < 256; ++b)); do printf '%b' "\\0$(printf %o "$b")"; done >"$inputs/bytes"
: >"$inputs/empty"
for input in random bytes empty missing; do
  status=0
  "$qemu" -L "/usr/$triplet" "$tool" "$inputs/$input" >"$work/got" || status=$?
  native_status=0
  "$native/bytedump" "$inputs/$input" >"$work/want" || native_status=$?
  if ! cmp "$work/got" "$work/want" || [ "$status" != "$native_status" ]; then
    echo "$input: status $status under $qemu, $native_status natively"
    exit 1
  fi
  echo "ok: $input (exit status $status), as the native build"
done
