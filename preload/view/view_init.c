/* libcorvane-view.so: loaded first by every bundled executable (a needed
 * entry the producer adds, never an environment variable, so programs of
 * the host that a bundled one starts never load it). It finds the bundle
 * directory from its own file, reads the record of stored trees there and
 * from then on hands the C library the bundle's copy of every path under a
 * stored tree. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "contract/view_record.h"
#include "preload/view/view_internal.h"

/* The oldest versions of the dl functions, which every glibc has (in
 * libdl before 2.34, in libc since), so that the library also runs with
 * the C library of an older system. */
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
#endif

struct view_table view_g;
struct view_real view_real;
char *view_locpath;

static int state; /* 0 not yet, 1 being set up, 2 ready */
static int active;

/* The working directory: its logical path, whether the real one is the
 * bundle's copy, and whether relative names need no look (fast). */
static char cwd_path[VIEW_PATH_MAX];
static int cwd_in_bundle;
static int cwd_fast = 1;
static char cwd_lock;

#define MARKS 4096
static unsigned char marks[MARKS];

static void lock(char *l) {
  while (__atomic_test_and_set(l, __ATOMIC_ACQUIRE)) {
  }
}
static void unlock(char *l) {
  __atomic_clear(l, __ATOMIC_RELEASE);
}

static void find_real(void) {
#define FIND(field, name) *(void **)&view_real.field = dlsym(RTLD_NEXT, name)
  FIND(open, "open");
  FIND(openat, "openat");
  FIND(fopen, "fopen");
  FIND(freopen, "freopen");
  FIND(stat, "stat");
  FIND(lstat, "lstat");
  FIND(fstatat, "fstatat");
  FIND(xstat, "__xstat");
  FIND(lxstat, "__lxstat");
  FIND(fxstatat, "__fxstatat");
  FIND(statx, "statx");
  FIND(access, "access");
  FIND(faccessat, "faccessat");
  FIND(eaccess, "eaccess");
  FIND(readlink, "readlink");
  FIND(readlinkat, "readlinkat");
  FIND(opendir, "opendir");
  FIND(closedir, "closedir");
  FIND(close, "close");
  FIND(scandir, "scandir");
  FIND(realpath, "realpath");
  FIND(canonicalize_file_name, "canonicalize_file_name");
  FIND(chdir, "chdir");
  FIND(fchdir, "fchdir");
  FIND(getcwd, "getcwd");
  FIND(get_current_dir_name, "get_current_dir_name");
  FIND(mkdir, "mkdir");
  FIND(mkdirat, "mkdirat");
  FIND(rmdir, "rmdir");
  FIND(unlink, "unlink");
  FIND(unlinkat, "unlinkat");
  FIND(rename, "rename");
  FIND(renameat, "renameat");
  FIND(chmod, "chmod");
  FIND(truncate, "truncate");
  FIND(utimensat, "utimensat");
  FIND(statfs, "statfs");
  FIND(statvfs, "statvfs");
  FIND(nftw, "nftw");
  FIND(ftw, "ftw");
  FIND(execve, "execve");
  FIND(execvpe, "execvpe");
  FIND(posix_spawn, "posix_spawn");
  FIND(getxattr, "getxattr");
  FIND(lgetxattr, "lgetxattr");
  FIND(listxattr, "listxattr");
  FIND(llistxattr, "llistxattr");
  FIND(dlopen, "dlopen");
  FIND(dlmopen, "dlmopen");
  FIND(setlocale, "setlocale");
  FIND(newlocale, "newlocale");
#undef FIND
}

/* The record, read whole; null when there is none (not in a bundle). */
static char *read_record(const char *dir, size_t *out_len) {
  char path[VIEW_PATH_MAX];
  if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, CORVANE_VIEW_RECORD) >= sizeof path)
    return NULL;
  int fd = view_real.open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t cap = 4096, len = 0;
  char *text = malloc(cap);
  for (;;) {
    if (text == NULL) break;
    if (len == cap) {
      char *grown = realloc(text, cap * 2);
      if (grown == NULL) {
        free(text);
        text = NULL;
        break;
      }
      text = grown;
      cap *= 2;
    }
    ssize_t n = read(fd, text + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(text);
      text = NULL;
      break;
    }
    if (n == 0) break;
    len += (size_t)n;
  }
  view_real.close(fd);
  *out_len = len;
  return text;
}

extern char **environ;

void *view_with_variable(char *entry, void *(*call)(void *), void *ctx) {
  static char env_lock;
  lock(&env_lock);
  char **had = environ;
  const size_t name_len = (size_t)(strchr(entry, '=') - entry) + 1;
  size_t n = 0;
  while (had != NULL && had[n] != NULL) n++;
  char **env = malloc((n + 2) * sizeof *env);
  if (env == NULL) {
    unlock(&env_lock);
    return NULL;
  }
  size_t k = 0;
  env[k++] = entry;
  for (size_t i = 0; i < n; i++)
    if (strncmp(had[i], entry, name_len) != 0) env[k++] = had[i];
  env[k] = NULL;
  environ = env;
  void *r = call(ctx);
  environ = had;
  unlock(&env_lock);
  free(env);
  return r;
}

static void *open_a_conversion(void *ctx) {
  (void)ctx;
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
  if (cd != (iconv_t)-1) iconv_close(cd);
  return NULL;
}

