#!/usr/bin/env bash
# The memory check on a real cgroup-v2-only kernel: boots the kernel of this
# machine's Debian release, from Debian's own package, in QEMU with an
# initramfs of busybox, the tool as built and the guest helper, and runs
# every case of init.sh in that one boot.
#
#   run.sh TOOL HELPER WORKDIR
#
# WORKDIR (in the build tree) holds the kernel, kept for the next run, the
# initramfs and the console log. KVM is tried where /dev/kvm can be used,
# with a short deadline to boot, then software emulation;
# BYTEDUMP_VM_ACCEL=tcg goes straight to it. Exits 0 when every case passed,
# 77 when something it needs is missing (1 instead with CI=true), 1
# otherwise.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 TOOL HELPER WORKDIR" >&2
  exit 2
fi
tool=$(realpath "$1")
helper=$(realpath "$2")
work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(realpath "$work")
# Nothing of this run outside the build tree.
export TMPDIR=$work

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (CI=true: every test must run): $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

for cmd in qemu-system-x86_64 busybox cpio apt-get apt-cache dpkg-deb ldd timeout; do
  command -v "$cmd" >/dev/null || skip "$cmd is missing"
done
busybox=$(command -v busybox)
if ldd "$busybox" >/dev/null 2>&1; then
  skip "$busybox is linked dynamically (busybox-static has it static)"
fi

