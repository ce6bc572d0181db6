#!/bin/busybox sh
# The guest's init: cgroup v2 alone with the memory controller on, then every
# case of the memory check in one boot. Each case prints "case NAME: ok ..."
# or "case NAME: FAIL ...", and a summary line ends the run (run.sh reads
# them from the serial console).
# shellcheck shell=dash
set -eu
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# Oom-killer reports would break the case lines up; dmesg keeps them.
dmesg -n 1
# On a line of its own: the firmware leaves the console mid-line.
echo
echo "guest: up, kernel $(uname -r)"

# The inputs, charged to the root group that writes them; the tool's dumps
# into a file go to a tmpfs of their own.
mkdir -p /data /out
mount -t tmpfs -o size=512m data /data
mount -t tmpfs -o size=256m out /out
mount -t cgroup2 cgroup2 /sys/fs/cgroup
cg=/sys/fs/cgroup
echo +memory >"$cg/cgroup.subtree_control"

MiB=1048576
tool=/bin/bytedump
helper=/bin/guest_helper
passed=0
failed=0

report() { # NAME ok|FAIL TEXT
  # A helper's message of several lines stays on the case's line.
  echo "case $1: $2${3:+ $3}" | tr '\n' ' '
  echo
  if [ "$2" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# An input of MiB mebibytes and some odd bytes, so that the last bytes of
# the dump are not those of a whole block.
input() {
  f=/data/$1
  [ -f "$f" ] || "$helper" make "$f" $(($1 * MiB + 77))
  echo "$f"
}

# A group set as asked and read back, so that a case knows its limit holds.
group() { # PATH [FILE VALUE]...
  g=$cg/$1
  shift
  mkdir -p "$g"
  while [ $# -gt 1 ]; do
    echo "$2" >"$g/$1"
    [ "$(cat "$g/$1")" = "$2" ] || {
      echo "$g/$1 reads $(cat "$g/$1"), not $2"
      return 1
    }
    shift 2
  done
}

# One run of the tool through the helper, with a deadline on the helper too.
run() { # FILE OUTPUT GROUP [option...]
  timeout 150 "$helper" run "$tool" "$@" 2>&1 || true
}

# A table of runs as one case: each row "MIB EXPECT", all in the same group
# and output. The case fails at the first row that fails, or whose report
# lacks must_see.
must_see=""
table() { # NAME OUTPUT GROUP ROWS [option...]
  name=$1 output=$2 grp=$3 rows=$4
  shift 4
  seen=""
  while read -r mib expect; do
    [ -n "$mib" ] || continue
    line=$(run "$(input "$mib")" "$output" "$cg/$grp" --expect "$expect" "$@")
    case $line in
    ok:*"$must_see"*) seen="$seen${seen:+; }${mib}M ${line#ok: }" ;;
    ok:*)
      report "$name" FAIL "${mib}M: not run as meant, no \"$must_see\": ${line#ok: }"
      return 0
      ;;
    *)
      report "$name" FAIL "${mib}M (want $expect): ${line#FAIL: }"
      return 0
      ;;
    esac
  done <<EOF
$rows
EOF
  report "$name" ok "($seen)"
}

# ---- The guest is what the cases need

# cgroup v2 alone: no v1 hierarchy mounted, v1 refused outright
# (cgroup_no_v1=all), the memory controller at the root and on for its
# children, and this process in the v2 tree only.
v1_mounts=$(grep -c ' cgroup ' /proc/mounts || true)
hierarchy=$(awk '$1 == "memory" {print $2}' /proc/cgroups)
mkdir -p /mnt/v1
if mount -t cgroup -o memory none /mnt/v1 2>/dev/null; then
  report cgroup2-only FAIL "a v1 memory hierarchy mounts"
elif [ "$hierarchy" != 0 ]; then
  report cgroup2-only FAIL "memory is bound to v1 hierarchy $hierarchy"
elif [ "$v1_mounts" != 0 ]; then
  report cgroup2-only FAIL "$v1_mounts v1 mounts"
elif ! grep -qw memory "$cg/cgroup.controllers" ||
  ! grep -qw memory "$cg/cgroup.subtree_control"; then
  report cgroup2-only FAIL "memory controller is off"
elif [ "$(cat /proc/self/cgroup)" != "0::/" ]; then
  report cgroup2-only FAIL "/proc/self/cgroup: $(cat /proc/self/cgroup)"
else
  report cgroup2-only ok "(memory on v2 only, v1 refused, $(uname -r))"
fi

# ---- Each kind of standard output near a group's limit
#
# 16 MiB groups for what holds little (a pipe the tool widens to 1 MiB,
# /dev/null): 8 MiB fits with room, 20 MiB can't, and the sweep crosses the
# line, where either outcome is right but a kill is not.
sweep="10 either
11 either
12 either
13 either
14 either"
fits_and_not="8 dump
20 refused"
for kind in pipe null; do
  group "$kind" memory.max $((16 * MiB))
  table "$kind" "$kind" "$kind" "$fits_and_not"
  table "$kind-sweep" "$kind" "$kind" "$sweep"
done

# A dump into a tmpfs file is charged to the group as it is written: some
# three times the input. 8 MiB fits a 48 MiB group with its dump, 16 MiB
# can't (the buffer alone would).
group file memory.max $((48 * MiB))
table file file:/out/dump file "8 dump
16 refused"
table file-sweep file:/out/dump file "9 either
10 either
11 either
12 either
13 either"

