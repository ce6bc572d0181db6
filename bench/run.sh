#!/usr/bin/env bash
# Times bytedump side by side with hyperfine against the read alone (the
# tool's own read of the file into fresh memory, which no encoder can
# remove), against cat of its own finished output, and against general dump
# tools; then prints each encoder's rate from bench-encoders. With BASELINE
# set to another build of the tool, that build is timed beside it in every
# group, and the table shows new / baseline for time and user CPU.
#
#   bench/run.sh                          256 MiB inputs, 64 MiB for the slow peers
#   SIZE_MIB=64 ROUNDS=3 bench/run.sh
#   BASELINE=/path/to/old/bytedump BASELINE_NAME=1.2.0 bench/run.sh
#
# The report also goes to bench/results.md (RESULTS= names another file),
# headed by the date and the machine.
#
# Needs: cmake, ninja, g++, GoogleTest (the dev preset), hyperfine, python3, GNU time, xxd, od, hexdump.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-$root/bench/out}
size_mib=${SIZE_MIB:-256}
peer_mib=${PEER_MIB:-64}
rounds=${ROUNDS:-5}
baseline=${BASELINE:-}
mkdir -p "$work"
cd "$root"

echo "== building the dev preset: the tool, its portable build and the helpers" >&2
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null
tool=$root/build/dev/bytedump
portable=$root/build/dev/bytedump-portable
read_alone=$root/build/dev/bench-read_alone

echo "== making inputs" >&2
input=$work/input.bin
text=$work/text.bin
peer=$work/peer.bin
tiny=$work/tiny.txt
[ "$(stat -c %s "$input" 2>/dev/null || echo 0)" = $((size_mib << 20)) ] ||
  head -c $((size_mib << 20)) /dev/urandom >"$input"
# Text-like: every byte below 0x20, so half the tokens are one digit.
[ "$(stat -c %s "$text" 2>/dev/null || echo 0)" = $((size_mib << 20)) ] ||
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d.translate(bytes(b & 0x1f for b in range(256))))' \
    "$input" "$text"
head -c $((peer_mib << 20)) "$input" >"$peer"
printf 'hello, world\n' >"$tiny"
# The start-up floor: an empty dynamically linked C program.
empty=$work/empty
printf 'int main(void) { return 0; }\n' | ${CC:-cc} -O2 -x c - -o "$empty"
# And one that makes the tool's system calls for a small file, and no more:
# open, fstat, two seeks, the read into the stack, one write, the closes.
calls=$work/same-calls
${CC:-cc} -O2 -x c - -o "$calls" <<'C'
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char **argv) {
  static char out[119];
  struct stat st;
  int fd = open(argv[argc - 1], O_RDONLY | O_CLOEXEC);
  fstat(fd, &st);
  off_t n = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  char in[1024];
  if (n < 0 || n > (off_t)sizeof in) return 1;
  if (read(fd, in, (size_t)n) < 0 || write(1, out, sizeof out) < 0) return 1;
  close(1);
  close(fd);
  return 0;
}
C
# The input as a user's file would be: written to disk, evicted from the
# page cache and read back, so that it sits in large folios there, where
# head -c leaves 4 KiB ones.
disk=$work/disk.bin
cp "$input" "$disk"
sync "$disk"
python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$disk"
cat "$disk" >/dev/null
"$tool" "$input" >"$work/input.dump"
"$tool" "$peer" >"$work/peer.dump"

echo "== checking the output once against the portable encoder" >&2
"$portable" "$input" | cmp - "$work/input.dump"
"$portable" "$text" | cmp - <("$tool" "$text")
if [ -n "$baseline" ]; then
  "$baseline" "$input" | cmp - "$work/input.dump"
  echo "identical: $(stat -c %s "$work/input.dump") bytes of output, baseline too" >&2
else
  echo "identical: $(stat -c %s "$work/input.dump") bytes of output" >&2
fi

