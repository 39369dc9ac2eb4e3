// The pipeline's modes: .xz blocks or zstd frames decoded by worker threads
// (pipeline.cpp) and read in order, or ahead within a member's data. On the
// zstd path the reader streams the first frame itself, as a stream, while
// the workers start on the others: its bytes come at once instead of after
// a whole frame's decoding.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/internal.h"
#include "xz/xz.h"

namespace archive_internal {
namespace {

// Fills out[got, len) from the pipeline, across blocks; short only at the
// end of the data.
ssize_t pipeline_read(archive_source *s, uint8_t *out, size_t got, size_t len) {
  while (got < len) {
    const uint8_t *p = nullptr;
    const ptrdiff_t n = pipeline_borrow(s->pipe, &p, len - got);
    if (n < 0) {
      errno = EIO;
      return -1;
    }
    if (n == 0) break;
    memcpy(out + got, p, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The pipeline's result for a borrow of *p, for the tar reader.
ssize_t lend(ptrdiff_t n, const uint8_t *const *p, const void **out) {
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  *out = *p;
  return n;
}

// .xz blocks.

ssize_t xz_read(void *context, void *buf, size_t len) {
  if (len == 0) return 0;
  return pipeline_read(static_cast<archive_source *>(context), static_cast<uint8_t *>(buf), 0, len);
}

ssize_t xz_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  const uint8_t *p = nullptr;
  return lend(pipeline_borrow(s->pipe, &p, len), &p, out);
}

uint64_t xz_tell(void *context) {
  return pipeline_position(static_cast<archive_source *>(context)->pipe);
}

ssize_t xz_borrow_within(void *context, uint64_t end, const void **out, uint64_t *at) {
  auto *s = static_cast<archive_source *>(context);
  const uint8_t *p = nullptr;
  return lend(pipeline_borrow_within(s->pipe, end, &p, at), &p, out);
}

archive_status xz_finish(archive_source *s) {
  return pipeline_drain(s->pipe) == 0 ? ARCHIVE_OK : ARCHIVE_DECODE_FAILED;
}

int xz_failure_code(const archive_source *s) {
  return s->pipe->failure;
}

// The end of the block the reader stands in or failed in; past the last
// block only the index and footer remain, verified when the plan was made.
uint64_t xz_input_position(const archive_source *s) {
  if (s->pipe->cur >= s->plan->blocks)
    return static_cast<const xz_stream_layout *>(s->plan->layout)->stream_size;
  const auto &record = static_cast<const xz_block_record *>(s->plan->records)[s->pipe->cur];
  return record.offset + record.size;
}

// zstd frames: the first one streamed by the reader (the head), the rest
// from the pipeline, whose output positions start after the head's.

bool in_head(const archive_source *s) {
  return !s->stream_ended;
}

ssize_t zstd_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  size_t got = 0;
  if (in_head(s)) {
    const ssize_t n = zstd_sequential_read(s, buf, len);
    if (n < 0) return -1;
    got = static_cast<size_t>(n);
  }
  return pipeline_read(s, static_cast<uint8_t *>(buf), got, len);
}

ssize_t zstd_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  if (in_head(s)) {
    const ssize_t n = zstd_sequential_read(s, s->piece, len < SEQ_PIECE ? len : SEQ_PIECE);
    if (n != 0) {
      *out = s->piece;
      return n;
    }
  }
  const uint8_t *p = nullptr;
  return lend(pipeline_borrow(s->pipe, &p, len), &p, out);
}

uint64_t zstd_tell(void *context) {
  auto *s = static_cast<archive_source *>(context);
  if (in_head(s)) return s->seq_out;
  return s->seq_out + pipeline_position(s->pipe);
}

ssize_t zstd_borrow_within(void *context, uint64_t end, const void **out, uint64_t *at) {
  auto *s = static_cast<archive_source *>(context);
  if (in_head(s)) {
    // In order, as one decoder gives it.
    if (end <= s->seq_out) return 0;
    *at = s->seq_out;
    const uint64_t len = end - s->seq_out;
    return zstd_borrow(s, out, len < SIZE_MAX ? static_cast<size_t>(len) : SIZE_MAX);
  }
  if (end <= s->seq_out) return 0;
  const uint8_t *p = nullptr;
  const ssize_t n = lend(pipeline_borrow_within(s->pipe, end - s->seq_out, &p, at), &p, out);
  if (n > 0) *at += s->seq_out;
  return n;
}

archive_status zstd_finish(archive_source *s) {
  while (in_head(s))
    if (zstd_sequential_read(s, s->piece, SEQ_PIECE) < 0) return ARCHIVE_DECODE_FAILED;
  return pipeline_drain(s->pipe) == 0 ? ARCHIVE_OK : ARCHIVE_DECODE_FAILED;
}

// The head comes first in the archive, so its failure does too.
int zstd_failure_code(const archive_source *s) {
  return s->failure != 0 ? s->failure : s->pipe->failure;
}

uint64_t zstd_input_position(const archive_source *s) {
  return s->size;
}

// A pipeline over blocks of the given sizes; null when none can be started
// (memory, threads): one decoder still works then.
pipeline *start_pipeline(const block_codec *codec, const void *state, const uint64_t *sizes,
                         size_t blocks, uint64_t largest, const archive_options &opt,
                         unsigned threads) {
  auto *pipe = static_cast<pipeline *>(malloc(sizeof(pipeline)));
  if (pipe == nullptr) return nullptr;
  new (pipe) pipeline();
  const unsigned workers = blocks < threads ? static_cast<unsigned>(blocks) : threads;
  if (!pipeline_start(pipe, codec, state, sizes, blocks, static_cast<size_t>(largest), workers,
                      opt.parking)) {
    pipe->~pipeline();
    free(pipe);
    return nullptr;
  }
  return pipe;
}

}  // namespace

const source_mode XZ_PARALLEL = {
    .codec = ARCHIVE_XZ,
    .tar = {.close = nullptr,
            .read = xz_read,
            .borrow = xz_borrow,
            .tell = xz_tell,
            .borrow_within = xz_borrow_within},
    .finish = xz_finish,
    .failure_code = xz_failure_code,
    .failure_name = xz_ret_name,
    .input_position = xz_input_position,
};

const source_mode ZSTD_PARALLEL = {
    .codec = ARCHIVE_ZSTD,
    .tar = {.close = nullptr,
            .read = zstd_read,
            .borrow = zstd_borrow,
            .tell = zstd_tell,
            .borrow_within = zstd_borrow_within},
    .finish = zstd_finish,
    .failure_code = zstd_failure_code,
    .failure_name = zstd_failure_name,
    .input_position = zstd_input_position,
};

bool open_xz_parallel(archive_source *s, const archive_options &opt, unsigned threads) {
  xz_plan *plan = xz_plan_blocks(s->data, s->size, opt.dict_limit);
  if (plan == nullptr) return false;
  s->pipe =
      start_pipeline(&XZ_BLOCK_CODEC, plan, plan->sizes, plan->blocks, plan->largest, opt, threads);
  if (s->pipe == nullptr) {
    xz_plan_free(plan);
    return false;
  }
  s->plan = plan;
  s->mode = &XZ_PARALLEL;
  return true;
}

bool open_zstd_parallel(archive_source *s, zstd_plan *plan, const archive_options &opt,
                        unsigned threads) {
  if (plan->frames < 2 || !plan->sizes_known || plan->largest > MAX_PARALLEL_BLOCK) return false;
  plan->first = 1;
  s->pipe = start_pipeline(&ZSTD_FRAME_CODEC, plan, plan->sizes + 1, plan->frames - 1,
                           plan->largest, opt, threads);
  if (s->pipe == nullptr) return false;
  s->zseq = zstd_seq_new(s->data, static_cast<size_t>(plan->offsets[1]));
  s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
  if (s->zseq == nullptr || s->piece == nullptr) {
    pipeline_stop(s->pipe);
    s->pipe->~pipeline();
    free(s->pipe);
    s->pipe = nullptr;
    zstd_seq_free(s->zseq);
    s->zseq = nullptr;
    free(s->piece);
    s->piece = nullptr;
    return false;
  }
  s->zplan = plan;
  s->mode = &ZSTD_PARALLEL;
  return true;
}

}  // namespace archive_internal
