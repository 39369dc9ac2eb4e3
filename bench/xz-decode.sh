#!/usr/bin/env bash
# xz-decode.sh BUILD_DIR: builds two corpora from this machine's files in a
# temp dir and runs xz-bench on them (MB/s of corvane and liblzma, ratio).
#   compressible.xz: ~35 MB tar of ELF executables and shared libraries
#   incompressible.xz: ~30 MB, mostly already-compressed data plus some
#     libraries (xz ratio about 0.9, like the launcher's archive)
#   blocks.xz: compressible.tar in 4 MiB blocks that declare their sizes,
#     which xz-bench also decodes block by block
# Extra arguments go to xz-bench; XZ_BENCH_KEEP=DIR keeps the corpora there.
set -euo pipefail
build=$(cd "$1" && pwd)
bench="$build/bench/xz-bench"
[ -x "$bench" ] || cmake --build "$build" --target xz-bench >/dev/null
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# Lists regular ELF files (NUL-separated) under the given dirs, sorted, until
# LIMIT bytes are reached; SKIP files are passed over first.
list_elf() {
  python3 - "$@" <<'PY'
import os, sys
limit, skip, dirs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
total, seen = 0, 0
for d in dirs:
    for root, subdirs, files in os.walk(d):
        subdirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            try:
                if os.path.islink(path) or os.path.getsize(path) < 16384:
                    continue
                with open(path, "rb") as f:
                    if f.read(4) != b"\x7fELF":
                        continue
            except OSError:
                continue
            seen += 1
            size = os.path.getsize(path)
            if seen <= skip or total + size > limit * 1.05:
                continue
            sys.stdout.write(path + "\0")
            total += size
            if total >= limit:
                sys.exit(0)
PY
}

list_elf $((35 << 20)) 0 /usr/bin /usr/lib /usr/libexec >"$work/elf.list"
tar -cf "$work/compressible.tar" --null -T "$work/elf.list" 2>/dev/null
xz -6 --check=crc32 -T1 -c "$work/compressible.tar" >"$work/compressible.xz"
xz -6 --check=crc32 -T2 --block-size=$((4 << 20)) -c "$work/compressible.tar" >"$work/blocks.xz"

# Already-compressed data: gzip -9 of other machine files, then a few MB of
# libraries; roughly 28 MB + 3.5 MB.
list_elf $((140 << 20)) 400 /usr/lib /usr/bin >"$work/other.list"
# head stops the pipe early; the SIGPIPE that ends tar and gzip is expected.
{ tar -cf - --null -T "$work/other.list" 2>/dev/null | gzip -6 || true; } |
  head -c $((28 << 20)) >"$work/data.gz"
list_elf $((7 << 19)) 0 /usr/lib >"$work/libs.list"
tar -cf "$work/incompressible.tar" -C "$work" data.gz
tar -rf "$work/incompressible.tar" --null -T "$work/libs.list" 2>/dev/null
xz -6 --check=crc32 -T1 -c "$work/incompressible.tar" >"$work/incompressible.xz"

cd "$work"
[ -z "${XZ_BENCH_KEEP:-}" ] || cp compressible.xz incompressible.xz blocks.xz "$XZ_BENCH_KEEP"/
shift
"$bench" "$@" compressible.xz incompressible.xz blocks.xz 2>&1 | sed 's/^/  /'
