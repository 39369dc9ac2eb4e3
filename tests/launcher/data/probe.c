/* The program inside the test bundles: reports what it was started with, or
   does what CORVANE_TEST_ACTION asks. Uses nothing but the C library. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t counts[65];

static void on_signal(int signo) {
  counts[signo]++;
}

/* SIGINT, SIGTERM or SIGHUP once one other than except (0: any) has come,
   waiting at most a minute for it; 0 when none came. */
static int wait_for_signal(int except) {
  for (int waited = 0; waited < 600; waited++) {
    for (int signo = 1; signo < 65; signo++) {
      if (signo != except && counts[signo] > 0) return signo;
    }
    /* Cut short by a signal, so that it is seen at once. */
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, NULL);
  }
  return 0;
}

static const char *signal_name(int signo) {
  return signo == SIGINT    ? "SIGINT"
         : signo == SIGTERM ? "SIGTERM"
         : signo == SIGHUP  ? "SIGHUP"
                            : "none";
}

/* The bundle directory's path with rel appended ("" for the directory). */
static void in_bundle(char *path, size_t size, const char *rel) {
  snprintf(path, size, "%s%s%s", getenv("CORVANE_BUNDLE_DIR"), *rel ? "/" : "", rel);
}

/* Makes the directories of rel below the bundle directory. */
static int make_dirs(const char *rel) {
  char path[4096], sub[4096];
  for (const char *slash = rel; (slash = strchr(slash, '/')) != NULL; slash++) {
    snprintf(sub, sizeof sub, "%.*s", (int)(slash - rel), rel);
    in_bundle(path, sizeof path, sub);
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
  }
  in_bundle(path, sizeof path, rel);
  return *rel == '\0' || mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

static void report(int argc, char **argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; i++) printf("argv[%d]=%s\n", i, argv[i]);
  const char *names[] = {"CORVANE_BUNDLE_DIR", "CORVANE_PROG_PATH"};
  for (int i = 0; i < 2; i++) {
    const char *v = getenv(names[i]);
    printf("%s=%s\n", names[i], v ? v : "<unset>");
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n < 0 ? 0 : n] = 0;
  printf("exe=%s\n", exe);
  struct sigaction xfsz;
  sigaction(SIGXFSZ, NULL, &xfsz);
  printf("SIGXFSZ=%s\n", xfsz.sa_handler == SIG_IGN   ? "ignored"
                         : xfsz.sa_handler == SIG_DFL ? "default"
                                                      : "caught");
}

