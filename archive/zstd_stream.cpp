// The sequential zstd path: one ZSTD_DStream over the whole section, for
// archives without a usable seek table and for one thread.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>

#include "archive/internal.h"
#include "contract/bundle_contract.h"

namespace archive_internal {

struct zstd_seq {
  ZSTD_DStream *ds;
  ZSTD_inBuffer in;
  bool at_frame_start;  // the next input byte begins a frame
  bool ended;
  int failure;
};

zstd_seq *zstd_seq_new(const uint8_t *data, size_t size) {
  auto *z = static_cast<zstd_seq *>(calloc(1, sizeof(zstd_seq)));
  if (z == nullptr) return nullptr;
  z->ds = ZSTD_createDStream();
  if (z->ds == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(z->ds, ZSTD_d_windowLogMax,
                                          static_cast<int>(contract::ZSTD_WINDOW_LOG_MAX)))) {
    zstd_seq_free(z);
    return nullptr;
  }
  z->in = {data, size, 0};
  z->at_frame_start = true;
  return z;
}

void zstd_seq_free(zstd_seq *z) {
  if (z == nullptr) return;
  ZSTD_freeDStream(z->ds);
  free(z);
}

int zstd_seq_fill(zstd_seq *z, uint8_t *out, size_t cap, size_t *pos, bool *ended,
                  size_t *consumed) {
  const auto *data = static_cast<const uint8_t *>(z->in.src);
  while (z->failure == 0 && *pos < cap && !z->ended) {
    if (z->at_frame_start) {
      if (z->in.pos == z->in.size) {
        z->ended = true;
        break;
      }
      // The stream decoder skips its window check when a frame fits the
      // output at once; the limit must hold whatever the caller's buffer.
      z->failure = zstd_check_frame_start(data + z->in.pos, z->in.size - z->in.pos);
      if (z->failure != 0) break;
      z->at_frame_start = false;
    }
    ZSTD_outBuffer o = {out, cap, *pos};
    const size_t in_before = z->in.pos;
    const size_t r = ZSTD_decompressStream(z->ds, &o, &z->in);
    const bool progress = o.pos != *pos || z->in.pos != in_before;
    *pos = o.pos;
    if (ZSTD_isError(r)) {
      z->failure = zstd_failure(r);
    } else if (r == 0) {
      z->at_frame_start = true;
    } else if (!progress) {
      // Room for output and nothing more to read: the frame is cut short.
      z->failure = ZSTD_FAIL_TRUNCATED;
    }
  }
  *ended = z->ended;
  *consumed = z->in.pos;
  return z->failure;
}

}  // namespace archive_internal
