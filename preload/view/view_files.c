/* The interposed calls that take a path: each maps its path through the
 * table and calls the C library's own function with the result. Paths
 * outside every stored tree reach it unchanged. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "preload/view/view_internal.h"

#define NO_REAL(fail) \
  do {                \
    errno = ENOSYS;   \
    return fail;      \
  } while (0)

static int wants_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Opening to write, create or truncate changes the file. */
static int changes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

static int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
  char buf[VIEW_PATH_MAX];
  const char *m = changes(flags) ? view_change_at(dirfd, path, buf) : view_at(dirfd, path, buf);
  if (m == NULL && path != NULL) return -1;
  int fd = view_real.openat(dirfd, m, flags, mode);
  if (!changes(flags)) ABOVE_AGAIN(fd, dirfd, m, view_real.openat(dirfd, a_, flags, mode));
  return fd;
}

static int mode_changes(const char *mode) {
  return mode != NULL && strpbrk(mode, "wa+") != NULL;
}

EXPORT int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  view_ready();
  return do_openat(AT_FDCWD, path, flags, mode);
}
EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  view_ready();
  return do_openat(dirfd, path, flags, mode);
}
ALIAS(open64, open);
ALIAS(__open, open);
ALIAS(__open64, open);
ALIAS(openat64, openat);
EXPORT int __open_2(const char *path, int flags) {
  view_ready();
  return do_openat(AT_FDCWD, path, flags, 0);
}
ALIAS(__open64_2, __open_2);
EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  view_ready();
  return do_openat(dirfd, path, flags, 0);
}
ALIAS(__openat64_2, __openat_2);
EXPORT int creat(const char *path, mode_t mode) {
  view_ready();
  return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
ALIAS(creat64, creat);

EXPORT FILE *fopen(const char *path, const char *mode) {
  view_ready();
  char buf[VIEW_PATH_MAX];
  const char *m = mode_changes(mode) ? view_change_path(path, buf) : view_path(path, buf);
  if (m == NULL && path != NULL) return NULL;
  return view_real.fopen(m, mode);
}
ALIAS(fopen64, fopen);
ALIAS(_IO_fopen, fopen);
/* A null path reopens the stream's own file with another mode. */
EXPORT FILE *freopen(const char *path, const char *mode, FILE *f) {
  view_ready();
  char buf[VIEW_PATH_MAX];
  const char *m = mode_changes(mode) ? view_change_path(path, buf) : view_path(path, buf);
  if (m == NULL && path != NULL) return NULL;
  return view_real.freopen(m, mode, f);
}
ALIAS(freopen64, freopen);

EXPORT int stat(const char *path, struct stat *st) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.stat(m, st);
  ABOVE_AGAIN(r, AT_FDCWD, m, view_real.stat(a_, st));
  return r;
}
ALIAS(stat64, stat);
EXPORT int lstat(const char *path, struct stat *st) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.lstat(m, st);
  ABOVE_AGAIN(r, AT_FDCWD, m, view_real.lstat(a_, st));
  return view_memory_lstat(AT_FDCWD, m, st, r);
}
ALIAS(lstat64, lstat);
EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
  view_ready();
  MAP_AT(m, dirfd, path, -1);
  int r = view_real.fstatat(dirfd, m, st, flags);
  ABOVE_AGAIN(r, dirfd, m, view_real.fstatat(dirfd, a_, st, flags));
  return (flags & AT_SYMLINK_NOFOLLOW) != 0 ? view_memory_lstat(dirfd, m, st, r) : r;
}
ALIAS(fstatat64, fstatat);
/* The names programs built against a C library before 2.33 call; a newer
 * one keeps them as compatibility symbols only, which dlsym does not see. */
