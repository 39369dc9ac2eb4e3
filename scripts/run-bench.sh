#!/usr/bin/env bash
# run-bench.sh BUILD_DIR: runs every benchmark script under bench/ in order.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for b in "$root"/bench/*.sh; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  bash "$b" "$build"
done
