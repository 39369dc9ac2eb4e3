/* Starting programs and loading objects by path: a stored executable runs
 * from the bundle's copy (patched by the launcher to run under the bundled
 * loader), a stored object is loaded from there. A program's search of
 * PATH is done here, so that a directory that is a stored tree is searched
 * in the bundle's copy. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload/view/view_internal.h"

extern char **environ;

EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
  view_ready();
  char buf[VIEW_PATH_MAX];
  const char *m = view_path(path, buf);
  if (m == NULL && path != NULL) return -1;
  return view_real.execve(m, argv, envp);
}

EXPORT int execv(const char *path, char *const argv[]) {
  return execve(path, argv, environ);
}

/* Runs run(candidate) for each directory of PATH in turn, with the
 * candidate mapped, until one does not fail with a "not here" error; the
 * C library's rules: an empty entry is the working directory, EACCES is
 * remembered and reported when nothing else is found. */
typedef int (*attempt_fn)(const char *path, void *ctx);

static int search_path(const char *file, attempt_fn run, void *ctx) {
  if (*file == '\0') {
    errno = ENOENT;
    return -1;
  }
  const char *list = getenv("PATH");
  if (list == NULL) list = "/bin:/usr/bin";
  size_t flen = strlen(file);
  int denied = 0;
  for (const char *p = list;; p++) {
    const char *end = strchrnul(p, ':');
    size_t dlen = (size_t)(end - p);
    char cand[VIEW_PATH_MAX], buf[VIEW_PATH_MAX];
    if (dlen + 1 + flen + 1 <= sizeof cand) {
      memcpy(cand, p, dlen);
      size_t at = dlen;
      if (dlen > 0) cand[at++] = '/';
      memcpy(cand + at, file, flen + 1);
      const char *m = view_path(cand, buf);
      if (m != NULL && view_real.access(m, X_OK) == 0) {
        int r = run(m, ctx);
        if (r != -1 || (errno != ENOENT && errno != ENOTDIR && errno != ESTALE)) return r;
      } else if (m != NULL && errno == EACCES) {
        denied = 1;
      }
    }
    if (*end == '\0') break;
    p = end;
  }
  errno = denied ? EACCES : ENOENT;
  return -1;
}

struct exec_ctx {
  char *const *argv;
  char *const *envp;
};

static int exec_attempt(const char *path, void *ctx) {
  struct exec_ctx *c = ctx;
  /* A path with a slash: the C library's execvpe runs it, with its
   * fallback to the shell for a file without a #! line. */
  return view_real.execvpe(path, c->argv, c->envp);
}

EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
  if (!view_ready()) return view_real.execvpe(file, argv, envp);
  if (strchr(file, '/') != NULL) {
    char buf[VIEW_PATH_MAX];
    const char *m = view_path(file, buf);
    if (m == NULL) return -1;
    return view_real.execvpe(m, argv, envp);
  }
  struct exec_ctx c = {argv, envp};
  return search_path(file, exec_attempt, &c);
}

EXPORT int execvp(const char *file, char *const argv[]) {
  return execvpe(file, argv, environ);
}

/* The list forms gather their arguments and go through the above. */
#define GATHER(first, ap, argv)            \
  size_t n_ = 1;                           \
  va_start(ap, first);                     \
  while (va_arg(ap, char *) != NULL) n_++; \
  va_end(ap);                              \
  char *argv[n_ + 1];                      \
  va_start(ap, first);                     \
  argv[0] = (char *)first;                 \
  for (size_t i_ = 1; i_ <= n_; i_++) argv[i_] = va_arg(ap, char *);

EXPORT int execl(const char *path, const char *arg, ...) {
  va_list ap;
  GATHER(arg, ap, argv);
  va_end(ap);
  return execve(path, argv, environ);
}

EXPORT int execlp(const char *file, const char *arg, ...) {
  va_list ap;
  GATHER(arg, ap, argv);
  va_end(ap);
  return execvpe(file, argv, environ);
}

EXPORT int execle(const char *path, const char *arg, ...) {
  va_list ap;
  GATHER(arg, ap, argv);
  char *const *envp = va_arg(ap, char *const *);
  va_end(ap);
  return execve(path, argv, envp);
}

EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  view_ready();
  char buf[VIEW_PATH_MAX];
  const char *m = view_path(path, buf);
  if (m == NULL && path != NULL) return errno;
  return view_real.posix_spawn(pid, m, fa, attr, argv, envp);
}

struct spawn_ctx {
  pid_t *pid;
  const posix_spawn_file_actions_t *fa;
  const posix_spawnattr_t *attr;
  char *const *argv;
  char *const *envp;
};

static int spawn_attempt(const char *path, void *ctx) {
  struct spawn_ctx *c = ctx;
  int r = view_real.posix_spawn(c->pid, path, c->fa, c->attr, c->argv, c->envp);
  if (r == 0) return 0;
  errno = r;
  return -1;
}

EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  view_ready();
  if (strchr(file, '/') != NULL) return posix_spawn(pid, file, fa, attr, argv, envp);
  struct spawn_ctx c = {pid, fa, attr, argv, envp};
  return search_path(file, spawn_attempt, &c) == 0 ? 0 : errno;
}

EXPORT void *dlopen(const char *file, int flags) {
  view_ready();
  if (file == NULL || strchr(file, '/') == NULL) return view_real.dlopen(file, flags);
  char buf[VIEW_PATH_MAX];
  const char *m = view_path(file, buf);
  return view_real.dlopen(m != NULL ? m : file, flags);
}

EXPORT void *dlmopen(Lmid_t ns, const char *file, int flags) {
  view_ready();
  if (file == NULL || strchr(file, '/') == NULL) return view_real.dlmopen(ns, file, flags);
  char buf[VIEW_PATH_MAX];
  const char *m = view_path(file, buf);
  return view_real.dlmopen(ns, m != NULL ? m : file, flags);
}
