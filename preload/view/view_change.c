/* The calls that create, change, rename or delete a file by its path: each
 * maps its path through view_change_at, which decides what a change under
 * a stored tree does, so that none of them reaches the host's copy. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "preload/view/view_internal.h"

EXPORT int chown(const char *path, uid_t uid, gid_t gid) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, chown, m, uid, gid);
}
EXPORT int lchown(const char *path, uid_t uid, gid_t gid) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, lchown, m, uid, gid);
}
EXPORT int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, fchownat, dirfd, m, uid, gid, flags);
}
EXPORT int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, fchmodat, dirfd, m, mode, flags);
}
EXPORT int lchmod(const char *path, mode_t mode) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, lchmod, m, mode);
}
EXPORT int utime(const char *path, const struct utimbuf *times) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, utime, m, times);
}
EXPORT int utimes(const char *path, const struct timeval times[2]) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, utimes, m, times);
}
EXPORT int lutimes(const char *path, const struct timeval times[2]) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, lutimes, m, times);
}
EXPORT int futimesat(int dirfd, const char *path, const struct timeval times[2]) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, futimesat, dirfd, m, times);
}

EXPORT int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
  CHANGE_AT(a, fromfd, from, -1);
  CHANGE_AT(b, tofd, to, -1);
  CALL_REAL(-1, renameat2, fromfd, a, tofd, b, flags);
}
/* The file linked to is read, the new name made. */
EXPORT int link(const char *from, const char *to) {
  MAP(a, from, -1);
  CHANGE(b, to, -1);
  CALL_REAL(-1, link, a, b);
}
EXPORT int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
  MAP_AT(a, fromfd, from, -1);
  CHANGE_AT(b, tofd, to, -1);
  CALL_REAL(-1, linkat, fromfd, a, tofd, b, flags);
}
/* A link's target is its text, kept as the program wrote it: it is looked
 * up (and mapped) when the link is followed. */
EXPORT int symlink(const char *target, const char *path) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, symlink, target, m);
}
EXPORT int symlinkat(const char *target, int dirfd, const char *path) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, symlinkat, target, dirfd, m);
}
EXPORT int mknod(const char *path, mode_t mode, dev_t dev) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, mknod, m, mode, dev);
}
EXPORT int mknodat(int dirfd, const char *path, mode_t mode, dev_t dev) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, mknodat, dirfd, m, mode, dev);
}
/* What programs built against a C library before 2.33 call; a newer one
 * keeps them for those programs only (not seen by dlsym), so mknodat. */
EXPORT int __xmknod(int ver, const char *path, mode_t mode, dev_t *dev) {
  (void)ver;
  CHANGE(m, path, -1);
  CALL_REAL(-1, mknodat, AT_FDCWD, m, mode, *dev);
}
EXPORT int __xmknodat(int ver, int dirfd, const char *path, mode_t mode, dev_t *dev) {
  (void)ver;
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, mknodat, dirfd, m, mode, *dev);
}
EXPORT int mkfifo(const char *path, mode_t mode) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, mkfifo, m, mode);
}
EXPORT int mkfifoat(int dirfd, const char *path, mode_t mode) {
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, mkfifoat, dirfd, m, mode);
}
/* remove() deletes through the C library's own unlink and rmdir. */
EXPORT int remove(const char *path) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, remove, m);
}

/* The temporary-file calls fill in the template's XXXXXX: on the mapped
 * copy, and the chosen characters (the six and what follows them, as the
 * mapped path ends the same way) are copied back into the template. */
static void copy_back(char *template, const char *m, int suffix) {
  size_t n = strlen(template), k = strlen(m), tail = 6 + (size_t)suffix;
  if (m == template || suffix < 0 || tail > n || tail > k) return;
  memcpy(template + n - tail, m + k - tail, tail);
}
#define TEMP_CALL(call, suffix)                                \
  char buf_[VIEW_PATH_MAX];                                    \
  char *m = (char *)view_change_path(template, buf_);          \
  if (m == NULL && template != NULL) return -1;                \
  int r = call;                                                \
  if (r >= 0 && m != template) copy_back(template, m, suffix); \
  return r
EXPORT int mkstemp(char *template) {
  TEMP_CALL(REAL(mkstemp)(m), 0);
}
EXPORT int mkostemp(char *template, int flags) {
  TEMP_CALL(REAL(mkostemp)(m, flags), 0);
}
EXPORT int mkstemps(char *template, int suffix) {
  TEMP_CALL(REAL(mkstemps)(m, suffix), suffix);
}
EXPORT int mkostemps(char *template, int suffix, int flags) {
  TEMP_CALL(REAL(mkostemps)(m, suffix, flags), suffix);
}
ALIAS(mkstemp64, mkstemp);
ALIAS(mkostemp64, mkostemp);
ALIAS(mkstemps64, mkstemps);
ALIAS(mkostemps64, mkostemps);
EXPORT char *mkdtemp(char *template) {
  char buf[VIEW_PATH_MAX];
  char *m = (char *)view_change_path(template, buf);
  if (m == NULL && template != NULL) return NULL;
  char *r = REAL(mkdtemp)(m);
  if (r == NULL) return NULL;
  copy_back(template, m, 0);
  return template;
}
/* Only a name, but chosen so that nothing has it in the bundle's copy. */
EXPORT char *mktemp(char *template) {
  char buf[VIEW_PATH_MAX];
  char *m = (char *)view_path(template, buf);
  if (m == NULL && template != NULL) {
    template[0] = '\0';
    return template;
  }
  REAL(mktemp)(m);
  if (m != template) {
    if (m[0] == '\0')
      template[0] = '\0';
    else
      copy_back(template, m, 0);
  }
  return template;
}

EXPORT int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, setxattr, m, name, value, size, flags);
}
EXPORT int lsetxattr(const char *path, const char *name, const void *value, size_t size,
                     int flags) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, lsetxattr, m, name, value, size, flags);
}
EXPORT int removexattr(const char *path, const char *name) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, removexattr, m, name);
}
EXPORT int lremovexattr(const char *path, const char *name) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, lremovexattr, m, name);
}

/* The system's own: a file system mounted on, a swap file, the
 * accounting file (written to); the bundle's copy when under a tree. */
EXPORT int mount(const char *source, const char *target, const char *type, unsigned long flags,
                 const void *data) {
  MAP(a, source, -1);
  CHANGE(b, target, -1);
  CALL_REAL(-1, mount, a, b, type, flags, data);
}
EXPORT int umount(const char *target) {
  CHANGE(m, target, -1);
  CALL_REAL(-1, umount, m);
}
EXPORT int umount2(const char *target, int flags) {
  CHANGE(m, target, -1);
  CALL_REAL(-1, umount2, m, flags);
}
EXPORT int swapon(const char *path, int flags) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, swapon, m, flags);
}
EXPORT int swapoff(const char *path) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, swapoff, m);
}
EXPORT int acct(const char *path) {
  CHANGE(m, path, -1);
  CALL_REAL(-1, acct, m);
}
