#!/usr/bin/env bash
# python.sh BUILD_DIR: what carrying its data costs Python. Bundles
# /usr/bin/python3.11 with its standard library (--data /usr/lib/python3.11),
# with the library less its build files (--exclude .../config-3.11-*, 25 MB
# of static library), the same with --raw, and without data; times
# `python3.11 -c pass` (medians of interleaved rounds) of each and of the
# host's python3.11 itself. The peer figure is a one-file Python packager's start
# of a one-line script on this kind of machine, 0.19 s.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
py=/usr/bin/python3.11
lib=/usr/lib/python3.11
[ -x "$corvane" ] || { echo "python.sh: $corvane is missing" >&2; exit 1; }
[ -x "$py" ] || { echo "python.sh: no $py, skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
config=$(ls -d "$lib"/config-3.11-* | head -1)

bundle_as() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  "$corvane" bundle "$py" -o "$work/$name" "$@" >/dev/null
  t1=$(date +%s%N)
  printf "%-10s bundle %9d bytes, made in %s s\n" "$name" "$(stat -c %s "$work/$name")" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')"
}
bundle_as whole --data "$lib"
bundle_as lean --data "$lib" --exclude "$config"
bundle_as lean-raw --data "$lib" --exclude "$config" --raw
bundle_as bare

WORK=$work PY=$py python3 - <<'PY'
import os, statistics, subprocess, time

work, py = os.environ["WORK"], os.environ["PY"]
rounds = 9
packager = 0.19  # a one-file Python packager, one-line script, this kind of machine

def once(argv):
    t0 = time.perf_counter()
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, TMPDIR=work))
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed with status {p.returncode}")
    return time.perf_counter() - t0

cases = {n: [f"{work}/{n}", "-c", "pass"] for n in ("whole", "lean", "lean-raw", "bare")}
cases["host"] = [py, "-c", "pass"]
times = {n: [] for n in cases}
for _ in range(rounds):
    for n, argv in cases.items():
        times[n].append(once(argv))
m = {n: statistics.median(t) for n, t in times.items()}
notes = {"whole": "the standard library whole", "lean": "less its build files",
         "lean-raw": "the same, archive not compressed", "bare": "no data: the host's library",
         "host": "the host's python3.11 itself"}
for n in cases:
    print(f"python3.11 -c pass  {n:9} {m[n]:6.3f} s  ({notes[n]}; median of {rounds})")
for n in ("whole", "lean", "lean-raw"):
    print(f"{n:9} start / one-file packager ({packager} s) = {m[n] / packager:.2f}  (target < 1)")
PY
