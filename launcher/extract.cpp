// The launcher's archive: the .corvane.archive section of its own file, read
// through the archive source (raw, or .xz or zstd decoded sequentially or on
// every core) and fed to the tar extractor.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "launcher/memory.h"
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
  error(2, 0, "Failed to decode the %s archive: %s",
        archive_codec_name(archive_get_layout(src).codec), archive_failure_name(src));
}

// The umask files are made under in dir, for the extractor to make them
// with their modes at once; -1 when a default ACL there would apply instead.
// Read while no other thread makes files (the decoders never do).
int creation_umask(const char *dir) {
  if (getxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0 ||
      (errno != ENODATA && errno != ENOTSUP))
    return -1;
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<int>(mask);
}

}  // namespace

own_archive find_own_archive(const char *self_path) {
  mapped_file *self = mmap_file(self_path, true);
  // The mapping stays without it: one descriptor fewer for the run, and
  // none that a warm start's program would inherit.
  close(self->descriptor);
  self->descriptor = -1;
  if (!elf_is_valid(self)) error(2, 0, "Invalid ELF header");
  Elf64_Shdr *section = elf_get_section_by_name(self, contract::ARCHIVE_SECTION);
  if (section == nullptr) error(2, 0, "Failed to find %s section", contract::ARCHIVE_SECTION);
  uint8_t *archive = nullptr;
  if (!elf_range(self, section->sh_offset, section->sh_size, &archive))
    error(2, 0,
          "Archive section outside of file: offset %" PRIu64 ", size %" PRIu64
          ", file size %" PRIu64,
          section->sh_offset, section->sh_size, self->size);
  archive_codec codec = ARCHIVE_RAW;
  if (archive_status s = archive_recognise(archive, section->sh_size, &codec); s != ARCHIVE_OK)
    error(2, 0, "the archive is %s", archive_status_name(s));
  return own_archive{self, archive, section->sh_size, thread_setting(), codec};
}

bool extract_own_archive(own_archive archive, const char *dir, extract_stop *stop) {
  ignore_file_size_signal();
  archive_options opt;
  opt.threads = archive.threads;
  // The workers stay until the program's fork: under qemu-user a fork just
  // after threads end has left the child stuck before its exec.
  opt.parking = park_workers_until_fork();
  opt.dict_limit = contract::DICT_LIMIT;
  opt.mapped_file = true;
  archive_source *src = nullptr;
  if (archive_status s = archive_open(archive.data, archive.size, opt, &src); s != ARCHIVE_OK)
    error(2, 0, "Failed to open the %s archive: %s",
          archive_codec_name(static_cast<archive_codec>(archive.codec)), archive_status_name(s));
  tar_handle *t = tar_new(src, archive_tar_ops(src), 0);
  if (t == nullptr) error(2, errno, "Failed to allocate the tar reader");
  // Every member is made through the directory's descriptor, never by a
  // path rebuilt from its name.
  int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) error(2, errno, "Failed to open %s", dir);
  const size_t dir_len = strlen(dir);
  tar_extract_options options;
  options.creation_umask = creation_umask(dir);
  if (memory_active()) memory_hooks(&options);
  // A bundle's program needs no device node or FIFO of its own, and a node
  // made by a root run would give its holder the device.
  options.refuse_special = true;
  // A member needs up to three more descriptors (its file, a directory of a
  // deeper walk, a hard link's target's); the path's directories kept open
  // for the next member get what is left, so that a bundle runs under the
  // descriptor limit its program runs under.
  const size_t spare = spare_descriptors();
  options.kept_dirs = spare > 3 ? spare - 3 : 0;
  if (options.kept_dirs > 32) options.kept_dirs = 32;
  // Member by member rather than tar_extract_all, so that a failure names
  // the member and keeps the cause (a full disk is not a bad archive).
  tar_status r;
  bool made_one = false;
  while ((r = th_read(t)) == TAR_OK) {
    const char *name = th_get_pathname(t);
    // The program and the loader reach members by their joined path.
    tar_status s = dir_len + 1 + strlen(name) >= PATH_MAX ? TAR_TOO_LONG
                                                          : tar_extract_file(t, dir_fd, &options);
    if (s == TAR_OK) {
      if (!made_one) test_pause("extracting");
      made_one = true;
      continue;
    }
    const int err = errno;
    // The clean-up that follows needs the descriptors the handle keeps.
    tar_release_dirs(t);
    close(dir_fd);
    dir_fd = -1;
    fail_if_damaged(src);
    if (s == TAR_SYSTEM && stop != nullptr &&
        (err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO)) {
      stop->error = err;
      snprintf(stop->member, sizeof stop->member, "%s", name);
      (void)tar_close(t);
      archive_close(src);
      restore_file_size_signal();
      return false;
    }
    if (s == TAR_SYSTEM) error(2, err, "Failed to extract %s", name);
    if (s == TAR_TOO_LONG) error(2, ENAMETOOLONG, "Failed to extract %s", name);
    if (s == TAR_OUTSIDE) error(2, 0, "Failed to extract %s: outside the bundle directory", name);
    error(2, 0, "Failed to extract %s: %s", name, tar_status_name(s));
  }
  tar_release_dirs(t);
  close(dir_fd);
  if (r != TAR_END) {
    const int err = errno;
    fail_if_damaged(src);
    if (r == TAR_SYSTEM) error(2, err, "Failed to read the archive");
    error(2, 0, "Failed to read the archive: %s", tar_status_name(r));
  }
  fail_if_damaged(src);
  if (tar_close(t) != 0) error(2, errno, "Failed to close the archive");
  archive_close(src);
  unmap_file(archive.self);
  restore_file_size_signal();
  return true;
}
