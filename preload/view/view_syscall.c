/* syscall(): the numbers that take a path have it mapped as the C
 * library's own functions for them do (libuv stats through syscall(SYS_statx)
 * and opens through SYS_openat); every other number goes through with its
 * arguments untouched. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/view/view_internal.h"

#define NONE -1

/* Where a number's path arguments are: the index of the path, of the
 * directory descriptor it is relative to (NONE: the working directory),
 * and whether the call changes what it names. A second path for two-path
 * calls. */
struct path_arg {
  signed char path, dirfd, change;
};
struct path_call {
  long nr;
  struct path_arg a, b;
};

#define P1(nr, p, d, c) \
  {                     \
    nr, {p, d, c}, {    \
      NONE, NONE, 0     \
    }                   \
  }
#define P2(nr, p, d, c, q, e, k) \
  {                              \
    nr, {p, d, c}, {             \
      q, e, k                    \
    }                            \
  }

static const struct path_call CALLS[] = {
#ifdef SYS_open
    P1(SYS_open, 0, NONE, 2),
#endif
#ifdef SYS_creat
    P1(SYS_creat, 0, NONE, 1),
#endif
#ifdef SYS_stat
    P1(SYS_stat, 0, NONE, 0),
    P1(SYS_lstat, 0, NONE, 0),
    P1(SYS_access, 0, NONE, 0),
    P1(SYS_readlink, 0, NONE, 0),
    P1(SYS_mkdir, 0, NONE, 1),
    P1(SYS_rmdir, 0, NONE, 1),
    P1(SYS_unlink, 0, NONE, 1),
    P2(SYS_rename, 0, NONE, 1, 1, NONE, 1),
    P2(SYS_link, 0, NONE, 0, 1, NONE, 1),
    P1(SYS_symlink, 1, NONE, 1),
    P1(SYS_chmod, 0, NONE, 1),
    P1(SYS_chown, 0, NONE, 1),
    P1(SYS_lchown, 0, NONE, 1),
    P1(SYS_utime, 0, NONE, 1),
    P1(SYS_utimes, 0, NONE, 1),
    P1(SYS_mknod, 0, NONE, 1),
    P1(SYS_futimesat, 1, 0, 1),
    P1(SYS_uselib, 0, NONE, 0),
#endif
    P1(SYS_truncate, 0, NONE, 1),
    P1(SYS_chdir, 0, NONE, 0),
    P1(SYS_chroot, 0, NONE, 0),
    P1(SYS_statfs, 0, NONE, 0),
    P1(SYS_setxattr, 0, NONE, 1),
    P1(SYS_lsetxattr, 0, NONE, 1),
    P1(SYS_getxattr, 0, NONE, 0),
    P1(SYS_lgetxattr, 0, NONE, 0),
    P1(SYS_listxattr, 0, NONE, 0),
    P1(SYS_llistxattr, 0, NONE, 0),
    P1(SYS_removexattr, 0, NONE, 1),
    P1(SYS_lremovexattr, 0, NONE, 1),
    P1(SYS_execve, 0, NONE, 0),
    P1(SYS_acct, 0, NONE, 1),
    P1(SYS_swapon, 0, NONE, 1),
    P1(SYS_swapoff, 0, NONE, 1),
    P2(SYS_mount, 0, NONE, 0, 1, NONE, 1),
    P1(SYS_umount2, 0, NONE, 1),
    P2(SYS_pivot_root, 0, NONE, 1, 1, NONE, 1),
    P1(SYS_quotactl, 1, NONE, 0),
    P1(SYS_inotify_add_watch, 1, NONE, 0),
    P1(SYS_fanotify_mark, 4, 3, 0),
    P1(SYS_openat, 1, 0, 2),
    P1(SYS_mkdirat, 1, 0, 1),
    P1(SYS_mknodat, 1, 0, 1),
    P1(SYS_fchownat, 1, 0, 1),
    P1(SYS_newfstatat, 1, 0, 0),
    P1(SYS_unlinkat, 1, 0, 1),
    P2(SYS_renameat, 1, 0, 1, 3, 2, 1),
    P2(SYS_linkat, 1, 0, 0, 3, 2, 1),
    P1(SYS_symlinkat, 2, 1, 1),
    P1(SYS_readlinkat, 1, 0, 0),
    P1(SYS_fchmodat, 1, 0, 1),
    P1(SYS_faccessat, 1, 0, 0),
    P1(SYS_utimensat, 1, 0, 1),
    P1(SYS_name_to_handle_at, 1, 0, 0),
    P2(SYS_renameat2, 1, 0, 1, 3, 2, 1),
    P1(SYS_execveat, 1, 0, 0),
    P1(SYS_statx, 1, 0, 0),
#ifdef SYS_open_tree
    P1(SYS_open_tree, 1, 0, 0),
    P2(SYS_move_mount, 1, 0, 1, 3, 2, 1),
    P1(SYS_fspick, 1, 0, 0),
#endif
#ifdef SYS_openat2
    P1(SYS_openat2, 1, 0, 3),
#endif
#ifdef SYS_faccessat2
    P1(SYS_faccessat2, 1, 0, 0),
#endif
#ifdef SYS_mount_setattr
    P1(SYS_mount_setattr, 1, 0, 1),
#endif
};

