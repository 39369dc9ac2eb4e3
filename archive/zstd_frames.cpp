// zstd frames as pipeline jobs: the plan comes from the seek table, checked
// against the frames before anything is decoded; each frame is decoded on
// its own straight into its slot.
//
// ZSTD_STATIC_LINKING_ONLY: a frame's window and checksum flag are only
// told by ZSTD_getFrameHeader, which this libzstd keeps in that section. It
// is linked statically, so the interface cannot change under the launcher.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <cstring>

#include "archive/internal.h"
#include "contract/bundle_contract.h"

namespace archive_internal {

const char *zstd_failure_name(int code) {
  switch (code) {
    case ZSTD_FAIL_SEEK_TABLE:
      return "the seek table disagrees with the frames";
    case ZSTD_FAIL_TRUNCATED:
      return "the data ends inside a frame";
    default:
      return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
  }
}

int zstd_failure(size_t result) {
  // libzstd is never handed too small an output (a slot holds the declared
  // size, a stream takes any), so "too small" means a frame that decodes to
  // more than its header declares. Which of the two names libzstd gives
  // depends on how it was called (one pass, or streamed in pieces of some
  // size): one name for one fault, whatever the path and the read sizes.
  const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
  return code == ZSTD_error_dstSize_tooSmall ? ZSTD_error_corruption_detected
                                             : static_cast<int>(code);
}

namespace {

// 0 when the frame header at f (avail bytes on) is whole and its window is
// within the limit, else a failure code.
int check_window(const uint8_t *f, size_t avail, ZSTD_frameHeader *h) {
  const size_t r = ZSTD_getFrameHeader(h, f, avail);
  if (ZSTD_isError(r)) return zstd_failure(r);
  if (r != 0) return ZSTD_FAIL_TRUNCATED;
  if (h->frameType == ZSTD_frame && h->windowSize > (uint64_t{1} << contract::ZSTD_WINDOW_LOG_MAX))
    return ZSTD_error_frameParameter_windowTooLarge;
  return 0;
}

}  // namespace

int zstd_check_frame_start(const uint8_t *f, size_t avail) {
  ZSTD_frameHeader h;
  return check_window(f, avail, &h);
}

namespace {

void *worker_init(const void *) {
  ZSTD_DCtx *d = ZSTD_createDCtx();
  if (d != nullptr &&
      ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax,
                                          static_cast<int>(contract::ZSTD_WINDOW_LOG_MAX)))) {
    ZSTD_freeDCtx(d);
    return nullptr;
  }
  return d;
}

void worker_end(void *worker) {
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(worker));
}

int decode(void *worker, const void *codec, size_t index, uint8_t *out) {
  const auto *plan = static_cast<const zstd_plan *>(codec);
  index += plan->first;
  const uint64_t begin = plan->offsets[index], end = plan->offsets[index + 1];
  const size_t want = static_cast<size_t>(plan->sizes[index]);
  const size_t r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(worker), out, want,
                                       plan->data + begin, static_cast<size_t>(end - begin));
  if (ZSTD_isError(r)) return zstd_failure(r);
  // The header declared this size: a frame that decodes to less disagrees
  // with its header.
  return r == want ? 0 : ZSTD_error_corruption_detected;
}

// Where the table's entries lie, when the section ends with one.
struct seek_table {
  uint64_t frames;
  size_t entry_size;
  size_t at;  // offset of the table's skippable frame, the end of the data
  bool checksums;
};

// 0 with t filled, 0 with t->frames = 0 when the section has no table, else
// a failure.
int read_table(const uint8_t *data, size_t size, seek_table *t) {
  t->frames = 0;
  constexpr size_t HEADER = contract::ZSTD_SEEK_HEADER;
  if (size < HEADER + contract::ZSTD_SEEK_FOOTER ||
      le_load<uint32_t>(data + size - 4) != contract::ZSTD_SEEKABLE_MAGIC)
    return 0;
  const uint8_t descriptor = data[size - 5];
  if ((descriptor & contract::ZSTD_SEEK_RESERVED_BITS) != 0) return ZSTD_FAIL_SEEK_TABLE;
  const uint64_t frames = le_load<uint32_t>(data + size - 9);
  const bool checksums = (descriptor & contract::ZSTD_SEEK_CHECKSUM_FLAG) != 0;
  const size_t entry = checksums ? contract::ZSTD_SEEK_ENTRY_CHECKSUM : contract::ZSTD_SEEK_ENTRY;
  const uint64_t table = HEADER + frames * entry + contract::ZSTD_SEEK_FOOTER;
  if (frames == 0 || table > size) return ZSTD_FAIL_SEEK_TABLE;
  const size_t at = size - static_cast<size_t>(table);
  if (le_load<uint32_t>(data + at) != contract::ZSTD_SKIPPABLE_MAGIC ||
      le_load<uint32_t>(data + at + 4) != table - HEADER)
    return ZSTD_FAIL_SEEK_TABLE;
  *t = {frames, entry, at, checksums};
  return 0;
}

