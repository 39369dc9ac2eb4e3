#!/usr/bin/env bash
# trace.sh BUILD_DIR: what --trace costs at bundling time, for file, git and
# Python: `corvane bundle PROG --trace ARGS` against plain `corvane bundle
# PROG` (the default codec: what a user waits for), and, uncompressed
# (--raw, so that compression's spread on a shared machine does not hide
# it), against bundling the same files given by hand (--data and --add of
# what the trace found): the cost of the traced runs and of choosing what
# to add, apart from the cost of the data they add. Medians of three runs.
# Then the size of each traced bundle with every module of the directories
# its run loaded one from, and with --trace-modules-only (the modules the
# run loaded only).
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "trace.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

WORK=$work CORVANE=$corvane python3 - <<'PY'
import os, re, statistics, subprocess, time

work, corvane = os.environ["WORK"], os.environ["CORVANE"]
# Scratch files of the bundlings stay in the work directory.
env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
os.mkdir(env["TMPDIR"])
png = os.path.join(work, "a.png")
with open(png, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0")

cases = [
    ("file", "/usr/bin/file", [png], None),
    ("git", "/usr/bin/git",
     ["init -q r", "-C r -c user.name=u -c user.email=u@h commit -q --allow-empty -m m"],
     "rm -rf r"),
    ("python", "/usr/bin/python3.11",
     ["-c 'import json, sqlite3, ssl, decimal, email, http.client'"], None),
    ("zsh", "/usr/bin/zsh", ["-c 'zmodload zsh/mathfunc'"], None),
    ("sox", "/usr/bin/sox", ["-n -r 8000 t.flac synth 0.1 sine 440"], None),
]

def timed(argv):
    """Wall seconds of one bundling, and its stdout."""
    t0 = time.perf_counter()
    p = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True)
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed: {p.stderr}")
    return time.perf_counter() - t0, p.stdout

def median(argv, before):
    runs, out = [], ""
    for _ in range(3):
        if before:
            subprocess.run(before, shell=True, cwd=work, check=True)
        s, out = timed(argv)
        runs.append(s)
    return statistics.median(runs), out

for name, prog, traces, before in cases:
    if not os.path.exists(prog):
        print(f"{name}: {prog} is missing, skipped")
        continue
    out = os.path.join(work, name)
    plain, _ = median([corvane, "bundle", prog, "-o", out], None)
    argv = [corvane, "bundle", prog, "-o", out, "-v"]
    for t in traces:
        argv += ["--trace", t]
    traced, log = median(argv, before)
    runs = sum(float(s) for s in re.findall(r"^  traced run .*: .* after ([0-9.]+) s;", log, re.M))
    by_hand = [corvane, "bundle", prog, "-o", out]
    for path, why in re.findall(r"^  from the trace: (\S+) \((.*)\)$", log, re.M):
        if why.startswith("a locale: carried as --locale "):
            by_hand += ["--locale", os.path.basename(path)]
        else:
            by_hand += ["--add" if why.endswith("added as --add") else "--data", path]
    raw_traced, _ = median(argv + ["--raw"], before)
    raw_hand, _ = median(by_hand + ["--raw"], None)
    summary = log.strip().splitlines()[-1]
    print(f"{name}: plain {plain:.2f} s, --trace {traced:.2f} s (the traced runs {runs:.2f} s); "
          f"--raw: --trace {raw_traced:.2f} s, the same files by hand {raw_hand:.2f} s")
    print(f"  {summary}")
    print(f"  --trace / plain = {traced / plain:.2f}; "
          f"--raw --trace / by hand = {raw_traced / raw_hand:.2f}")
    if before:
        subprocess.run(before, shell=True, cwd=work, check=True)
    timed(argv)
    whole = os.path.getsize(out)
    if before:
        subprocess.run(before, shell=True, cwd=work, check=True)
    timed(argv + ["--trace-modules-only"])
    only = os.path.getsize(out)
    print(f"  bundle with module directories {whole / 1048576:.2f} MiB, "
          f"--trace-modules-only {only / 1048576:.2f} MiB (ratio {whole / only:.2f})")
PY