# Each group is timed in one hyperfine run per round, its commands side by
# side; a ratio is taken within a round and the table shows the median over
# rounds.
json=$work/json
rm -rf "$json" "$work/hyperfine.log"
mkdir -p "$json"
# group NAME ROUNDS HYPERFINE-ARGS... ; the baseline joins with TEMPLATE,
# its command with {} for the binary.
group() {
  local name=$1 n=$2
  shift 2
  for r in $(seq "$n"); do
    hyperfine --style none --warmup 2 --export-json "$json/$name.$r.json" \
      "$@" >/dev/null 2>>"$work/hyperfine.log"
  done
}
# with_baseline COMMAND-TEMPLATE: hyperfine arguments for the baseline
with_baseline() {
  [ -z "$baseline" ] || printf '%s\0%s\0%s\0' -n baseline "${1//\{\}/$baseline}"
}
echo "== timing ($rounds rounds)" >&2
mapfile -d '' extra < <(with_baseline "{} $input")
group devnull "$rounds" --runs 10 -N \
  -n bytedump "$tool $input" "${extra[@]}" \
  -n "read alone" "$read_alone $input" -n "cat of its output" "cat $work/input.dump"
mapfile -d '' extra < <(with_baseline "{} $text")
group text "$rounds" --runs 10 -N \
  -n bytedump "$tool $text" "${extra[@]}" -n "read alone" "$read_alone $text"
mapfile -d '' extra < <(with_baseline "{} $input | cat >/dev/null")
group pipe "$rounds" --runs 10 \
  -n bytedump "$tool $input | cat >/dev/null" "${extra[@]}" \
  -n "cat of its output" "cat $work/input.dump | cat >/dev/null"
mapfile -d '' extra < <(with_baseline "{} $disk")
group disk "$rounds" --runs 10 -N \
  -n bytedump "$tool $disk" "${extra[@]}" -n "read alone" "$read_alone $disk"
mapfile -d '' extra < <(with_baseline "{} $input >$work/out.file")
group file "$rounds" --runs 10 \
  -n bytedump "$tool $input >$work/out.file" "${extra[@]}" \
  -n "cat of its output" "cat $work/input.dump >$work/out.file"
# Into a new file, against its floor: the read alone, then the same text
# written ready-made.
mapfile -d '' extra < <(with_baseline "{} $input >$work/out.file")
group newfile "$rounds" --runs 10 --prepare "rm -f $work/out.file" \
  -n bytedump "$tool $input >$work/out.file" "${extra[@]}" \
  -n "read alone, then cat of its output" \
  "$read_alone $input && cat $work/input.dump >$work/out.file"
# A tiny run's difference is tens of microseconds, less than a loaded
# machine drifts in the seconds 1000 runs of each take; many short rounds
# set each command beside the others within a second.
mapfile -d '' extra < <(with_baseline "{} $tiny")
group tiny $((rounds * 5)) --runs 200 -N -n bytedump "$tool $tiny" "${extra[@]}" \
  -n cat "cat $tiny" -n "empty C program" "$empty" \
  -n "C program, same system calls" "$calls $tiny"
# The slow peers take seconds a run: one round, each command run for about
# three seconds (at least three runs).
group peers 1 --min-runs 3 -N \
  -n bytedump "$tool $peer" \
  -n "xxd -p" "xxd -p $peer" \
  -n "od -An -v -tx1" "od -An -v -tx1 $peer" \
  -n "hexdump -v -e '/1 \"%x \"'" "hexdump -v -e '/1 \"%x \"' $peer"
rm -f "$work/out.file" "$disk"

rss_kib=$(/usr/bin/time -f %M "$tool" "$input" 2>&1 >/dev/null)