// A frame's compressed size (the pipeline's block index is frame first + index).
uint64_t cost(const void *codec, size_t index) {
  const auto *plan = static_cast<const zstd_plan *>(codec);
  return plan->offsets[plan->first + index + 1] - plan->offsets[plan->first + index];
}

}  // namespace

const block_codec ZSTD_FRAME_CODEC = {worker_init, worker_end, decode, zstd_failure_name, cost};

int zstd_plan_frames(const uint8_t *data, size_t size, zstd_plan **out) {
  *out = nullptr;
  seek_table t;
  if (const int rc = read_table(data, size, &t); rc != 0 || t.frames == 0) return rc;
  // The count is bounded by the table, which lies inside the section.
  const auto n = static_cast<size_t>(t.frames);
  auto *plan = static_cast<zstd_plan *>(calloc(1, sizeof(zstd_plan)));
  auto *offsets = static_cast<uint64_t *>(malloc((n + 1) * sizeof(uint64_t)));
  auto *sizes = static_cast<uint64_t *>(malloc(n * sizeof(uint64_t)));
  if (plan == nullptr || offsets == nullptr || sizes == nullptr) {
    free(plan);
    free(offsets);
    free(sizes);
    return 0;
  }
  *plan = {data, n, 0, offsets, sizes, true, 0};
  uint64_t pos = 0;
  int rc = 0;
  for (size_t i = 0; i < n && rc == 0; i++) {
    const uint8_t *e = data + t.at + contract::ZSTD_SEEK_HEADER + i * t.entry_size;
    const uint32_t csize = le_load<uint32_t>(e), dsize = le_load<uint32_t>(e + 4);
    offsets[i] = pos;
    sizes[i] = dsize;
    const size_t avail = t.at - static_cast<size_t>(pos);
    if (csize < sizeof contract::ZSTD_MAGIC || csize > avail ||
        memcmp(data + pos, contract::ZSTD_MAGIC, sizeof contract::ZSTD_MAGIC) != 0) {
      rc = ZSTD_FAIL_SEEK_TABLE;
      break;
    }
    const uint8_t *f = data + pos;
    ZSTD_frameHeader h;
    if ((rc = check_window(f, csize, &h)) != 0) break;
    const size_t found = ZSTD_findFrameCompressedSize(f, avail);
    if (ZSTD_isError(found)) {
      rc = zstd_failure(found);
    } else if (found != csize) {
      rc = ZSTD_FAIL_SEEK_TABLE;
    } else if (t.checksums &&
               (!h.checksumFlag || le_load<uint32_t>(f + csize - 4) != le_load<uint32_t>(e + 8))) {
      rc = ZSTD_FAIL_SEEK_TABLE;
    } else if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      // Nothing to hold the entry against before decoding: such archives
      // take the sequential path, which needs no sizes.
      plan->sizes_known = false;
    } else if (h.frameContentSize != dsize) {
      rc = ZSTD_FAIL_SEEK_TABLE;
    }
    if (dsize > plan->largest) plan->largest = dsize;
    pos += csize;
  }
  if (rc == 0 && pos != t.at) rc = ZSTD_FAIL_SEEK_TABLE;
  if (rc != 0) {
    zstd_plan_free(plan);
    return rc;
  }
  offsets[n] = pos;
  *out = plan;
  return 0;
}

void zstd_plan_free(zstd_plan *plan) {
  if (plan == nullptr) return;
  free(plan->offsets);
  free(plan->sizes);
  free(plan);
}

}  // namespace archive_internal
