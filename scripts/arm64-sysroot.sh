#!/usr/bin/env bash
# arm64-sysroot.sh [DIR]: unpacks Debian's arm64 builds of a few real programs
# (sqlite3, lua5.4, curl, getent and the C.UTF-8 locale from libc-bin,
# python3.11 with its standard library, file with its magic database, gawk)
# and every package they depend on into DIR (default
# build/sysroot-aarch64), for bundling tests on aarch64.
# Idempotent: a complete DIR (DIR/.complete names the programs it holds) is
# left as it is; one made for another list of programs is made again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/sysroot-aarch64}
PROGRAMS=(sqlite3 lua5.4 curl libc-bin python3.11 file gawk)
mark="programs: ${PROGRAMS[*]}"
complete() { [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$mark" ]; }

if complete; then exit 0; fi

# Tests running side by side may ask for the same sysroot: one builds it, the
# others wait for it.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
if complete; then exit 0; fi

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root dpkg --add-architecture arm64
  as_root apt-get update -q
elif ! apt-cache show libc6:arm64 >/dev/null 2>&1; then
  as_root apt-get update -q
fi

# The closure of Depends and Pre-Depends, as arm64 package names.
mapfile -t pkgs < <(
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${PROGRAMS[@]/%/:arm64}" 2>/dev/null |
    grep -E '^[a-z0-9]' | grep -v '^<' | sed 's/:arm64$//' | sort -u)
# Keep only packages that exist for arm64 or for all (virtual names drop out);
# one apt-cache call, since each call reads the whole package list.
mapfile -t want < <(
  apt-cache show --no-all-versions "${pkgs[@]/%/:arm64}" 2>/dev/null |
    awk '/^Package:/{p=$2} /^Architecture:/{ if ($2=="arm64") print p":arm64"; else if ($2=="all") print p }' |
    sort -u)

debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
(cd "$debs" && apt-get download -q "${want[@]}" >/dev/null)
rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$dir.tmp"; done
rm -rf "$dir" && mv "$dir.tmp" "$dir"
echo "$mark" >"$dir/.complete"
echo "arm64-sysroot: ${#want[@]} packages unpacked into $dir"
