#!/usr/bin/env bash
# bench-record.sh BUILD_DIR OUT.md: runs every benchmark (run-bench.sh) and
# writes what they printed to OUT.md, one section a script, headed by the
# machine, its load before and after, and the commit measured.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date -u '+%Y-%m-%d %H:%M')
t0=$(date +%s)
bash "$root/scripts/run-bench.sh" "$build" 2>&1 | tee "$log"
minutes=$(( ($(date +%s) - t0 + 30) / 60 ))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
{
  echo "# One run of make bench"
  echo
  echo "Written by \`bash scripts/bench-record.sh $1 $2\` (\`make bench\` runs the"
  echo "same scripts and prints the same lines). Each section is what \`bash bench/NAME.sh build\`"
  echo "printed; the scripts' comments say what each line measures."
  echo
  echo "- commit $commit, started $start UTC, $minutes minutes"
  echo "- $(nproc) CPUs ($cpu), load average $load_before before and $load_after after"
  echo
  awk '
    /^== / { if (open) print "```"; print ""; print "## " substr($0, 4); print ""; print "```"; open = 1; next }
    { if (!open) { print "```"; open = 1 } print }
    END { if (open) print "```" }
  ' "$log"
} > "$out"
echo "written: $out"
