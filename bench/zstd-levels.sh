#!/usr/bin/env bash
# zstd-levels.sh BUILD_DIR [LEVELS...]: what the zstd level costs and buys,
# for cc1plus and clang (PROGRAMS to name others): bundle size against the
# xz bundle and against a makeself --zstd archive of the same files, the
# bundling time of each (corvane with its default threads; makeself as it
# runs; medians of BUNDLE_ROUNDS interleaved rounds, 3 by default), and the
# start with one thread and with every core (medians of interleaved
# rounds). "default" is the level corvane takes without --level. The
# default was chosen from this.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 3 9 15 default 17 19)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "zstd-levels.sh: $corvane is missing" >&2; exit 1; }
command -v makeself >/dev/null || { echo "zstd-levels.sh: makeself is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
programs=${PROGRAMS:-"$(gcc -print-prog-name=cc1plus) /usr/lib/llvm-14/bin/clang"}
: >"$work/empty.cc"
echo "  $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

seconds() {  # COMMAND...: runs it, prints the wall seconds it took
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print(round($t1 - $t0, 3))"
}

for prog in $programs; do
  [ -x "$prog" ] || { echo "  $prog: absent, skipped"; continue; }
  name=$(basename "$prog")
  dir=$work/$name
  mkdir -p "$dir"
  : >"$dir/times"
  # The same files for makeself, run through their loader as the launcher
  # would run them.
  "$corvane" bundle "$prog" --raw -o "$dir/raw" >/dev/null
  "$corvane" extract "$dir/raw" "$dir/tree" >/dev/null
  loader=$(readlink "$dir/tree/.corvane.interp")
  printf '#!/bin/sh\nexec ./%s --library-path . ./%s "$@"\n' "$loader" "$name" >"$dir/tree/run.sh"
  chmod +x "$dir/tree/run.sh"
  # Rounds of every bundling in turn, so that a change in the machine's
  # load falls on all of them; the table takes each one's median.
  for _ in $(seq "${BUNDLE_ROUNDS:-3}"); do
    rm -f "$dir/makeself"
    echo "makeself $(seconds makeself --zstd --nox11 --noprogress --quiet "$dir/tree" \
      "$dir/makeself" "$name" ./run.sh)" >>"$dir/times"
    echo "xz $(seconds "$corvane" bundle "$prog" -o "$dir/xz")" >>"$dir/times"
    for l in "${levels[@]}"; do
      if [ "$l" = default ]; then
        echo "zstd-$l $(seconds "$corvane" bundle "$prog" -o "$dir/zstd-$l" --codec zstd)"
      else
        echo "zstd-$l $(seconds "$corvane" bundle "$prog" -o "$dir/zstd-$l" --codec zstd --level "$l")"
      fi >>"$dir/times"
    done
  done
  echo "  $prog, load $(cut -d' ' -f1-3 /proc/loadavg)"
  DIR=$dir NAME=$name EMPTY=$work/empty.cc LEVELS="${levels[*]}" python3 - <<'PY'
import os, statistics, subprocess, time

d, name, empty = os.environ["DIR"], os.environ["NAME"], os.environ["EMPTY"]
levels = os.environ["LEVELS"].split()
rounds = 5
tmp = os.path.join(d, "tmp")
os.mkdir(tmp)
bundle_runs = {}
for line in open(os.path.join(d, "times")):
    n, t = line.split()
    bundle_runs.setdefault(n, []).append(float(t))
bundle_s = {n: statistics.median(ts) for n, ts in bundle_runs.items()}
args = ["-quiet", empty, "-o", "/dev/null"] if name == "cc1plus" else ["--version"]

def once(path, threads):
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("CORVANE_KEEP_TEMPS", None)
    env["CORVANE_THREADS"] = threads
    t0 = time.perf_counter()
    subprocess.run([path] + args, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0

names = ["xz"] + [f"zstd-{l}" for l in levels]
starts = {(n, t): [] for n in names for t in ("1", "0")}
for _ in range(rounds):
    for n in names:
        for t in ("1", "0"):
            starts[(n, t)].append(once(os.path.join(d, n), t))
xz_size = os.path.getsize(os.path.join(d, "xz"))
ms_size = os.path.getsize(os.path.join(d, "makeself"))
ms_s = float(bundle_s["makeself"])
print("  codec         bundle MiB  / xz  / makeself  bundling s  / makeself"
      "  start 1 thread ms  start all cores ms")
print(f"  {'makeself':13s} {ms_size / 2**20:10.2f} {ms_size / xz_size:5.3f} {1:9.3f}"
      f" {ms_s:11.2f} {1:10.3f}")
for n in names:
    size = os.path.getsize(os.path.join(d, n))
    s = float(bundle_s[n])
    print(f"  {n:13s} {size / 2**20:10.2f} {size / xz_size:5.3f} {size / ms_size:9.3f}"
          f" {s:11.2f} {s / ms_s:10.3f}"
          f" {statistics.median(starts[(n, '1')]) * 1000:18.1f}"
          f" {statistics.median(starts[(n, '0')]) * 1000:19.1f}")
PY
done
