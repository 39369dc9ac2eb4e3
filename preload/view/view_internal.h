/* What the files of libcorvane-view.so share: the process's table, the C
 * library's own functions behind the ones interposed here, and the one
 * path mapping every interposed call goes through. */
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "preload/view/view_table.h"

#define EXPORT __attribute__((visibility("default")))
/* The 64-bit names are the same functions on 64-bit systems; aliases made
 * by the assembler, as the headers declare them with their own types. */
#define ALIAS(name, target) \
  __asm__(".globl " #name "\n.type " #name ", STT_FUNC\n.set " #name ", " #target)

/* Set once by view_ready; empty (no trees) outside a bundle. */
extern struct view_table view_g;

/* Initializes on the first call, from whichever thread or constructor comes
 * first; nonzero when the process sees stored trees or locales. */
int view_ready(void);

/* The path to use for (dirfd, path); path itself (null stays null, for
 * the C library to refuse), or buf (VIEW_PATH_MAX bytes); null with errno
 * ENAMETOOLONG when the bundle's name would not fit. A directory
 * descriptor is followed through /proc, however it was made. */
const char *view_at(int dirfd, const char *path, char *buf);
/* The same, and *inside set when the result is the bundle's copy. */
const char *view_at_place(int dirfd, const char *path, char *buf, int *inside);
static inline const char *view_path(const char *path, char *buf) {
  return view_at(-100 /* AT_FDCWD */, path, buf);
}

/* What a call that creates, changes, renames or deletes does under a
 * stored tree: 0, it acts on the bundle's copy (a fresh directory's run
 * writes its private copy); or the errno it fails with. The one place that
 * decides, for every changing call. */
int view_change_refused(void);
/* Set up with the table: whether this run is from a cache entry. */
void view_readonly_init(void);
/* Whether the path a call is handed (relative to dirfd) lies in a cache
 * entry's directory, whose changes view_change_refused refuses too. */
int view_in_entry(int dirfd, const char *real);
/* view_at for a changing call: null with that errno when refused. */
const char *view_change_at(int dirfd, const char *path, char *buf);
static inline const char *view_change_path(const char *path, char *buf) {
  return view_change_at(-100 /* AT_FDCWD */, path, buf);
}

/* The C library's function name, looked up once into *slot. */
void *view_next(void **slot, const char *name);
/* The next definition of a function declared by the C library's headers,
 * typed as they declare it. */
#define REAL(name)                               \
  ({                                             \
    static void *slot_;                          \
    (__typeof__(&name))view_next(&slot_, #name); \
  })
/* Calls the next name with args, or fails with ENOSYS when there is none. */
#define CALL_REAL(fail, name, ...)     \
  do {                                 \
    __typeof__(&name) f_ = REAL(name); \
    if (f_ == NULL) {                  \
      errno = ENOSYS;                  \
      return fail;                     \
    }                                  \
    return f_(__VA_ARGS__);            \
  } while (0)

/* Declares m (the mapped path, in m_buf) for a call of path relative to
 * dirfd; returns fail when it cannot be mapped. A null path stays null. */
#define MAP_AT(m, dirfd, path, fail)             \
  char m##_buf[VIEW_PATH_MAX];                   \
  const char *m = view_at(dirfd, path, m##_buf); \
  if (m == NULL && (path) != NULL) return fail
#define MAP(m, path, fail) MAP_AT(m, -100, path, fail)
/* The same for a path a call creates, changes or deletes. */
#define CHANGE_AT(m, dirfd, path, fail)                 \
  char m##_buf[VIEW_PATH_MAX];                          \
  const char *m = view_change_at(dirfd, path, m##_buf); \
  if (m == NULL && (path) != NULL) return fail
#define CHANGE(m, path, fail) CHANGE_AT(m, -100, path, fail)

/* The logical directory a relative name is taken from (the working
 * directory for AT_FDCWD), and whether the real one is the bundle's copy;
 * -1 when it cannot be known. */
int view_base(int dirfd, char *out, int *in_bundle);
/* The kernel's absolute path of descriptor fd (its /proc link) in
 * out[VIEW_PATH_MAX]; -1 when it has none. */
int view_fd_path(int fd, char *out);

/* Directories above a stored tree (view_above.c). After a call failed with
 * ENOENT on m, the path view_at gave it (relative to dirfd): the bundle's
 * copy of m, in buf (VIEW_PATH_MAX bytes), when m is a directory above a
 * stored tree, for the call to be made again there; else null. errno is
 * kept either way. */
const char *view_above_copy(int dirfd, const char *m, char *buf);
/* Makes the call again on the copy when r failed that way: r = (call), the
 * call naming the copy a_. */
#define ABOVE_AGAIN(r, dirfd, m, call)                    \
  do {                                                    \
    if ((r) < 0 && errno == ENOENT) {                     \
      char a_buf_[VIEW_PATH_MAX];                         \
      const char *a_ = view_above_copy(dirfd, m, a_buf_); \
      if (a_ != NULL) (r) = (call);                       \
    }                                                     \
  } while (0)
/* After opendir of m (relative to dirfd) gave d: when m is a directory
 * above a stored tree, d's listing goes on with the names that lead into
 * the bundle and that the host's lacks. */
void view_above_opened(DIR *d, int dirfd, const char *m);

/* After a change of directory: the logical working directory again. */
void view_cwd_changed(void);

/* Runs call(ctx) with entry ("NAME=value") in the environment the C
 * library reads, and returns its result. The variable is put in a copy of
 * the environment swapped in for the call and out again, never set with
 * setenv: no program started from here inherits it, and the program's own
 * environment array (which programs such as perl manage and free
 * themselves) stays theirs. */
void *view_with_variable(char *entry, void *(*call)(void *), void *ctx);

/* Memory mode (view_memory.c): own_file is this library's path as loaded,
 * a link to its memory file in that mode. */
void view_memory_init(const char *own_file);
/* readlinkat of m, the mapped form of given (null when relative to a
 * directory descriptor), as the program is to see it. */
ssize_t view_memory_readlinkat(int dirfd, const char *given, const char *m, char *out, size_t size);
/* Whether (dirfd, m) is a memory file's link. */
int view_memory_is_link(int dirfd, const char *m);
/* The result r of an lstat-like call of (dirfd, m) into st, as the program
 * is to see it: a memory file's link is shown as its file. */
int view_memory_lstat(int dirfd, const char *m, struct stat *st, int r);
/* real(m, out) as the program is to see it (real is realpath, or
 * canonicalize_file_name taking no buffer). */
char *view_memory_realpath(const char *given, const char *m, char *out,
                           char *(*real)(const char *, char *));

/* The locale directory, or null when the bundle carries none. */
extern char *view_locpath;

/* The C library's functions, found once with dlsym(RTLD_NEXT). */
struct view_real {
  int (*open)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  FILE *(*fopen)(const char *, const char *);
  FILE *(*freopen)(const char *, const char *, FILE *);
  int (*stat)(const char *, struct stat *);
  int (*lstat)(const char *, struct stat *);
  int (*fstatat)(int, const char *, struct stat *, int);
  int (*xstat)(int, const char *, struct stat *);
  int (*lxstat)(int, const char *, struct stat *);
  int (*fxstatat)(int, int, const char *, struct stat *, int);
  int (*statx)(int, const char *, int, unsigned, void *);
  int (*access)(const char *, int);
  int (*faccessat)(int, const char *, int, int);
  int (*eaccess)(const char *, int);
  ssize_t (*readlink)(const char *, char *, size_t);
  ssize_t (*readlinkat)(int, const char *, char *, size_t);
  DIR *(*opendir)(const char *);
  int (*closedir)(DIR *);
  int (*close)(int);
  char *(*realpath)(const char *, char *);
  char *(*canonicalize_file_name)(const char *);
  int (*chdir)(const char *);
  int (*fchdir)(int);
  char *(*getcwd)(char *, size_t);
  char *(*get_current_dir_name)(void);
  int (*mkdir)(const char *, mode_t);
  int (*mkdirat)(int, const char *, mode_t);
  int (*rmdir)(const char *);
  int (*unlink)(const char *);
  int (*unlinkat)(int, const char *, int);
  int (*rename)(const char *, const char *);
  int (*renameat)(int, const char *, int, const char *);
  int (*chmod)(const char *, mode_t);
  int (*truncate)(const char *, off_t);
  int (*utimensat)(int, const char *, const struct timespec *, int);
  int (*statfs)(const char *, void *);
  int (*statvfs)(const char *, void *);
  int (*nftw)(const char *, void *, int, int);
  int (*ftw)(const char *, void *, int);
  int (*execve)(const char *, char *const[], char *const[]);
  int (*execvpe)(const char *, char *const[], char *const[]);
  int (*posix_spawn)(pid_t *, const char *, const void *, const void *, char *const[],
                     char *const[]);
  ssize_t (*getxattr)(const char *, const char *, void *, size_t);
  ssize_t (*lgetxattr)(const char *, const char *, void *, size_t);
  ssize_t (*listxattr)(const char *, char *, size_t);
  ssize_t (*llistxattr)(const char *, char *, size_t);
  void *(*dlopen)(const char *, int);
  void *(*dlmopen)(long, const char *, int);
  char *(*setlocale)(int, const char *);
  void *(*newlocale)(int, const char *, void *);
};
extern struct view_real view_real;