EXPORT int __xstat(int ver, const char *path, struct stat *st) {
  view_ready();
  MAP(m, path, -1);
  int r =
      view_real.xstat != NULL ? view_real.xstat(ver, m, st) : view_real.fstatat(AT_FDCWD, m, st, 0);
  ABOVE_AGAIN(r, AT_FDCWD, m,
              view_real.xstat != NULL ? view_real.xstat(ver, a_, st)
                                      : view_real.fstatat(AT_FDCWD, a_, st, 0));
  return r;
}
ALIAS(__xstat64, __xstat);
EXPORT int __lxstat(int ver, const char *path, struct stat *st) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.lxstat != NULL ? view_real.lxstat(ver, m, st)
                                   : view_real.fstatat(AT_FDCWD, m, st, AT_SYMLINK_NOFOLLOW);
  ABOVE_AGAIN(r, AT_FDCWD, m,
              view_real.lxstat != NULL ? view_real.lxstat(ver, a_, st)
                                       : view_real.fstatat(AT_FDCWD, a_, st, AT_SYMLINK_NOFOLLOW));
  return view_memory_lstat(AT_FDCWD, m, st, r);
}
ALIAS(__lxstat64, __lxstat);
EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
  view_ready();
  MAP_AT(m, dirfd, path, -1);
  int r = view_real.fxstatat != NULL ? view_real.fxstatat(ver, dirfd, m, st, flags)
                                     : view_real.fstatat(dirfd, m, st, flags);
  ABOVE_AGAIN(r, dirfd, m,
              view_real.fxstatat != NULL ? view_real.fxstatat(ver, dirfd, a_, st, flags)
                                         : view_real.fstatat(dirfd, a_, st, flags));
  return (flags & AT_SYMLINK_NOFOLLOW) != 0 ? view_memory_lstat(dirfd, m, st, r) : r;
}
ALIAS(__fxstatat64, __fxstatat);
EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st) {
  view_ready();
  if (view_real.statx == NULL) NO_REAL(-1);
  MAP_AT(m, dirfd, path, -1);
  int r = view_real.statx(dirfd, m, flags, mask, st);
  ABOVE_AGAIN(r, dirfd, m, view_real.statx(dirfd, a_, flags, mask, st));
  if (r == 0 && (flags & AT_SYMLINK_NOFOLLOW) != 0 && (st->stx_mode & S_IFMT) == S_IFLNK &&
      view_memory_is_link(dirfd, m))
    r = view_real.statx(dirfd, m, flags & ~AT_SYMLINK_NOFOLLOW, mask, st);
  return r;
}
EXPORT int statfs(const char *path, struct statfs *st) {
  view_ready();
  MAP(m, path, -1);
  return view_real.statfs(m, st);
}
ALIAS(statfs64, statfs);
ALIAS(__statfs, statfs);
EXPORT int statvfs(const char *path, struct statvfs *st) {
  view_ready();
  MAP(m, path, -1);
  return view_real.statvfs(m, st);
}
ALIAS(statvfs64, statvfs);

EXPORT int access(const char *path, int how) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.access(m, how);
  ABOVE_AGAIN(r, AT_FDCWD, m, view_real.access(a_, how));
  return r;
}
EXPORT int faccessat(int dirfd, const char *path, int how, int flags) {
  view_ready();
  MAP_AT(m, dirfd, path, -1);
  int r = view_real.faccessat(dirfd, m, how, flags);
  ABOVE_AGAIN(r, dirfd, m, view_real.faccessat(dirfd, a_, how, flags));
  return r;
}
EXPORT int eaccess(const char *path, int how) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.eaccess(m, how);
  ABOVE_AGAIN(r, AT_FDCWD, m, view_real.eaccess(a_, how));
  return r;
}
ALIAS(euidaccess, eaccess);

EXPORT ssize_t readlink(const char *path, char *out, size_t size) {
  view_ready();
  MAP(m, path, -1);
  return view_memory_readlinkat(AT_FDCWD, path, m, out, size);
}
EXPORT ssize_t readlinkat(int dirfd, const char *path, char *out, size_t size) {
  view_ready();
  MAP_AT(m, dirfd, path, -1);
  return view_memory_readlinkat(dirfd, dirfd == AT_FDCWD ? path : NULL, m, out, size);
}
EXPORT ssize_t __readlink_chk(const char *path, char *out, size_t size, size_t room) {
  if (size > room) abort();
  return readlink(path, out, size);
}
EXPORT ssize_t __readlinkat_chk(int dirfd, const char *path, char *out, size_t size, size_t room) {
  if (size > room) abort();
  return readlinkat(dirfd, path, out, size);
}

EXPORT DIR *opendir(const char *path) {
  view_ready();
  MAP(m, path, NULL);
  DIR *d = view_real.opendir(m);
  if (d != NULL) {
    view_above_opened(d, AT_FDCWD, m);
  } else if (errno == ENOENT) {
    char buf[VIEW_PATH_MAX];
    const char *a = view_above_copy(AT_FDCWD, m, buf);
    if (a != NULL) d = view_real.opendir(a);
  }
  return d;
}
/* Results inside the bundle's copy of a tree are named by their logical
 * paths, so that a program sees the paths it asked for. */
