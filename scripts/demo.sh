#!/usr/bin/env bash
# The main job: bundle a program every Debian machine has (ls, from
# coreutils) and sqlite3 (installed by install-deps.sh), then run each bundle
# as the only program of an empty root: a private mount namespace and a
# chroot holding just the bundle, /tmp and /proc. With the aarch64 build and
# its sysroot present (scripts/arm64-sysroot.sh), an aarch64 sqlite3 too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bin=$build/bin
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# Root may unshare the mount namespace directly; others need a user namespace.
ns=(unshare -m)
[ "$(id -u)" = 0 ] || ns=(unshare -r -m)
empty_root=yes
if ! "${ns[@]}" true 2>/dev/null; then
  empty_root=no
  echo "(no mount namespaces here: the bundles run in place instead of an empty root)"
fi

# run_empty BUNDLE ARGS...: runs BUNDLE in an empty root, prints its output
# and its exit status.
run_empty() {
  local bundle=$1; shift
  if [ "$empty_root" = no ]; then
    local status=0
    "$bundle" "$@" || status=$?
    echo "  (exit status $status)"
    return
  fi
  local r=$work/root-$(basename "$bundle")
  mkdir -p "$r/tmp" "$r/proc"; chmod 1777 "$r/tmp"
  cp "$bundle" "$r/"
  local status=0
  "${ns[@]}" sh -c 'mount --make-rprivate / && mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    sh "$r" "$r" "/$(basename "$bundle")" "$@" || status=$?
  echo "  (exit status $status)"
}

echo "== corvane bundle /bin/ls"
"$bin/corvane" bundle /bin/ls -o "$work/ls"
echo "== its archive (corvane list)"
"$bin/corvane" list "$work/ls"
echo "== ls -l / /tmp in an empty root: the bundle is all there is (and, while it runs, its bundle directory)"
run_empty "$work/ls" -l / /tmp

echo "== corvane bundle /usr/bin/sqlite3"
"$bin/corvane" bundle /usr/bin/sqlite3 -o "$work/sqlite3"
echo "== sqlite3 in an empty root"
run_empty "$work/sqlite3" :memory: "select sqlite_version(), 6 * 7"

sysroot=$root/build/sysroot-aarch64
if [ -x "$build/aarch64/bin/corvane-launcher" ] && [ ! -f "$sysroot/.complete" ]; then
  bash "$root/scripts/arm64-sysroot.sh" "$sysroot" >/dev/null 2>&1 ||
    echo "(could not fetch Debian's arm64 packages)"
fi
if [ -x "$build/aarch64/bin/corvane-launcher" ] && [ -f "$sysroot/.complete" ]; then
  echo "== corvane bundle of Debian's arm64 sqlite3, run under qemu-user in an empty root"
  "$bin/corvane" bundle --sysroot "$sysroot" "$sysroot/usr/bin/sqlite3" -o "$work/sqlite3-arm64"
  run_empty "$work/sqlite3-arm64" :memory: "select 'aarch64', 1 + 1"
else
  echo "== (aarch64: run scripts/arm64-sysroot.sh to also bundle Debian's arm64 sqlite3)"
fi
