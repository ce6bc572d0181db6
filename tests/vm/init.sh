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
# The kernel's modules the cases need, each after what it needs.
modules_loaded=true
while read -r module; do
  [ -n "$module" ] || continue
  insmod "/lib/modules/$module.ko" || modules_loaded=false
done </lib/modules/load
# A disk for the groups, whose cache is written back and reclaimed: ext4 on
# a loop device. Its image is a file in a tmpfs of its own, so it is memory
# for the machine; the loop device writes it for the root group while the io
# controller is off (all but the loop-io case), and discard gives the blocks
# of a deleted file back to it.
mkdir -p /disk /ext
disk_ready=false
if $modules_loaded && mount -t tmpfs -o size=400m disk /disk &&
  truncate -s 384M /disk/image && losetup /dev/loop0 /disk/image &&
  mke2fs -F /dev/loop0 >/dev/null 2>&1 &&
  mount -t ext4 -o discard /dev/loop0 /ext; then
  disk_ready=true
fi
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
# lacks must_see. A case may set before_row, a command run before each row
# (to rebuild its world), and row_note, one whose output the row's report
# ends with (what the world shows after the row).
must_see=""
before_row=""
row_note=""
table() { # NAME OUTPUT GROUP ROWS [option...]
  name=$1 output=$2 grp=$3 rows=$4
  shift 4
  seen=""
  while read -r mib expect; do
    [ -n "$mib" ] || continue
    file=$(input "$mib")
    [ -z "$before_row" ] || $before_row
    line=$(run "$file" "$output" "$cg/$grp" --expect "$expect" "$@")
    [ -z "$row_note" ] || line="$line, $($row_note)"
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
if ! $modules_loaded; then
  report modules FAIL "not every module loaded: $(tr '\n' ' ' </lib/modules/load)"
elif ! $disk_ready; then
  report disk FAIL "no ext4 on /dev/loop0"
else
  report disk ok "($(grep '^/dev/loop0 ' /proc/mounts))"
fi

# What the machine has left, after a row.
available_note() {
  awk '$1 == "MemAvailable:" {printf "MemAvailable %d MiB", $2 / 1024}' /proc/meminfo
}

# ---- Neighbours in the group
#
# First, while the guest's memory is as it booted: later cases leave files
# in memory (the inputs, the disk's image), and with the machine short as
# well the kernel was seen to end the growing neighbour after the tool.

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
# oom_score_adj 1000) but not the neighbour first: a row passes when the
# tool dumped, was refused, or was the first process killed (its log says
# which). Under emulation the kernel has been seen to end the neighbour too
# once the tool had gone, which no check can prevent; that alone is let by.
group grow memory.max $((32 * MiB))
row_note=available_note
table neighbour-grows pipe grow "12 survive
8 survive" --hold-mib 4 --grow-to-mib 20
row_note=""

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

# A dump into the ext4 on a loop device over tmpfs, in a group with the io
# controller on: the loop's worker writes the image for the writer's io
# group, and that group's memory pays. 4 MiB fits a 32 MiB group with its
# dump; 8 MiB and more can't. The io controller goes off again after, so
# that the other cases' disk stays the root group's.
if ! $disk_ready || ! echo +io >"$cg/cgroup.subtree_control" ||
  ! group loop-io memory.max $((32 * MiB)) >/dev/null ||
  ! grep -qw io "$cg/loop-io/cgroup.controllers"; then
  report loop-io FAIL "no group with the io controller on"
else
  table loop-io file:/ext/dump loop-io "4 dump
8 refused
12 refused
20 refused"
  # The same on ext4 on the one partition of a loop over tmpfs: the bytes
  # of a partition rest where its disk's do. Its image starts with a
  # partition table (MBR) of one Linux partition, from sector 2048 to the
  # end of 64 MiB (129024 sectors).
  at() { dd of=/disk/parts bs=1 seek="$1" conv=notrunc 2>/dev/null; }
  mkdir -p /part
  if truncate -s 64M /disk/parts && printf '\203' | at 450 &&
    printf '\000\010\000\000' | at 454 && printf '\000\370\001\000' | at 458 &&
    printf '\125\252' | at 510 && losetup -P /dev/loop1 /disk/parts &&
    mke2fs -F /dev/loop1p1 >/dev/null 2>&1 &&
    mount -t ext4 /dev/loop1p1 /part &&
    [ -e "/sys/dev/block/$(awk '$5 == "/part" {print $3}' /proc/self/mountinfo)/partition" ]; then
    table partition-io file:/part/dump loop-io "4 dump
8 refused"
  else
    report partition-io FAIL "no ext4 on a partition of /dev/loop1"
  fi
  umount /part 2>/dev/null || true
  losetup -d /dev/loop1 2>/dev/null || true
  rm -f /disk/parts
fi
rm -f /ext/dump
rmdir "$cg/loop-io" 2>/dev/null || true
echo -io >"$cg/cgroup.subtree_control" 2>/dev/null || true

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

# A socket whose send buffer is forced to 4 MiB (the kernel doubles it to
# 8), read half a second late: it queues the buffer and one more write, some
# 8.2 MiB. 8 MiB fits a 32 MiB group with that queued, and so does 14 MiB
# (16 with the buffer's huge pages), which twice the buffer would refuse;
# 24 MiB does not, and the sweep crosses the line near 20.
group socket memory.max $((32 * MiB))
late="--late-ms 500 --buffer $((4 * MiB))"
# shellcheck disable=SC2086
table socket socket socket "8 dump
14 dump
24 refused" $late
# shellcheck disable=SC2086
table socket-sweep socket socket "17 either
18 either
19 either
20 either" $late

# Widened once the dump has begun, past the check: the reader widens the
# pipe to 8 MiB, another holder of the socket's end forces its send buffer
# to 8 MiB, and both read half a second late. What the tool counted at the
# check must still hold: the tool is not to leave more queued than that.
# In a 16 MiB group, 6 and 8 MiB fit with 1 MiB queued and 20 does not.
for kind in pipe socket; do
  group "late-$kind" memory.max $((16 * MiB))
  case $kind in
  pipe) late="--late-ms 500 --widen $((8 * MiB))" must_see="widened=$((8 * MiB))" ;;
  socket) late="--late-ms 500 --raise $((4 * MiB))" must_see="raised=$((8 * MiB))" ;;
  esac
  # shellcheck disable=SC2086
  table "$kind-widened-late" "$kind" "late-$kind" "6 dump
