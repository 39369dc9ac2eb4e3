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
  // borrow_within hands a range out from its end backwards: the range's end
  // and how much of it is left, from pos.
  size_t within_end;
  size_t within_left;
};

inline void fuzz_source_release(fuzz_source *s) {
  free(s->lent);
  s->lent = nullptr;
}

// Copies data[from, from + n) into a fresh lent buffer.
inline ssize_t fuzz_source_lend(fuzz_source *s, size_t from, size_t n, const void **out) {
  s->lent = malloc(n);
  if (s->lent == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(s->lent, s->data + from, n);
  *out = s->lent;
  return static_cast<ssize_t>(n);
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
  const ssize_t r = fuzz_source_lend(s, s->pos, n, out);
  if (r > 0) s->pos += n;
  return r;
}

inline uint64_t fuzz_source_tell(void *context) {
  return static_cast<fuzz_source *>(context)->pos;
}

inline ssize_t fuzz_source_within(void *context, uint64_t end, const void **out, uint64_t *at) {
  auto *s = static_cast<fuzz_source *>(context);
  fuzz_source_release(s);
  if (s->within_left == 0) {
    const size_t limit = end < s->size ? static_cast<size_t>(end) : s->size;
    if (limit <= s->pos) return 0;
    s->within_end = limit;
    s->within_left = limit - s->pos;
  }
  const size_t n = s->within_left < s->chunk ? s->within_left : s->chunk;
  s->within_left -= n;
  *at = s->pos + s->within_left;
  const ssize_t r = fuzz_source_lend(s, static_cast<size_t>(*at), n, out);
  if (s->within_left == 0) s->pos = s->within_end;
  return r;
}

inline int fuzz_source_close(void *context) {
  fuzz_source_release(static_cast<fuzz_source *>(context));
  return 0;
}

// How an input is handed out: whole reads; short reads; reads for headers
// and borrowed pieces of random sizes for data; or a member's data in pieces
// from its end backwards (borrow_within). The choice and the piece sizes
// depend on the input's length only, so tar seeds stay plain tar files.
enum class fuzz_shape { whole, short_reads, borrowed, scattered };

inline fuzz_shape fuzz_shape_of(size_t size) {
  switch (size % 4) {
    case 0:
      return fuzz_shape::short_reads;
    case 1:
      return fuzz_shape::borrowed;
    case 2:
      return fuzz_shape::scattered;
    default:
      return fuzz_shape::whole;
  }
}

inline fuzz_source fuzz_source_over(const uint8_t *data, size_t size, fuzz_shape shape) {
  fuzz_source s{
      {fuzz_source_close, fuzz_source_read, nullptr}, data, size, 0, SIZE_MAX, 0, nullptr, 0, 0};
  if (shape == fuzz_shape::short_reads) s.chunk = 1 + size % 509;
  if (shape == fuzz_shape::borrowed || shape == fuzz_shape::scattered) {
    s.ops.borrow = fuzz_source_borrow;
    s.chunk = 1 + size % 4099;
    s.random = 0x9e3779b97f4a7c15u ^ size;
  }
  if (shape == fuzz_shape::scattered) {
    s.ops.tell = fuzz_source_tell;
    s.ops.borrow_within = fuzz_source_within;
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