/* glibc reads GCONV_PATH once, when it first needs its module list; one
 * conversion opened here makes it read the bundle's (then the host's
 * default directory, and what the program was given). */
static void prime_gconv(const char *dir) {
  const char *had = getenv("GCONV_PATH");
  size_t n =
      sizeof "GCONV_PATH=" + strlen(view_g.dir) + strlen(dir) + (had != NULL ? strlen(had) + 1 : 0);
  char *entry = malloc(n);
  if (entry == NULL) return;
  snprintf(entry, n, "GCONV_PATH=%s%s%s%s", view_g.dir, dir, had != NULL ? ":" : "",
           had != NULL ? had : "");
  view_with_variable(entry, open_a_conversion, NULL);
  free(entry);
}

static void set_up(void) {
  find_real();
  Dl_info info;
  if (dladdr((void *)&set_up, &info) == 0 || info.dli_fname == NULL || info.dli_fname[0] != '/')
    return;
  view_memory_init(info.dli_fname);
  char dir[VIEW_PATH_MAX];
  size_t n = strlen(info.dli_fname);
  if (n >= sizeof dir) return;
  memcpy(dir, info.dli_fname, n + 1);
  char *slash = strrchr(dir, '/');
  if (slash == dir) return;
  *slash = '\0';
  size_t len = 0;
  char *text = read_record(dir, &len);
  if (text == NULL) return;
  int ok = view_table_parse(&view_g, dir, text, len) == 0;
  free(text);
  if (!ok) return;
  if (view_g.locales) {
    size_t m = view_g.dir_len + sizeof CORVANE_LOCALE_DIR + 1;
    view_locpath = malloc(m);
    if (view_locpath != NULL) snprintf(view_locpath, m, "%s/%s", view_g.dir, CORVANE_LOCALE_DIR);
  }
  active = view_g.n_trees > 0;
  if (active) view_cwd_changed();
  if (view_g.gconv != NULL) prime_gconv(view_g.gconv);
}

int view_ready(void) {
  int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
  if (s == 2) return active;
  int expected = 0;
  if (__atomic_compare_exchange_n(&state, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    set_up();
    __atomic_store_n(&state, 2, __ATOMIC_RELEASE);
    return active;
  }
  while (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != 2) {
  }
  return active;
}

/* As early as the C library allows, so that the working directory and the
 * character sets are set up before the program's own start-up code. */
__attribute__((constructor)) static void view_start(void) {
  view_ready();
}

void view_cwd_changed(void) {
  char real[VIEW_PATH_MAX];
  if (view_real.getcwd == NULL || view_real.getcwd(real, sizeof real) == NULL) {
    /* Unknown: relative names are taken as they are. */
    lock(&cwd_lock);
    cwd_path[0] = '\0';
    __atomic_store_n(&cwd_fast, 1, __ATOMIC_RELEASE);
    unlock(&cwd_lock);
    return;
  }
  int in_bundle = view_unmap(&view_g, real);
  enum view_place place = view_classify(&view_g, real);
  lock(&cwd_lock);
  memcpy(cwd_path, real, strlen(real) + 1);
  cwd_in_bundle = in_bundle;
  __atomic_store_n(&cwd_fast, place == VIEW_HOST || (place == VIEW_INSIDE && in_bundle),
                   __ATOMIC_RELEASE);
  unlock(&cwd_lock);
}

void view_mark_fd(int fd, const char *path) {
  if (fd < 0 || fd >= MARKS || path == NULL || path[0] != '/') return;
  char norm[VIEW_PATH_MAX];
  if (view_normalize(path, norm) == (size_t)-1) return;
  if (view_classify(&view_g, norm) == VIEW_ABOVE) __atomic_store_n(&marks[fd], 1, __ATOMIC_RELAXED);
}

void view_forget_fd(int fd) {
  if (fd >= 0 && fd < MARKS) __atomic_store_n(&marks[fd], 0, __ATOMIC_RELAXED);
}

/* The logical path of a directory descriptor, through /proc. */
static int fd_path(int fd, char *out, int *in_bundle) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = view_real.readlink(link, out, VIEW_PATH_MAX - 1);
  if (n <= 0 || out[0] != '/') return -1;
  out[n] = '\0';
  *in_bundle = view_unmap(&view_g, out);
  return 0;
}

const char *view_at(int dirfd, const char *path, char *buf) {
  if (!view_ready() || path == NULL) return path;
  if (path[0] == '/') return view_map(&view_g, NULL, 0, path, buf);
  int dots = strstr(path, "..") != NULL;
  char base[VIEW_PATH_MAX];
  int in_bundle = 0;
  if (dirfd == AT_FDCWD) {
    if (!dots && __atomic_load_n(&cwd_fast, __ATOMIC_ACQUIRE)) return path;
    lock(&cwd_lock);
    memcpy(base, cwd_path, strlen(cwd_path) + 1);
    in_bundle = cwd_in_bundle;
    unlock(&cwd_lock);
    if (base[0] == '\0') return path;
  } else {
    if (!dots && (dirfd < 0 || dirfd >= MARKS || !__atomic_load_n(&marks[dirfd], __ATOMIC_RELAXED)))
      return path;
    if (fd_path(dirfd, base, &in_bundle) != 0) return path;
  }
  const char *r = view_map(&view_g, base, in_bundle, path, buf);
  return r;
}