8 dump
20 refused" $late
  # shellcheck disable=SC2086
  table "$kind-widened-late-sweep" "$kind" "late-$kind" "$sweep" $late
  must_see=""
done

# ---- A file on an overlay
#
# Its pages land in the upper layer's file system. On tmpfs they stay,
# charged to the writer, as much as the dump: in a 16 MiB group 2 MiB fits
# with its 6 MiB dump, 8 MiB does not. On a disk they are written back and
# reclaimed: 8 MiB fits there with its 24 MiB dump, as into a file on disk.
# The lower layer is a folder of the initramfs.
#
# overlay CASE NAME BASE POINT KIND: an overlay NAME at POINT, its upper
# layer in BASE on a KIND file system; the case fails unless a file written
# on it lands there.
overlay() {
  if ! mkdir -p "$3/upper" "$3/work" ||
    ! mount -t overlay "$2" -o "lowerdir=/ovl/lower,upperdir=$3/upper,workdir=$3/work" "$4"; then
    report "$1" FAIL "no overlay on $5"
    return 1
  fi
  if ! grep -q "^$2 $4 overlay " /proc/mounts || ! echo probe >"$4/probe" ||
    [ "$(cat "$3/upper/probe")" != probe ]; then
    report "$1" FAIL "a file on $4 is not in the $5 upper layer"
    return 1
  fi
  rm "$4/probe"
}
mkdir -p /ovl/lower /ovl/mem /ovl/m /ovl/dm
if ! mount -t tmpfs -o size=128m ovl-mem /ovl/mem; then
  report overlay-tmpfs FAIL "no overlay on tmpfs"
elif overlay overlay-tmpfs ovl /ovl/mem /ovl/m tmpfs; then
  group ovl-tmpfs memory.max $((16 * MiB))
  table overlay-tmpfs file:/ovl/m/dump ovl-tmpfs "2 dump
8 refused"
  table overlay-tmpfs-sweep file:/ovl/m/dump ovl-tmpfs "3 either
4 either
5 either
6 either"
fi
if ! $disk_ready; then
  report overlay-disk FAIL "no overlay on ext4"
