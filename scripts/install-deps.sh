#!/usr/bin/env bash
# Installs what building and testing corvane needs on a Debian machine, and
# makes aarch64 binaries runnable through qemu-user and binfmt_misc.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  cmake make g++ clang libclang-rt-14-dev libgtest-dev googletest clang-format
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-user-static binfmt-support
  xz-utils tar python3 patchelf file binutils liblzma-dev
  zstd libzstd-dev libzstd-dev:arm64 makeself time
  musl-dev musl-dev:arm64 dpkg-dev
  sqlite3 lua5.4 curl util-linux mount
  git openssl tcl zsh gawk tmux perl gnupg locales sox libsox-fmt-all
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "install-deps: need root for: $*" >&2; return 1; fi
}

# arm64 package lists serve the aarch64 bundling tests (scripts/arm64-sysroot.sh);
# adding the architecture first lets one apt-get update fetch every list.
need_update=
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root dpkg --add-architecture arm64
  need_update=1
fi
[ ${#missing[@]} -gt 0 ] && need_update=1

# Debian's source of libzstd, of which the launcher links the decoder alone
# (cmake/zstd_decoder.cmake), needs deb-src entries: the same as the deb
# entries apt already uses for Debian's archive, whichever mirror that is.
DEB_SRC_LIST=/etc/apt/sources.list.d/corvane-deb-src.sources
has_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
# Each enabled stanza (or one-line entry) signed by Debian's archive key, or
# by the keys apt trusts by default, again as deb-src.
deb_src_entries() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$DEB_SRC_LIST" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Enabled:[[:space:]]*no/ &&
         (!/(^|\n)Signed-By:/ || /debian-archive-keyring/) {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" && $2 !~ /^\[/ {
           printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3
           for (i = 4; i <= NF; i++) printf " %s", $i
           printf "\n\n" }' "$f"
  done
}
if ! has_deb_src; then
  entries=$(deb_src_entries)
  if [ -n "$entries" ]; then
    printf '%s\n' "$entries" | as_root tee "$DEB_SRC_LIST" >/dev/null
    need_update=1
  fi
fi

if [ -n "$need_update" ]; then
  as_root apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A locale besides C.UTF-8, compiled as a directory (what --locale and a
# traced run carry), for the tests that carry one.
if [ ! -e /usr/lib/locale/de_DE.utf8/LC_CTYPE ]; then
  as_root localedef --no-archive -i de_DE -f UTF-8 de_DE.UTF-8 ||
    echo "install-deps: no de_DE.UTF-8 locale: the tests that carry one skip" >&2
fi

# The source of the installed libzstd-dev, unpacked (Debian's patches
# applied) where cmake/zstd_decoder.cmake looks for it.
ZSTD_SRC_DIR=/usr/local/src/corvane/zstd
zstd_version=$(dpkg-query -W -f='${source:Version}' "libzstd-dev:$(dpkg --print-architecture)")
if [ "$(cat "$ZSTD_SRC_DIR/.debian-version" 2>/dev/null)" != "$zstd_version" ]; then
  echo "install-deps: fetching the source of libzstd $zstd_version"
  scratch=$(mktemp -d)
  (cd "$scratch" && apt-get source -q "libzstd=$zstd_version" 2>&1 >/dev/null |
    grep -v '^W: Download is performed unsandboxed' >&2 || true)
  unpacked=
  for d in "$scratch"/*/; do [ -e "$d/lib/zstd.h" ] && unpacked=$d; done
  if [ -z "$unpacked" ]; then
    echo "install-deps: no source of libzstd $zstd_version (apt-get source failed)" >&2
    exit 1
  fi
  as_root rm -rf "$ZSTD_SRC_DIR"
  as_root mkdir -p "$(dirname "$ZSTD_SRC_DIR")"
  as_root mv "$unpacked" "$ZSTD_SRC_DIR"
  echo "$zstd_version" | as_root tee "$ZSTD_SRC_DIR/.debian-version" >/dev/null
  rm -rf "$scratch"
fi

# qemu-user for aarch64 through binfmt_misc, mounted and registered when absent.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
  fi
  as_root update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && [ -e /proc/sys/fs/binfmt_misc/register ]; then
    # Same registration Debian's package uses; F keeps the interpreter open so
    # it also works inside chroots and mount namespaces.
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-aarch64:M::${magic}:${mask}:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:POCF" |
      as_root tee /proc/sys/fs/binfmt_misc/register >/dev/null || true
  fi
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  echo "install-deps: warning: qemu-aarch64 is not registered with binfmt_misc" >&2
fi
