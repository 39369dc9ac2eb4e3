/* The directories on the way from / to a stored tree. A bundle may store
 * single files (--data FILE, what a traced run saw opened), whose
 * directories the host may lack; in the view each of them is a directory
 * all the same. Where the host lacks one, a call that found nothing there
 * is made again on the bundle's copy of it, which holds just the names
 * that lead into the bundle; where the host has it, listing it shows the
 * host's entries and then the names leading into the bundle that the host
 * lacks. Paths the host has, and every other failure, are left alone, so
 * this costs nothing on the way of a call that succeeds. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "preload/view/view_internal.h"

/* The normalized logical path of m, the path a call was given (relative to
 * dirfd), and whether m names the bundle's copy (a relative name from
 * there: view_at leaves no other relative name in the bundle); -1 when it
 * cannot be known. */
static int logical_path(int dirfd, const char *m, char *out, int *in_bundle) {
  char joined[VIEW_PATH_MAX];
  const char *abs = m;
  *in_bundle = strncmp(m, view_g.dir, view_g.dir_len) == 0 && m[view_g.dir_len] == '/';
  if (m[0] != '/') {
    if (m[0] == '\0' || view_base(dirfd, joined, in_bundle) != 0) return -1;
    size_t b = strlen(joined), n = strlen(m);
    if (b + 1 + n + 1 > sizeof joined) return -1;
    joined[b] = '/';
    memcpy(joined + b + 1, m, n + 1);
    abs = joined;
  }
  return view_normalize(abs, out) == (size_t)-1 ? -1 : 0;
}

/* The bundle's copy of the logical path p, in buf; null when it does not fit. */
static const char *copy_of(const char *p, char *buf) {
  size_t n = strlen(p);
  if (view_g.dir_len + n + 1 > VIEW_PATH_MAX) return NULL;
  memcpy(buf, view_g.dir, view_g.dir_len);
  memcpy(buf + view_g.dir_len, p, n + 1);
  return buf;
}

const char *view_above_copy(int dirfd, const char *m, char *buf) {
  int e = errno;
  const char *r = NULL;
  char p[VIEW_PATH_MAX];
  int in_bundle = 0;
  if (e == ENOENT && m != NULL && view_g.n_trees > 0 &&
      logical_path(dirfd, m, p, &in_bundle) == 0 && !in_bundle &&
      view_classify(&view_g, p) == VIEW_ABOVE)
    r = copy_of(p, buf);
  errno = e;
  return r;
}

/* Listings of directories above a tree that the host has: the names to
 * show after the host's, each kept as a dirent. */
struct merged {
  DIR *d;
  struct dirent *extra;
  size_t n, next;
  struct merged *link;
};
static struct merged *merged;
static int n_merged;
static char merged_lock;

static void lock(void) {
  while (__atomic_test_and_set(&merged_lock, __ATOMIC_ACQUIRE)) {
  }
}
static void unlock(void) {
  __atomic_clear(&merged_lock, __ATOMIC_RELEASE);
}

/* lstat by the C library's own function: lstat since 2.33, __lxstat
 * before (its version argument is the struct's: 1 on x86_64, 0 on
 * aarch64). */
static int host_lstat(const char *path, struct stat *st) {
  if (view_real.lstat != NULL) return view_real.lstat(path, st);
#if defined(__x86_64__)
  const int ver = 1;
#else
  const int ver = 0;
#endif
  if (view_real.lxstat != NULL) return view_real.lxstat(ver, path, st);
  errno = ENOSYS;
  return -1;
}

/* Whether name (n bytes) is among the first k extras. */
static int seen(const struct dirent *extra, size_t k, const char *name, size_t n) {
  for (size_t i = 0; i < k; i++)
    if (strlen(extra[i].d_name) == n && memcmp(extra[i].d_name, name, n) == 0) return 1;
  return 0;
}

