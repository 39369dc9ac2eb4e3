// The .xz block-table reader behind corvane info and verify on arbitrary
// bytes: it ends with a result, and what it accepts is consistent: blocks in
// order, inside the stream, before the index.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/corvane/xz_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  corvane::xz_layout l;
  std::string err;
  if (!corvane::xz_read_layout(corvane::byte_view{data, size}, &l, &err)) {
    if (err.empty()) abort();
    return 0;
  }
  uint64_t at = 12;
  for (const corvane::xz_block &b : l.blocks) {
    if (b.offset != at || b.unpadded == 0) abort();
    at += (b.unpadded + 3) & ~uint64_t{3};
  }
  if (at != l.index_offset || l.index_offset >= l.stream_size || l.stream_size > size) abort();
  return 0;
}
