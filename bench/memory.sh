#!/usr/bin/env bash
# memory.sh BUILD_DIR: memory mode (CORVANE_MEMORY=1: every ELF object in a
# sealed memory file) against today's fresh-directory start, side by side in
# one run on an exec-capable tmpfs TMPDIR (/dev/shm when it allows exec,
# else TMPDIR), interleaved rounds, medians with the quartiles, and the peak
# RSS of the largest process of each start (ru_maxrss). The bundle's ELF
# bytes are held once either way: in the tmpfs directory, or in the memory
# files (whose pages the objects' mappings count only where touched), so
# both rows name them beside the RSS. Programs: sqlite3, Python with its
# standard library (importing json, sqlite3, ssl, decimal), clang --version;
# each is skipped when absent. ROUNDS (default 21) is halved for Python and
# divided by four for clang.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "memory.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tmp=""
for t in /dev/shm "${TMPDIR:-/tmp}"; do
  if [ -d "$t" ] && [ -w "$t" ] &&
    python3 -c 'import os, sys; sys.exit(os.statvfs(sys.argv[1]).f_flag & os.ST_NOEXEC)' "$t"; then
    tmp=$(mktemp -d "$t/corvane-bench-XXXXXX")
    break
  fi
done
[ -n "$tmp" ] || { echo "memory.sh: no exec-capable TMPDIR, skipped"; exit 0; }
trap 'rm -rf "$work" "$tmp"' EXIT
echo "  TMPDIR $tmp ($(stat -f -c %T "$tmp")), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

cases=""
if p=$(command -v sqlite3); then
  "$corvane" bundle "$p" -o "$work/sqlite3" | sed 's/^/  /'
  cases+="sqlite3 "
fi
if [ -x /usr/bin/python3.11 ] && [ -d /usr/lib/python3.11 ]; then
  "$corvane" bundle /usr/bin/python3.11 --data /usr/lib/python3.11 -o "$work/python3.11" | sed 's/^/  /'
  cases+="python3.11 "
fi
if p=$(command -v clang); then
  "$corvane" bundle "$(readlink -f "$p")" -o "$work/clang" | sed 's/^/  /'
  cases+="clang "
fi

WORK=$work TMPD=$tmp CASES=$cases ROUNDS=${ROUNDS:-21} CORVANE=$corvane python3 - <<'PY'
import os, resource, statistics, subprocess, time

work, tmp = os.environ["WORK"], os.environ["TMPD"]
rounds = int(os.environ["ROUNDS"])
args = {
    "sqlite3": [":memory:", "select 1"],
    "python3.11": ["-c", "import json, sqlite3, ssl, decimal"],
    "clang": ["--version"],
}
share = {"sqlite3": 1, "python3.11": 2, "clang": 4}
env = dict(os.environ, TMPDIR=tmp)
for k in ("CORVANE_KEEP_TEMPS", "CORVANE_THREADS", "CORVANE_MEMORY"):
    env.pop(k, None)
modes = {"fresh directory": env, "memory mode": dict(env, CORVANE_MEMORY="1")}

def elf_bytes(bundle):
    """The bundle's ELF objects' size, from a kept extraction."""
    keep = os.path.join(work, "keep-" + os.path.basename(bundle))
    os.mkdir(keep)
    subprocess.run([bundle] + args[os.path.basename(bundle)],
                   env=dict(env, TMPDIR=keep, CORVANE_KEEP_TEMPS="1"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    total = 0
    for root, _, files in os.walk(keep):
        for f in files:
            p = os.path.join(root, f)
            if os.path.islink(p):
                continue
            with open(p, "rb") as fh:
                if fh.read(4) == b"\x7fELF":
                    total += os.path.getsize(p)
    subprocess.run(["rm", "-rf", keep], check=True)
    return total

def once(argv, e):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if status != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return (time.perf_counter() - t0) * 1000, ru.ru_maxrss

for name in os.environ["CASES"].split():
    bundle = os.path.join(work, name)
    n = max(3, rounds // share[name])
    elf = elf_bytes(bundle) / 2**20
    times = {m: [] for m in modes}
    rss = {m: 0 for m in modes}
    names = list(modes)
    for r in range(n):
        for m in names if r % 2 == 0 else names[::-1]:
            t, peak = once([bundle] + args[name], modes[m])
            times[m].append(t)
            rss[m] = max(rss[m], peak)
    if os.listdir(tmp):
        raise SystemExit("a start left its bundle directory behind")
    med = {m: statistics.median(v) for m, v in times.items()}
    for m in names:
        q = statistics.quantiles(times[m], n=4)
        print(f"  {name:10s} {m:15s} {med[m]:8.1f} ms  (quartiles {q[0]:.1f} .. {q[2]:.1f}, "
              f"{n} rounds)  peak RSS {rss[m] / 1024:6.1f} MiB + {elf:.1f} MiB of ELF objects "
              f"({'tmpfs files' if m == 'fresh directory' else 'memory files'})")
    print(f"{name} memory mode / fresh directory = {med['memory mode'] / med['fresh directory']:.2f}"
          f"  ({med['memory mode']:.1f} ms against {med['fresh directory']:.1f} ms; "
          f"peak RSS {rss['memory mode'] / rss['fresh directory']:.2f}x)")
PY
