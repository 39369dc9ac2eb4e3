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
#include <pthread.h>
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

/* 0 not yet, 1 being set up (by the thread setup_tid), 2 ready. */
static int state;
static int setup_tid;
static int active;

/* What a relative name needs from the working directory: nothing (it is
 * neither above a tree nor, in the host's copy, inside one), a look when
 * the name may lead into a tree (above one), or always a look (inside the
 * host's copy of a tree, where the program was started). */
enum { CWD_FAST, CWD_ABOVE, CWD_HOST_INSIDE };
static int cwd_state = CWD_FAST;

/* The names of the trees' path components, sorted: from a directory above
 * a tree, only a relative name starting with one of them leads in. */
static struct view_tree *leads;
static size_t n_leads;
static void find_leads(void);
static void prime_gconv(const char *dir);

static void find_real(void) {
#define FIND(field, name) *(void **)&view_real.field = dlsym(RTLD_NEXT, name)
  FIND(open, "open");
  FIND(openat, "openat");
  FIND(fopen, "fopen");
  FIND(freopen, "freopen");
  FIND(stat, "stat");
  FIND(lstat, "lstat");
  FIND(fstatat, "fstatat");
  FIND(access, "access");
  FIND(faccessat, "faccessat");
  FIND(eaccess, "eaccess");
  FIND(readlink, "readlink");
  FIND(readlinkat, "readlinkat");
  FIND(opendir, "opendir");
  FIND(closedir, "closedir");
  FIND(close, "close");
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
  /* Last, those a C library may lack: a failed look-up allocates (its
   * error text), and what the allocation calls must find the above. */
  FIND(statx, "statx");
  FIND(xstat, "__xstat");
  FIND(lxstat, "__lxstat");
  FIND(fxstatat, "__fxstatat");
#undef FIND
}

