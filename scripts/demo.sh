#!/usr/bin/env bash
# The main job: round-trips a real file through xz and the project's decoder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
xz -6 --check=crc32 -c /bin/bash >"$work/bash.xz"
"$root/build/bin/corvane-unxz" "$work/bash.xz" >"$work/bash"
cmp /bin/bash "$work/bash"
echo "decoded $(stat -c %s "$work/bash.xz") bytes of .xz into $(stat -c %s "$work/bash") bytes, identical to /bin/bash"
