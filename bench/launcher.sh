#!/usr/bin/env bash
# launcher.sh BUILD_DIR: wall time of a launcher whose ~35 MB bundle (GCC's
# cc1 with its libraries; the program exits at once) against (a) decoding the
# same .xz archive alone with corvane-unxz and (b) `xz -dc | tar -x` of it
# into a temp dir; also the launcher's peak memory.
set -euo pipefail
build=$(cd "$1" && pwd)
launcher=$build/bin/corvane-launcher
unxz=$build/bin/corvane-unxz
for f in "$launcher" "$unxz"; do
  [ -x "$f" ] || { echo "launcher.sh: $f is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prog=$(gcc -print-prog-name=cc1)
stage=$work/stage
mkdir "$stage"
cp "$prog" "$stage/cc1"
interp=$(readelf -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
cp -L "$interp" "$stage/$(basename "$interp")"
ldd "$prog" | awk '/=> \//{print $3}' | while read -r lib; do cp -L "$lib" "$stage/"; done
patchelf --set-interpreter "$(printf 'i%.0s' $(seq 256))" \
  --force-rpath --set-rpath "$(printf 'r%.0s' $(seq 256))" "$stage/cc1"
ln -s cc1 "$stage/.corvane.prog"
ln -s "$(basename "$interp")" "$stage/.corvane.interp"
tar --format=gnu -cf "$work/bundle.tar" -C "$stage" $(ls -A "$stage")
xz --check=crc32 -6 -c "$work/bundle.tar" >"$work/bundle.tar.xz"
objcopy --add-section .corvane.archive="$work/bundle.tar.xz" \
  --set-section-flags .corvane.archive=noload,readonly "$launcher" "$work/bundled"
echo "bundle: tar $(stat -c %s "$work/bundle.tar") bytes, .xz $(stat -c %s "$work/bundle.tar.xz") bytes"

WORK=$work UNXZ=$unxz python3 - <<'PY'
import os, statistics, subprocess, time, tempfile

work, unxz = os.environ["WORK"], os.environ["UNXZ"]
rounds = 9

def once(argv, env=None, shell=False):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one run."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, shell=shell, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss

env = dict(os.environ, TMPDIR=work)
env.pop("CORVANE_KEEP_TEMPS", None)
out = tempfile.mkdtemp(dir=work)
cases = {
    "launcher": lambda: once([f"{work}/bundled", "--version"], env),
    "decode": lambda: once([unxz, f"{work}/bundle.tar.xz"]),
    "xz|tar": lambda: once(f"d=$(mktemp -d -p {out}) && xz -dc {work}/bundle.tar.xz"
                           f" | tar -x -C \"$d\" && rm -rf \"$d\"", shell=True),
}
# Interleaved rounds, so that a busy machine slows every case alike.
results = {name: [] for name in cases}
for _ in range(rounds):
    for name, run in cases.items():
        results[name].append(run())
wall = {n: statistics.median(r[0] for r in rs) for n, rs in results.items()}
cpu = {n: statistics.median(r[1] for r in rs) for n, rs in results.items()}
rss = max(r[2] for r in results["launcher"])
print(f"launcher run            {wall['launcher'] * 1000:8.1f} ms wall  {cpu['launcher'] * 1000:8.1f} ms cpu  (medians of {rounds})")
print(f"(a) corvane-unxz alone  {wall['decode'] * 1000:8.1f} ms wall  {cpu['decode'] * 1000:8.1f} ms cpu")
print(f"(b) xz -dc | tar -x     {wall['xz|tar'] * 1000:8.1f} ms wall  (includes removing the tree)")
print(f"launcher / decode alone = {wall['launcher'] / wall['decode']:.3f} wall, {cpu['launcher'] / cpu['decode']:.3f} cpu  (target <= 1.1)")
print(f"launcher / xz | tar     = {wall['launcher'] / wall['xz|tar']:.3f} wall  (target < 1)")
print(f"launcher peak memory (max RSS of launcher and program) = {rss / 1024:.1f} MiB")
PY
