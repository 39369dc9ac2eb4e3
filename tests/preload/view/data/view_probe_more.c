/* The probe's operations for the boundary: ordinary calls given odd
 * arguments, every call that changes a file, walks and listings, calls
 * through syscall() and directory descriptors however made. One line of
 * output each. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "view_probe.h"

/* What scandir or scandirat gave, n entries of list: the names but dot
 * files on one line, or the error; the list is freed. */
static void print_scanned(int n, struct dirent **list) {
  if (n < 0) {
    printf("error %s\n", strerrorname_np(errno));
    return;
  }
  /* Counts the names printed rather than the entries seen, so a skipped dot file leaves no stray
     space in front of the first name. */
  int shown = 0;
  for (int i = 0; i < n; i++) {
    if (list[i]->d_name[0] != '.') printf("%s%s", shown++ ? " " : "", list[i]->d_name);
    free(list[i]);
  }
  free(list);
  printf("\n");
}

/* Must be given the outcome of a call that has just ended, as it reads errno. The text is in one
   static buffer, good until the next failing result. */
static const char *result(int ok) {
  static char buf[64];
  if (ok) return "ok";
  snprintf(buf, sizeof buf, "%s", strerrorname_np(errno));
  return buf;
}

/* Each changing call on names in dir (a stored tree), "name=result". The
 * files it starts from: f, sub/ and in (a link), as the test makes them. */