void *view_next(void **slot, const char *name) {
  void *f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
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
  /* A mutex, not a spin lock: the call runs the C library's locale or
   * conversion code, which may take long or come back here. */
  static pthread_mutex_t env_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  pthread_mutex_lock(&env_lock);
  char **had = environ;
  const size_t name_len = (size_t)(strchr(entry, '=') - entry) + 1;
  size_t n = 0;
  while (had != NULL && had[n] != NULL) n++;
  char **env = malloc((n + 2) * sizeof *env);
  if (env == NULL) {
    pthread_mutex_unlock(&env_lock);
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
  pthread_mutex_unlock(&env_lock);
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
  view_readonly_init();
  if (view_g.locales) {
    size_t m = view_g.dir_len + sizeof CORVANE_LOCALE_DIR + 1;
    view_locpath = malloc(m);
    if (view_locpath != NULL) snprintf(view_locpath, m, "%s/%s", view_g.dir, CORVANE_LOCALE_DIR);
  }
  active = view_g.n_trees > 0;
  if (active) {
    find_leads();
    view_cwd_changed();
  }
}

/* The kernel's own calls for the set-up's bookkeeping: the C library's
 * syscall() is interposed here, and gettid() is younger than the oldest C
 * library this runs with. */
static long raw_syscall3(long n, long a, long b, long c) {
#if defined(__x86_64__)
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
#else
#error "a raw system call for this architecture"
#endif
}

#if defined(__x86_64__)
#define NR_GETTID 186
#define NR_FUTEX 202
#else
#define NR_GETTID 178
#define NR_FUTEX 98
#endif
#define FUTEX_WAIT_PRIVATE 128
#define FUTEX_WAKE_PRIVATE 129

int view_ready(void) {
  int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
  if (s == 2) return active;
  int tid = (int)raw_syscall3(NR_GETTID, 0, 0, 0);
  int expected = 0;
  if (s == 0 &&
      __atomic_compare_exchange_n(&state, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&setup_tid, tid, __ATOMIC_RELEASE);
    int e = errno;
    set_up();
    __atomic_store_n(&state, 2, __ATOMIC_RELEASE);
    raw_syscall3(NR_FUTEX, (long)&state, FUTEX_WAKE_PRIVATE, 0x7fffffff);
    if (view_g.gconv != NULL) prime_gconv(view_g.gconv);
    errno = e;
    return active;
  }
  /* A call the set-up itself makes (its allocations reaching a malloc that
   * opens files, a signal handler) is answered at once, as the host's: the
   * set-up cannot wait for itself. Other threads sleep until it is done. */
  if (__atomic_load_n(&setup_tid, __ATOMIC_ACQUIRE) == tid) return 0;
  while (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != 2)
    raw_syscall3(NR_FUTEX, (long)&state, FUTEX_WAIT_PRIVATE, 1);
  return active;
}

/* As early as the C library allows, so that the working directory and the
 * character sets are set up before the program's own start-up code. */
__attribute__((constructor)) static void view_start(void) {
  view_ready();
}

/* The working directory's logical path; 0, or -1 when it is unknown. */
static int logical_cwd(char *out, int *in_bundle) {
  if (view_real.getcwd == NULL || view_real.getcwd(out, VIEW_PATH_MAX) == NULL || out[0] != '/')
    return -1;
  *in_bundle = view_unmap(&view_g, out);
  return 0;
}

void view_cwd_changed(void) {
  int e = errno;
  char real[VIEW_PATH_MAX];
  int in_bundle = 0, now = CWD_FAST;
  if (logical_cwd(real, &in_bundle) == 0) {
    enum view_place place = view_classify(&view_g, real);
    now = place == VIEW_ABOVE                  ? CWD_ABOVE
          : place == VIEW_INSIDE && !in_bundle ? CWD_HOST_INSIDE
                                               : CWD_FAST;
  }
  __atomic_store_n(&cwd_state, now, __ATOMIC_RELEASE);
  errno = e;
}

static int compare_leads(const void *a, const void *b) {
  const struct view_tree *x = a, *y = b;
  size_t n = x->len < y->len ? x->len : y->len;
  int c = memcmp(x->path, y->path, n);
  return c != 0 ? c : x->len < y->len ? -1 : x->len > y->len;
}

/* Every component of every tree's path, once (pointers into the table). */
static void find_leads(void) {
  size_t n = 0;
  for (size_t i = 0; i < view_g.n_trees; i++)
    for (const char *p = view_g.trees[i].path; *p != '\0'; p++) n += *p == '/';
  leads = malloc((n > 0 ? n : 1) * sizeof *leads);
  if (leads == NULL) return;
  size_t k = 0;
  for (size_t i = 0; i < view_g.n_trees; i++) {
    const char *p = view_g.trees[i].path;
    while (*p == '/') {
      const char *s = ++p;
      while (*p != '\0' && *p != '/') p++;
      leads[k].path = s;
      leads[k].len = (size_t)(p - s);
      k++;
    }
  }
  qsort(leads, k, sizeof *leads, compare_leads);
  size_t kept = 0;
  for (size_t i = 0; i < k; i++)
    if (kept == 0 || compare_leads(&leads[kept - 1], &leads[i]) != 0) leads[kept++] = leads[i];
  n_leads = kept;
}

/* Whether the relative name path may lead into a tree from a directory
 * above one; when the leads are unknown (no memory), it may. */
static int may_lead_in(const char *path) {
  if (leads == NULL) return 1;
  struct view_tree first = {path, strcspn(path, "/")};
  return bsearch(&first, leads, n_leads, sizeof *leads, compare_leads) != NULL;
}

int view_fd_path(int fd, char *out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = view_real.readlink(link, out, VIEW_PATH_MAX - 1);
  if (n <= 0 || out[0] != '/') return -1;
  out[n] = '\0';
  return 0;
}

/* The logical path of a directory descriptor, through /proc. */
static int fd_path(int fd, char *out, int *in_bundle) {
  if (view_fd_path(fd, out) != 0) return -1;
  *in_bundle = view_unmap(&view_g, out);
  return 0;
}

int view_base(int dirfd, char *out, int *in_bundle) {
  return dirfd == AT_FDCWD ? logical_cwd(out, in_bundle) : fd_path(dirfd, out, in_bundle);
}

static int has_dots(const char *p) {
  return strstr(p, "..") != NULL;
}

const char *view_at_place(int dirfd, const char *path, char *buf, int *inside) {
  *inside = 0;
  if (!view_ready() || path == NULL) return path;
  if (path[0] == '/') return view_map_place(&view_g, NULL, 0, path, buf, inside);
  if (path[0] == '\0') return path;
  int dots = has_dots(path);
  /* A name relative to a directory in the bundle's copy stays there as
   * long as it has no ".."; from a directory above a tree, it needs a look
   * only when it starts with a name that leads into one. */
  if (!dots) {
    int cwd = dirfd == AT_FDCWD ? __atomic_load_n(&cwd_state, __ATOMIC_ACQUIRE) : CWD_ABOVE;
    if (cwd == CWD_FAST || (cwd == CWD_ABOVE && !may_lead_in(path))) return path;
  }
  int e = errno;
  char base[VIEW_PATH_MAX];
  int in_bundle = 0;
  int known = dirfd == AT_FDCWD ? logical_cwd(base, &in_bundle) : fd_path(dirfd, base, &in_bundle);
  errno = e;
  if (known != 0) return path;
  /* Inside the bundle's copy without "..": already where it should be. */
  if (!dots && in_bundle) return path;
  return view_map_place(&view_g, base, in_bundle, path, buf, inside);
}

const char *view_at(int dirfd, const char *path, char *buf) {
  int inside;
  return view_at_place(dirfd, path, buf, &inside);
}

const char *view_change_at(int dirfd, const char *path, char *buf) {
  int inside;
  const char *m = view_at_place(dirfd, path, buf, &inside);
  if (m != NULL && (inside || view_in_entry(dirfd, m))) {
    int e = view_change_refused();
    if (e != 0) {
      errno = e;
      return NULL;
    }
  }
  return m;
}
