/* Further calls that name a file: looked up in the bundle's copy under a
 * stored tree, like the opening and stat calls. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <mntent.h>
#include <nl_types.h>
#include <spawn.h>
#include <stddef.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/quota.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utmp.h>
#include <utmpx.h>

#include "preload/view/view_internal.h"

/* Each wrapper swaps the file name in its arguments for the one the view gives, then calls the C
   library's real function with everything else as it came. Names that are only looked up and names
   the call will create or alter take separate mapping routes, so a wrapper must pick the one that
   fits its effect. Mapped names are built in stack buffers, so they hold only until the wrapper
   returns. Unix socket addresses go through socket_path, which rebuilds the whole address because
   its length changes with the path. */
EXPORT long pathconf(const char *path, int name) {
  MAP(m, path, -1);
  CALL_REAL(-1, pathconf, m, name);
}
EXPORT int chroot(const char *path) {
  MAP(m, path, -1);
  CALL_REAL(-1, chroot, m);
}
EXPORT int quotactl(int cmd, const char *special, int id, caddr_t addr) {
  MAP(m, special, -1);
  CALL_REAL(-1, quotactl, cmd, m, id, addr);
}
EXPORT int inotify_add_watch(int fd, const char *path, uint32_t mask) {
  MAP(m, path, -1);
  CALL_REAL(-1, inotify_add_watch, fd, m, mask);
}
EXPORT int fanotify_mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char *path) {
  MAP_AT(m, dirfd, path, -1);
  /* The descriptor goes on unchanged beside the mapped name: the kernel ignores it when that name
     is absolute. */
  CALL_REAL(-1, fanotify_mark, fd, flags, mask, dirfd, m);
}
EXPORT int name_to_handle_at(int dirfd, const char *path, struct file_handle *handle, int *mount_id,
                             int flags) {
  MAP_AT(m, dirfd, path, -1);
  CALL_REAL(-1, name_to_handle_at, dirfd, m, handle, mount_id, flags);
}
EXPORT key_t ftok(const char *path, int id) {
  MAP(m, path, -1);
  CALL_REAL(-1, ftok, m, id);
}
EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                    int flags) {
  MAP_AT(m, dirfd, path, -1);
  CALL_REAL(-1, execveat, dirfd, m, argv, envp, flags);
}

/* The file actions keep a copy of the path, opened or entered in the
 * child: mapped now, as the child's own calls are not. */
EXPORT int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd,
                                            const char *path, int flags, mode_t mode) {
  char buf[VIEW_PATH_MAX];
  /* O_RDONLY is zero, so the access mode is masked and compared, not tested as a bit. O_RDONLY |
     O_CREAT counts as a change, O_RDONLY | O_CLOEXEC as a lookup. */
  const char *m = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0
                      ? view_change_path(path, buf)
                      : view_path(path, buf);
  /* The posix_spawn family returns the error number itself, not -1. A null result is a failure
     only if the path was not null to begin with. */
  if (m == NULL && path != NULL) return errno;
  CALL_REAL(ENOSYS, posix_spawn_file_actions_addopen, fa, fd, m, flags, mode);
}
EXPORT int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *fa, const char *path) {
  char buf[VIEW_PATH_MAX];
  const char *m = view_path(path, buf);
  if (m == NULL && path != NULL) return errno;
  CALL_REAL(ENOSYS, posix_spawn_file_actions_addchdir_np, fa, m);
}

/* A unix socket's name is a path (not one of the abstract names, which
 * start with a NUL): the address is given again with the mapped path. */
static const struct sockaddr *socket_path(const struct sockaddr *addr, socklen_t *len,
                                          struct sockaddr_un *out, int change) {
  /* A rewritten address lies in out and its size in *len, so both must live in the caller's frame
     until the real call is made. */
  const size_t at = offsetof(struct sockaddr_un, sun_path);
  /* The length is tested before the family or the first path byte is read, so a short address is
     not read past its end. */
  if (addr == NULL || *len <= at || *len > sizeof *out || addr->sa_family != AF_UNIX) return addr;
  const struct sockaddr_un *un = (const struct sockaddr_un *)addr;
  if (un->sun_path[0] == '\0') return addr;
  /* A name may fill sun_path with no NUL, hence the extra byte and the bounded strnlen: with 108
     bytes of name, the terminator goes to path[108]. */
  char path[sizeof un->sun_path + 1];
  size_t n = strnlen(un->sun_path, *len - at);
  memcpy(path, un->sun_path, n);
  path[n] = '\0';
  char buf[VIEW_PATH_MAX];
  const char *m = change ? view_change_path(path, buf) : view_path(path, buf);
  if (m == NULL) return NULL;
  /* An unchanged name comes back as the same pointer. The caller's address is returned then, since
     path is a local that ends here. */
  if (m == path) return addr;
  size_t k = strlen(m);
  /* The bundle's prefix can make a short name too long. With a 108-byte sun_path, 107 characters
     fit beside the NUL and 108 are refused, as a cut name would mean another file. */
  if (k >= sizeof out->sun_path) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  /* The NUL is copied and counted in the length: "/b/run/s" has 8 characters, so *len becomes at +
     9. */
  memcpy(out->sun_path, m, k + 1);
  *len = (socklen_t)(at + k + 1);
  return (const struct sockaddr *)out;
}

