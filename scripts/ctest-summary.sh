#!/usr/bin/env bash
# ctest-summary.sh BUILD_DIR slowest [N]: the N (10) slowest cases of the
# last ctest run there, with their times.
# ctest-summary.sh BUILD_DIR failed: each case that failed in that run, its
# name and then its whole output, read back from ctest's log.
set -euo pipefail
dir=$1 what=$2
log=$dir/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
case $what in
  slowest)
    awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
         /^Test time = / { printf "%9.2f s  %s\n", $4, name }' "$log" |
      sort -rn | head -n "${3:-10}"
    ;;
  failed)
    failed=$dir/Testing/Temporary/LastTestsFailed.log
    [ -f "$failed" ] || exit 0
    while IFS= read -r line; do
      name=${line#*:}
      echo "=== $name ($dir)"
      awk -v name="$name" '
        /^[0-9]+\/[0-9]+ Testing: / { on = substr($0, index($0, ": ") + 2) == name }
        on { print }
        on && index($0, "\"" name "\" time elapsed") == 1 { on = 0 }' "$log"
    done <"$failed"
    echo "=== failed in $dir:"
    sed 's/^[0-9]*:/  /' "$failed"
    ;;
  *)
    echo "usage: $0 BUILD_DIR slowest [N] | failed" >&2
    exit 2
    ;;
esac
