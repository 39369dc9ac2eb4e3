#!/usr/bin/env bash
# block-size.sh BUILD_DIR [PROGRAM]: what the xz block size costs and buys.
# Bundles PROGRAM (default: GCC's cc1plus) once per block size (1 to 16 MiB,
# through CORVANE_BLOCK_SIZE) and prints, per size: the archive's size, the
# bundling time and peak RSS, and the bundle's start (`BUNDLE --version`,
# median of 5) with CORVANE_THREADS unset and with CORVANE_THREADS=1.
set -euo pipefail
build=$(cd "$1" && pwd)
prog=${2:-$(gcc -print-prog-name=cc1plus)}
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "block-size.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

WORK=$work CORVANE=$corvane PROG=$prog python3 - <<'PY'
import os, statistics, subprocess, time

work, corvane, prog = os.environ["WORK"], os.environ["CORVANE"], os.environ["PROG"]
rounds = 5

def once(argv, env):
    """Wall seconds and peak RSS (MiB) of one run."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return wall, usage.ru_maxrss / 1024

def section_size(path):
    out = subprocess.run(["readelf", "-SW", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if ".corvane.archive" in line:
            fields = line.split("]", 1)[1].split()
            return int(fields[4], 16)  # name, type, address, offset, size
    raise SystemExit(f"{path}: no .corvane.archive section")

base = {k: v for k, v in os.environ.items() if k != "CORVANE_THREADS"}
base["TMPDIR"] = work
print(f"{os.path.basename(prog)}, {os.cpu_count()} CPUs; start = `BUNDLE --version`, "
      f"median of {rounds}")
print("| block | archive bytes | bundling s | bundling peak RSS MiB "
      "| start s, all cores | start s, CORVANE_THREADS=1 |")
print("|---|---|---|---|---|---|")
for mib in (1, 2, 4, 8, 16):
    bundle = os.path.join(work, f"b{mib}")
    wall, rss = once([corvane, "bundle", prog, "-o", bundle],
                     dict(base, CORVANE_BLOCK_SIZE=f"{mib}M"))
    starts = []
    for threads in (None, "1"):
        env = dict(base) if threads is None else dict(base, CORVANE_THREADS=threads)
        starts.append(statistics.median(once([bundle, "--version"], env)[0]
                                        for _ in range(rounds)))
    print(f"| {mib} MiB | {section_size(bundle)} | {wall:.2f} | {rss:.0f} "
          f"| {starts[0]:.3f} | {starts[1]:.3f} |")
    os.unlink(bundle)
PY
