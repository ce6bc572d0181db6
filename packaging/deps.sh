#!/usr/bin/env bash
# Installs the Debian packages a set of commands needs and the machine lacks:
#
#   packaging/deps.sh build   the build alone (the README's first command)
#   packaging/deps.sh test    the build and every test (its second command)
#   packaging/deps.sh ci      all that .ci/run checks besides
#   packaging/deps.sh list SET   prints SET's packages and why each is
#                                needed, installing nothing
#
# Where nothing is missing it does nothing and needs no root. Otherwise, as
# root, it refreshes the package lists where they are missing or over a day
# old and installs what is missing, without recommends; without root it
# names what is missing and stops. Nothing is fetched but Debian's packages.
set -euo pipefail

# package: why, one a line, for each set; a set includes those before it.
build='cmake: the build (3.25 or later, for the presets)
ninja-build: the generator the presets name
g++: the compiler'
test="$build
libgtest-dev: the test framework (GoogleTest)
strace: injects system call errors into the tool
e2fsprogs: mkfs.ext4, for the file systems on loop devices
pv: a relay that splices, for the memory check's pipe rows
qemu-system-x86: boots Debian's kernel for the VM test
seabios: the firmware QEMU boots from
busybox-static: the VM test's initramfs
cpio: packs that initramfs
zstd: unpacks the kernel's zstd-compressed modules
xz-utils: unpacks xz-compressed modules, and Debian's packages"
ci="$test
clang: the second compiler
libclang-rt-dev: libFuzzer's runtime (Debian 12's clang only recommends it)
clang-format: the formatting check
clang-tidy: the static analysis
mandoc: the manual's lint and rendering
groff-base: the manual's second formatter
dpkg-dev: dpkg-buildpackage
debhelper: the package build
devscripts: hardening-check
file: the package build's checks
valgrind: memcheck on the tool
lintian: the package's policy check
autopkgtest: the installed package's tests
bsdextrautils: hexdump(1), which the manual's SEE ALSO names
coreutils: od(1), which it names too
xxd: xxd(1), likewise
git: the reproducibility check clones the tree
g++-aarch64-linux-gnu: the aarch64 cross build
g++-i686-linux-gnu: the i686 (32-bit) cross build
g++-s390x-linux-gnu: the s390x (big-endian) cross build
qemu-user: runs the cross-built suites
crossbuild-essential-arm64: the arm64 package's cross build"

usage() {
  echo "usage: $0 build|test|ci, or $0 list build|test|ci" >&2
  exit 2
}

set_of() {
  case ${1:-} in
  build) echo "$build" ;;
  test) echo "$test" ;;
  ci) echo "$ci" ;;
  *) usage ;;
  esac
}

if [ "${1:-}" = list ]; then
  set_of "${2:-}"
  exit 0
fi
[ $# -eq 1 ] || usage
wanted=$(set_of "$1" | cut -d: -f1)

missing=()
for pkg in $wanted; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
    grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "$0: these Debian packages are missing:" >&2
  for pkg in "${missing[@]}"; do
    set_of "$1" | awk -v pkg="$pkg" -F': ' '$1 == pkg { print "  " $0 }' >&2
  done
  echo "as root: apt-get update && apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
lists=/var/lib/apt/lists
if ! find "$lists" -maxdepth 1 -name '*_Packages*' -mtime -1 2>/dev/null |
  grep -q .; then
  apt-get update -qq
fi
install() {
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
# Lists a day old may already name versions the mirror no longer has.
install || {
  apt-get update -qq
  install
}