EXPORT char *realpath(const char *path, char *out) {
  view_ready();
  MAP(m, path, NULL);
  char *r = view_memory_realpath(path, m, out, view_real.realpath);
  if (r != NULL) view_unmap(&view_g, r);
  return r;
}
EXPORT char *__realpath_chk(const char *path, char *out, size_t room) {
  if (out != NULL && room < VIEW_PATH_MAX) abort();
  return realpath(path, out);
}
static char *canonicalize(const char *path, char *out) {
  (void)out;
  return view_real.canonicalize_file_name(path);
}
EXPORT char *canonicalize_file_name(const char *path) {
  view_ready();
  MAP(m, path, NULL);
  char *r = view_memory_realpath(path, m, NULL, canonicalize);
  if (r != NULL) view_unmap(&view_g, r);
  return r;
}
EXPORT char *getcwd(char *out, size_t size) {
  view_ready();
  char *r = view_real.getcwd(out, size);
  if (r != NULL) view_unmap(&view_g, r);
  return r;
}
EXPORT char *__getcwd_chk(char *out, size_t size, size_t room) {
  if (size > room) abort();
  return getcwd(out, size);
}
EXPORT char *getwd(char *out) {
  return getcwd(out, VIEW_PATH_MAX);
}
EXPORT char *get_current_dir_name(void) {
  view_ready();
  char *r = view_real.get_current_dir_name();
  if (r != NULL) view_unmap(&view_g, r);
  return r;
}
EXPORT int chdir(const char *path) {
  view_ready();
  MAP(m, path, -1);
  int r = view_real.chdir(m);
  ABOVE_AGAIN(r, AT_FDCWD, m, view_real.chdir(a_));
  if (r == 0) view_cwd_changed();
  return r;
}
EXPORT int fchdir(int fd) {
  view_ready();
  int r = view_real.fchdir(fd);
  if (r == 0) view_cwd_changed();
  return r;
}

EXPORT int mkdir(const char *path, mode_t mode) {
  view_ready();
  CHANGE(m, path, -1);
  return view_real.mkdir(m, mode);
}
EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) {
  view_ready();
  CHANGE_AT(m, dirfd, path, -1);
  return view_real.mkdirat(dirfd, m, mode);
}
EXPORT int rmdir(const char *path) {
  view_ready();
  CHANGE(m, path, -1);
  return view_real.rmdir(m);
}
EXPORT int unlink(const char *path) {
  view_ready();
  CHANGE(m, path, -1);
  return view_real.unlink(m);
}
EXPORT int unlinkat(int dirfd, const char *path, int flags) {
  view_ready();
  CHANGE_AT(m, dirfd, path, -1);
  return view_real.unlinkat(dirfd, m, flags);
}
EXPORT int rename(const char *from, const char *to) {
  view_ready();
  CHANGE(a, from, -1);
  CHANGE(b, to, -1);
  return view_real.rename(a, b);
}
EXPORT int renameat(int fromfd, const char *from, int tofd, const char *to) {
  view_ready();
  CHANGE_AT(a, fromfd, from, -1);
  CHANGE_AT(b, tofd, to, -1);
  return view_real.renameat(fromfd, a, tofd, b);
}
EXPORT int chmod(const char *path, mode_t mode) {
  view_ready();
  CHANGE(m, path, -1);
  return view_real.chmod(m, mode);
}
EXPORT int truncate(const char *path, off_t size) {
  view_ready();
  CHANGE(m, path, -1);
  return view_real.truncate(m, size);
}
ALIAS(truncate64, truncate);
EXPORT int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
  view_ready();
  CHANGE_AT(m, dirfd, path, -1);
  return view_real.utimensat(dirfd, m, times, flags);
}

/* ls -l asks for each file's attributes (ACLs, security labels). */
EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size) {
  view_ready();
  MAP(m, path, -1);
  return view_real.getxattr(m, name, value, size);
}
EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  view_ready();
  MAP(m, path, -1);
  return view_real.lgetxattr(m, name, value, size);
}
EXPORT ssize_t listxattr(const char *path, char *list, size_t size) {
  view_ready();
  MAP(m, path, -1);
  return view_real.listxattr(m, list, size);
}
EXPORT ssize_t llistxattr(const char *path, char *list, size_t size) {
  view_ready();
  MAP(m, path, -1);
  return view_real.llistxattr(m, list, size);
}
