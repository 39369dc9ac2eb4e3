#!/usr/bin/env bash
# bundle.sh BUILD_DIR: time and peak memory of `corvane bundle` for a large
# program (GCC's cc1plus, ~41 MB of tar) and, when present, clang (~223 MB),
# with the default thread count (bounded by the memory budget) and with one
# thread; against compressing the same tar with single-threaded `xz -6`, the
# cost a bundle would have without the multithreaded encoder.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "bundle.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
progs=$(gcc -print-prog-name=cc1plus)
[ -x /usr/lib/llvm-14/bin/clang ] && progs="$progs /usr/lib/llvm-14/bin/clang"

WORK=$work CORVANE=$corvane PROGS=$progs python3 - <<'PY'
import os, subprocess, time

work, corvane = os.environ["WORK"], os.environ["CORVANE"]

def once(argv, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS (MiB) of one run."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return wall, usage.ru_maxrss / 1024

for prog in os.environ["PROGS"].split():
    name = os.path.basename(prog)
    out = os.path.join(work, name)
    print(f"{name}:")
    runs = {}
    for label, extra in (("default", []), ("--threads 1", ["--threads", "1"])):
        with open(os.path.join(work, "summary"), "w") as s:
            wall, rss = once([corvane, "bundle", prog, "-o", out] + extra, stdout=s)
        summary = open(os.path.join(work, "summary")).read().strip()
        threads = summary[summary.rfind("(") + 1:summary.rfind(" thread")]
        runs[label] = (wall, summary)
        print(f"  corvane bundle {label:12} {wall:7.2f} s  peak RSS {rss:6.0f} MiB  ({threads} thread{'' if threads == '1' else 's'})")
    print(f"  {runs['default'][1]}")
    tree, tar = os.path.join(work, "tree"), os.path.join(work, "tree.tar")
    subprocess.run(["rm", "-rf", tree], check=True)
    subprocess.run([corvane, "extract", out, tree], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["tar", "--format=gnu", "-cf", tar, "-C", tree, "."], check=True)
    with open(tar + ".xz", "w") as x:
        xz_s, xz_rss = once(["xz", "-6", "-T1", "--check=crc32", "-c", tar], stdout=x)
    print(f"  xz -6 -T1 {xz_s:20.2f} s  peak RSS {xz_rss:6.0f} MiB  "
          f"({os.path.getsize(tar)} bytes of tar -> {os.path.getsize(tar + '.xz')})")
    print(f"  corvane bundle / xz -6 -T1 = {runs['default'][0] / xz_s:.3f}; "
          f"--threads 1 / default = {runs['--threads 1'][0] / runs['default'][0]:.2f}")
PY
