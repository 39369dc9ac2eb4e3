// Opening an archive section, telling its codec, and the byte source the tar
// reader pulls from: in place for raw tar, through one decoder or through the
// block pipeline for .xz and zstd.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/internal.h"
#include "contract/bundle_contract.h"
#include "xz/xz.h"

using namespace archive_internal;

namespace {

// The sequential decoder lends its output through this buffer; small enough
// that the path stays near the dictionary's size.
constexpr size_t SEQ_PIECE = 256 * 1024;

}  // namespace

struct archive_source {
  archive_codec codec;
  const uint8_t *data;
  size_t size;
  size_t pos;  // raw: read position
  bool release_input;
  size_t released;  // input below this offset has been dropped

  // Sequential .xz.
  xz_dec *dec;
  xz_buf buf;
  bool stream_ended;
  uint8_t *piece;    // SEQ_PIECE bytes, lent by borrow
  uint64_t seq_out;  // bytes this decoder has handed out
  int failure;       // xz_ret of the failed call, 0 for none

  // Sequential zstd (failure, piece and stream_ended as for .xz); on the
  // parallel path, the first frame's decoder (see open_zstd).
  zstd_seq *zseq;

  // Parallel .xz or zstd.
  xz_plan *plan;
  zstd_plan *zplan;
  pipeline *pipe;
};