void view_above_opened(DIR *d, int dirfd, const char *m) {
  int e = errno;
  char p[VIEW_PATH_MAX], host[VIEW_PATH_MAX], copy[VIEW_PATH_MAX];
  int in_bundle = 0;
  /* The bundle's copy lists its own names already. */
  if (d == NULL || m == NULL || view_g.n_trees == 0 || logical_path(dirfd, m, p, &in_bundle) != 0 ||
      in_bundle || view_classify(&view_g, p) != VIEW_ABOVE) {
    errno = e;
    return;
  }
  size_t plen = strlen(p) == 1 ? 0 : strlen(p); /* "/" joins as "" */
  struct dirent *extra = NULL;
  size_t n = 0;
  for (size_t i = 0; i < view_g.n_trees; i++) {
    const struct view_tree *t = &view_g.trees[i];
    if (t->len <= plen + 1 || strncmp(t->path, p, plen) != 0 || t->path[plen] != '/') continue;
    const char *name = t->path + plen + 1;
    size_t len = strcspn(name, "/");
    if (len >= sizeof extra->d_name || seen(extra, n, name, len)) continue;
    struct stat st;
    memcpy(host, p, plen);
    host[plen] = '/';
    memcpy(host + plen + 1, name, len);
    host[plen + 1 + len] = '\0';
    if (host_lstat(host, &st) == 0) continue; /* the host lists it */
    if (copy_of(host, copy) == NULL || host_lstat(copy, &st) != 0) continue;
    struct dirent *grown = realloc(extra, (n + 1) * sizeof *extra);
    if (grown == NULL) break;
    extra = grown;
    memset(&extra[n], 0, sizeof extra[n]);
    extra[n].d_ino = st.st_ino;
    extra[n].d_reclen = sizeof extra[n];
    extra[n].d_type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    memcpy(extra[n].d_name, name, len);
    n++;
  }
  struct merged *md = n > 0 ? malloc(sizeof *md) : NULL;
  if (md == NULL) {
    free(extra);
    errno = e;
    return;
  }
  *md = (struct merged){d, extra, n, 0, NULL};
  lock();
  md->link = merged;
  merged = md;
  __atomic_add_fetch(&n_merged, 1, __ATOMIC_RELEASE);
  unlock();
  errno = e;
}

/* The next extra name of d, or null when it has none (left). */
static struct dirent *next_extra(DIR *d) {
  struct dirent *r = NULL;
  lock();
  for (struct merged *md = merged; md != NULL; md = md->link)
    if (md->d == d) {
      if (md->next < md->n) r = &md->extra[md->next++];
      break;
    }
  unlock();
  return r;
}

EXPORT struct dirent *readdir(DIR *d) {
  struct dirent *(*real)(DIR *) = REAL(readdir);
  if (real == NULL) {
    errno = ENOSYS;
    return NULL;
  }
  struct dirent *e = real(d);
  if (e != NULL || __atomic_load_n(&n_merged, __ATOMIC_ACQUIRE) == 0) return e;
  return next_extra(d);
}
ALIAS(readdir64, readdir);

/* The C library's scandir reads through its own readdir, which would leave
 * out the names leading into the bundle: the view lists through its own
 * opendir and readdir, as scandir does, so both agree. */
EXPORT int scandir(const char *path, struct dirent ***out, int (*keep)(const struct dirent *),
                   int (*order)(const struct dirent **, const struct dirent **)) {
  DIR *d = opendir(path);
  if (d == NULL) return -1;
  struct dirent **list = NULL;
  size_t n = 0, cap = 0;
  int err = 0;
  const int saved = errno;
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == NULL) {
      err = errno;
      break;
    }
    if (keep != NULL && !keep(e)) continue;
    if (n == cap) {
      size_t grown = cap != 0 ? cap * 2 : 16;
      struct dirent **more = realloc(list, grown * sizeof *more);
      if (more == NULL) {
        err = ENOMEM;
        break;
      }
      list = more;
      cap = grown;
    }
    struct dirent *copy = malloc(sizeof *copy);
    if (copy == NULL) {
      err = ENOMEM;
      break;
    }
    const size_t name = offsetof(struct dirent, d_name);
    memcpy(copy, e, name);
    strcpy(copy->d_name, e->d_name);
    list[n++] = copy;
  }
  closedir(d);
  if (err != 0 || n > INT_MAX) {
    while (n > 0) free(list[--n]);
    free(list);
    errno = err != 0 ? err : EOVERFLOW;
    return -1;
  }
  if (order != NULL && n > 1)
    qsort(list, n, sizeof *list, (int (*)(const void *, const void *))order);
  *out = list;
  errno = saved;
  return (int)n;
}
ALIAS(scandir64, scandir);

EXPORT void rewinddir(DIR *d) {
  void (*real)(DIR *) = REAL(rewinddir);
  if (real != NULL) real(d);
  if (__atomic_load_n(&n_merged, __ATOMIC_ACQUIRE) == 0) return;
  lock();
  for (struct merged *md = merged; md != NULL; md = md->link)
    if (md->d == d) md->next = 0;
  unlock();
}

EXPORT int closedir(DIR *d) {
  if (__atomic_load_n(&n_merged, __ATOMIC_ACQUIRE) != 0) {
    struct merged *gone = NULL;
    lock();
    for (struct merged **at = &merged; *at != NULL; at = &(*at)->link)
      if ((*at)->d == d) {
        gone = *at;
        *at = gone->link;
        __atomic_sub_fetch(&n_merged, 1, __ATOMIC_RELEASE);
        break;
      }
    unlock();
    if (gone != NULL) {
      free(gone->extra);
      free(gone);
    }
  }
  CALL_REAL(-1, closedir, d);
}