# A pipe widened to 8 MiB before the tool starts and read half a second
# late: the tool's pipe pages, charged to it, can reach 8 MiB. 8 MiB fits a
# 24 MiB group with the full pipe, 16 MiB does not.
group widepipe memory.max $((24 * MiB))
late="--late-ms 500 --buffer $((8 * MiB))"
# shellcheck disable=SC2086 # the options are words
table widepipe widepipe widepipe "8 dump
16 refused" $late
# shellcheck disable=SC2086
table widepipe-sweep widepipe widepipe "9 either
11 either
13 either
15 either" $late

# A socket whose send buffer is forced to 4 MiB (the kernel doubles it),
# read half a second late; a write may pass the buffer by up to half again.
# 8 MiB fits a 32 MiB group with twice the buffer queued, 24 MiB does not.
group socket memory.max $((32 * MiB))
late="--late-ms 500 --buffer $((4 * MiB))"
# shellcheck disable=SC2086
table socket socket socket "8 dump
24 refused" $late
# shellcheck disable=SC2086
table socket-sweep socket socket "10 either
12 either
14 either
16 either" $late

# ---- Where the limit is

# On an ancestor only: the tool's own group sets none.
group anc memory.max $((16 * MiB))
echo +memory >"$cg/anc/cgroup.subtree_control"
group anc/leaf
if [ "$(cat "$cg/anc/leaf/memory.max")" != max ]; then
  report ancestor FAIL "the leaf has a limit of its own"
else
  table ancestor pipe anc/leaf "$fits_and_not
$sweep" --watch "$cg/anc"
fi

# In a cgroup namespace rooted at a 16 MiB group two levels down: without a
# cgroup mount of its own (the outer mount's root reads /../..); with one in
# a mount namespace of its own, the outer one unmounted or covered by a
# tmpfs (listed still, hidden); and moved below the namespace's root into a
# group with no limit.
group nsp
echo +memory >"$cg/nsp/cgroup.subtree_control"
# The namespace's root holds processes, so its children get no memory
# controller: sub has no memory.max at all.
group nsp/ns memory.max $((16 * MiB))
group nsp/ns/sub
while read -r name how sub want; do
  if [ "$sub" = - ]; then sub=""; fi
  must_see="saw cgroup $want"
  table "$name" pipe nsp/ns "$fits_and_not" --cgns "$how" ${sub:+--cgns-sub "$sub"}
  must_see=""
done <<EOF
cgns inherit - 0::/ mount-root /../.. of 1 cgroup2
cgns-mount mount - 0::/ mount-root / of 1 cgroup2
cgns-mount-over cover - 0::/ mount-root / of 2 cgroup2
cgns-sub inherit sub 0::/sub mount-root /../.. of 1 cgroup2
cgns-sub-mount mount sub 0::/sub mount-root / of 1 cgroup2
EOF

# ---- Neighbours in the group

# One that holds 12 MiB of a 32 MiB group: 8 MiB fits beside it, 20 MiB
# would fit alone but not beside it. It must outlive every run.
group hold memory.max $((32 * MiB))
table neighbour-hold pipe hold "8 dump
20 refused
14 either
16 either" --hold-mib 12

# One that holds 4 MiB and, once the tool has started, grows to 20 MiB: the
# tool's 12 MiB fits when it checks, and no check can foresee what comes
# after. The kernel may then end the tool (it volunteered, with
# oom_score_adj 1000) but never the neighbour: a row passes when the tool
# dumped, was refused, or was the one process killed.
group grow memory.max $((32 * MiB))
table neighbour-grows pipe grow "12 survive
8 survive" --hold-mib 4 --grow-to-mib 20

# ---- memory.high without memory.max

# Over memory.high the kernel throttles instead of failing: a 14 MiB run in
# a group held at 12 MiB would crawl for minutes. It must be refused at once.
group high memory.high $((12 * MiB))
if [ "$(cat "$cg/high/memory.max")" != max ]; then
  report high FAIL "the group has a memory.max"
else
  table high pipe high "14 refused" --within 20 --timeout 90
fi

# ---- Swap

# zram as swap, then a 16 MiB group that may swap and one that may not: the
# helper's 20 MiB fits in the first by swapping and is killed in the second,
# where the tool must refuse a file that would only fit with swap.
modules_loaded=true
while read -r module; do
  [ -n "$module" ] || continue
  insmod "/lib/modules/$module.ko" || modules_loaded=false
done </lib/modules/load
if ! $modules_loaded || ! echo $((256 * MiB)) >/sys/block/zram0/disksize ||
  ! mkswap /dev/zram0 >/dev/null || ! swapon /dev/zram0; then
  report swap FAIL "no zram swap"
elif ! grep -q '^/dev/zram0' /proc/swaps; then
  report swap FAIL "zram0 is not in /proc/swaps"
else
  group swap-yes memory.max $((16 * MiB)) memory.swap.max max
  group swap-no memory.max $((16 * MiB)) memory.swap.max 0
  yes=$("$helper" fits "$cg/swap-yes" 20 || true)
  no=$("$helper" fits "$cg/swap-no" 20 || true)
  case "$yes/$no" in
  "fits swap 0/"*) report swap FAIL "20 MiB fitted without swapping" ;;
  "fits swap "*/killed*)
    report swap ok "(with swap: $yes; without: $no; $(grep SwapTotal /proc/meminfo | tr -s ' '))"
    table swap-refused pipe swap-no "20 refused
$sweep"
    table swap-allowed pipe swap-yes "20 either
8 dump"
    ;;
  *) report swap FAIL "with swap: $yes; without: $no" ;;
  esac
fi

echo "summary: $passed passed, $failed failed"
sync
poweroff -f
