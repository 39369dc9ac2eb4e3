// Recreating archive members on disk, one extractor per member kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tar/internal.h"

using namespace tar_internal;

namespace {

uint32_t mode_field_type(const tar_handle *t) {
  return static_cast<uint32_t>(header_number(t->header, t->header.mode)) & kTypeMask;
}

// The regular-file test, which the regular-file extractor makes itself too.
bool is_regular(const tar_handle *t) {
  const char flag = t->header.typeflag;
  return flag == '\0' || flag == '0' || flag == '7' ||
         (mode_field_type(t) == kTypeReg && flag != '1');
}

// Closes fd keeping the errno of the failure being reported.
void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

int make_device(tar_handle *t, const char *dest, uint32_t type) {
  const uint32_t m = th_get_mode(t);
  const auto major = static_cast<unsigned>(header_number(t->header, t->header.devmajor));
  const auto minor = static_cast<unsigned>(header_number(t->header, t->header.devminor));
  if (mkdirs_for(dest) == -1) return -1;
  return mknod(dest, static_cast<mode_t>(m | type), makedev(major, minor));
}

}  // namespace

int tar_extract_all(tar_handle *t, const char *prefix) {
  const char *outer = t->prefix;
  t->prefix = prefix;
  int rc;
  for (;;) {
    const int r = th_read(t);
    if (r != 0) {
      rc = r == 1 ? 0 : -1;
      break;
    }
    char dest[kPathMax];
    snprintf(dest, sizeof(dest), "%s/%s", prefix, th_get_pathname(t));
    if (tar_extract_file(t, dest) != 0) {
      rc = -1;
      break;
    }
  }
  t->prefix = outer;
  return rc;
}

char th_get_kind(const tar_handle *t) {
  const char flag = t->header.typeflag;
  const uint32_t type = mode_field_type(t);
  if (flag == '5' || type == kTypeDir || (flag == '\0' && name_has_trailing_slash(t->header))) {
    return 'd';
  }
  if (flag == '1') return 'h';
  if (flag == '2' || type == kTypeLink) return 'l';
  if (flag == '3' || type == kTypeChar) return 'c';
  if (flag == '4' || type == kTypeBlock) return 'b';
  if (flag == '6' || type == kTypeFifo) return 'p';
  return is_regular(t) ? '-' : '?';
}

int tar_extract_file(tar_handle *t, const char *dest) {
  int rc;
  switch (th_get_kind(t)) {
    case 'd':
      return tar_extract_dir(t, dest) == -1 ? -1 : 0;
    case 'h':
      rc = tar_extract_hardlink(t, dest);
      break;
    case 'l':
      rc = tar_extract_symlink(t, dest);
      break;
    case 'c':
      rc = tar_extract_chardev(t, dest);
      break;
    case 'b':
      rc = tar_extract_blockdev(t, dest);
      break;
    case 'p':
      rc = tar_extract_fifo(t, dest);
      break;
    default:
      // Also what no rule matches: the regular-file extractor refuses it.
      rc = tar_extract_regfile(t, dest);
      break;
  }
  return rc == 0 ? 0 : -1;
}

int tar_extract_dir(tar_handle *t, const char *dest) {
  const uint32_t m = th_get_mode(t);
  if (mkdirs_for(dest) == -1) return -1;
  if (mkdir(dest, m & 07777) == 0) return 0;
  if (errno != EEXIST) return -1;
  // Whatever is there stays, with exactly the member's permission bits.
  return chmod(dest, m & 07777) == 0 ? 1 : -1;
}

int tar_extract_regfile(tar_handle *t, const char *dest) {
  if (!is_regular(t)) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t m = th_get_mode(t);
  const int32_t size = th_get_size(t);
  if (mkdirs_for(dest) == -1) return -1;
  // O_NONBLOCK: a FIFO left at dest by an earlier member fails with ENXIO
  // instead of blocking for a reader forever; regular files ignore it.
  const int fd = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd == -1) return -1;
  if (fchmod(fd, m & 07777) == -1) {
    close_keeping_errno(fd);
    return -1;
  }
  if (size < 0) {
    // Widened with its sign the size is beyond any allocation.
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  const auto len = static_cast<size_t>(size);
  const size_t padded = (len + kBlockSize - 1) / kBlockSize * kBlockSize;
  char *buf = static_cast<char *>(malloc(padded == 0 ? 1 : padded));
  if (buf == nullptr) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  // One request for the data and its padding leaves the stream at the next
  // header.
  int rc = 0;
  if (read_full(t, buf, padded) != static_cast<ssize_t>(padded)) {
    rc = -1;
  } else {
    // Linux writes at most 0x7ffff000 bytes per call, so a large member takes
    // more than one; a call that fails or writes nothing stops it.
    for (size_t done = 0; done < len;) {
      const ssize_t n = write(fd, buf + done, len - done);
      if (n <= 0) {
        rc = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  free(buf);
  close(fd);
  if (rc != 0) errno = EINVAL;
  return rc;
}

int tar_extract_hardlink(tar_handle *t, const char *dest) {
  char stored[101];
  const char *target = link_target(t, stored);
  if (mkdirs_for(dest) == -1) return -1;
  // The target is the earlier member's path inside the archive, so it lies
  // below the extraction prefix, not below the working directory.
  char resolved[kPathMax];
  if (t->prefix != nullptr) {
    // A cut target would name some other file, so it is refused, not cut.
    const int n = snprintf(resolved, sizeof(resolved), "%s/%s", t->prefix, target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(resolved)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target = resolved;
  }
  return link(target, dest);
}

int tar_extract_symlink(tar_handle *t, const char *dest) {
  char stored[101];
  const char *target = link_target(t, stored);
  if (mkdirs_for(dest) == -1) return -1;
  if (unlink(dest) == -1 && errno != ENOENT) return -1;
  return symlink(target, dest);
}

int tar_extract_chardev(tar_handle *t, const char *dest) {
  return make_device(t, dest, kTypeChar);
}

int tar_extract_blockdev(tar_handle *t, const char *dest) {
  return make_device(t, dest, kTypeBlock);
}

int tar_extract_fifo(tar_handle *t, const char *dest) {
  const uint32_t m = th_get_mode(t);
  if (mkdirs_for(dest) == -1) return -1;
  return mkfifo(dest, m & 07777);
}
