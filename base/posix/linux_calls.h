// System calls that not every C library the launcher is built with wraps
// (musl 1.2.3 has no statx, renameat2 or tgkill): each goes to the kernel
// directly, so the code is the same on every C library.
#pragma once

#include <linux/stat.h>  // struct statx and its masks, from the kernel's headers
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

// The kernel's flag for renameat2 (linux/fs.h, which brings much else).
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// statx(2): 0, or -1 with errno set.
inline int linux_statx(int dir_fd, const char *path, int flags, unsigned mask, struct statx *out) {
  return static_cast<int>(syscall(SYS_statx, dir_fd, path, flags, mask, out));
}

// renameat2(2): 0, or -1 with errno set.
inline int linux_renameat2(int old_dir, const char *old_path, int new_dir, const char *new_path,
                           unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}

// tgkill(2): 0, or -1 with errno set.
inline int linux_tgkill(pid_t tgid, pid_t tid, int sig) {
  return static_cast<int>(syscall(SYS_tgkill, tgid, tid, sig));
}

// One record of getdents64(2), as the kernel lays it out.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// getdents64(2) into buf: the bytes of whole records, 0 at the directory's
// end, or -1 with errno set.
inline ssize_t linux_getdents64(int fd, void *buf, size_t len) {
  return syscall(SYS_getdents64, fd, buf, len);
}
