// The archive source: the .corvane.archive section of the launcher's own
// file, read raw or through the .xz decoder, fed to the tar extractor.
#include <errno.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/bundle_contract.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "tar/tar.h"
#include "xz/xz.h"

namespace {

const uint8_t HEADER_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// The table comes first so that one pointer serves as context and as table.
struct exctx {
  tar_source_ops ops;
  xz_buf buf;
  xz_dec *dec;
  bool stream_ended;  // the decoder returned XZ_STREAM_END; it is not run again
};
static_assert(offsetof(exctx, ops) == 0);

ssize_t mem_read(void *context, void *buf, size_t len) {
  auto *ctx = static_cast<exctx *>(context);
  size_t left = ctx->buf.input_size - ctx->buf.input_pos;
  size_t n = len < left ? len : left;
  if (n != 0) memcpy(buf, ctx->buf.input + ctx->buf.input_pos, n);
  ctx->buf.input_pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t xz_read(void *context, void *buf, size_t len) {
  auto *ctx = static_cast<exctx *>(context);
  if (len == 0 || ctx->stream_ended) return 0;
  ctx->buf.output = static_cast<uint8_t *>(buf);
  ctx->buf.output_pos = 0;
  ctx->buf.output_size = len;
  while (ctx->buf.output_pos != ctx->buf.output_size) {
    xz_ret ret = xz_dec_run(ctx->dec, &ctx->buf);
    if (ret == XZ_OK) continue;
    if (ret == XZ_STREAM_END) {
      // The call that ends the stream may also have written its last bytes:
      // deliver them now (a short count) and 0 from the next request on.
      ctx->stream_ended = true;
      break;
    }
    error(2, 0, "Failed to decode the archive: %s", xz_ret_name(ret));
  }
  size_t n = ctx->buf.output_pos;
  ctx->buf.output = nullptr;
  ctx->buf.output_pos = 0;
  ctx->buf.output_size = 0;
  return static_cast<ssize_t>(n);
}

int common_close(void *context) {
  auto *ctx = static_cast<exctx *>(context);
  if (ctx->dec != nullptr) xz_dec_end(ctx->dec);
  free(ctx);
  return 0;
}

}  // namespace

own_archive find_own_archive(const char *self_path) {
  mapped_file *self = mmap_file(self_path, true);
  if (!elf_is_valid(self)) error(2, 0, "Invalid ELF header");
  Elf64_Shdr *section = elf_get_section_by_name(self, contract::ARCHIVE_SECTION);
  if (section == nullptr) error(2, 0, "Failed to find %s section", contract::ARCHIVE_SECTION);
  uint8_t *archive = nullptr;
  if (!elf_range(self, section->sh_offset, section->sh_size, &archive))
    error(2, 0,
          "Archive section outside of file: offset %" PRIu64 ", size %" PRIu64
          ", file size %" PRIu64,
          section->sh_offset, section->sh_size, self->size);
  return own_archive{self, archive, section->sh_size};
}

void extract_own_archive(own_archive archive, const char *dir) {
  const size_t size = archive.size;
  errno = 0;
  const bool compressed = size >= sizeof HEADER_MAGIC && memcmp(archive.data, HEADER_MAGIC, 6) == 0;

  auto *ctx = static_cast<exctx *>(calloc(1, sizeof(exctx)));
  if (ctx == nullptr) error(2, 0, "Failed to allocate exctx");
  ctx->ops.close = common_close;
  ctx->ops.read = compressed ? xz_read : mem_read;
  ctx->buf.input = archive.data;
  ctx->buf.input_pos = 0;
  ctx->buf.input_size = size;
  ctx->dec = nullptr;
  ctx->stream_ended = false;
  if (compressed) {
    ctx->dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, contract::DICT_LIMIT);
    if (ctx->dec == nullptr) error(2, 0, "Failed to initialize xz decoder");
  }

  tar_handle *t = tar_new(ctx, &ctx->ops, 0);
  if (t == nullptr) error(2, errno, "Failed to allocate the tar reader");
  // Member by member rather than tar_extract_all, so that a failure names
  // the member and keeps the cause (a full disk is not a bad archive).
  t->prefix = dir;
  int r;
  while ((r = th_read(t)) == 0) {
    char dest[4096];
    snprintf(dest, sizeof dest, "%s/%s", dir, th_get_pathname(t));
    if (tar_extract_file(t, dest) != 0) error(2, errno, "Failed to extract %s", th_get_pathname(t));
  }
  if (r < 0) {
    if (errno == EINVAL) error(2, 0, "Failed to read the archive: bad tar header");
    error(2, errno, "Failed to read the archive");
  }
  t->prefix = nullptr;
  if (tar_close(t) != 0) error(2, errno, "Failed to close the archive");
  unmap_file(archive.self);
}