elif overlay overlay-disk ovl-disk /ext/ovl /ovl/dm ext4; then
  group ovl-disk memory.max $((16 * MiB))
  table overlay-disk file:/ovl/dm/dump ovl-disk "4 dump
8 dump"
  table overlay-disk-sweep file:/ovl/dm/dump ovl-disk "10 either
11 either
12 either"
fi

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

# ---- A neighbour's protected cache
#
# A sibling group holds 20 MiB of page cache of a file on the disk, clean,
# beside the tool's group, both under a 48 MiB parent. Under memory.min 24M
# the kernel won't reclaim it for the tool: some 28 MiB is left, where 16
# MiB fits and 30 and 36 do not. Under memory.low 24M it does reclaim it
# when nothing else is left (the sibling's "low" events count it): 30 and 36
# MiB fit. Before each row the sibling reads its file back into its cache.
refill() { # GROUP FILE
  sh -c "echo \$\$ >$cg/$1/cgroup.procs && cat $2 >/dev/null"
}
cache_note() { # GROUP
  echo "sibling file $(awk '$1 == "file" {print $2}' "$cg/$1/memory.stat")" \
    "low events $(awk '$1 == "low" {print $2}' "$cg/$1/memory.events")"
}
for knob in min low; do
  parent=prot-$knob
  group "$parent" memory.max $((48 * MiB))
  echo +memory >"$cg/$parent/cgroup.subtree_control"
  group "$parent/cache" "memory.$knob" $((24 * MiB))
  group "$parent/tool"
  if ! $disk_ready || ! sh -c "echo \$\$ >$cg/$parent/cache/cgroup.procs &&
    cat $(input 20) >/ext/cache-$knob && sync"; then
    report "protected-$knob" FAIL "the sibling can't write its file"
    continue
  fi
  before_row="refill $parent/cache /ext/cache-$knob"
  row_note="cache_note $parent/cache"
  watch="--watch $cg/$parent --watch $cg/$parent/cache"
  if [ "$knob" = min ]; then
    # shellcheck disable=SC2086
    table protected-min pipe "$parent/tool" "16 dump
30 refused
36 refused" $watch
    # shellcheck disable=SC2086
    table protected-min-sweep pipe "$parent/tool" "20 either
22 either
24 either
26 either" $watch
  else
    # shellcheck disable=SC2086
    table protected-low pipe "$parent/tool" "16 dump
30 dump
36 dump
40 either
42 either" $watch
  fi
  before_row="" row_note=""
  rm -f "/ext/cache-$knob"
done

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

# A swap file on the disk, then a 16 MiB group that may swap and one that
# may not: the helper's 20 MiB fits in the first by swapping and is killed in
# the second. The tool's 20 MiB fits the first by swapping (swap on a disk is
# room) and must be refused in the second.
group swap-yes memory.max $((16 * MiB)) memory.swap.max max
group swap-no memory.max $((16 * MiB)) memory.swap.max 0
if ! $disk_ready || ! dd if=/dev/zero of=/ext/swapfile bs=1M count=96 2>/dev/null ||
  ! chmod 600 /ext/swapfile || ! mkswap /ext/swapfile >/dev/null ||
  ! swapon /ext/swapfile; then
  report swap-file FAIL "no swap file on the disk"
else
  yes=$("$helper" fits "$cg/swap-yes" 20 || true)
  no=$("$helper" fits "$cg/swap-no" 20 || true)
  case "$yes/$no" in
  "fits swap 0/"*) report swap-file FAIL "20 MiB fitted without swapping" ;;
  "fits swap "*/killed*)
    report swap-file ok "(with swap: $yes; without: $no; $(grep '^/ext/swapfile' /proc/swaps | tr -s ' \t' ' '))"
    table swap-file-allowed pipe swap-yes "20 dump
8 dump"
    table swap-file-refused pipe swap-no "20 refused"
    ;;
  *) report swap-file FAIL "with swap: $yes; without: $no" ;;
  esac
  swapoff /ext/swapfile
fi
rm -f /ext/swapfile

# zram as swap, the same two groups: its pages stay in memory, but charged
# to no group, so that its free space is room for a group that may swap
# (the machine's room still bounds it) and none for one that may not.
if ! $modules_loaded || ! echo $((256 * MiB)) >/sys/block/zram0/disksize ||
  ! mkswap /dev/zram0 >/dev/null || ! swapon /dev/zram0; then
  report swap FAIL "no zram swap"
