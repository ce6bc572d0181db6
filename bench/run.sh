#!/usr/bin/env bash
# Times bytedump against the floor (cat of its own finished output) and
# against general dump tools, side by side with hyperfine, and prints a
# table of medians and ratios.
#
#   bench/run.sh            256 MiB input, 64 MiB for the slow peers
#   SIZE_MIB=64 ROUNDS=3 bench/run.sh
#
# Needs: cmake, ninja, g++, hyperfine, python3, GNU time, xxd, od, hexdump.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-$root/bench/out}
size_mib=${SIZE_MIB:-256}
peer_mib=${PEER_MIB:-64}
rounds=${ROUNDS:-5}
mkdir -p "$work"
cd "$root"

echo "== building the release binary and the portable twin" >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake -S . -B "$work/portable" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBYTEDUMP_SIMD=OFF >/dev/null
cmake --build "$work/portable" >/dev/null
tool=$root/build/release/bytedump
portable=$work/portable/bytedump

echo "== making inputs" >&2
input=$work/input.bin
peer=$work/peer.bin
tiny=$work/tiny.txt
[ "$(stat -c %s "$input" 2>/dev/null || echo 0)" = $((size_mib << 20)) ] ||
  head -c $((size_mib << 20)) /dev/urandom >"$input"
head -c $((peer_mib << 20)) "$input" >"$peer"
printf 'hello, world\n' >"$tiny"
"$tool" "$input" >"$work/input.dump"
"$tool" "$peer" >"$work/peer.dump"

echo "== checking the output once against the portable encoder" >&2
"$portable" "$input" | cmp - "$work/input.dump"
echo "identical: $(stat -c %s "$work/input.dump") bytes of output" >&2

# Each group is timed in one hyperfine run per round, its commands side by
# side; a ratio is taken within a round and the table shows the median over
# rounds.
json=$work/json
rm -rf "$json" "$work/hyperfine.log"
mkdir -p "$json"
# group NAME ROUNDS HYPERFINE-ARGS...
group() {
  local name=$1 n=$2
  shift 2
  for r in $(seq "$n"); do
    hyperfine --style none --warmup 2 --export-json "$json/$name.$r.json" \
      "$@" >/dev/null 2>>"$work/hyperfine.log"
  done
}
echo "== timing ($rounds rounds)" >&2
group devnull "$rounds" --runs 10 -N \
  -n bytedump "$tool $input" -n "cat of its output" "cat $work/input.dump"
group pipe "$rounds" --runs 10 \
  -n bytedump "$tool $input | cat >/dev/null" \
  -n "cat of its output" "cat $work/input.dump | cat >/dev/null"
group tiny "$rounds" --runs 300 -N -n bytedump "$tool $tiny" -n cat "cat $tiny"
# The slow peers take seconds a run: one round, each command run for about
# three seconds (at least three runs).
group peers 1 --min-runs 3 -N \
  -n bytedump "$tool $peer" \
  -n "xxd -p" "xxd -p $peer" \
  -n "od -An -v -tx1" "od -An -v -tx1 $peer" \
  -n "hexdump -v -e '/1 \"%x \"'" "hexdump -v -e '/1 \"%x \"' $peer"

rss_kib=$(/usr/bin/time -f %M "$tool" "$input" 2>&1 >/dev/null)

python3 - "$json" "$size_mib" "$peer_mib" "$rss_kib" <<'EOF'
import glob, json, os, statistics, sys

folder, size_mib, peer_mib, rss_kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def rounds(group):
    for path in sorted(glob.glob(os.path.join(folder, group + ".*.json"))):
        with open(path) as f:
            yield {r["command"]: statistics.median(r["times"]) for r in json.load(f)["results"]}

def row(group, what, base, other):
    rs = list(rounds(group))
    t = statistics.median(r[base] for r in rs)
    o = statistics.median(r[other] for r in rs)
    ratio = statistics.median(r[base] / r[other] for r in rs)
    print(f"| {what} | {t * 1e3:.1f} ms | {other}: {o * 1e3:.1f} ms | {ratio:.2f} |")

print(f"| case | bytedump (median) | compared with (median) | bytedump / other |")
print(f"|---|---|---|---|")
row("devnull", f"{size_mib} MiB random, to /dev/null", "bytedump", "cat of its output")
row("pipe", f"{size_mib} MiB random, through a pipe", "bytedump", "cat of its output")
row("tiny", "13-byte file", "bytedump", "cat")
peers = next(rounds("peers"))
for peer in [k for k in peers if k != "bytedump"]:
    t, o = peers["bytedump"], peers[peer]
    print(f"| {peer_mib} MiB random | {t * 1e3:.1f} ms | {peer}: {o * 1e3:.1f} ms | {t / o:.4f} ({o / t:.0f}x faster) |")
limit = size_mib * 1024 + 8 * 1024
print(f"\nPeak RSS on {size_mib} MiB: {rss_kib / 1024:.1f} MiB "
      f"(file + 8 MiB = {limit / 1024:.0f} MiB)")
EOF
