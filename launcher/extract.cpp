// The launcher's archive: the .corvane.archive section of its own file, read
// through the archive source (raw, or .xz or zstd decoded sequentially or on
// every core) and fed to the tar extractor.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "tar/tar.h"

namespace {

// CORVANE_THREADS: the worker count, 1 for the sequential path; absent or 0
// for the default.
unsigned thread_setting() {
  const char *text = getenv("CORVANE_THREADS");
  if (text == nullptr) return 0;
  unsigned n = 0;
  if (!archive_parse_threads(text, &n))
    error(2, 0, "CORVANE_THREADS must be a number from 0 to %u: %s", ARCHIVE_MAX_THREADS, text);
  return n;
}

}  // namespace

void extract_archive(const char *dir) {
  mapped_file *self = mmap_file("/proc/self/exe", true);
  if (!elf_is_valid(self)) error(2, 0, "Invalid ELF header");
  Elf64_Shdr *section = elf_get_section_by_name(self, contract::ARCHIVE_SECTION);
  if (section == nullptr) error(2, 0, "Failed to find %s section", contract::ARCHIVE_SECTION);
  uint8_t *archive = nullptr;
  if (!elf_range(self, section->sh_offset, section->sh_size, &archive))
    error(2, 0,
          "Archive section outside of file: offset %" PRIu64 ", size %" PRIu64
          ", file size %" PRIu64,
          section->sh_offset, section->sh_size, self->size);

  archive_options opt;
  opt.threads = thread_setting();
  opt.dict_limit = contract::DICT_LIMIT;
  opt.mapped_file = true;
  archive_source *src = nullptr;
  switch (archive_open(archive, section->sh_size, opt, &src)) {
    case ARCHIVE_OK:
      break;
    case ARCHIVE_NOT_ARCHIVE:
      error(2, 0, "the archive is not a tar or .xz archive");
      break;
    default:
      error(2, 0, "Failed to initialize xz decoder");
      break;
  }

  tar_handle *t = tar_new(src, archive_tar_ops(), 0);
  if (t == nullptr) error(2, errno, "Failed to allocate the tar reader");
  errno = 0;
  const int rc = tar_extract_all(t, dir);
  const int saved = errno;
  // Damage in the archive is the cause of whatever else went wrong, and the
  // whole stream must be sound before the program runs: verify the rest.
  if (archive_finish(src) != ARCHIVE_OK) {
    if (archive_get_layout(src).codec == ARCHIVE_ZSTD)
      error(2, 0, "cannot decode the zstd archive: %s", archive_failure_name(src));
    error(2, 0, "xz_dec_run returned %s (%d)", archive_failure_name(src),
          archive_failure_code(src));
  }
  if (rc != 0) error(2, saved, "tar_extract_all() failed");
  tar_close(t);
  archive_close(src);
  unmap_file(self);
}
