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
import os, statistics, subprocess, time, tempfile, shutil

work, unxz = os.environ["WORK"], os.environ["UNXZ"]
runs = 7

def measure(argv, env=None, shell=False):
    """Median wall seconds and the largest peak RSS (KiB) over the runs."""
    walls, rss = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=env, shell=shell, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        walls.append(time.perf_counter() - t0)
        if status != 0:
            raise SystemExit(f"{argv} failed with status {status}")
        rss = max(rss, usage.ru_maxrss)
    return statistics.median(walls), rss

env = dict(os.environ, TMPDIR=work)
env.pop("CORVANE_KEEP_TEMPS", None)
launch, launch_rss = measure([f"{work}/bundled", "--version"], env)
decode, _ = measure([unxz, f"{work}/bundle.tar.xz"])
out = tempfile.mkdtemp(dir=work)
def unpack_cmd():
    return f"d=$(mktemp -d -p {out}) && xz -dc {work}/bundle.tar.xz | tar -x -C \"$d\""
unpack, _ = measure(unpack_cmd(), shell=True)
shutil.rmtree(out)
print(f"launcher run            {launch * 1000:8.1f} ms (median of {runs})")
print(f"(a) corvane-unxz alone  {decode * 1000:8.1f} ms")
print(f"(b) xz -dc | tar -x     {unpack * 1000:8.1f} ms")
print(f"launcher / decode alone = {launch / decode:.3f}  (target <= 1.1)")
print(f"launcher / xz | tar     = {launch / unpack:.3f}  (target < 1)")
print(f"launcher peak memory (max RSS, launcher and program) = {launch_rss / 1024:.1f} MiB")
PY