int main(int argc, char **argv) {
  const char *action = getenv("CORVANE_TEST_ACTION");
  if (action == NULL) {
    report(argc, argv);
    return 0;
  }
  if (strncmp(action, "exit:", 5) == 0) return atoi(action + 5);
  if (strncmp(action, "signal:", 7) == 0) {
    int signo = atoi(action + 7);
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    sigprocmask(SIG_UNBLOCK, &one, NULL);
    if (signo == SIGSEGV) *(volatile int *)0 = 1;
    raise(signo);
    return 100;
  }
  if (strcmp(action, "cpus") == 0) {
    /* The CPUs it may run on, one number a line, in order. */
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &set)) printf("%d\n", cpu);
    return 0;
  }
  if (strcmp(action, "rerun") == 0) {
    /* Elsewhere, runs its own file again: its loader path must not depend
       on the directory it was started in. */
    if (chdir("/") != 0) return 97;
    unsetenv("CORVANE_TEST_ACTION");
    execv(argv[0], argv);
    perror(argv[0]);
    return 96;
  }
  if (strcmp(action, "locked") == 0) {
    /* Takes its own rights away below its bundle directory, and links out
       of it to CORVANE_TEST_OUTSIDE, which clean-up must not touch. */
    char path[4096];
    const char *dir = getenv("CORVANE_BUNDLE_DIR");
    snprintf(path, sizeof path, "%s/locked", dir);
    if (mkdir(path, 0700) != 0) return 95;
    snprintf(path, sizeof path, "%s/locked/inner", dir);
    if (mkdir(path, 0700) != 0) return 95;
    snprintf(path, sizeof path, "%s/locked/inner/file", dir);
    FILE *f = fopen(path, "w");
    if (f == NULL) return 95;
    fclose(f);
    snprintf(path, sizeof path, "%s/locked/outside", dir);
    if (symlink(getenv("CORVANE_TEST_OUTSIDE"), path) != 0) return 95;
    snprintf(path, sizeof path, "%s/locked/inner", dir);
    if (chmod(path, 0) != 0) return 95;
    snprintf(path, sizeof path, "%s/locked", dir);
    if (chmod(path, 0500) != 0) return 95;
    return 0;
  }
  if (strncmp(action, "bind", 4) == 0) {
    /* Bind-mounts CORVANE_TEST_OUTSIDE at CORVANE_TEST_AT below the bundle
       directory ("" for the directory itself): clean-up must leave it. A
       file goes over a new file, a directory over a directory. */
    const char *at = getenv("CORVANE_TEST_AT");
    const char *outside = getenv("CORVANE_TEST_OUTSIDE");
    char path[4096];
    in_bundle(path, sizeof path, at);
    struct stat st;
    int made = -1;
    if (stat(outside, &st) == 0 && S_ISREG(st.st_mode)) {
      char dirs[4096];
      snprintf(dirs, sizeof dirs, "%s", at);
      char *slash = strrchr(dirs, '/');
      if (slash != NULL) *slash = '\0';
      int fd = slash == NULL || make_dirs(dirs) == 0 ? open(path, O_WRONLY | O_CREAT, 0600) : -1;
      made = fd >= 0 && close(fd) == 0 ? 0 : -1;
    } else {
      made = make_dirs(at);
    }
    if (made != 0 || mount(outside, path, NULL, MS_BIND, NULL) != 0) {
      perror(path);
      return 99;
    }
    if (strcmp(action, "bind-wait") != 0) return 0;
    action = "wait";
  }
  if (strncmp(action, "deep", 4) == 0) {
    /* A tree deeper than the descriptors a low RLIMIT_NOFILE leaves, with a
       file and a link on every level. */
    char rel[4096] = "", path[4096];
    for (int level = 0; level < 40; level++) {
      strcat(rel, level == 0 ? "d" : "/d");
      if (make_dirs(rel) != 0) return 93;
      char file[4200];
      in_bundle(path, sizeof path, rel);
      snprintf(file, sizeof file, "%s/f", path);
      FILE *f = fopen(file, "w");
      if (f == NULL || fclose(f) != 0) return 93;
      snprintf(file, sizeof file, "%s/l", path);
      if (symlink("f", file) != 0) return 93;
    }
    if (strcmp(action, "deep-wait") != 0) return 0;
    action = "wait";
  }
  if (strcmp(action, "wait") == 0 || strcmp(action, "wait-count") == 0 ||
      strcmp(action, "wait-default") == 0 || strcmp(action, "wait-stubborn") == 0) {
    if (strcmp(action, "wait-stubborn") == 0) {
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
    } else if (strcmp(action, "wait-default") != 0) {
      signal(SIGINT, on_signal);
      signal(SIGTERM, on_signal);
      signal(SIGHUP, on_signal);
    }
    printf("ready %d\n", (int)getpid());
    fflush(stdout);
    const int first = wait_for_signal(0);
    /* At once, for whoever may end the program soon after. */
    printf("first %s\n", signal_name(first));
    fflush(stdout);
    /* wait-count: until the test's closing signal, of another kind, which
       it sends once it has read the line above: a second copy of the first
       signal, sent before it, is counted by then. */
    if (strcmp(action, "wait-count") == 0) wait_for_signal(first);
    printf("SIGINT=%d SIGTERM=%d SIGHUP=%d\n", counts[SIGINT], counts[SIGTERM], counts[SIGHUP]);
    return counts[SIGINT] + counts[SIGTERM] + counts[SIGHUP];
  }
  if (strcmp(action, "mount") == 0) {
    /* A busy mount point cannot be removed: the launcher's clean-up fails. */
    char path[4096];
    snprintf(path, sizeof path, "%s/busy", getenv("CORVANE_BUNDLE_DIR"));
    if (mkdir(path, 0700) != 0 || mount("none", path, "tmpfs", 0, NULL) != 0) {
      perror(path);
      return 99;
    }
    return 0;
  }
  if (strcmp(action, "big-files") == 0 || strcmp(action, "big-files-busy") == 0) {
    /* More large files than the clean-up unlinks at once, one below a
       directory and a link to one; with -busy also one that is a mount
       point, so that its removal fails. */
    const char *dir = getenv("CORVANE_BUNDLE_DIR");
    static char chunk[64 * 1024];
    char path[4096];
    snprintf(path, sizeof path, "%s/sub", dir);
    if (mkdir(path, 0700) != 0) return 94;
    for (int i = 0; i < 11; i++) {
      if (i < 10)
        snprintf(path, sizeof path, "%s/big%d", dir, i);
      else
        snprintf(path, sizeof path, "%s/sub/big", dir);
      FILE *f = fopen(path, "w");
      if (f == NULL) return 94;
      for (int k = 0; k < 64 + i; k++) fwrite(chunk, 1, sizeof chunk, f);
      if (fclose(f) != 0) return 94;
    }
    snprintf(path, sizeof path, "%s/big-link", dir);
    if (symlink("big0", path) != 0) return 94;
    if (strcmp(action, "big-files-busy") == 0) {
      snprintf(path, sizeof path, "%s/big9", dir);
      if (mount("/dev/null", path, NULL, MS_BIND, NULL) != 0) {
        perror(path);
        return 99;
      }
    }
    return 0;
  }
  fprintf(stderr, "unknown action %s\n", action);
  return 98;
}
