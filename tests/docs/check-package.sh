#!/usr/bin/env bash
# check-package.sh BUILD_DIR: the Debian package made from this build holds
# what a user needs, depends on patchelf, and unpacked into a directory of
# its own bundles sqlite3 for x86_64, and for aarch64 from Debian's arm64
# packages with --sysroot; the bundles run.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/corvane_*.deb)
dpkg-deb -f "$deb" Depends | grep -qw patchelf || fail "does not depend on patchelf"
list=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/corvane usr/bin/corvane-unxz \
    usr/lib/corvane/x86_64/corvane-launcher usr/lib/corvane/aarch64/corvane-launcher \
    usr/lib/corvane/x86_64/libcorvane-nss.so usr/lib/corvane/aarch64/libcorvane-view.so \
    usr/share/man/man1/corvane.1.gz usr/share/man/man1/corvane-unxz.1.gz \
    usr/share/bash-completion/completions/corvane usr/share/zsh/vendor-completions/_corvane \
    usr/share/doc/corvane/copyright; do
  grep -qx "./$f" <<<"$list" || fail "no $f"
done
# Nothing of the build's tests or benchmarks.
! grep -E '_test$|xz-bench|exec-floor|docgen' <<<"$list" || fail "test or bench programs inside"

dpkg-deb -x "$deb" "$work/root"
corvane=$work/root/usr/bin/corvane
"$corvane" --version >/dev/null
"$corvane" bundle /usr/bin/sqlite3 -o "$work/sqlite3" >/dev/null
[ "$("$work/sqlite3" :memory: 'select 6 * 7')" = 42 ] || fail "the x86_64 bundle did not run"
sysroot=${CORVANE_SYSROOT_AARCH64:-$root/build/sysroot-aarch64}
bash "$root/scripts/arm64-sysroot.sh" "$sysroot" >/dev/null
"$corvane" bundle --sysroot "$sysroot" "$sysroot/usr/bin/sqlite3" -o "$work/sqlite3-arm64" >/dev/null
[ "$("$work/sqlite3-arm64" :memory: "select 'arm', 1 + 1")" = 'arm|2' ] ||
  fail "the aarch64 bundle did not run"
echo "package: $(basename "$deb") holds every file, bundles and runs both architectures"
