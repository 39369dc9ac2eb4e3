/* Runs the path calls named on its command line, one line of output each,
 * for the tests of libcorvane-view.so: "OP ARG[ ARG2]" per argument. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "view_probe.h"

/* Performs one operation per command-line argument, mostly a C library call on a path, and prints
   what came back, or the name of the error, as a line of text. main splits an argument into the
   operation and up to two operands and calls run, which compares the operation's name with those
   it knows and leaves the others to probe_more. show_fd ends the operations that print through a
   descriptor: it takes the descriptor or the failed result, reports it and closes it. Process
   state carries over, so a cd changes how later relative paths resolve. */
void show_fd(int fd) {
  if (fd < 0) {
    printf("error %s\n", strerrorname_np(errno));
    return;
  }
  char buf[256];
  /* One byte is kept for the terminator, so at most 255 bytes of the first line are shown. */
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) n = 0;
  buf[n] = '\0';
  char *nl = strchr(buf, '\n');
  if (nl != NULL) *nl = '\0';
  printf("%s\n", buf);
}

static int by_name(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

static void run(const char *op, const char *a, const char *b) {
  if (strcmp(op, "cat") == 0) {
    show_fd(open(a, O_RDONLY));
  } else if (strcmp(op, "fopen") == 0) {
    FILE *f = fopen(a, "r");
    char line[256] = "";
    if (f == NULL) {
      printf("error %s\n", strerrorname_np(errno));
      return;
    }
    if (fgets(line, sizeof line, f) == NULL) line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\n")] = '\0';
    printf("%s\n", line);
  } else if (strcmp(op, "cd") == 0) {
    printf("%s\n", chdir(a) == 0 ? "ok" : strerrorname_np(errno));
  } else if (strcmp(op, "openat") == 0) {
    int dir = open(a, O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
      printf("error %s\n", strerrorname_np(errno));
      return;
    }
    /* show_fd reads errno before close(dir) could change it, and closes the file's descriptor
       itself. */
    show_fd(openat(dir, b, O_RDONLY));
    close(dir);
  } else if (strcmp(op, "stat") == 0) {
    struct stat st;
    if (stat(a, &st) != 0)
      printf("error %s\n", strerrorname_np(errno));
    else
      printf("%s\n", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other");
  } else if (strcmp(op, "access") == 0) {
    printf("%s\n", access(a, R_OK) == 0 ? "ok" : strerrorname_np(errno));
  } else if (strcmp(op, "pwd") == 0) {
    char buf[PATH_MAX];
    printf("%s\n", getcwd(buf, sizeof buf) != NULL ? buf : strerrorname_np(errno));
  } else if (strcmp(op, "realpath") == 0) {
    char *r = realpath(a, NULL);
    printf("%s\n", r != NULL ? r : strerrorname_np(errno));
    free(r);
  } else if (strcmp(op, "readlink") == 0) {
    char buf[PATH_MAX];
    ssize_t n = readlink(a, buf, sizeof buf - 1);
    if (n < 0) {
      printf("error %s\n", strerrorname_np(errno));
      return;
    }
    buf[n] = '\0';
    printf("%s\n", buf);
  } else if (strcmp(op, "ls") == 0) {
    DIR *d = opendir(a);
    if (d == NULL) {
      printf("error %s\n", strerrorname_np(errno));
      return;
    }
    char *names[64];
    size_t n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && n < 64)
      if (e->d_name[0] != '.') names[n++] = strdup(e->d_name);
    closedir(d);
    /* readdir gives names in no set order, so they are sorted to make the output repeatable. */
    qsort(names, n, sizeof names[0], by_name);
    for (size_t i = 0; i < n; i++) {
      printf("%s%s", i ? " " : "", names[i]);
      free(names[i]);
    }
    printf("\n");
  } else if (strcmp(op, "run") == 0 || strcmp(op, "runp") == 0) {
    /* a: the program (by path, or searched in PATH for runp), b: its argument */
    fflush(stdout);
    /* Without the flush before the fork, text still in the stdout buffer could be printed by both
       processes. */
    pid_t pid = fork();
    if (pid == 0) {
      char *argv[] = {(char *)a, (char *)b, NULL};
      /* The character after "run" is 'p' for runp and the terminating NUL for run. */
      if (op[3] == 'p')
        execvp(a, argv);
      else
        execv(a, argv);
      /* Reached only when exec failed. _exit does not flush stdio, hence the flush by hand. */
      printf("error %s\n", strerrorname_np(errno));
      fflush(stdout);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  } else if (strcmp(op, "sh") == 0) {
    /* The host's shell, with a: the command. */
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", a, (char *)NULL);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  } else if (strcmp(op, "dlopen") == 0) {
    void *h = dlopen(a, RTLD_NOW);
    printf("%s\n", h != NULL ? "loaded" : "error");
  } else if (strcmp(op, "env") == 0) {
    const char *v = getenv(a);
    printf("%s\n", v != NULL ? v : "(unset)");
  } else if (!probe_more(op, a, b)) {
    printf("unknown %s\n", op);
  }
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    /* "OP A B", or "sh COMMAND..." */
    char op[32] = "", a[PATH_MAX] = "", b[PATH_MAX] = "";
    int at = 0;
    /* %n stores how far the scan got, spaces after the name included: for "cat /etc/x" at is 4 and
       the operands start there. A blank argument yields no name and is skipped. */
    if (sscanf(argv[i], "%31s %n", op, &at) < 1) continue;
    if (strcmp(op, "sh") == 0)
      snprintf(a, sizeof a, "%s", argv[i] + at);
    else
      sscanf(argv[i] + at, "%4095s %4095s", a, b);
    run(op, a, b);
    fflush(stdout);
  }
  return 0;
}
