/* Memory mode, as a bundled program sees it. Where the bundle directory may
 * not hold executable files, the launcher puts each ELF object of the
 * bundle in a memory file and leaves in its place a link to
 * /proc/PID/fd/N (PID the launcher's). Such a link is shown as the file it
 * stands for: readlink says it is none, realpath ends at it; and
 * /proc/self/exe, which the kernel shows as "/memfd:NAME (deleted)", reads
 * as the executable's path in the bundle directory, as it would outside
 * memory mode, so that programs finding their data from their own file
 * find it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload/view/view_internal.h"

/* The launcher's pid as the links name it; 0 outside memory mode. */
static long memory_pid;

void view_memory_init(const char *own_file) {
  char text[128];
  ssize_t n = view_real.readlink(own_file, text, sizeof text - 1);
  if (n <= 0) return;
  text[n] = '\0';
  long pid = 0;
  int used = 0;
  if (sscanf(text, "/proc/%ld/fd/%*d%n", &pid, &used) == 1 && used == n && pid > 0)
    memory_pid = pid;
}

/* A link's text that the launcher wrote for a memory file of this run. */
static int is_memory_link(const char *text, size_t n) {
  if (memory_pid == 0) return 0;
  char head[40];
  int h = snprintf(head, sizeof head, "/proc/%ld/fd/", memory_pid);
  if (h <= 0 || n <= (size_t)h || memcmp(text, head, (size_t)h) != 0) return 0;
  for (size_t i = (size_t)h; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

int view_memory_is_link(int dirfd, const char *m) {
  if (memory_pid == 0) return 0;
  char text[64];
  ssize_t n = view_real.readlinkat(dirfd, m, text, sizeof text);
  return n > 0 && (size_t)n < sizeof text && is_memory_link(text, (size_t)n);
}

int view_memory_lstat(int dirfd, const char *m, struct stat *st, int r) {
  if (r != 0 || memory_pid == 0 || !S_ISLNK(st->st_mode) || !view_memory_is_link(dirfd, m))
    return r;
  return view_real.fstatat(dirfd, m, st, 0);
}

static int is_self_exe(const char *path) {
  if (strcmp(path, "/proc/self/exe") == 0 || strcmp(path, "/proc/thread-self/exe") == 0) return 1;
  char own[40];
  snprintf(own, sizeof own, "/proc/%d/exe", (int)getpid());
  return strcmp(path, own) == 0;
}

/* For the kernel's text of /proc/self/exe, the executable's path in the
 * bundle directory, in out (VIEW_PATH_MAX bytes): the memory file's name is
 * its path there, taken only when that path is the same file. */
static int exe_in_bundle(const char *text, char *out) {
  static const char head[] = "/memfd:", tail[] = " (deleted)";
  size_t n = strlen(text);
  if (view_g.dir == NULL || n < sizeof head + sizeof tail - 2 ||
      memcmp(text, head, sizeof head - 1) != 0 ||
      memcmp(text + n - (sizeof tail - 1), tail, sizeof tail - 1) != 0)
    return 0;
  size_t name_len = n - (sizeof head - 1) - (sizeof tail - 1);
  if (view_g.dir_len + 1 + name_len >= VIEW_PATH_MAX) return 0;
  memcpy(out, view_g.dir, view_g.dir_len);
  out[view_g.dir_len] = '/';
  memcpy(out + view_g.dir_len + 1, text + sizeof head - 1, name_len);
  out[view_g.dir_len + 1 + name_len] = '\0';
  struct stat a, b;
  return view_real.stat(out, &a) == 0 && view_real.stat("/proc/self/exe", &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ssize_t view_memory_readlinkat(int dirfd, const char *given, const char *m, char *out,
                               size_t size) {
  if (memory_pid == 0) return view_real.readlinkat(dirfd, m, out, size);
  char text[VIEW_PATH_MAX];
  ssize_t n = view_real.readlinkat(dirfd, m, text, sizeof text - 1);
  if (n < 0) return n;
  text[n] = '\0';
  char exe[VIEW_PATH_MAX];
  const char *r = text;
  if (is_memory_link(text, (size_t)n)) {
    errno = EINVAL; /* what a regular file gives */
    return -1;
  }
  if (given != NULL && is_self_exe(given) && exe_in_bundle(text, exe)) r = exe;
  size_t len = strlen(r);
  if (len > size) len = size;
  memcpy(out, r, len);
  return (ssize_t)len;
}

/* a[0, an) "/" b into out (VIEW_PATH_MAX bytes); -1 when it does not fit. */
static int join(char *out, const char *a, size_t an, const char *b) {
  size_t bn = strlen(b);
  if (an + 1 + bn >= VIEW_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memmove(out, a, an);
  out[an] = '/';
  memmove(out + an + 1, b, bn + 1);
  return 0;
}

/* The real realpath fails at a memory link (its target's target is no
 * path). The link is followed here as far as the memory file's link, whose
 * directory's real path with the link's name is the result. */
static char *resolve_to_link(const char *path, char *out) {
  char cur[VIEW_PATH_MAX];
  if (strlen(path) >= sizeof cur) return NULL;
  strcpy(cur, path);
  for (int depth = 0; depth < 40; depth++) {
    char text[VIEW_PATH_MAX];
    ssize_t n = view_real.readlink(cur, text, sizeof text - 1);
    if (n <= 0) return NULL;
    text[n] = '\0';
    char *slash = strrchr(cur, '/');
    if (is_memory_link(text, (size_t)n)) {
      char dir[VIEW_PATH_MAX];
      const char *base = slash != NULL ? slash + 1 : cur;
      if (slash == NULL)
        strcpy(dir, ".");
      else if (slash == cur)
        strcpy(dir, "/");
      else {
        memcpy(dir, cur, (size_t)(slash - cur));
        dir[slash - cur] = '\0';
      }
      char *d = view_real.realpath(dir, NULL);
      if (d == NULL) return NULL;
      char joined[VIEW_PATH_MAX];
      const int fits = join(joined, d, strcmp(d, "/") == 0 ? 0 : strlen(d), base);
      free(d);
      if (fits != 0) return NULL;
      char *r = out != NULL ? out : malloc(VIEW_PATH_MAX);
      if (r != NULL) strcpy(r, joined);
      return r;
    }
    /* A relative target is relative to the link's directory. */
    char next[VIEW_PATH_MAX];
    if (text[0] == '/' || slash == NULL)
      strcpy(next, text);
    else if (join(next, cur, (size_t)(slash - cur), text) != 0)
      return NULL;
    strcpy(cur, next);
  }
  return NULL;
}

char *view_memory_realpath(const char *given, const char *m, char *out,
                           char *(*real)(const char *, char *)) {
  if (memory_pid != 0 && given != NULL && is_self_exe(given)) {
    char text[VIEW_PATH_MAX], exe[VIEW_PATH_MAX];
    ssize_t n = view_real.readlink(given, text, sizeof text - 1);
    if (n > 0) {
      text[n] = '\0';
      if (exe_in_bundle(text, exe)) {
        char *r = out != NULL ? out : strdup(exe);
        if (r != NULL && out != NULL) strcpy(out, exe);
        return r;
      }
    }
  }
  const int had = errno;
  char *r = real(m, out);
  if (r != NULL || memory_pid == 0 || errno != ENOENT) return r;
  r = resolve_to_link(m, out);
  if (r == NULL) {
    errno = ENOENT;
    return NULL;
  }
  errno = had;
  return r;
}
