#!/usr/bin/env bash
# warm.sh BUILD_DIR: where a warm start's time goes, for sqlite3
# (:memory: 'select 1') and Python with its standard library (-c pass),
# bundled with --cache, in many interleaved rounds (medians, wall and CPU):
#   bare    the host's program
#   direct  the cache entry's program run directly with the two variables
#           (what the bundled program itself costs)
#   floor   exec-floor: a static program that sets the variables and execs
#           the entry's program, nothing else (what any static launcher pays)
#   warm    the bundle, warm
# and for Python the entry's program of a bundle made without the view
# (CORVANE_VIEW=0): what libcorvane-view.so costs. Prints the launcher's
# share split into the exec of a static program (floor - direct) and the
# launcher's own work (warm - floor), with the system calls it makes before
# its exec.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
floor=$build/bench/exec-floor
for f in "$corvane" "$floor"; do
  [ -x "$f" ] || { echo "warm.sh: $f is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

py=/usr/bin/python3.11
pydata=(--data /usr/lib/python3.11 --exclude /usr/lib/python3.11/config-3.11-x86_64-linux-gnu)
names=()
if sq=$(command -v sqlite3); then
  "$corvane" bundle "$sq" --cache -o "$work/sqlite3" >/dev/null
  echo "$sq" >"$work/sqlite3.prog"
  names+=(sqlite3)
fi
if [ -x "$py" ]; then
  "$corvane" bundle "$py" --cache -o "$work/python" "${pydata[@]}" >/dev/null
  CORVANE_VIEW=0 "$corvane" bundle "$py" --cache -o "$work/python.noview" "${pydata[@]}" >/dev/null
  echo "$py" >"$work/python.prog"
  names+=(python)
fi
echo "  $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

WORK=$work FLOOR=$floor NAMES="${names[*]}" python3 - <<'PY'
import os, shutil, statistics, subprocess, time

work, floor = os.environ["WORK"], os.environ["FLOOR"]
names = os.environ["NAMES"].split()
args = {"sqlite3": [":memory:", "select 1"], "python": ["-c", "pass"]}
rounds = {"sqlite3": 300, "python": 120}
base = {k: v for k, v in os.environ.items()
        if not k.startswith("CORVANE_") and k not in ("WORK", "FLOOR", "NAMES")}
base["CORVANE_CACHE_DIR"] = os.path.join(work, "cache")
null = os.open(os.devnull, os.O_RDWR)

def once(argv, env):
    """Wall and CPU time of one run, in ms, started by posix_spawn so that
    the harness adds as little as it can."""
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)])
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{argv} failed: status {status:#x}")
    return wall * 1000, (ru.ru_utime + ru.ru_stime) * 1000


cache = base["CORVANE_CACHE_DIR"]
def fill(bundle, a):
    before = set(os.listdir(cache)) if os.path.isdir(cache) else set()
    once([bundle] + a, base)
    (name,) = set(os.listdir(cache)) - before
    entry = os.path.join(cache, name)
    return entry, os.path.realpath(os.path.join(entry, ".corvane.prog"))

def launcher_calls(bundle, a):
    """System calls of the launcher before it execs the program."""
    if shutil.which("strace") is None:
        return None
    out = os.path.join(work, "strace.out")
    subprocess.run(["strace", "-o", out, bundle] + a, env=base, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    n = 0
    with open(out) as f:
        for i, line in enumerate(f):
            if i > 0 and line.startswith("execve("):
                return n
            n += i > 0
    return n

results = {}
for name in names:
    a = args[name]
    bundle = os.path.join(work, name)
    entry, program = fill(bundle, a)
    direct_env = dict(base, CORVANE_BUNDLE_DIR=entry, CORVANE_PROG_PATH=bundle)
    runs = {
        "bare": ([open(bundle + ".prog").read().strip()] + a, base),
        "direct": ([program] + a, direct_env),
        "floor": ([floor, entry, bundle, program] + a, base),
        "warm": ([bundle] + a, base),
    }
    if os.path.exists(bundle + ".noview"):
        nv_entry, nv_program = fill(bundle + ".noview", a)
        runs["no view"] = ([nv_program] + a,
                           dict(base, CORVANE_BUNDLE_DIR=nv_entry, CORVANE_PROG_PATH=bundle))
    for argv, env in runs.values():  # warm the page cache
        once(argv, env)
    wall = {k: [] for k in runs}
    cpu = {k: [] for k in runs}
    for _ in range(rounds[name]):
        for k, (argv, env) in runs.items():
            w, c = once(argv, env)
            wall[k].append(w)
            cpu[k].append(c)
    med = {k: statistics.median(v) for k, v in wall.items()}
    cmed = {k: statistics.median(v) for k, v in cpu.items()}
    print(f"  {name} ({rounds[name]} rounds): " +
          ", ".join(f"{k} {med[k]:.2f} ms (CPU {cmed[k]:.2f})" for k in runs))
    results[name] = (med, launcher_calls(bundle, a))

for name, (m, calls) in results.items():
    ok = m["warm"] <= 1.1 * m["bare"] + 1
    print(f"{name:8s} warm / bare = {m['warm'] / m['bare']:.3f}  ({m['warm'] - m['bare']:+.2f} ms;"
          f" target <= 1.1x + 1 ms: {'met' if ok else 'NOT met'})")
    print(f"{name:8s} the bundled program / the host's (direct / bare) = {m['direct'] / m['bare']:.3f}"
          f"  ({m['direct'] - m['bare']:+.2f} ms)")
    if "no view" in m:
        print(f"{name:8s} with the view / without (direct / no view) = "
              f"{m['direct'] / m['no view']:.3f}  ({m['direct'] - m['no view']:+.2f} ms)")
    print(f"{name:8s} the launcher's share (warm - direct) {m['warm'] - m['direct']:+.2f} ms ="
          f" a static program's exec (floor - direct) {m['floor'] - m['direct']:+.2f} ms"
          f" + the launcher's checks (warm - floor) {m['warm'] - m['floor']:+.2f} ms"
          + (f"; {calls} system calls before its exec" if calls is not None else ""))
PY
