#!/usr/bin/env bash
# zstd-levels.sh BUILD_DIR [LEVELS...]: what the zstd level costs and buys
# for cc1plus: bundle size (and against the xz bundle), bundling time with
# the default threads, start time with one thread and with every core
# (medians of interleaved rounds). The default level was chosen from this.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 3 6 9 12 15 17 19)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "zstd-levels.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prog=$(gcc -print-prog-name=cc1plus)
: >"$work/empty.cc"

bundle() {  # NAME ARGS...: bundles, prints the seconds it took
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$corvane" bundle "$prog" -o "$work/$name" "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print(round($t1 - $t0, 3))"
}
echo "xz $(bundle xz)" >"$work/times"
for l in "${levels[@]}"; do
  echo "zstd-$l $(bundle "zstd-$l" --codec zstd --level "$l")" >>"$work/times"
done

WORK=$work LEVELS="${levels[*]}" python3 - <<'PY'
import os, statistics, subprocess, time

work = os.environ["WORK"]
levels = os.environ["LEVELS"].split()
rounds = 5
tmp = os.path.join(work, "tmp")
os.mkdir(tmp)
bundle_s = dict(line.split() for line in open(os.path.join(work, "times")))

def once(path, threads):
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("CORVANE_KEEP_TEMPS", None)
    env["CORVANE_THREADS"] = threads
    t0 = time.perf_counter()
    subprocess.run([path, "-quiet", os.path.join(work, "empty.cc"), "-o", "/dev/null"],
                   env=env, check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t0

names = ["xz"] + [f"zstd-{l}" for l in levels]
starts = {(n, t): [] for n in names for t in ("1", "0")}
for _ in range(rounds):
    for n in names:
        for t in ("1", "0"):
            starts[(n, t)].append(once(os.path.join(work, n), t))
xz_size = os.path.getsize(os.path.join(work, "xz"))
print("  codec     bundle MiB  / xz   bundling s  start 1 thread ms  start all cores ms")
for n in names:
    size = os.path.getsize(os.path.join(work, n))
    print(f"  {n:9s} {size / 2**20:10.2f} {size / xz_size:6.3f} {float(bundle_s[n]):11.2f}"
          f" {statistics.median(starts[(n, '1')]) * 1000:18.1f}"
          f" {statistics.median(starts[(n, '0')]) * 1000:19.1f}")
PY
