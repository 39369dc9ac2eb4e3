#!/usr/bin/env bash
# launcher.sh BUILD_DIR: start-up of bundles made by `corvane bundle`, in one
# run, interleaved rounds, medians; peak RSS of every run.
#   large bundle (clang when present, else cc1plus) `--version` against
#     `xz -dc -T0 ARCHIVE | tar -x` of the very same archive  (target <= 0.5)
#   the same less the bare program's own run, against the same peer
#   the same bundle with CORVANE_THREADS=1 against its default run
#   the large bundle and the same peer, both held to one CPU (taskset)
#                                                              (target <= 0.5)
#   corvane-unxz --threads 0 against xz -dc -T0 on the same archive, output
#     MB/s to /dev/null                                        (target >= 1.2)
#   a small bundle (sqlite3) against the bare program
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
unxz=$build/bin/corvane-unxz
for f in "$corvane" "$unxz"; do
  [ -x "$f" ] || { echo "launcher.sh: $f is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

large=/usr/lib/llvm-14/bin/clang
[ -x "$large" ] || large=$(gcc -print-prog-name=cc1plus)
small=$(command -v sqlite3)
"$corvane" bundle "$large" -o "$work/large" | sed 's/^/  /'
"$corvane" bundle "$small" -o "$work/small" | sed 's/^/  /'
objcopy --dump-section .corvane.archive="$work/large.xz" "$work/large" "$work/large.copy"
rm -f "$work/large.copy"
echo "  large: $large, archive $(stat -c %s "$work/large.xz") bytes, $(nproc) CPUs"

WORK=$work UNXZ=$unxz SMALL=$small LARGE=$large python3 - <<'PY'
import os, statistics, subprocess, time

work, unxz, small, large = (os.environ[k] for k in ("WORK", "UNXZ", "SMALL", "LARGE"))
rounds = 7
tmp = os.path.join(work, "tmp")
os.mkdir(tmp)

def once(argv, env=None, shell=False, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS (KiB, the largest process of the run)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, shell=shell, stdin=subprocess.DEVNULL, stdout=stdout)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return wall, usage.ru_maxrss

base = dict(os.environ, TMPDIR=tmp)
for k in ("CORVANE_KEEP_TEMPS", "CORVANE_THREADS"):
    base.pop(k, None)
seq = dict(base, CORVANE_THREADS="1")
arch = os.path.join(work, "large.xz")
out_mb = int(subprocess.run(["xz", "--robot", "-l", arch], capture_output=True, text=True)
             .stdout.split("\n")[-2].split("\t")[4]) / 1e6
# One CPU of those this run may use, for the one-CPU rows.
one = ["taskset", "-c", str(max(os.sched_getaffinity(0)))]
peer = (f"d=$(mktemp -d -p {tmp}) && xz -dc -T0 {arch} | tar -x -C \"$d\""
        f" && rm -rf \"$d\"")
cases = {
    "large": lambda: once([f"{work}/large", "--version"], base),
    "large 1cpu": lambda: once(one + [f"{work}/large", "--version"], base),
    "xz|tar 1cpu": lambda: once(one + ["sh", "-c", peer]),
    "large seq": lambda: once([f"{work}/large", "--version"], seq),
    "large bare": lambda: once([large, "--version"]),
    "xz|tar": lambda: once(peer, shell=True),
    "unxz": lambda: once([unxz, "--threads", "0", arch]),
    "xz -T0": lambda: once(["xz", "-dc", "-T0", arch]),
    "small": lambda: once([f"{work}/small", ":memory:", "select 1"], base),
    "bare": lambda: once([small, ":memory:", "select 1"]),
}
results = {name: [] for name in cases}
for _ in range(rounds):
    for name, run in cases.items():
        results[name].append(run())
wall = {n: statistics.median(r[0] for r in rs) for n, rs in results.items()}
rss = {n: max(r[1] for r in rs) / 1024 for n, rs in results.items()}
for n in cases:
    print(f"  {n:10s} {wall[n] * 1000:9.1f} ms  peak RSS {rss[n]:7.1f} MiB")
print(f"large start / (xz -dc -T0 | tar -x)      = {wall['large'] / wall['xz|tar']:.3f}  (target <= 0.5)")
# The bundle's run includes the program's own run (clang --version takes
# tens of ms with its 200 MB of libraries); without it, the launcher's share.
print(f"  the same without the program's own run    = {(wall['large'] - wall['large bare']) / wall['xz|tar']:.3f}"
      f"  ({(wall['large'] - wall['large bare']) * 1000:.1f} ms)")
print(f"large start on one CPU / (xz -dc -T0 | tar -x) on one CPU = "
      f"{wall['large 1cpu'] / wall['xz|tar 1cpu']:.3f}  (target <= 0.5;"
      f" {wall['large 1cpu'] * 1000:.0f} against {wall['xz|tar 1cpu'] * 1000:.0f} ms)")
print(f"large start, CORVANE_THREADS=1 / default = {wall['large seq'] / wall['large']:.3f}")
print(f"corvane-unxz --threads 0 {out_mb / wall['unxz']:.0f} MB/s, xz -dc -T0 {out_mb / wall['xz -T0']:.0f} MB/s:"
      f" ratio {wall['xz -T0'] / wall['unxz']:.3f}  (target >= 1.2)")
print(f"small start / bare program               = {wall['small'] / wall['bare']:.1f}"
      f"  ({wall['small'] * 1000:.1f} ms against {wall['bare'] * 1000:.1f} ms)")
PY
