// The byte source the tar fuzzers read their input through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tar/tar.h"

struct fuzz_source {
  tar_source_ops ops;
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t chunk;  // the most one read hands out; short reads must not matter
};

inline ssize_t fuzz_source_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<fuzz_source *>(context);
  size_t n = len < s->chunk ? len : s->chunk;
  if (n > s->size - s->pos) n = s->size - s->pos;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

// Inputs of some lengths are read in short pieces, the rest whole; the choice
// depends on nothing in the bytes, so tar seeds stay plain tar files.
inline fuzz_source fuzz_source_over(const uint8_t *data, size_t size) {
  const size_t chunk = size % 3 == 0 ? 1 + size % 509 : SIZE_MAX;
  return fuzz_source{{nullptr, fuzz_source_read}, data, size, 0, chunk};
}

// Header sizes reach 2 GiB and the reader allocates what they say before the
// data proves them wrong. Allocations past 64 MiB fail here instead, which
// takes the same ENOMEM path as on a machine out of memory and keeps each run
// fast. Each fuzzer includes this header from its one source file.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