/* Whether an open's flags (change 2: in argument path + 1; 3: an openat2
 * struct open_how, whose first field is the flags) make it a change. */
static int opens_to_change(const struct path_arg *p, const long *args) {
  long flags = p->change == 2           ? args[p->path + 1]
               : args[p->path + 1] != 0 ? *(const long *)args[p->path + 1]
                                        : 0;
  return (flags & 3) != 0 || (flags & (0100 /* O_CREAT */ | 01000 /* O_TRUNC */)) != 0 ||
         (flags & 020000000) != 0;
}

static int map_arg(const struct path_arg *p, long *args, char *buf, int *changes) {
  if (p->path == NONE || args[p->path] == 0) return 0;
  const char *path = (const char *)args[p->path];
  int dirfd = p->dirfd == NONE ? -100 : (int)args[p->dirfd];
  int change = p->change == 1 || (p->change >= 2 && opens_to_change(p, args));
  *changes |= change;
  const char *m = change ? view_change_at(dirfd, path, buf) : view_at(dirfd, path, buf);
  if (m == NULL) return -1;
  args[p->path] = (long)m;
  return 0;
}

EXPORT long syscall(long nr, ...) {
  long args[6];
  va_list ap;
  va_start(ap, nr);
  for (int i = 0; i < 6; i++) args[i] = va_arg(ap, long);
  va_end(ap);
  __typeof__(&syscall) real = REAL(syscall);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (view_ready()) {
    for (size_t i = 0; i < sizeof CALLS / sizeof CALLS[0]; i++) {
      if (CALLS[i].nr != nr) continue;
      char a[VIEW_PATH_MAX], b[VIEW_PATH_MAX];
      int changes = 0;
      if (map_arg(&CALLS[i].a, args, a, &changes) != 0 ||
          map_arg(&CALLS[i].b, args, b, &changes) != 0)
        return -1;
      long r = real(nr, args[0], args[1], args[2], args[3], args[4], args[5]);
      /* A look at a directory above a stored tree that the host lacks
       * (node stats through here) finds the bundle's copy of it. */
      if (r < 0 && errno == ENOENT && !changes && CALLS[i].a.path != NONE &&
          CALLS[i].b.path == NONE && args[CALLS[i].a.path] != 0) {
        const struct path_arg *pa = &CALLS[i].a;
        char c[VIEW_PATH_MAX];
        const char *copy = view_above_copy(pa->dirfd == NONE ? -100 : (int)args[pa->dirfd],
                                           (const char *)args[pa->path], c);
        if (copy != NULL) {
          args[pa->path] = (long)copy;
          r = real(nr, args[0], args[1], args[2], args[3], args[4], args[5]);
        }
      }
      if (r == 0 && nr == SYS_chdir) view_cwd_changed();
      return r;
    }
    if (nr == SYS_fchdir) {
      long r = real(nr, args[0], args[1], args[2], args[3], args[4], args[5]);
      if (r == 0) view_cwd_changed();
      return r;
    }
  }
  return real(nr, args[0], args[1], args[2], args[3], args[4], args[5]);
}
