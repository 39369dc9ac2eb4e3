#!/usr/bin/env bash
# start.sh BUILD_DIR: today's fresh-directory start of a small bundle
# (sqlite3 `:memory: 'select 1'`), interleaved rounds (ROUNDS, default 41),
# medians with the quartiles:
#   the bundle's start against the bare program
#   the launcher's own share: the start less the bundled program run
#     directly from a kept bundle directory (the same files, no launcher)
#   the same bundle with --raw: the start without decoding, so the rest is
#     extraction's writes, the fork and the clean-up
#   the --raw start held to six CPUs against one of them, each in turn
#     (taskset): more CPUs must not make it slower            (target <= 1.05)
#   the bare program held the same way, and the launcher's share (the
#     --raw start less the bare program) on six CPUs against one
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "start.sh: $corvane is missing" >&2; exit 1; }
program=$(command -v sqlite3) || { echo "start.sh: no sqlite3 to bundle, skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$corvane" bundle "$program" -o "$work/xz" | sed 's/^/  /'
"$corvane" bundle "$program" --raw -o "$work/raw" | sed 's/^/  /'
mkdir "$work/tmp" "$work/kept"
TMPDIR=$work/kept CORVANE_KEEP_TEMPS=1 "$work/xz" :memory: 'select 1' >/dev/null 2>&1
kept=$(echo "$work"/kept/corvane-*)
echo "  $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

WORK=$work KEPT=$kept PROGRAM=$program ROUNDS=${ROUNDS:-41} python3 - <<'PY'
import os, statistics, subprocess, time

work, kept, program = os.environ["WORK"], os.environ["KEPT"], os.environ["PROGRAM"]
rounds = int(os.environ["ROUNDS"])
env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
for k in ("CORVANE_KEEP_TEMPS", "CORVANE_THREADS"):
    env.pop(k, None)
kept_env = dict(env, CORVANE_BUNDLE_DIR=kept)
args = [":memory:", "select 1"]
cpus = sorted(os.sched_getaffinity(0))
six = cpus[-6:]
cases = {
    "fresh start": ([f"{work}/xz"] + args, env),
    "--raw start": ([f"{work}/raw"] + args, env),
    "--raw 1 CPU": (["taskset", "-c", "ONE", f"{work}/raw"] + args, env),
    f"--raw {len(six)} CPUs": (["taskset", "-c", ",".join(map(str, six)), f"{work}/raw"] + args, env),
    "bare 1 CPU": (["taskset", "-c", "ONE", program] + args, env),
    f"bare {len(six)} CPUs": (["taskset", "-c", ",".join(map(str, six)), program] + args, env),
    "kept program": ([os.path.join(kept, os.path.basename(program))] + args, kept_env),
    "bare program": ([program] + args, env),
}

def once(argv, e):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return (time.perf_counter() - t0) * 1000

names = list(cases)
times = {n: [] for n in names}
for r in range(rounds):
    # Alternating the order spreads whatever the machine does across the cases.
    # The one CPU is each of the six in turn, as taskset hands the six-CPU
    # runs each of them in turn: like against like, whichever CPU takes the
    # disk's interrupts or is warm.
    one = str(six[r % len(six)])
    for n in names if r % 2 == 0 else names[::-1]:
        argv, e = cases[n]
        times[n].append(once([one if a == "ONE" else a for a in argv], e))
if os.listdir(os.path.join(work, "tmp")):
    raise SystemExit("a start left its bundle directory behind")
med = {n: statistics.median(v) for n, v in times.items()}
for n in names:
    q = statistics.quantiles(times[n], n=4)
    print(f"  {n:14s} {med[n]:7.2f} ms  (quartiles {q[0]:.2f} .. {q[2]:.2f}, {rounds} rounds)")
print(f"sqlite3 fresh start / bare program        = {med['fresh start'] / med['bare program']:.1f}"
      f"  ({med['fresh start']:.1f} ms against {med['bare program']:.1f} ms)")
print(f"  the launcher's own share (less the kept program's run) = "
      f"{med['fresh start'] - med['kept program']:.1f} ms")
print(f"  --raw start / fresh start               = {med['--raw start'] / med['fresh start']:.2f}"
      f"  (the launcher's share without decoding: {med['--raw start'] - med['kept program']:.1f} ms)")
print(f"  --raw start on {len(six)} CPUs / on one   = "
      f"{med[f'--raw {len(six)} CPUs'] / med['--raw 1 CPU']:.2f}  (target <= 1.05; both through taskset)")
# taskset hands each run of a mask of several CPUs the next CPU of the mask,
# one idle for several runs: the bare program pays for that too.
print(f"  the bare program on {len(six)} CPUs / on one = "
      f"{med[f'bare {len(six)} CPUs'] / med['bare 1 CPU']:.2f}; the launcher's share (--raw less bare)"
      f" on {len(six)} CPUs / on one = "
      f"{(med[f'--raw {len(six)} CPUs'] - med[f'bare {len(six)} CPUs']) / (med['--raw 1 CPU'] - med['bare 1 CPU']):.2f}")
PY
