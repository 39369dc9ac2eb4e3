// The launcher's archive: the .corvane.archive section of its own file, read
// through the archive source (raw, or .xz or zstd decoded sequentially or on
// every core) and fed to the tar extractor.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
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

// Damage in the archive is the cause of whatever else went wrong, and the
// whole stream must be sound before the program runs: the rest is verified
// first, and a decoder failure is what gets reported.
void fail_if_damaged(archive_source *src) {
  if (archive_finish(src) == ARCHIVE_OK) return;
  if (archive_get_layout(src).codec == ARCHIVE_ZSTD)
    error(2, 0, "Failed to decode the zstd archive: %s", archive_failure_name(src));
  error(2, 0, "Failed to decode the archive: %s", archive_failure_name(src));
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
  archive_codec codec;
  if (archive_recognise(archive, section->sh_size, &codec) != ARCHIVE_OK)
    error(2, 0, "the archive is not a tar or .xz archive");
  return own_archive{self, archive, section->sh_size, thread_setting()};
}

void extract_own_archive(own_archive archive, const char *dir) {
  ignore_file_size_signal();
  archive_options opt;
  opt.threads = archive.threads;
  // The workers stay until the program's fork: under qemu-user a fork just
  // after threads end has left the child stuck before its exec.
  opt.parking = park_workers_until_fork();
  opt.dict_limit = contract::DICT_LIMIT;
  opt.mapped_file = true;
  archive_source *src = nullptr;
  switch (archive_open(archive.data, archive.size, opt, &src)) {
    case ARCHIVE_OK:
      break;
    case ARCHIVE_NOT_ARCHIVE:
      error(2, 0, "the archive is not a tar or .xz archive");
      break;
    default:
      error(2, 0, "Failed to initialize xz decoder");
      break;
  }
  tar_handle *t = tar_new(src, archive_tar_ops(src), 0);
  if (t == nullptr) error(2, errno, "Failed to allocate the tar reader");
  // Member by member rather than tar_extract_all, so that a failure names
  // the member and keeps the cause (a full disk is not a bad archive).
  t->prefix = dir;
  int r;
  while ((r = th_read(t)) == 0) {
    char dest[4096];
    const int n = snprintf(dest, sizeof dest, "%s/%s", dir, th_get_pathname(t));
    int err = 0;
    if (n < 0 || static_cast<size_t>(n) >= sizeof dest)
      err = ENAMETOOLONG;  // a cut path would name another file
    else if (tar_extract_file(t, dest) != 0)
      err = errno;
    if (err != 0) {
      fail_if_damaged(src);
      error(2, err, "Failed to extract %s", th_get_pathname(t));
    }
  }
  if (r < 0) {
    const int err = errno;
    fail_if_damaged(src);
    if (err == EINVAL) error(2, 0, "Failed to read the archive: bad tar header");
    error(2, err, "Failed to read the archive");
  }
  fail_if_damaged(src);
  t->prefix = nullptr;
  if (tar_close(t) != 0) error(2, errno, "Failed to close the archive");
  archive_close(src);
  unmap_file(archive.self);
  restore_file_size_signal();
}
