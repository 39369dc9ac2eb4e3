// The byte source the tar fuzzers read their input through.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tar/tar.h"

struct fuzz_source {
  tar_source_ops ops;
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t chunk;     // the most one read or borrow hands out
  uint64_t random;  // when not 0, borrowed pieces have random sizes in 1..chunk
  // What borrow lent last: a copy of just those bytes, freed by the next call
  // on the source, so that the sanitizers see any use after it or past it.
  void *lent;
};

inline void fuzz_source_release(fuzz_source *s) {
  free(s->lent);
  s->lent = nullptr;
}

inline ssize_t fuzz_source_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<fuzz_source *>(context);
  fuzz_source_release(s);
  size_t n = len < s->chunk ? len : s->chunk;
  if (n > s->size - s->pos) n = s->size - s->pos;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

inline ssize_t fuzz_source_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<fuzz_source *>(context);
  fuzz_source_release(s);
  size_t n = len < s->chunk ? len : s->chunk;
  if (s->random != 0 && n > 1) {
    s->random ^= s->random << 13;
    s->random ^= s->random >> 7;
    s->random ^= s->random << 17;
    n = 1 + s->random % n;
  }
  if (n > s->size - s->pos) n = s->size - s->pos;
  if (n == 0) return 0;
  s->lent = malloc(n);
  if (s->lent == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(s->lent, s->data + s->pos, n);
  s->pos += n;
  *out = s->lent;
  return static_cast<ssize_t>(n);
}

inline int fuzz_source_close(void *context) {
  fuzz_source_release(static_cast<fuzz_source *>(context));
  return 0;
}

// How an input is handed out: whole reads; short reads; or reads for headers
// and borrowed pieces of random sizes for data. The choice and the piece
// sizes depend on the input's length only, so tar seeds stay plain tar files.
enum class fuzz_shape { whole, short_reads, borrowed };

inline fuzz_shape fuzz_shape_of(size_t size) {
  switch (size % 3) {
    case 0:
      return fuzz_shape::short_reads;
    case 1:
      return fuzz_shape::borrowed;
    default:
      return fuzz_shape::whole;
  }
}

inline fuzz_source fuzz_source_over(const uint8_t *data, size_t size, fuzz_shape shape) {
  fuzz_source s{
      {fuzz_source_close, fuzz_source_read, nullptr}, data, size, 0, SIZE_MAX, 0, nullptr};
  if (shape == fuzz_shape::short_reads) s.chunk = 1 + size % 509;
  if (shape == fuzz_shape::borrowed) {
    s.ops.borrow = fuzz_source_borrow;
    s.chunk = 1 + size % 4099;
    s.random = 0x9e3779b97f4a7c15u ^ size;
  }
  return s;
}

inline fuzz_source fuzz_source_over(const uint8_t *data, size_t size) {
  return fuzz_source_over(data, size, fuzz_shape_of(size));
}

// Header sizes reach 2 GiB and the reader allocates what they say before the
// data proves them wrong. Allocations past 64 MiB fail here instead, which
// takes the same ENOMEM path as on a machine out of memory and keeps each run
// fast. Each fuzzer includes this header from its one source file.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
