// Opening an archive section: telling its codec, choosing the way to read
// it (its mode), and the entry points, each of which goes through that mode.
// Raw tar, read in place, is here; the decoders' modes are in sequential.cpp
// and parallel.cpp.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/internal.h"
#include "contract/bundle_contract.h"
#include "xz/xz.h"

using namespace archive_internal;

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

// Raw tar: the section itself, read and lent in place.

ssize_t raw_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  const size_t n = len < s->size - s->pos ? len : s->size - s->pos;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  release_consumed(s, s->pos);
  return static_cast<ssize_t>(n);
}

ssize_t raw_borrow(void *context, const void **out, size_t len) {
  auto *s = static_cast<archive_source *>(context);
  if (len == 0) return 0;
  // What was lent before this call may go now.
  release_consumed(s, s->pos);
  const size_t n = len < s->size - s->pos ? len : s->size - s->pos;
  *out = s->data + s->pos;
  s->pos += n;
  return static_cast<ssize_t>(n);
}

archive_status raw_finish(archive_source *) {
  return ARCHIVE_OK;
}

int raw_failure_code(const archive_source *) {
  return 0;
}

const char *raw_failure_name(int) {
  return "";
}

uint64_t raw_input_position(const archive_source *s) {
  return s->pos;
}

const source_mode RAW = {
    .codec = ARCHIVE_RAW,
    .tar = {.close = nullptr,
            .read = raw_read,
            .borrow = raw_borrow,
            .tell = nullptr,
            .borrow_within = nullptr},
    .finish = raw_finish,
    .failure_code = raw_failure_code,
    .failure_name = raw_failure_name,
    .input_position = raw_input_position,
};

// Chooses the mode of a new source: the pipeline where the archive allows
// it and more than one thread is asked for, else one decoder.
archive_status open_mode(archive_source *s, archive_codec codec, const archive_options &opt) {
  const unsigned threads = opt.threads != 0 ? opt.threads : archive_default_threads();
  switch (codec) {
    case ARCHIVE_RAW:
      s->mode = &RAW;
      return ARCHIVE_OK;
    case ARCHIVE_XZ:
      if (threads > 1 && open_xz_parallel(s, opt, threads)) return ARCHIVE_OK;
      return open_xz_sequential(s, opt.dict_limit) ? ARCHIVE_OK : ARCHIVE_NO_MEMORY;
    case ARCHIVE_ZSTD: {
      // The seek table is checked on every path, before anything is
      // decoded: a table that disagrees with its frames fails the archive
      // whatever the thread count. No plan and no failure: no table, or no
      // memory for the plan; one decoder needs neither.
      zstd_plan *plan = nullptr;
      const int failure = zstd_plan_frames(s->data, s->size, &plan);
      if (plan != nullptr) {
        if (threads > 1 && open_zstd_parallel(s, plan, opt, threads)) return ARCHIVE_OK;
        zstd_plan_free(plan);
      }
      return open_zstd_sequential(s, failure) ? ARCHIVE_OK : ARCHIVE_NO_MEMORY;
    }
  }
  return ARCHIVE_NOT_ARCHIVE;
}

}  // namespace

namespace archive_internal {

void release_consumed(archive_source *s, size_t consumed) {
  if (!s->release_input || consumed < s->released + RELEASE_STEP) return;
  release_pages(s->data, s->released, consumed);
  s->released = consumed;
}

}  // namespace archive_internal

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
  auto *s = static_cast<archive_source *>(calloc(1, sizeof(archive_source)));
  if (s == nullptr) return ARCHIVE_NO_MEMORY;
  s->data = section;
  s->size = size;
  s->release_input = opt.mapped_file;
  if (const archive_status st = open_mode(s, codec, opt); st != ARCHIVE_OK) {
    archive_close(s);
    return st;
  }
  *out = s;
  return ARCHIVE_OK;
}

const tar_source_ops *archive_tar_ops(const archive_source *s) {
  return &s->mode->tar;
}

archive_status archive_finish(archive_source *s) {
  return s->mode->finish(s);
}

const char *archive_failure_name(const archive_source *s) {
  const int code = s->mode->failure_code(s);
  return code == 0 ? "" : s->mode->failure_name(code);
}

int archive_failure_code(const archive_source *s) {
  return s->mode->failure_code(s);
}

archive_layout archive_get_layout(const archive_source *s) {
  archive_layout l;
  l.codec = s->mode->codec;
  if (s->pipe != nullptr) {
    l.parallel = true;
    l.workers = s->pipe->workers;
    l.blocks = s->plan != nullptr ? s->plan->blocks : s->zplan->frames;
    l.block_bytes = s->plan != nullptr ? s->plan->largest : s->zplan->largest;
  }
  return l;
}

uint64_t archive_input_position(const archive_source *s) {
  return s->mode->input_position(s);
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
