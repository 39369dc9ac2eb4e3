#!/usr/bin/env bash
# size.sh BUILD_DIR: the size of the launcher of each architecture built
# (BUILD_DIR and BUILD_DIR/aarch64), which every bundle carries, and where
# its bytes go: the loaded sections of its link map (corvane-launcher.map)
# summed by part (the C library, libzstd's decoder, each of our libraries,
# the launcher's own files), then its largest symbols.
set -euo pipefail
build=$(cd "$1" && pwd)
for dir in "$build" "$build/aarch64"; do
  launcher=$dir/bin/corvane-launcher
  map=$dir/corvane-launcher.map
  [ -f "$launcher" ] && [ -f "$map" ] || continue
  arch=$(file -b "$launcher" | cut -d, -f2 | sed 's/^ //')
  echo "  $arch: $(stat -c %s "$launcher") bytes (target <= 350000)"
  MAP=$map python3 - <<'PY'
import collections, os, re

parts = collections.Counter()
symbols = []
section = None
pending = ""
for line in open(os.environ["MAP"]):
    if line.startswith("Discarded input sections"):
        section = "discarded"
    elif line.startswith("Memory map") or line.startswith("Linker script and memory map"):
        section = "kept"
    if section != "kept":
        continue
    # A long section name stands on a line of its own, its address below.
    alone = re.match(r"^ (\.\S+|COMMON)\s*$", line)
    if alone:
        pending = alone.group(1)
        continue
    m = re.match(r"^ (\.\S+|COMMON)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
    name, pending = (m.group(1) if m and m.group(1) else pending), ""
    if not m or int(m.group(2), 16) == 0:
        continue
    size, obj = int(m.group(3), 16), m.group(4)
    if name.startswith((".bss", ".tbss")) or name == "COMMON":
        continue  # takes no room in the file
    if "/libc.a" in obj:
        part = "C library (musl)"
    elif "zstd_decoder" in obj:
        part = "libzstd's decoder"
    elif "libgcc" in obj or re.search(r"crt\w*\.o$", obj):
        part = "libgcc and start files"
    else:
        o = re.search(r"corvane-launcher\.dir/(.*)\.o$", obj)
        rel = o.group(1) if o else obj
        rel = re.sub(r"^(__/)+", "", rel)
        part = rel.split("/")[0] + "/" if "/" in rel else "launcher/"
    parts[part] += size
    symbols.append((size, name, part))
total = sum(parts.values())
for part, size in parts.most_common():
    print(f"    {part:24s} {size:8d} bytes  {100 * size / total:5.1f}%")
print("    largest:", ", ".join(f"{n.split('.', 2)[-1]} ({p}) {s}" for s, n, p in
                                sorted(symbols, reverse=True)[:6]))
PY
done
