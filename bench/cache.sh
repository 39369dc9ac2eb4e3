#!/usr/bin/env bash
# cache.sh BUILD_DIR: bundles made with --cache, in one run, interleaved
# rounds, medians, for sqlite3 (:memory: 'select 1'), Python with its
# standard library (-c pass) and clang (--version):
#   warm start (entry present) against the bare program
#                                       (target <= 1.1x the bare program + 1 ms)
#     and against the entry's program run directly, without the launcher (what
#     the launcher itself adds; the rest is the bundled program's own start)
#   cold start (no entry yet: unpack, publish, exec) against today's start of
#     the same bundle without the cache record                (target <= 1.05)
#   the cold start with every file and directory of the new entry synced
#     afterwards, against the cold start: what syncing before the rename costs
#   cold and warm start against a makeself --zstd archive of the same files
#     (its start: unpack to a temporary directory, run, remove) and against
#     `xz -dc -T0 ARCHIVE | tar -x` of the very same archive (extraction only)
#   peak RSS of the warm start, the cold start, today's start, the entry's
#     program run directly and the bare program: GNU time's %M, the wait4
#     ru_maxrss of the process started, which the kernel keeps across an exec
#     (the launcher's peak and its program's) and raises to the peak of any
#     child it reaped (the program forked by today's start, the watcher): the
#     largest process of that run, not a sum; medians of 3 rounds
#   the bundle's size with --cache against the same bundle made without it,
#     and the size of its .corvane.cache section
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "cache.sh: $corvane is missing" >&2; exit 1; }
command -v makeself >/dev/null || { echo "cache.sh: makeself is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clang=/usr/lib/llvm-14/bin/clang
py=/usr/bin/python3.11
names=()
add() {  # add NAME PROGRAM [bundle options...]
  local name=$1 prog=$2
  shift 2
  [ -x "$prog" ] || { echo "  $prog is missing: $name skipped"; return; }
  "$corvane" bundle "$prog" --cache -o "$work/$name.cache" "$@" | sed 's/^/  /'
  # Today's bundle, made without --cache: the very same archive (bundling is
  # reproducible), without the cache record.
  "$corvane" bundle "$prog" -o "$work/$name.plain" "$@" >/dev/null
  objcopy --dump-section .corvane.archive="$work/$name.archive" "$work/$name.cache" "$work/scrap"
  objcopy --dump-section .corvane.archive="$work/$name.plain-archive" "$work/$name.plain" "$work/scrap"
  objcopy --dump-section .corvane.cache="$work/$name.record" "$work/$name.cache" "$work/scrap"
  cmp -s "$work/$name.archive" "$work/$name.plain-archive" ||
    { echo "cache.sh: $name: the bundles without and with --cache hold different archives" >&2; exit 1; }
  # The same files for makeself, run through their loader as the launcher
  # would run them.
  "$corvane" extract "$work/$name.cache" "$work/$name.tree" >/dev/null
  local member loader
  member=$(readlink "$work/$name.tree/.corvane.prog")
  loader=$(readlink "$work/$name.tree/.corvane.interp")
  printf '#!/bin/sh\nexec ./%s --library-path . ./%s "$@"\n' "$loader" "$member" \
    >"$work/$name.tree/run.sh"
  chmod +x "$work/$name.tree/run.sh"
  makeself --zstd --nox11 --noprogress --quiet "$work/$name.tree" "$work/$name.makeself" \
    "$name" ./run.sh >/dev/null
  echo "$prog" >"$work/$name.prog"
  names+=("$name")
}
add sqlite3 "$(command -v sqlite3)"
add python "$py" --data /usr/lib/python3.11 --exclude /usr/lib/python3.11/config-3.11-x86_64-linux-gnu
add clang "$clang"
echo "  $(nproc) CPUs; makeself $(makeself --version | head -1)"

WORK=$work NAMES="${names[*]}" python3 - <<'PY'
import os, shutil, statistics, subprocess, time

work = os.environ["WORK"]
names = os.environ["NAMES"].split()
rounds = 9
args = {"sqlite3": [":memory:", "select 1"], "python": ["-c", "pass"], "clang": ["--version"]}
tmp = os.path.join(work, "tmp")
os.mkdir(tmp)

def once(argv, env=None, shell=False):
    t0 = time.perf_counter()
    p = subprocess.run(argv, env=env, shell=shell, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed with status {p.returncode}: {p.stderr[-300:]!r}")
    return wall

def peak(argv, env=None):
    """ru_maxrss in MiB of one run, as GNU time reports it: a small parent,
    so that what the child inherits at its fork is not counted."""
    out = os.path.join(work, "rss")
    once(["/usr/bin/time", "-f", "%M", "-o", out] + argv, env)
    return int(open(out).read().split()[-1]) / 1024

def sync_tree(top):
    """fsync of every file and directory below top, as a launcher syncing
    before its rename would do."""
    for d, dirs, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if os.path.islink(p):
                continue
            fd = os.open(p, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)

base = dict(os.environ, TMPDIR=tmp)
for k in ("CORVANE_KEEP_TEMPS", "CORVANE_THREADS", "CORVANE_CACHE", "CORVANE_CACHE_MAX_AGE"):
    base.pop(k, None)

results, spread, peaks, sizes = {}, {}, {}, {}
for name in names:
    prog = open(os.path.join(work, name + ".prog")).read().strip()
    a = args[name]
    warm_root = os.path.join(work, name + ".warm")
    cold_root = os.path.join(work, name + ".cold")
    warm_env = dict(base, CORVANE_CACHE_DIR=warm_root)
    cold_env = dict(base, CORVANE_CACHE_DIR=cold_root)
    once([os.path.join(work, name + ".cache")] + a, warm_env)  # fills the warm entry
    archive = os.path.join(work, name + ".archive")
    entry = os.path.join(warm_root, [e for e in os.listdir(warm_root) if not e.startswith(".")][0])
    member = os.readlink(os.path.join(work, name + ".tree", ".corvane.prog"))
    direct_env = dict(base, CORVANE_BUNDLE_DIR=entry)

    def cold(sync=False):
        t = once([os.path.join(work, name + ".cache")] + a, cold_env)
        if sync:
            t0 = time.perf_counter()
            sync_tree(cold_root)
            t += time.perf_counter() - t0
        return t

    def pipeline():
        d = os.path.join(tmp, "x")
        t = once(f"mkdir {d} && xz -dc -T0 {archive} | tar -x -C {d}", shell=True)
        shutil.rmtree(d)
        return t

    # The last cold start's entry goes before the sync that precedes the
    # next one: removed just before the timed start, the freeing of its
    # blocks (written out by then) would be committed and discarded during
    # it. Today's start removes its own tree, which never got to the disk.
    def no_entry():
        shutil.rmtree(cold_root, ignore_errors=True)

    # The starts alone, interleaved; then the runs that write the archive
    # out, each after a sync so that none pays for the last one's writeback.
    light = {
        "bare": lambda: once([prog] + a),
        "warm": lambda: once([os.path.join(work, name + ".cache")] + a, warm_env),
        "direct": lambda: once([os.path.join(entry, member)] + a, direct_env),
    }
    heavy = {
        "cold": cold,
        "today": lambda: once([os.path.join(work, name + ".plain")] + a, base),
        "makeself": lambda: once([os.path.join(work, name + ".makeself"), "--quiet",
                                  "--noprogress", "--"] + a, base),
        "xz|tar": pipeline,
        "cold+sync": lambda: cold(True),
    }
    before = {"cold": no_entry, "cold+sync": no_entry}
    times = {c: [] for c in list(light) + list(heavy)}
    for _ in range(4 * rounds):
        for c, f in light.items():
            times[c].append(f())
    for _ in range(rounds):
        for c, f in heavy.items():
            before.get(c, lambda: None)()
            os.sync()
            times[c].append(f())
    results[name] = {c: statistics.median(t) for c, t in times.items()}
    spread[name] = {c: (min(t), max(t)) for c, t in times.items()}
    # Peak RSS in rounds of their own, after the timed ones: GNU time's own
    # exec would weigh on the short starts.
    runs = {
        "bare": ([prog] + a, None),
        "warm": ([os.path.join(work, name + ".cache")] + a, warm_env),
        "direct": ([os.path.join(entry, member)] + a, direct_env),
        "cold": ([os.path.join(work, name + ".cache")] + a, cold_env),
        "today": ([os.path.join(work, name + ".plain")] + a, base),
    }
    rss = {c: [] for c in runs}
    for _ in range(3):
        for c, (argv, env) in runs.items():
            if c == "cold":
                no_entry()
            rss[c].append(peak(argv, env))
    peaks[name] = {c: statistics.median(r) for c, r in rss.items()}
    sizes[name] = {k: os.path.getsize(os.path.join(work, name + ext))
                   for k, ext in (("with", ".cache"), ("without", ".plain"), ("record", ".record"))}

for name, m in results.items():
    ms = {c: v * 1000 for c, v in m.items()}
    print(f"  {name}: " + ", ".join(f"{c} {v:.1f} ms ({spread[name][c][0] * 1000:.1f} to "
                                    f"{spread[name][c][1] * 1000:.1f})" for c, v in ms.items()))
    print(f"  {name} peak RSS: " + ", ".join(f"{c} {v:.1f} MiB" for c, v in peaks[name].items()))
for name, m in results.items():
    ms = {c: v * 1000 for c, v in m.items()}
    print(f"{name:8s} warm / bare                   = {m['warm'] / m['bare']:.3f}"
          f"  ({ms['warm'] - ms['bare']:+.2f} ms; target <= 1.1x + 1 ms:"
          f" {'met' if ms['warm'] <= 1.1 * ms['bare'] + 1 else 'NOT met'})")
    print(f"{name:8s} warm / the entry's program run directly = {m['warm'] / m['direct']:.3f}"
          f"  ({ms['warm'] - ms['direct']:+.2f} ms: the launcher's share)")
    print(f"{name:8s} cold / today's start           = {m['cold'] / m['today']:.3f}  (target <= 1.05)")
    print(f"{name:8s} cold with sync / cold          = {m['cold+sync'] / m['cold']:.3f}"
          f"  (+{ms['cold+sync'] - ms['cold']:.1f} ms)")
    print(f"{name:8s} cold / makeself --zstd start   = {m['cold'] / m['makeself']:.3f}"
          f"; warm / makeself = {m['warm'] / m['makeself']:.3f}")
    print(f"{name:8s} cold / (xz -dc -T0 | tar -x)   = {m['cold'] / m['xz|tar']:.3f}"
          f"; warm / (xz | tar) = {m['warm'] / m['xz|tar']:.3f}")
for name, p in peaks.items():
    print(f"{name:8s} peak RSS warm / bare            = {p['warm'] / p['bare']:.3f}"
          f"  ({p['warm']:.1f} against {p['bare']:.1f} MiB; the entry's program run directly:"
          f" {p['direct']:.1f} MiB)")
    print(f"{name:8s} peak RSS cold / today's start   = {p['cold'] / p['today']:.3f}"
          f"  ({p['cold']:.1f} against {p['today']:.1f} MiB); cold / bare = {p['cold'] / p['bare']:.3f}")
for name, z in sizes.items():
    print(f"{name:8s} bundle with --cache / without   = {z['with'] / z['without']:.6f}"
          f"  (+{z['with'] - z['without']} bytes of {z['without']}; the .corvane.cache section"
          f" is {z['record']} bytes)")
PY