# ---- The kernel: the one linux-image-amd64 depends on, from the archive.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \([^<> ]*\)$/\1/p' | head -n 1)
[ -n "$pkg" ] || skip "apt-cache can't resolve linux-image-amd64 (no package lists?)"
version=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
[ -n "$version" ] || skip "apt-cache knows no version of $pkg"
kernel=$work/kernel/${pkg}_$version
# The modules the guest loads, each with the option that builds it in.
wanted="loop:BLK_DEV_LOOP ext4:EXT4_FS overlay:OVERLAY_FS zram:ZRAM"
if [ ! -f "$kernel/ready" ] || [ "$(cat "$kernel/ready")" != "$wanted" ]; then
  # Another kernel, or other modules, go; this one is kept, what the guest
  # needs of it.
  rm -rf "$work/kernel"
  mkdir -p "$kernel/deb"
  echo "downloading $pkg"
  sandbox=()
  # apt's download user can't write into a folder only root may.
  [ "$(id -u)" != 0 ] || sandbox=(-o APT::Sandbox::User=root)
  if ! (cd "$kernel/deb" && apt-get download -q "${sandbox[@]}" "$pkg=$version") \
    >"$work/download.log" 2>&1; then
    skip "apt-get download $pkg failed: $(tail -n 1 "$work/download.log")"
  fi
  unpacked=$kernel/unpacked
  dpkg-deb -x "$kernel"/deb/*.deb "$unpacked"
  # Kept: the kernel, its configuration, and the modules the guest loads
  # with what they depend on, uncompressed for busybox's insmod.
  cp "$unpacked"/boot/vmlinuz-* "$kernel/vmlinuz"
  cp "$unpacked"/boot/config-* "$kernel/config"
  mkdir -p "$kernel/modules"
  : >"$kernel/modules/load"
  # lib/modules/VERSION, under usr/ where /lib is merged into it.
  tree=$(find "$unpacked" -path '*/modules/*' -name modules.builtin | head -n 1)
  [ -n "$tree" ] || skip "$pkg has no modules.builtin"
  tree=$(dirname "$tree")
  # What is built in: the modules' paths and, for softdeps, their aliases.
  builtin=$(sed 's|.*/||; s|\.ko$||; s|-|_|g' "$tree/modules.builtin" 2>/dev/null || true)
  builtin_aliases=$(tr '\0' '\n' <"$tree/modules.builtin.modinfo" 2>/dev/null |
    sed -n 's/^[^.]*\.alias=//p' || true)
  unpack_of() {
    case $1 in
    *.ko.xz) echo "xz -dc" ;;
    *.ko.zst) echo "zstd -qdc" ;;
    *.ko.gz) echo "gzip -dc" ;;
    *) echo cat ;;
    esac
  }
  modinfo_of() { # FILE KEY: the module's values of KEY, one a line
    local unpack
    unpack=$(unpack_of "$1")
    $unpack "$1" | tr '\0' '\n' | sed -n "s/^$2=//p"
  }
  # A softdep names an algorithm by alias (crypto-crc32c): the module of the
  # crypto folders that has it, the generic one first; none if built in.
  module_of_alias() {
    local file
    if printf '%s\n' "$builtin_aliases" | grep -qxF "$1"; then return 0; fi
    for file in $({
      find "$tree/kernel/crypto" -name '*.ko*' 2>/dev/null | sort
      find "$tree/kernel/arch" -path '*crypto*' -name '*.ko*' 2>/dev/null | sort
    }); do
      if modinfo_of "$file" alias | grep -qxF "$1"; then
        basename "$file" | sed 's/\.ko.*//; s/-/_/g'
        return 0
      fi
    done
  }
  add_module() {
    local name=$1 file dep unpack
    [ ! -f "$kernel/modules/$name.ko" ] || return 0
    if grep -q "^CONFIG_${2:-x}=y" "$kernel/config"; then return 0; fi
    if printf '%s\n' "$builtin" | grep -qxF "${name//-/_}"; then return 0; fi
    # A module's name has "_" where its file's may have "-".
    file=$(find "$tree" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" \) | head -n 1)
    [ -n "$file" ] || return 0 # the guest says what is missing
    unpack=$(unpack_of "$file")
    command -v "${unpack%% *}" >/dev/null ||
      skip "${unpack%% *} is missing, which $(basename "$file") needs"
    $unpack "$file" >"$kernel/modules/$name.ko"
    for dep in $(modinfo_of "$kernel/modules/$name.ko" depends | head -n 1 | tr ',' ' '); do
      add_module "$dep"
    done
    # What it loads by itself at run time where modprobe would give it:
    # softdeps "pre: a b post: c", the ones before it.
    for dep in $(modinfo_of "$kernel/modules/$name.ko" softdep |
      sed 's/post:.*//; s/pre://'); do
      dep=$(module_of_alias "$dep")
      [ -z "$dep" ] || add_module "$dep"
    done
    echo "$name" >>"$kernel/modules/load"
  }
  for module in $wanted; do
    add_module "${module%%:*}" "${module#*:}"
  done
  rm -rf "$unpacked" "$kernel/deb"
  echo "$wanted" >"$kernel/ready"
fi
echo "modules: $(tr '\n' ' ' <"$kernel/modules/load")"

# ---- The initramfs: busybox, the tool with its libraries, the helper.
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules}
cp "$busybox" "$root/bin/busybox"
cp "$here/init.sh" "$root/init"
cp "$tool" "$root/bin/bytedump"
cp "$helper" "$root/bin/guest_helper"
chmod 755 "$root/init" "$root/bin"/*
cp "$kernel"/modules/* "$root/lib/modules/"
# The loader and the libraries, at the paths the tool names them by.
ldd "$tool" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
  while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
initrd=$work/initrd.cpio
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$initrd"

# ---- The boot.
log=$work/console.log
run_limit=300
qemu=(qemu-system-x86_64 -m 1024 -smp 2 -nographic -no-reboot -nic none
  -kernel "$kernel/vmlinuz" -initrd "$initrd"
  -append "console=ttyS0 panic=-1 quiet cgroup_no_v1=all")
lines() { tr -d '\r' <"$log" | grep -E '^(guest: |case |summary: )' || true; }
shown=0
show_new() {
  local new
  new=$(lines | tail -n +$((shown + 1)))
  [ -z "$new" ] || {
    printf '%s\n' "$new"
    shown=$((shown + $(printf '%s\n' "$new" | wc -l)))
  }
}
qemu_pid=
stop_qemu() {
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  [ -z "$qemu_pid" ] || wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}
trap stop_qemu EXIT

# Starts QEMU with the accelerator's options, and waits up to boot_limit
# seconds for the guest's first line. False if it does not come.
boot() {
  local boot_limit=$1
  shift
  : >"$log"
  shown=0
  started=$(date +%s.%N)
  timeout --kill-after=5 "$run_limit" "${qemu[@]}" "$@" </dev/null >"$log" 2>&1 &
  qemu_pid=$!
  local deadline=$((SECONDS + boot_limit))
  while ((SECONDS < deadline)); do
    if grep -q 'guest: up' "$log"; then
      booted=$(date +%s.%N)
      return 0
    fi
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

accel=tcg
if [ "${BYTEDUMP_VM_ACCEL:-}" != tcg ] && [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  # Nested KVM has been seen to hang at boot: a short wait, then emulation.
  if boot 20 -accel kvm -cpu host; then
    accel=kvm
  else
    echo "KVM did not boot the guest in 20 s: emulating instead"
    stop_qemu
  fi
fi
if [ "$accel" = tcg ] && ! boot 180 -accel tcg -cpu max; then
  echo "the guest did not boot under TCG; the console's last lines:"
  tr -d '\r' <"$log" | tail -n 20
  exit 1
fi
echo "booted with $accel in $(awk -v a="$started" -v b="$booted" 'BEGIN {printf "%.1f", b - a}') s"
while kill -0 "$qemu_pid" 2>/dev/null; do
  show_new
  sleep 0.5
done
status=0
wait "$qemu_pid" || status=$?
qemu_pid=
show_new
echo "whole run $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s with $accel"

summary=$(lines | grep '^summary: ' || true)
fails=$(lines | grep -c '^case .*: FAIL' || true)
oks=$(lines | grep -c '^case .*: ok' || true)
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "the run took more than $run_limit s"
fi
if [ -z "$summary" ] || [ "$summary" != "summary: $oks passed, 0 failed" ] ||
  [ "$fails" != 0 ] || [ "$oks" = 0 ]; then
  echo "not every case passed (console log: $log)"
  if [ -z "$summary" ]; then
    echo "the guest stopped early; its last lines:"
    tr -d '\r' <"$log" | grep -vE '^(case |\[ )' | tail -n 15
  fi
  exit 1
fi
echo "all $oks cases passed"
