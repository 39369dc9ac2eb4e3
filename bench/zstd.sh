#!/usr/bin/env bash
# zstd.sh BUILD_DIR: the zstd archive against xz, raw and a makeself --zstd
# archive of the same files, cc1plus compiling an empty file; one run,
# interleaved rounds, medians.
#   zstd start / xz start, both CORVANE_THREADS=1        (target <= 0.35)
#   zstd start with every core / --raw start              (target <= 1.2)
#   zstd bundle size / xz bundle size                     (target <= 1.12)
#   zstd start / makeself --zstd start of the same files
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "zstd.sh: $corvane is missing" >&2; exit 1; }
command -v makeself >/dev/null || { echo "zstd.sh: makeself is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prog=$(gcc -print-prog-name=cc1plus)
for codec in xz zstd; do
  "$corvane" bundle "$prog" -o "$work/$codec" --codec "$codec" | sed 's/^/  /'
done
"$corvane" bundle "$prog" -o "$work/raw" --raw | sed 's/^/  /'
# The same files for makeself, run through their loader as the launcher
# would run them.
"$corvane" extract "$work/raw" "$work/tree" >/dev/null
name=$(basename "$prog")
loader=$(readlink "$work/tree/.corvane.interp")
cat >"$work/tree/run.sh" <<EOF
#!/bin/sh
exec ./$loader --library-path . ./$name -quiet "$work/empty.cc" -o /dev/null
EOF
chmod +x "$work/tree/run.sh"
: >"$work/empty.cc"
makeself --zstd --nox11 --noprogress --quiet "$work/tree" "$work/makeself.run" cc1plus ./run.sh
echo "  $prog, $(nproc) CPUs; makeself $(makeself --version | head -1)"

WORK=$work python3 - <<'PY'
import os, statistics, subprocess, time

work = os.environ["WORK"]
rounds = 9
tmp = os.path.join(work, "tmp")
os.mkdir(tmp)
empty = os.path.join(work, "empty.cc")

def once(argv, env):
    t0 = time.perf_counter()
    p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed with status {p.returncode}")
    return wall

base = dict(os.environ, TMPDIR=tmp)
for k in ("CORVANE_KEEP_TEMPS", "CORVANE_THREADS"):
    base.pop(k, None)
seq = dict(base, CORVANE_THREADS="1")
args = ["-quiet", empty, "-o", "/dev/null"]
cases = {
    "xz, 1 thread": ([f"{work}/xz"] + args, seq),
    "zstd, 1 thread": ([f"{work}/zstd"] + args, seq),
    "zstd": ([f"{work}/zstd"] + args, base),
    "xz": ([f"{work}/xz"] + args, base),
    "raw": ([f"{work}/raw"] + args, base),
    "makeself --zstd": ([f"{work}/makeself.run", "--quiet", "--noprogress"], base),
}
times = {n: [] for n in cases}
for _ in range(rounds):
    for n, (argv, env) in cases.items():
        times[n].append(once(argv, env))
med = {n: statistics.median(t) for n, t in times.items()}
for n in cases:
    print(f"  {n:16s} {med[n] * 1000:8.1f} ms")
size = {c: os.path.getsize(os.path.join(work, c)) for c in ("xz", "zstd", "raw")}
size["makeself --zstd"] = os.path.getsize(os.path.join(work, "makeself.run"))
for n, s in size.items():
    print(f"  {n:16s} {s / 2**20:8.2f} MiB")
print(f"zstd start / xz start, CORVANE_THREADS=1   = {med['zstd, 1 thread'] / med['xz, 1 thread']:.3f}  (target <= 0.35)")
print(f"zstd start, every core / --raw start       = {med['zstd'] / med['raw']:.3f}  (target <= 1.2)")
print(f"zstd bundle size / xz bundle size          = {size['zstd'] / size['xz']:.3f}  (target <= 1.12)")
print(f"zstd start / makeself --zstd start         = {med['zstd'] / med['makeself --zstd']:.3f}")
print(f"zstd start, 1 thread / makeself --zstd     = {med['zstd, 1 thread'] / med['makeself --zstd']:.3f}")
PY
