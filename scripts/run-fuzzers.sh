#!/usr/bin/env bash
# run-fuzzers.sh BIN_DIR SECONDS: runs every fuzz_* binary for SECONDS each,
# from its committed seeds (fuzz/corpus/NAME) plus a scratch corpus, and
# stops at the first that fails, with its report last.
set -euo pipefail
bin=$1 secs=$2
root=$(cd "$(dirname "$0")/.." && pwd)
for f in "$bin"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "== $name for ${secs}s"
  # A fuzzer may ask to run alone (its own confinement); the wrapper, when
  # present, does that.
  runner=()
  [ -x "$root/fuzz/$name.run" ] && runner=("$root/fuzz/$name.run")
  if ! "${runner[@]}" "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
      "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    tail -50 "$work.log"
    rm -rf "$work" "$work.log"
    echo "FAILED: $name"
    exit 1
  else
    grep -E '^(#[0-9]+.*DONE|Done)' "$work.log" | tail -1 || true
  fi
  rm -rf "$work" "$work.log"
done