static void change_all(const char *dir) {
  /* dir has to be absolute: it is used again below after this chdir, which is needed for the names
     without a directory, such as "new5.r" and "sock". */
  if (chdir(dir) != 0) {
    printf("error %s\n", strerrorname_np(errno));
    return;
  }
  /* Two buffers, because link and rename need two full paths alive in one call: ABS fills p and
     ABS2 fills q. */
  char p[4096], q[4096];
  const struct timeval tv[2] = {{1, 0}, {2, 0}};
  const struct timespec ts[2] = {{3, 0}, {4, 0}};
  struct utimbuf ub = {5, 6};
/* Success is any result from 0 up, which suits calls that return descriptors as well as those that
   return 0. Results that are pointers are turned into 0 or -1 where the macro is used. */
#define TRY(name, call) printf("%s=%s ", name, result((call) >= 0))
#define ABS(rel) (snprintf(p, sizeof p, "%s/%s", dir, rel), p)
#define ABS2(rel) (snprintf(q, sizeof q, "%s/%s", dir, rel), q)
  int at = open(dir, O_RDONLY | O_DIRECTORY);
  /* The caller's own user and group are used, so that no privilege is needed for a file it owns. */
  TRY("chown", chown(ABS("f"), getuid(), getgid()));
  TRY("lchown", lchown(ABS("in"), getuid(), getgid()));
  TRY("fchownat", fchownat(at, "f", getuid(), getgid(), AT_SYMLINK_NOFOLLOW));
  TRY("chmod", chmod(ABS("f"), 0600));
  TRY("fchmodat", fchmodat(at, "f", 0640, 0));
  TRY("utime", utime(ABS("f"), &ub));
  TRY("utimes", utimes(ABS("f"), tv));
  TRY("lutimes", lutimes(ABS("in"), tv));
  TRY("futimesat", futimesat(at, "f", tv));
  TRY("utimensat", utimensat(at, "f", ts, 0));
  TRY("truncate", truncate(ABS("f"), 2));
  TRY("setxattr", setxattr(ABS("f"), "user.probe", "1", 1, 0));
  TRY("lsetxattr", lsetxattr(ABS("f"), "user.probe2", "1", 1, 0));
  TRY("removexattr", removexattr(ABS("f"), "user.probe"));
  TRY("link", link(ABS("f"), ABS2("f.link")));
  TRY("linkat", linkat(at, "f", at, "f.linkat", 0));
  TRY("symlink", symlink("f", ABS("f.sym")));
  TRY("symlinkat", symlinkat("f", at, "f.symat"));
  TRY("mknod", mknod(ABS("fifo1"), S_IFIFO | 0600, 0));
  TRY("mknodat", mknodat(at, "fifo2", S_IFIFO | 0600, 0));
  TRY("mkfifo", mkfifo(ABS("fifo3"), 0600));
  TRY("mkfifoat", mkfifoat(at, "fifo4", 0600));
  char t1[4096], t2[4096], t3[4096], t4[4096];
  /* The calls overwrite the X's with the name they chose, so each gets a writable template of its
     own. The 2 given to mkstemps is the length of ".s". */
  snprintf(t1, sizeof t1, "%s/tmpXXXXXX", dir);
  snprintf(t2, sizeof t2, "%s/tmpXXXXXX", dir);
  snprintf(t3, sizeof t3, "%s/tmpXXXXXX.s", dir);
  snprintf(t4, sizeof t4, "%s/dirXXXXXX", dir);
  int fd;
  TRY("mkstemp", fd = mkstemp(t1));
  if (fd >= 0) close(fd);
  TRY("mkostemp", fd = mkostemp(t2, O_CLOEXEC));
  if (fd >= 0) close(fd);
  TRY("mkstemps", fd = mkstemps(t3, 2));
  if (fd >= 0) close(fd);
  TRY("mkdtemp", mkdtemp(t4) != NULL ? 0 : -1);
  /* The names chosen are the ones made: the template was filled in. */
  printf("names=%s ", result(access(t1, F_OK) == 0 && access(t3, F_OK) == 0 &&
                             strcmp(t3 + strlen(t3) - 2, ".s") == 0 && access(t4, F_OK) == 0));
  TRY("creat", fd = creat(ABS("new1"), 0644));
  if (fd >= 0) close(fd);
  TRY("open", fd = open(ABS("new2"), O_WRONLY | O_CREAT, 0644));
  if (fd >= 0) close(fd);
  TRY("openat", fd = openat(at, "new3", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd >= 0) close(fd);
  FILE *w = fopen(ABS("new4"), "w");
  TRY("fopen", w != NULL ? 0 : -1);
  if (w != NULL) fclose(w);
  TRY("mkdir", mkdir(ABS("d1"), 0755));
  TRY("mkdirat", mkdirat(at, "d2", 0755));
  /* The steps from here on use up what the earlier ones made: new1 becomes new1.r, which is then
     unlinked. One failure can therefore make later results fail too. */
  TRY("rename", rename(ABS("new1"), ABS2("new1.r")));
  TRY("renameat", renameat(at, "new2", at, "new2.r"));
  TRY("renameat2", renameat2(at, "new3", at, "new3.r", RENAME_NOREPLACE));
  TRY("unlink", unlink(ABS("new1.r")));
  TRY("unlinkat", unlinkat(at, "new2.r", 0));
  TRY("rmdir", rmdir(ABS("d1")));
  TRY("unlinkat-dir", unlinkat(at, "d2", AT_REMOVEDIR));
  TRY("remove", remove(ABS("new3.r")));
  /* syscall() reports failure as -1 with errno set, just like the named functions, so TRY can
     judge it. */
  TRY("sys_unlinkat", syscall(SYS_unlinkat, AT_FDCWD, ABS("new4"), 0));
  TRY("sys_openat", fd = (int)syscall(SYS_openat, AT_FDCWD, ABS("new5"), O_WRONLY | O_CREAT, 0644));
  if (fd >= 0) close(fd);
  TRY("sys_renameat2", syscall(SYS_renameat2, at, "new5", at, "new5.r", 0));
  /* The kernel's call takes no flags, unlike the library's fchmodat. */
  TRY("sys_fchmodat", syscall(SYS_fchmodat, at, "new5.r", 0600));
  /* Relative to the working directory (the tree). */
  TRY("rel_unlink", unlink("new5.r"));
  TRY("rel_mkdir", mkdir("d3", 0755));
  TRY("rel_rmdir", rmdir("d3"));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un un = {.sun_family = AF_UNIX};
  snprintf(un.sun_path, sizeof un.sun_path, "%s", "sock");
  TRY("bind", bind(s, (struct sockaddr *)&un, sizeof un));
  listen(s, 1);
  /* Reached again by its path, from another socket. */
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  /* sun_path is a short fixed array, so dir must be short enough for the whole path to fit with
     its terminator. */
  snprintf(un.sun_path, sizeof un.sun_path, "%s/sock", dir);
  TRY("connect", connect(c, (struct sockaddr *)&un, sizeof un));
  close(c);
  close(s);
  /* A file made by a started program through the spawn's file actions. */
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  /* The started program gets the file as its standard output. /bin/true writes nothing, so the
     file is created but stays empty. */
  posix_spawn_file_actions_addopen(&fa, 1, ABS("spawned"), O_WRONLY | O_CREAT, 0644);
  pid_t pid;
  char *argv[] = {"/bin/true", NULL};
  int r = posix_spawn(&pid, "/bin/true", &fa, NULL, argv, NULL);
  if (r == 0) waitpid(pid, NULL, 0);
  posix_spawn_file_actions_destroy(&fa);
  /* posix_spawn returns its error number instead of setting errno, where result looks for it. */
  errno = r;
  TRY("spawn_addopen", r == 0 ? 0 : -1);
  close(at);
  printf("\n");
#undef TRY
#undef ABS
#undef ABS2
}

static int by_path(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The paths an fts walk reports (in order), deleting each file and each
 * directory after its entries by fts_accpath, as rm -r does. */
static void fts_walk(const char *dir, int remove_them) {
  char *roots[] = {(char *)dir, NULL};
  FTS *fts = fts_open(roots, FTS_PHYSICAL, NULL);
  if (fts == NULL) {
    printf("error %s\n", strerrorname_np(errno));
    return;
  }
  char *seen[256];
  size_t n = 0;
  FTSENT *e;
  while ((e = fts_read(fts)) != NULL) {
    /* A directory comes twice, as FTS_D before its entries and as FTS_DP after them. Skipping the
       first visit lists it once and leaves its removal until its entries are gone. */
    if (e->fts_info == FTS_D) continue;
    /* fts reuses the path buffer, so the name is copied. Entries past 256 are not listed, but
       still removed when asked. */
    if (n < 256) seen[n++] = strdup(e->fts_path);
    if (!remove_them) continue;
    if (e->fts_info == FTS_DP)
      rmdir(e->fts_accpath);
    else
      unlink(e->fts_accpath);
  }
  fts_close(fts);
  qsort(seen, n, sizeof seen[0], by_path);
  for (size_t i = 0; i < n; i++) {
    printf("%s%s", i ? " " : "", seen[i]);
    free(seen[i]);
  }
  printf("\n");
}

/* nftw passes no context to its callback, so the collected paths are kept here until print_walked
   prints, frees and resets them. */
static char *walked[256];
static size_t n_walked;
static int note(const char *path, const struct stat *st, int type, struct FTW *w) {
  (void)st;
  (void)w;
  /* FTW_D is left out, but with FTW_DEPTH directories arrive as FTW_DP and are recorded:
     nftw-chdir lists them, nftw does not. */
  if (n_walked < 256 && type != FTW_D) walked[n_walked++] = strdup(path);
  return 0;
}

static void print_walked(void) {
  qsort(walked, n_walked, sizeof walked[0], by_path);
  for (size_t i = 0; i < n_walked; i++) {
    printf("%s%s", i ? " " : "", walked[i]);
    free(walked[i]);
  }
  n_walked = 0;
  printf("\n");
}

/* Returns 1 for an operation it knows, even when the call under test fails. Only an unknown name
   gives 0, which makes run print "unknown". */
int probe_more(const char *op, const char *a, const char *b) {
  if (strcmp(op, "stat-null") == 0) {
    struct stat st;
    errno = 0;
    int r = stat(NULL, &st);
    printf("%d %s\n", r, strerrorname_np(errno));
  } else if (strcmp(op, "access-null") == 0) {
    errno = 0;
    int r = access(NULL, F_OK);
    printf("%d %s\n", r, strerrorname_np(errno));
  } else if (strcmp(op, "freopen-null") == 0) {
    errno = 0;
    FILE *f = freopen(NULL, "r", stdin);
    printf("%s\n", f != NULL ? "ok" : strerrorname_np(errno));
  } else if (strcmp(op, "toolong") == 0) {
    /* a: a tree; a name below it whose copy's path cannot fit. */
    char p[8192];
    /* Fills the path up to 4090 characters: with its terminator that is 4091 of Linux's PATH_MAX
       of 4096, so a prefix of six or more characters would push it over. */
    size_t n = (size_t)snprintf(p, sizeof p, "%s/", a);
    while (n < 4090) p[n++] = 'x';
    p[n] = '\0';
    errno = 0;
    int fd = open(p, O_RDONLY);
    printf("%s\n", fd >= 0 ? "opened" : strerrorname_np(errno));
  } else if (strcmp(op, "change-all") == 0) {
    change_all(a);
  } else if (strcmp(op, "fts") == 0 || strcmp(op, "fts-rm") == 0) {
    fts_walk(a, op[3] == '-');
  } else if (strcmp(op, "nftw") == 0) {
    if (nftw(a, note, 8, FTW_PHYS) != 0) printf("error %s ", strerrorname_np(errno));
    print_walked();
  } else if (strcmp(op, "nftw-chdir") == 0) {
    /* FTW_CHDIR moves the working directory during the walk, yet the callback still gets paths
       that start with a, so both variants print the same form. */
    if (nftw(a, note, 8, FTW_PHYS | FTW_CHDIR | FTW_DEPTH) != 0)
      printf("error %s ", strerrorname_np(errno));
    print_walked();
  } else if (strcmp(op, "glob") == 0) {
    glob_t g;
    int r = glob(a, 0, NULL, &g);
    if (r != 0) {
      printf("glob %d\n", r);
      return 1;
    }
    for (size_t i = 0; i < g.gl_pathc; i++) printf("%s%s", i ? " " : "", g.gl_pathv[i]);
    printf("\n");
    globfree(&g);
  } else if (strcmp(op, "scandir") == 0) {
    struct dirent **list;
    int n = scandir(a, &list, NULL, alphasort);
    print_scanned(n, list);
  } else if (strcmp(op, "scandirat") == 0) {
    int fd = open(a, O_RDONLY | O_DIRECTORY);
    struct dirent **list;
    int n = scandirat(fd, b, &list, NULL, alphasort);
    print_scanned(n, list);
    close(fd);
  } else if (strcmp(op, "statx") == 0) {
    struct statx stx;
    long r = syscall(SYS_statx, AT_FDCWD, a, 0, STATX_SIZE, &stx);
    if (r != 0)
      printf("error %s\n", strerrorname_np(errno));
    else
      printf("size %llu\n", (unsigned long long)stx.stx_size);
  } else if (strcmp(op, "sys-cd") == 0) {
    printf("%s\n", syscall(SYS_chdir, a) == 0 ? "ok" : strerrorname_np(errno));
  } else if (strcmp(op, "sys-getpid") == 0) {
    printf("%s\n", syscall(SYS_getpid) == getpid() ? "same" : "differs");
  } else if (strcmp(op, "fd-rel") == 0 || strcmp(op, "fd-dup") == 0 ||
             strcmp(op, "fd-dupfd") == 0 || strcmp(op, "fd-dup2") == 0) {
    /* a: a directory above a tree, opened by a name relative to "/"; b:
     * a file below it, opened relative to that descriptor or a copy. */
    if (chdir("/") != 0) return 1;
    /* a must begin with '/': skipping it turns "/usr" into "usr", which means the same directory
       from the root. */
    int fd = open(a + 1, O_RDONLY | O_DIRECTORY);
    int use = fd;
    /* Only "fd-dup" has 'd' at index 3 and ends after six characters; "fd-dupfd" and "fd-dup2" go
       on. */
    if (op[3] == 'd' && op[6] == '\0') use = dup(fd);
    /* Gives the lowest free descriptor from 5000 up, so the process limit on open files must be
       higher than that. */
    if (strcmp(op, "fd-dupfd") == 0) use = fcntl(fd, F_DUPFD_CLOEXEC, 5000);
    if (strcmp(op, "fd-dup2") == 0) use = dup2(fd, 4500) == 4500 ? 4500 : -1;
    show_fd(openat(use, b, O_RDONLY));
    close(fd);
    if (use != fd) close(use);
  } else {
    return 0;
  }
  return 1;
}
