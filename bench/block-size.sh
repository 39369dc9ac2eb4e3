#!/usr/bin/env bash
# block-size.sh BUILD_DIR [PROGRAM...]: what the xz block size costs and buys.
# Bundles each PROGRAM (default: GCC's cc1plus and sqlite3) once per block
# size (256 KiB to 16 MiB, through CORVANE_BLOCK_SIZE) and prints, per size:
# the archive's size, the bundling time and peak RSS, and the bundle's start
# (`BUNDLE --version`, median of 5) with CORVANE_THREADS unset and with
# CORVANE_THREADS=1. The row marked "default" is what corvane bundle picks
# for that program's tar.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
progs=("$@")
[ ${#progs[@]} -gt 0 ] || progs=("$(gcc -print-prog-name=cc1plus)" "$(command -v sqlite3)")
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "block-size.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for prog in "${progs[@]}"; do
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
# The size corvane bundle picks by itself, from a bundle made without the
# variable: its first block's uncompressed size.
default = os.path.join(work, "default")
once([corvane, "bundle", prog, "-o", default], base)
subprocess.run(["objcopy", "--dump-section", f".corvane.archive={default}.xz", default,
                f"{default}.copy"], check=True)
listing = subprocess.run(["xz", "--robot", "-lvv", f"{default}.xz"], check=True,
                         capture_output=True, text=True).stdout
default_kib = int(next(l.split("\t")[7] for l in listing.splitlines()
                       if l.startswith("block\t"))) // 1024
for f in (default, f"{default}.xz", f"{default}.copy"):
    os.unlink(f)
for kib in (256, 512, 1024, 2048, 4096, 8192, 16384):
    bundle = os.path.join(work, f"b{kib}")
    wall, rss = once([corvane, "bundle", prog, "-o", bundle],
                     dict(base, CORVANE_BLOCK_SIZE=f"{kib}K"))
    starts = []
    for threads in (None, "1"):
        env = dict(base) if threads is None else dict(base, CORVANE_THREADS=threads)
        starts.append(statistics.median(once([bundle, "--version"], env)[0]
                                        for _ in range(rounds)))
    size = f"{kib // 1024} MiB" if kib >= 1024 else f"{kib} KiB"
    mark = " (default)" if kib == default_kib else ""
    print(f"| {size}{mark} | {section_size(bundle)} | {wall:.2f} | {rss:.0f} "
          f"| {starts[0]:.3f} | {starts[1]:.3f} |")
    os.unlink(bundle)
PY
done