elif ! grep -q '^/dev/zram0' /proc/swaps; then
  report swap FAIL "zram0 is not in /proc/swaps"
else
  yes=$("$helper" fits "$cg/swap-yes" 20 || true)
  no=$("$helper" fits "$cg/swap-no" 20 || true)
  case "$yes/$no" in
  "fits swap 0/"*) report swap FAIL "20 MiB fitted without swapping" ;;
  "fits swap "*/killed*)
    report swap ok "(with swap: $yes; without: $no; $(grep SwapTotal /proc/meminfo | tr -s ' '))"
    table swap-refused pipe swap-no "20 refused
$sweep"
    table swap-allowed pipe swap-yes "20 dump
8 dump"
    zram_swap=true
    ;;
  *) report swap FAIL "with swap: $yes; without: $no" ;;
  esac
fi

# zram's swap free and the machine's memory mostly held by a neighbour in a
# group of its own, some 48 MiB left: in a 16 MiB group that may swap, 8 MiB
# fits, 20 MiB only by swapping, and 80 MiB not at all; at the machine's
# level (a group with no limit) 16 MiB fits, and 80 and 128 MiB, which fit
# only in that and the free swap, do not. The neighbour outlives each row.

# What zram holds, and in how much memory (a random file's pages at about
# their size); whether the neighbour that holds the machine's memory lives.
zram_note() {
  awk '{printf "zram %d MiB in %d MiB", $1 / 1048576, $3 / 1048576}' /sys/block/zram0/mm_stat
  grep -E '^(MemAvailable|SwapFree):' /proc/meminfo | awk '{printf ", %s %d MiB", $1, $2 / 1024}'
  case $(awk '$1 == "State:" {print $2}' "/proc/$held/status" 2>/dev/null) in
  "" | Z) echo ", neighbour holding $held_mib MiB gone" ;;
  *) echo ", neighbour holding $held_mib MiB alive" ;;
  esac
}
# Before each row: the neighbour gives back or takes memory until some
# 48 MiB are available again, and the row waits until it has.
rebalance() {
  kill -USR1 "$held" 2>/dev/null || return 0
  for _ in $(seq 50); do
    avail=$(awk '$1 == "MemAvailable:" {print int($2 / 1024)}' /proc/meminfo)
    [ "$avail" -lt 44 ] || [ "$avail" -gt 52 ] || return 0
    sleep 0.1
  done
}
if ${zram_swap:-false}; then
  # Every input first, and no other: written later, they would take from
  # what is held, and each is held in memory.
  rm -f /data/*
  for mib in 8 16 20 36 40 44 80 128; do input "$mib" >/dev/null; done
  group held
  group machine
  group zram-group memory.max $((16 * MiB)) memory.swap.max max
  watch="--watch $cg/held"
  row_note=zram_note
  must_see="alive"
  # Each table with a neighbour of its own, so that what one leaves behind
  # (swap filled, memory not yet given back) can't change the next one's
  # world.
  while read -r name grp rows; do
    if ! holder=$("$helper" hold "$cg/held" 48); then
      report "$name" FAIL "the neighbour can't hold all but 48 MiB: $holder"
      continue
    fi
    held=${holder% *} held_mib=${holder#* }
    before_row=rebalance
    # shellcheck disable=SC2086
    table "$name" pipe "$grp" "$(echo "$rows" | tr , '\n')" $watch
    before_row=""
    kill "$held" 2>/dev/null || true
    # Its memory is back once it is a zombie (this shell, the first
    # process, is its parent now and never reaps it) or gone.
    for _ in $(seq 50); do
      state=$(awk '$1 == "State:" {print $2}' "/proc/$held/status" 2>/dev/null || true)
      case $state in "" | Z) break ;; esac
      sleep 0.1
    done
  done <<EOF
zram-group zram-group 8 dump,20 dump,128 refused
zram-machine machine 16 dump,128 refused,80 refused
zram-machine-sweep machine 36 either,40 either,44 either
EOF
  row_note="" must_see=""
  rm -f /data/*
fi

echo "summary: $passed passed, $failed failed"
sync
poweroff -f