namespace {

// Drops the whole pages of data[begin, end) from the resident set: for a
// read-only file mapping, whose pages come back from the file when touched.
void release_pages(const uint8_t *data, size_t begin, size_t end) {
  // Asked each time: a function-local static would pull in the C++ runtime's
  // guard, and the call is cheap next to the madvise.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + begin + page - 1) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + end) / page * page;
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

// Consumed input is dropped in steps of this size, so that a long archive
// does not stay resident behind the reader.
constexpr size_t RELEASE_STEP = 1 << 20;

void release_consumed(archive_source *s, size_t consumed) {
  if (!s->release_input || consumed < s->released + RELEASE_STEP) return;
  release_pages(s->data, s->released, consumed);
  s->released = consumed;
}

// The section starts with a tar member (a header with its long-name or
// long-link records, after at most one lone end block), as the tar reader
// judges it.
struct prefix_source {
  const uint8_t *data;
  size_t size, pos;
};

ssize_t prefix_read(void *context, void *buf, size_t len) {
  auto *p = static_cast<prefix_source *>(context);
  const size_t n = len < p->size - p->pos ? len : p->size - p->pos;
  memcpy(buf, p->data + p->pos, n);
  p->pos += n;
  return static_cast<ssize_t>(n);
}

bool starts_with_tar_header(const uint8_t *data, size_t size) {
  prefix_source src = {data, size, 0};
  static const tar_source_ops ops = {nullptr, prefix_read, nullptr};
  tar_handle *t = tar_new(&src, &ops, 0);
  if (t == nullptr) return false;
  const bool ok = th_read(t) == 0;
  tar_close(t);
  return ok;
}

// Decodes into b's output window until it is full or the stream has ended;
// false (with s->failure set) when the decoder fails.
bool seq_fill(archive_source *s, xz_buf *b) {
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

ssize_t zstd_seq_read(archive_source *s, void *out, size_t len) {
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

ssize_t seq_read(archive_source *s, void *out, size_t len) {
  if (s->failure != 0) {
    errno = EIO;
    return -1;
  }
  if (s->codec == ARCHIVE_ZSTD) return zstd_seq_read(s, out, len);
  s->buf.output = static_cast<uint8_t *>(out);
  s->buf.output_pos = 0;
  s->buf.output_size = len;
  const bool ok = seq_fill(s, &s->buf);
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

// On the parallel zstd path the reader decodes the first frame itself, as
// a stream, while the workers start on the others: its bytes come at once
// instead of after a whole frame's decoding.
bool in_head(const archive_source *s) {
  return s->zseq != nullptr && !s->stream_ended;
}

ssize_t source_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  if (s->codec == ARCHIVE_RAW) {
    const size_t n = len < s->size - s->pos ? len : s->size - s->pos;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    release_consumed(s, s->pos);
    return static_cast<ssize_t>(n);
  }
  if (s->pipe == nullptr) return seq_read(s, buf, len);
  // Fills the request across blocks; short only at the end of the data.
  auto *out = static_cast<uint8_t *>(buf);
  size_t got = 0;
  if (in_head(s)) {
    const ssize_t n = seq_read(s, out, len);
    if (n < 0) return -1;
    got = static_cast<size_t>(n);
  }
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

ssize_t source_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  if (s->codec == ARCHIVE_RAW) {
    // What was lent before this call may go now.
    release_consumed(s, s->pos);
    const size_t n = len < s->size - s->pos ? len : s->size - s->pos;
    *out = s->data + s->pos;
    s->pos += n;
    return static_cast<ssize_t>(n);
  }
  if (in_head(s)) {
    const ssize_t n = seq_read(s, s->piece, len < SEQ_PIECE ? len : SEQ_PIECE);
    if (n != 0) {
      *out = s->piece;
      return n;
    }
  }
  if (s->pipe != nullptr) {
    const uint8_t *p = nullptr;
    const ptrdiff_t n = pipeline_borrow(s->pipe, &p, len);
    if (n < 0) {
      errno = EIO;
      return -1;
    }
    *out = p;
    return n;
  }
  const ssize_t n = seq_read(s, s->piece, len < SEQ_PIECE ? len : SEQ_PIECE);
  if (n > 0) *out = s->piece;
  return n;
}

uint64_t source_tell(void *context) {
  auto *s = static_cast<archive_source *>(context);
  if (s->codec == ARCHIVE_RAW) return s->pos;
  // The reader's own decoder comes first (all of it, or a zstd archive's
  // first frame), the pipeline's blocks after it.
  if (s->pipe == nullptr || in_head(s)) return s->seq_out;
  return s->seq_out + pipeline_position(s->pipe);
}

// On the parallel path a finished block inside the range may come before
// the one the reader waits for; elsewhere the bytes come in order.
ssize_t source_borrow_within(void *context, uint64_t end, const void **out, uint64_t *at) {
  auto *s = static_cast<archive_source *>(context);
  if (s->pipe == nullptr || in_head(s)) {
    const uint64_t pos = source_tell(s);
    if (end <= pos) return 0;
    *at = pos;
    const uint64_t len = end - pos;
    return source_borrow(s, out, len < SIZE_MAX ? static_cast<size_t>(len) : SIZE_MAX);
  }
  // The pipeline's output starts after the reader's own decoder's.
  if (end <= s->seq_out) return 0;
  const uint8_t *p = nullptr;
  const ptrdiff_t n = pipeline_borrow_within(s->pipe, end - s->seq_out, &p, at);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  *out = p;
  *at += s->seq_out;
  return n;
}

const tar_source_ops SOURCE_OPS = {nullptr, source_read, source_borrow, source_tell,
                                   source_borrow_within};

// A pipeline over blocks of the given sizes; null when none can be started
// (memory, threads): the sequential path still works then.
pipeline *start_pipeline(const block_codec *codec, const void *state, const uint64_t *sizes,
                         size_t blocks, uint64_t largest, unsigned threads) {
  auto *pipe = static_cast<pipeline *>(malloc(sizeof(pipeline)));
  if (pipe == nullptr) return nullptr;
  new (pipe) pipeline();
  const unsigned workers = blocks < threads ? static_cast<unsigned>(blocks) : threads;
  if (!pipeline_start(pipe, codec, state, sizes, blocks, static_cast<size_t>(largest), workers)) {
    free(pipe);
    return nullptr;
  }
  return pipe;
}

void open_parallel_xz(archive_source *s, const archive_options &opt, unsigned threads) {
  xz_plan *plan = xz_plan_blocks(s->data, s->size, opt.dict_limit);
  if (plan == nullptr) return;
  s->pipe =
      start_pipeline(&XZ_BLOCK_CODEC, plan, plan->sizes, plan->blocks, plan->largest, threads);
  if (s->pipe == nullptr)
    xz_plan_free(plan);
  else
    s->plan = plan;
}

// The seek table is checked on every path, before anything is decoded: a
// table that disagrees with its frames fails the archive whatever the
// thread count. When the table lists two or more frames with their sizes,
// the reader streams the first one (in_head) and the pipeline takes the
// rest. False when memory runs out.
bool open_zstd(archive_source *s, unsigned threads) {
  zstd_plan *plan = nullptr;
  s->failure = zstd_plan_frames(s->data, s->size, &plan);
  if (plan == nullptr) return true;
  if (threads > 1 && plan->frames >= 2 && plan->sizes_known &&
      plan->largest <= MAX_PARALLEL_BLOCK) {
    plan->first = 1;
    s->pipe = start_pipeline(&ZSTD_FRAME_CODEC, plan, plan->sizes + 1, plan->frames - 1,
                             plan->largest, threads);
  }
  if (s->pipe == nullptr) {
    zstd_plan_free(plan);
    return true;
  }
  s->zplan = plan;
  s->zseq = zstd_seq_new(s->data, static_cast<size_t>(plan->offsets[1]));
  s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
  return s->zseq != nullptr && s->piece != nullptr;
}

}  // namespace

archive_status archive_recognise(const uint8_t *section, size_t size, archive_codec *out) {
  if (size >= sizeof contract::XZ_MAGIC &&
      memcmp(section, contract::XZ_MAGIC, sizeof contract::XZ_MAGIC) == 0) {
    *out = ARCHIVE_XZ;
    return ARCHIVE_OK;
  }
  if (size >= sizeof contract::ZSTD_MAGIC &&
      memcmp(section, contract::ZSTD_MAGIC, sizeof contract::ZSTD_MAGIC) == 0) {
    *out = ARCHIVE_ZSTD;
    return ARCHIVE_OK;
  }
  if (!starts_with_tar_header(section, size)) return ARCHIVE_NOT_ARCHIVE;
  *out = ARCHIVE_RAW;
  return ARCHIVE_OK;
}

archive_status archive_open(const uint8_t *section, size_t size, const archive_options &opt,
                            archive_source **out) {
  archive_codec codec = ARCHIVE_RAW;
  if (archive_recognise(section, size, &codec) != ARCHIVE_OK) return ARCHIVE_NOT_ARCHIVE;
  const bool xz = codec == ARCHIVE_XZ;
  const bool zstd = codec == ARCHIVE_ZSTD;
  auto *s = static_cast<archive_source *>(calloc(1, sizeof(archive_source)));
  if (s == nullptr) return ARCHIVE_NO_MEMORY;
  s->codec = xz ? ARCHIVE_XZ : zstd ? ARCHIVE_ZSTD : ARCHIVE_RAW;
  s->data = section;
  s->size = size;
  s->release_input = opt.mapped_file;
  const unsigned threads = opt.threads != 0 ? opt.threads : archive_default_threads();
  if (xz) {
    if (threads > 1) open_parallel_xz(s, opt, threads);
    if (s->pipe == nullptr) {
      s->dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, opt.dict_limit);
      s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
      if (s->dec == nullptr || s->piece == nullptr) {
        archive_close(s);
        return ARCHIVE_NO_MEMORY;
      }
      s->buf.input = section;
      s->buf.input_pos = 0;
      s->buf.input_size = size;
    }
  } else if (zstd) {
    if (!open_zstd(s, threads)) {
      archive_close(s);
      return ARCHIVE_NO_MEMORY;
    }
    if (s->pipe == nullptr && s->failure == 0) {
      s->zseq = zstd_seq_new(section, size);
      s->piece = static_cast<uint8_t *>(malloc(SEQ_PIECE));
      if (s->zseq == nullptr || s->piece == nullptr) {
        archive_close(s);
        return ARCHIVE_NO_MEMORY;
      }
    }
  }
  *out = s;
  return ARCHIVE_OK;
}

const tar_source_ops *archive_tar_ops() {
  return &SOURCE_OPS;
}

archive_status archive_finish(archive_source *s) {
  if (s->codec == ARCHIVE_RAW) return ARCHIVE_OK;
  while (in_head(s))
    if (seq_read(s, s->piece, SEQ_PIECE) < 0) return ARCHIVE_DECODE_FAILED;
  if (s->pipe != nullptr) {
    return pipeline_drain(s->pipe) == 0 ? ARCHIVE_OK : ARCHIVE_DECODE_FAILED;
  }
  if (s->failure != 0) return ARCHIVE_DECODE_FAILED;
  if (s->codec == ARCHIVE_ZSTD) {
    // What the reader left, decoded and dropped: every frame's checksum.
    while (!s->stream_ended)
      if (zstd_seq_read(s, s->piece, SEQ_PIECE) < 0) return ARCHIVE_DECODE_FAILED;
    return ARCHIVE_OK;
  }
  // What the reader left: decoded and dropped, so that every check, the
  // index and the footer are seen.
  xz_buf b = s->buf;
  while (!s->stream_ended) {
    b.output = s->piece;
    b.output_pos = 0;
    b.output_size = SEQ_PIECE;
    if (!seq_fill(s, &b)) return ARCHIVE_DECODE_FAILED;
  }
  s->buf.input_pos = b.input_pos;
  return ARCHIVE_OK;
}

const char *archive_failure_name(const archive_source *s) {
  const int code = archive_failure_code(s);
  if (code == 0) return "";
  if (s->failure == 0) return s->pipe->codec->failure_name(code);
  return s->codec == ARCHIVE_ZSTD ? zstd_failure_name(code) : xz_ret_name(code);
}

int archive_failure_code(const archive_source *s) {
  // The reader's own decoder comes first in the stream (the first frame of
  // a parallel zstd archive); nothing else sets failure beside a pipeline.
  if (s->failure != 0 || s->pipe == nullptr) return s->failure;
  return s->pipe->failure;
}

archive_layout archive_get_layout(const archive_source *s) {
  archive_layout l;
  l.codec = s->codec;
  if (s->pipe != nullptr) {
    l.parallel = true;
    l.workers = s->pipe->workers;
    l.blocks = s->plan != nullptr ? s->plan->blocks : s->zplan->frames;
    l.block_bytes = s->plan != nullptr ? s->plan->largest : s->zplan->largest;
  }
  return l;
}

uint64_t archive_input_position(const archive_source *s) {
  if (s->codec == ARCHIVE_RAW) return s->pos;
  // A zstd archive's frames and seek table fill the section (the table is
  // checked against it); there is no finer position to give.
  if (s->codec == ARCHIVE_ZSTD) return s->size;
  if (s->pipe == nullptr) return s->buf.input_pos;
  const auto *records = static_cast<const xz_block_record *>(s->plan->records);
  const size_t i = s->pipe->cur < s->plan->blocks ? s->pipe->cur : s->plan->blocks - 1;
  // Past the last block only the index and footer remain, verified at open.
  if (s->pipe->cur >= s->plan->blocks)
    return static_cast<const xz_stream_layout *>(s->plan->layout)->stream_size;
  return records[i].offset + records[i].size;
}

void archive_close(archive_source *s) {
  if (s == nullptr) return;
  if (s->pipe != nullptr) {
    pipeline_stop(s->pipe);
    s->pipe->~pipeline();
    free(s->pipe);
  }
  xz_plan_free(s->plan);
  zstd_plan_free(s->zplan);
  zstd_seq_free(s->zseq);
  xz_dec_end(s->dec);
  free(s->piece);
  free(s);
}
