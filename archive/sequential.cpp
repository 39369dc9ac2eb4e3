// The one-decoder modes: the .xz stream or the zstd frames decoded in turn
// on the reader's thread, the reference the parallel modes are held to.
#include <cerrno>
#include <cstdlib>

#include "archive/internal.h"
#include "xz/xz.h"

namespace archive_internal {
namespace {

// Decodes into b's output window until it is full or the stream has ended;
// false (with s->failure set) when the decoder fails.
bool xz_fill(archive_source *s, xz_buf *b) {
  while (b->output_pos < b->output_size && !s->stream_ended) {
    const xz_ret r = xz_dec_run(s->dec, b);
    release_consumed(s, b->input_pos);
    if (r == XZ_STREAM_END) {
      s->stream_ended = true;
    } else if (r != XZ_OK) {
      s->failure = r;
      return false;
    }
  }
  return true;
}

ssize_t xz_read(void *context, void *out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  if (s->failure != 0) {
    errno = EIO;
    return -1;
  }
  s->buf.output = static_cast<uint8_t *>(out);
  s->buf.output_pos = 0;
  s->buf.output_size = len;
  const bool ok = xz_fill(s, &s->buf);
  const size_t n = s->buf.output_pos;
  s->buf.output = nullptr;
  s->buf.output_pos = s->buf.output_size = 0;
  if (!ok) {
    errno = EIO;
    return -1;
  }
  s->seq_out += n;
  return static_cast<ssize_t>(n);
}

ssize_t xz_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  const ssize_t n = xz_read(s, s->piece, len < SEQ_PIECE ? len : SEQ_PIECE);
  if (n > 0) *out = s->piece;
  return n;
}

// What the reader left: decoded and dropped, so that every check, the
// index and the footer are seen.
archive_status xz_finish(archive_source *s) {
  if (s->failure != 0) return ARCHIVE_DECODE_FAILED;
  xz_buf b = s->buf;
  while (!s->stream_ended) {
    b.output = s->piece;
    b.output_pos = 0;
    b.output_size = SEQ_PIECE;
    if (!xz_fill(s, &b)) return ARCHIVE_DECODE_FAILED;
  }
  s->buf.input_pos = b.input_pos;
  return ARCHIVE_OK;
}

int failure_code(const archive_source *s) {
  return s->failure;
}

uint64_t xz_input_position(const archive_source *s) {
  return s->buf.input_pos;
}

ssize_t zstd_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  const ssize_t n = zstd_sequential_read(s, s->piece, len < SEQ_PIECE ? len : SEQ_PIECE);
  if (n > 0) *out = s->piece;
  return n;
}

ssize_t zstd_read(void *context, void *out, size_t len) {
  if (len == 0) return 0;
  return zstd_sequential_read(static_cast<archive_source *>(context), out, len);
}

// What the reader left, decoded and dropped: every frame's checksum.
archive_status zstd_finish(archive_source *s) {
  while (!s->stream_ended)
    if (zstd_sequential_read(s, s->piece, SEQ_PIECE) < 0) return ARCHIVE_DECODE_FAILED;
  return s->failure == 0 ? ARCHIVE_OK : ARCHIVE_DECODE_FAILED;
}

// A zstd archive's frames and seek table fill the section (the table is
// checked against it); there is no finer position to give.
uint64_t zstd_input_position(const archive_source *s) {
  return s->size;
}

}  // namespace

const source_mode XZ_SEQUENTIAL = {
    .codec = ARCHIVE_XZ,
    .tar = {.close = nullptr,
            .read = xz_read,
            .borrow = xz_borrow,
            .tell = nullptr,
            .borrow_within = nullptr},
    .finish = xz_finish,
    .failure_code = failure_code,
    .failure_name = xz_ret_name,
    .input_position = xz_input_position,
};

const source_mode ZSTD_SEQUENTIAL = {
    .codec = ARCHIVE_ZSTD,
    .tar = {.close = nullptr,
            .read = zstd_read,
            .borrow = zstd_borrow,
            .tell = nullptr,
            .borrow_within = nullptr},
    .finish = zstd_finish,
    .failure_code = failure_code,
    .failure_name = zstd_failure_name,
    .input_position = zstd_input_position,
};

bool open_xz_sequential(archive_source *s, uint32_t dict_limit) {
  s->dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, dict_limit);
  s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
  if (s->dec == nullptr || s->piece == nullptr) return false;
  s->buf.input = s->data;
  s->buf.input_pos = 0;
  s->buf.input_size = s->size;
  s->mode = &XZ_SEQUENTIAL;
  return true;
}

bool open_zstd_sequential(archive_source *s, int failure) {
  s->failure = failure;
  if (failure == 0) {
    s->zseq = zstd_seq_new(s->data, s->size);
    s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
    if (s->zseq == nullptr || s->piece == nullptr) return false;
  }
  s->mode = &ZSTD_SEQUENTIAL;
  return true;
}

ssize_t zstd_sequential_read(archive_source *s, void *out, size_t len) {
  size_t pos = 0, consumed = 0;
  if (s->failure == 0)
    s->failure =
        zstd_seq_fill(s->zseq, static_cast<uint8_t *>(out), len, &pos, &s->stream_ended, &consumed);
  if (s->failure != 0) {
    errno = EIO;
    return -1;
  }
  release_consumed(s, consumed);
  s->seq_out += pos;
  return static_cast<ssize_t>(pos);
}

}  // namespace archive_internal