/* Binding makes the socket's file. */
EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  struct sockaddr_un un;
  const struct sockaddr *a = socket_path(addr, &len, &un, 1);
  if (a == NULL) return -1;
  CALL_REAL(-1, bind, fd, a, len);
}
EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  struct sockaddr_un un;
  /* Connecting needs a socket file that already exists, so this is a lookup, unlike bind. */
  const struct sockaddr *a = socket_path(addr, &len, &un, 0);
  if (a == NULL) return -1;
  CALL_REAL(-1, connect, fd, a, len);
}
ALIAS(__connect, connect);
EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  struct sockaddr_un un;
  struct msghdr copy;
  if (msg != NULL && msg->msg_name != NULL) {
    socklen_t len = msg->msg_namelen;
    const struct sockaddr *a = socket_path(msg->msg_name, &len, &un, 0);
    if (a == NULL) return -1;
    if (a != msg->msg_name) {
      /* The caller's header is const, so a shallow copy carries the new name; data and control
         buffers stay shared. */
      copy = *msg;
      copy.msg_name = (void *)a;
      copy.msg_namelen = len;
      msg = &copy;
    }
  }
  CALL_REAL(-1, sendmsg, fd, msg, flags);
}
EXPORT ssize_t sendto(int fd, const void *data, size_t size, int flags, const struct sockaddr *addr,
                      socklen_t len) {
  struct sockaddr_un un;
  const struct sockaddr *a = socket_path(addr, &len, &un, 0);
  if (a == NULL) return -1;
  CALL_REAL(-1, sendto, fd, data, size, flags, a, len);
}

/* The new mount interface: a tree to open or move, a mount point. */
EXPORT int open_tree(int dirfd, const char *path, unsigned flags) {
  MAP_AT(m, dirfd, path, -1);
  CALL_REAL(-1, open_tree, dirfd, m, flags);
}
EXPORT int move_mount(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
  MAP_AT(a, fromfd, from, -1);
  CHANGE_AT(b, tofd, to, -1);
  CALL_REAL(-1, move_mount, fromfd, a, tofd, b, flags);
}
EXPORT int fspick(int dirfd, const char *path, unsigned flags) {
  MAP_AT(m, dirfd, path, -1);
  CALL_REAL(-1, fspick, dirfd, m, flags);
}
EXPORT int mount_setattr(int dirfd, const char *path, unsigned flags, struct mount_attr *attr,
                         size_t size) {
  /* This alters the mount it names, so it takes the change route, while open_tree and fspick only
     look theirs up. */
  CHANGE_AT(m, dirfd, path, -1);
  CALL_REAL(-1, mount_setattr, dirfd, m, flags, attr, size);
}

/* Files the C library keeps a name of and opens later by its own calls:
 * given the mapped name now. */
EXPORT char *bindtextdomain(const char *domain, const char *dir) {
  MAP(m, dir, NULL);
  CALL_REAL(NULL, bindtextdomain, domain, m);
}
EXPORT nl_catd catopen(const char *name, int flag) {
  /* A name without a slash is searched for through NLSPATH and is not a path: "messages" goes on
     as it is, "./messages.cat" is mapped. */
  if (name == NULL || strchr(name, '/') == NULL) CALL_REAL((nl_catd)-1, catopen, name, flag);
  MAP(m, name, (nl_catd)-1);
  CALL_REAL((nl_catd)-1, catopen, m, flag);
}
EXPORT FILE *setmntent(const char *path, const char *mode) {
  char buf[VIEW_PATH_MAX];
  /* Any of "w", "a" or "+" allows writing, so "r+" is a change and "r" a lookup. */
  const char *m = mode != NULL && strpbrk(mode, "wa+") != NULL ? view_change_path(path, buf)
                                                               : view_path(path, buf);
  if (m == NULL && path != NULL) return NULL;
  CALL_REAL(NULL, setmntent, m, mode);
}
ALIAS(__setmntent, setmntent);
EXPORT int utmpname(const char *path) {
  MAP(m, path, -1);
  CALL_REAL(-1, utmpname, m);
}
ALIAS(utmpxname, utmpname);
EXPORT void updwtmp(const char *path, const struct utmp *entry) {
  char buf[VIEW_PATH_MAX];
  const char *m = view_change_path(path, buf);
  /* With no return value, a refused path just means that the entry is not written. */
  if (m == NULL && path != NULL) return;
  __typeof__(&updwtmp) f = REAL(updwtmp);
  if (f != NULL) f(m, entry);
}
/* One function can serve both names because glibc lays out struct utmp and struct utmpx alike on
   Linux. */
ALIAS(updwtmpx, updwtmp);
