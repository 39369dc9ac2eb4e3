#!/usr/bin/env bash
# view.sh BUILD_DIR: what showing the stored trees at their own paths costs
# a file-heavy start. Bundles Python with its standard library and a
# stored tree of 200 files in 20 directories, once as corvane makes it and
# once with CORVANE_VIEW=0 (no libcorvane-view.so, no record, no locales:
# the trees only below the bundle directory), and times
#   python3.11 -c 'import json, sqlite3, ssl, decimal, email, http.client'
#   + os.walk of the tree reading every file
# (the tree by its own path with the view, by its path in the bundle
# directory without), medians of interleaved rounds: the whole run, and
# the imports and walk alone as Python measures them (wall and CPU time).
# Prints the ratios; the budget is 1.03.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
py=/usr/bin/python3.11
lib=/usr/lib/python3.11
[ -x "$corvane" ] || { echo "view.sh: $corvane is missing" >&2; exit 1; }
[ -x "$py" ] || { echo "view.sh: no $py, skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
config=$(ls -d "$lib"/config-3.11-* | head -1)
tree=$work/tree
for d in $(seq 0 19); do
  mkdir -p "$tree/d$d"
  for f in $(seq 0 9); do echo "file $d $f" >"$tree/d$d/f$f.txt"; done
done

common=(--data "$lib" --exclude "$config" --data "$tree" --codec zstd)
TMPDIR=$work "$corvane" bundle "$py" -o "$work/with" "${common[@]}" >/dev/null
TMPDIR=$work CORVANE_VIEW=0 "$corvane" bundle "$py" -o "$work/without" "${common[@]}" >/dev/null

WORK=$work TREE=$tree python3 - <<'PY'
import os, resource, statistics, subprocess, time

work, tree = os.environ["WORK"], os.environ["TREE"]
rounds = 21
script = """
import os, resource, sys, time
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t0, c0 = time.perf_counter(), cpu()
import json, sqlite3, ssl, decimal, email, http.client
top = sys.argv[1].replace('BUNDLE', os.environ['CORVANE_BUNDLE_DIR'])
n = 0
for d, dirs, files in os.walk(top):
    for f in files:
        with open(os.path.join(d, f)) as fh:
            fh.read()
        n += 1
assert n == 200, n
print(time.perf_counter() - t0, cpu() - c0)
"""
cases = {"with": tree, "without": "BUNDLE" + tree}
whole = {n: [] for n in cases}
whole_cpu = {n: [] for n in cases}
inner = {n: [] for n in cases}
cpu = {n: [] for n in cases}
for k in range(rounds):
    # Each goes first in every other round: the one after may find the
    # caches the other left.
    for n, top in sorted(cases.items(), reverse=k % 2 == 1):
        t0 = time.perf_counter()
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.run([f"{work}/{n}", "-c", script, top], capture_output=True, text=True,
                           env=dict(os.environ, TMPDIR=work))
        whole[n].append(time.perf_counter() - t0)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        whole_cpu[n].append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
        if p.returncode != 0:
            raise SystemExit(f"{n} failed: {p.stderr}")
        wall, spent = p.stdout.split()
        inner[n].append(float(wall))
        cpu[n].append(float(spent))
w = {n: statistics.median(t) for n, t in whole.items()}
wc = {n: statistics.median(t) for n, t in whole_cpu.items()}
i = {n: statistics.median(t) for n, t in inner.items()}
c = {n: statistics.median(t) for n, t in cpu.items()}
print(f"whole run:      with the view {w['with'] * 1000:7.1f} ms, without {w['without'] * 1000:7.1f} ms:"
      f" {w['with'] / w['without']:.3f}x (budget 1.03)")
print(f"the same, CPU:  with the view {wc['with'] * 1000:7.1f} ms, without {wc['without'] * 1000:7.1f} ms:"
      f" {wc['with'] / wc['without']:.3f}x (every process of the run)")
print(f"imports + walk: with the view {i['with'] * 1000:7.1f} ms, without {i['without'] * 1000:7.1f} ms:"
      f" {i['with'] / i['without']:.3f}x (budget 1.03)")
print(f"the same, CPU:  with the view {c['with'] * 1000:7.1f} ms, without {c['without'] * 1000:7.1f} ms:"
      f" {c['with'] / c['without']:.3f}x")
PY
