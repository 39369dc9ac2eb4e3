#!/usr/bin/env bash
# bundle.sh BUILD_DIR: how long `corvane bundle` takes for a large program
# (GCC's cc1plus, ~35 MB, with its libraries) against compressing the same
# tar with single-threaded `xz -6`, the cost a bundle would have without the
# multithreaded encoder; with both archive sizes.
set -euo pipefail
build=$(cd "$1" && pwd)
corvane=$build/bin/corvane
[ -x "$corvane" ] || { echo "bundle.sh: $corvane is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prog=$(gcc -print-prog-name=cc1plus)

now() { date +%s.%N; }
t0=$(now)
"$corvane" bundle "$prog" -o "$work/cc1plus" >"$work/summary"
t1=$(now)
cat "$work/summary"
"$corvane" extract "$work/cc1plus" "$work/tree" >/dev/null
tar --format=gnu -cf "$work/tree.tar" -C "$work/tree" .
t2=$(now)
xz -6 -T1 --check=crc32 -c "$work/tree.tar" >"$work/tree.tar.xz"
t3=$(now)

bundle_s=$(awk "BEGIN{print $t1 - $t0}")
xz_s=$(awk "BEGIN{print $t3 - $t2}")
printf 'corvane bundle %7.2f s   (whole bundle, %s threads available)\n' "$bundle_s" "$(nproc)"
printf 'xz -6 -T1      %7.2f s   (compression alone, %d bytes of tar -> %d)\n' "$xz_s" \
  "$(stat -c %s "$work/tree.tar")" "$(stat -c %s "$work/tree.tar.xz")"
printf 'corvane bundle / xz -6 -T1 = %.3f\n' "$(awk "BEGIN{print $bundle_s / $xz_s}")"
