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

// Writes all of p to fd, at offset when it is not negative: retries
// interruptions and short writes, keeps the errno of a failed write.
int write_all(int fd, const char *p, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t w = offset < 0 ? write(fd, p, n) : pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      // Only a broken file system makes no progress without an error.
      errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (offset >= 0) offset += w;
  }
  return 0;
}

// A consume sink: all of p to the file *fd.
int write_piece(void *arg, const char *p, size_t n) {
  return write_all(*static_cast<const int *>(arg), p, n, -1);
}

int drop_piece(void *, const char *, size_t) {
  return 0;
}

// The next len bytes of the stream into fd, in whatever order the source
// gives them, each piece at its place in the file.
int write_data_within(tar_handle *t, size_t len, int fd) {
  const uint64_t start = t->ops->tell(t->context);
  const uint64_t end = start + len;
  while (len > 0) {
    const void *p = nullptr;
    uint64_t at = 0;
    const ssize_t n = t->ops->borrow_within(t->context, end, &p, &at);
    if (n < 0) return -1;
    if (n == 0) {
      errno = EINVAL;
      return -1;
    }
    if (at < start || at > end || static_cast<uint64_t>(n) > end - at ||
        static_cast<size_t>(n) > len) {
      errno = EIO;
      return -1;
    }
    if (write_all(fd, static_cast<const char *>(p), static_cast<size_t>(n),
                  static_cast<off_t>(at - start)) != 0)
      return -1;
    len -= static_cast<size_t>(n);
  }
  return 0;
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
    // A cut path would name some other file: refused like a long link target.
    char dest[kPathMax];
    const int n = snprintf(dest, sizeof(dest), "%s/%s", prefix, th_get_pathname(t));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(dest)) {
      errno = ENAMETOOLONG;
      rc = -1;
      break;
    }
    if (tar_extract_file(t, dest) != 0) {
      rc = -1;
      break;
    }
  }
  t->prefix = outer;
  return rc;
}

int tar_extract_file(tar_handle *t, const char *dest) {
  int rc;
  switch (kind_of(t->header)) {
    case member_kind::dir:
      return tar_extract_dir(t, dest) == -1 ? -1 : 0;
    case member_kind::hardlink:
      rc = tar_extract_hardlink(t, dest);
      break;
    case member_kind::symlink:
      rc = tar_extract_symlink(t, dest);
      break;
    case member_kind::chardev:
      rc = tar_extract_chardev(t, dest);
      break;
    case member_kind::blockdev:
      rc = tar_extract_blockdev(t, dest);
      break;
    case member_kind::fifo:
      rc = tar_extract_fifo(t, dest);
      break;
    case member_kind::regular:
    case member_kind::unknown:
    default:
      // What no rule matches ends here too: the regular-file extractor
      // refuses it.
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
  if (kind_of(t->header) != member_kind::regular) {
    errno = EINVAL;
    return -1;
  }
  const int32_t size = th_get_size(t);
  if (size < 0) {
    // Bit 31 set: 2 GiB or more, which this format cannot carry and no
    // buffer could hold.
    errno = ENOMEM;
    return -1;
  }
  if (make_piece(t) != 0) return -1;
  const uint32_t m = th_get_mode(t);
  if (mkdirs_for(dest) == -1) return -1;
  // O_NONBLOCK: a FIFO left at dest by an earlier member fails with ENXIO
  // instead of blocking for a reader forever; regular files ignore it.
  int fd = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd == -1) return -1;
  if (fchmod(fd, m & 07777) == -1) {
    close_keeping_errno(fd);
    return -1;
  }
  const auto len = static_cast<size_t>(size);
  const size_t padding = (kBlockSize - len % kBlockSize) % kBlockSize;
  // The data goes to the file piece by piece as it arrives; the padding
  // after it leaves the stream at the next header.
  const bool within = t->ops->tell != nullptr && t->ops->borrow_within != nullptr;
  const int wrote = within ? write_data_within(t, len, fd) : consume(t, len, write_piece, &fd);
  if (wrote != 0 || consume(t, padding, drop_piece, nullptr) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  close(fd);
  return 0;
}

int tar_extract_hardlink(tar_handle *t, const char *dest) {
  char stored[101];
  const char *target = link_target(t, stored);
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
  if (mkdirs_for(dest) == -1) return -1;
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