# The report goes to standard output and to bench/results.md, which keeps
# the latest with the machine it came from.
results=${RESULTS:-$root/bench/results.md}
usable=$work/usable
BYTEDUMP_TWIN_USABLE=$usable "$root/build/dev/bytedump-twin" /dev/null >/dev/null
{
echo "# Benchmark results"
echo
echo "$(date -u +%F), \`bench/run.sh\` with SIZE_MIB=$size_mib ROUNDS=$rounds${baseline:+ BASELINE=$baseline${BASELINE_NAME:+ ($BASELINE_NAME)}}."
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
echo "$(nproc) CPUs, Linux $(uname -r); encoders this CPU runs: $(paste -sd, "$usable")"
echo "(dispatch takes the last)."
echo

python3 - "$json" "$size_mib" "$peer_mib" "$rss_kib" <<'EOF'
import glob, json, os, statistics, sys

folder, size_mib, peer_mib, rss_kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def rounds(group):
    for path in sorted(glob.glob(os.path.join(folder, group + ".*.json"))):
        with open(path) as f:
            yield {r["command"]: r for r in json.load(f)["results"]}

def wall(r):
    return statistics.median(r["times"])

def user(r):
    return statistics.median(r["user"]) if "user" in r and isinstance(r["user"], list) else r["user"]

def row(group, what, base, other, measure=wall, unit="ms"):
    rs = list(rounds(group))
    if not rs or other not in rs[0]:
        return
    t = statistics.median(measure(r[base]) for r in rs)
    o = statistics.median(measure(r[other]) for r in rs)
    # A helper that does next to nothing in user space can measure 0 there.
    ratios = [measure(r[base]) / measure(r[other]) for r in rs if measure(r[other]) > 0]
    ratio = f"{statistics.median(ratios):.2f}" if ratios else "-"
    print(f"| {what} | {t * 1e3:.1f} {unit} | {other}: {o * 1e3:.1f} {unit} | {ratio} |")

cases = [("devnull", f"{size_mib} MiB random, to /dev/null"),
         ("text", f"{size_mib} MiB text-like, to /dev/null"),
         ("pipe", f"{size_mib} MiB random, through a pipe"),
         ("file", f"{size_mib} MiB random, over an existing file"),
         ("newfile", f"{size_mib} MiB random, into a new file"),
         ("disk", f"{size_mib} MiB random read back from disk, to /dev/null"),
         ("tiny", "13-byte file")]
print("| case | bytedump (median) | compared with (median) | bytedump / other |")
print("|---|---|---|---|")
row("devnull", cases[0][1], "bytedump", "cat of its output")
row("devnull", cases[0][1], "bytedump", "read alone")
row("text", cases[1][1], "bytedump", "read alone")
row("pipe", cases[2][1], "bytedump", "cat of its output")
row("file", cases[3][1], "bytedump", "cat of its output")
row("newfile", cases[4][1], "bytedump", "read alone, then cat of its output")
row("disk", cases[5][1], "bytedump", "read alone")
row("tiny", cases[6][1], "bytedump", "cat")
row("tiny", cases[6][1], "bytedump", "empty C program")
row("tiny", cases[6][1], "bytedump", "C program, same system calls")
peers = next(rounds("peers"))
for peer in [k for k in peers if k != "bytedump"]:
    t, o = wall(peers["bytedump"]), wall(peers[peer])
    print(f"| {peer_mib} MiB random | {t * 1e3:.1f} ms | {peer}: {o * 1e3:.1f} ms | {t / o:.4f} ({o / t:.0f}x faster) |")
print("\nUser CPU (mean of each run's, median over rounds):\n")
print("| case | bytedump | compared with | bytedump / other |")
print("|---|---|---|---|")
row("devnull", cases[0][1], "bytedump", "read alone", user, "ms user")
row("text", cases[1][1], "bytedump", "read alone", user, "ms user")
if any("baseline" in r for r in rounds("devnull")):
    print("\nAgainst the baseline binary, side by side in each run:\n")
    print("| case | bytedump | baseline | bytedump / baseline |")
    print("|---|---|---|---|")
    for group, what in cases:
        row(group, what + ", wall", "bytedump", "baseline")
    for group, what in cases[:2]:
        row(group, what + ", user CPU", "bytedump", "baseline", user, "ms user")
limit = size_mib * 1024 + 8 * 1024
print(f"\nPeak RSS on {size_mib} MiB: {rss_kib / 1024:.1f} MiB "
      f"(file + 8 MiB = {limit / 1024:.0f} MiB)")
EOF

echo
echo "Encoders, GB/s of input (bench-encoders):"
echo
"$root/build/dev/bench-encoders" "$size_mib"
} | tee "$results"
