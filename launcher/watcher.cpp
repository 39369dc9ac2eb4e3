// The watcher: a second process, forked before the bundle directory exists,
// that ends the program and removes the directory when the launcher dies
// without having done so itself (SIGKILL, SIGHUP, a signal it does not
// handle). It learns of the launcher's death by the end of a pipe whose write
// end only the launcher holds (close-on-exec, so the program never has it).
//
// Messages on that pipe, each written whole (far below PIPE_BUF):
//   'P' + pid_t  the program's pid, sent by the forked child before its exec
//   'R'          the program has been reaped: forget it
//   'D'          the launcher cleaned up itself: end without doing anything
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/error.h"
#include "launcher/internal.h"
#include "posix/fd.h"

namespace {

int command_write_fd = -1;  // the launcher's write end; -1 once finished
pid_t watcher_pid = 0;

// Grace between SIGTERM and SIGKILL, then the wait for the end after SIGKILL.
constexpr int kGraceMs = 500;
constexpr int kKillWaitMs = 1000;

// Signals a terminal or a caller sends to a whole group or session: the
// watcher must outlive the launcher to do its work.
constexpr int kIgnored[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                            SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2};

bool read_all(int fd, void *data, size_t len) {
  auto *p = static_cast<uint8_t *>(data);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes one message without dying of SIGPIPE should the watcher be gone.
void send_message(const void *message, size_t len) {
  if (command_write_fd < 0) return;
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  (void)write_all(command_write_fd, message, len);
  sigaction(SIGPIPE, &old, nullptr);
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An ended process that nobody has reaped yet; false without /proc.
bool is_zombie(pid_t pid) {
  char path[32], stat[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
  const char *paren = strrchr(stat, ')');
  return paren != nullptr && paren[1] == ' ' && paren[2] == 'Z';
}

// The program is not the watcher's child: a pidfd tells its end without a
// race on pid reuse; without one (old kernel, emulator) kill(pid, 0) does.
bool wait_gone(pid_t pid, int pidfd, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int left = static_cast<int>(end - now_ms());
    if (pidfd >= 0) {
      pollfd p = {pidfd, POLLIN, 0};
      int r = poll(&p, 1, left > 0 ? left : 0);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    } else {
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      if (is_zombie(pid)) return true;
      usleep(10 * 1000);
    }
    if (left <= 0) return false;
  }
}

void signal_program(pid_t pid, int pidfd, int signo) {
  if (pidfd >= 0) {
    // A pidfd never names another process; only without the call itself
    // fall back to the pid.
    if (syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0 || errno != ENOSYS) return;
  }
  kill(pid, signo);
}

void close_fds(unsigned lo, unsigned hi) {
  if (lo > hi || syscall(SYS_close_range, lo, hi, 0) == 0) return;
  rlimit lim;
  unsigned cap = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                     ? static_cast<unsigned>(lim.rlim_cur)
                     : 65536u;
  for (unsigned fd = lo; fd <= hi && fd < cap; fd++) close(static_cast<int>(fd));
}

void close_all_but(int a, int b) {
  const unsigned lo = static_cast<unsigned>(a < b ? a : b);
  const unsigned hi = static_cast<unsigned>(a < b ? b : a);
  if (lo > 0) close_fds(0, lo - 1);
  if (hi > lo + 1) close_fds(lo + 1, hi - 1);
  close_fds(hi + 1, ~0u);
}

[[noreturn]] void watch(int command_fd, int reply_fd, char *dir, bool keep) {
  setpgid(0, 0);  // out of the terminal's foreground group
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signo : kIgnored) sigaction(signo, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing of the caller's: no terminal, no pipe someone reads to its end.
  close_all_but(command_fd, reply_fd);
  if (chdir("/") != 0) {
    // Harmless: every path used below is absolute.
  }

  int32_t result = mkdtemp(dir) != nullptr ? 0 : errno;
  // The result and the name in one write: the launcher, waiting for both,
  // is woken once rather than twice, each time maybe on another CPU that
  // has to be woken itself.
  char reply[sizeof result + PATH_MAX];
  size_t name_len = result == 0 ? strlen(dir) : 0;
  if (name_len > sizeof reply - sizeof result) {
    // Cannot happen: the kernel takes no path of PATH_MAX bytes or more.
    (void)rmdir(dir);
    result = ENAMETOOLONG;
    name_len = 0;
  }
  memcpy(reply, &result, sizeof result);
  memcpy(reply + sizeof result, dir, name_len);
  (void)write_all(reply_fd, reply, sizeof result + name_len);
  close(reply_fd);
  if (result != 0) _exit(0);

  pid_t program = 0;
  int pidfd = -1;
  uint8_t buf[64];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(command_fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    while (used < have) {
      uint8_t kind = buf[used];
      if (kind == 'D') _exit(0);
      if (kind == 'R') {
        program = 0;
        if (pidfd >= 0) close(pidfd);
        pidfd = -1;
        used++;
      } else if (kind == 'P') {
        if (have - used < 1 + sizeof(pid_t)) break;
        memcpy(&program, buf + used + 1, sizeof(pid_t));
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
        used += 1 + sizeof(pid_t);
      } else {
        used++;  // cannot happen: only the launcher writes here
      }
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }

  // The launcher is gone without saying it cleaned up.
  if (program > 0) {
    signal_program(program, pidfd, SIGTERM);
    if (!wait_gone(program, pidfd, kGraceMs)) {
      signal_program(program, pidfd, SIGKILL);
      (void)wait_gone(program, pidfd, kKillWaitMs);
    }
  }
  if (!keep) (void)remove_tree(dir);
  _exit(0);
}

}  // namespace

int watcher_start(const char *tmpl, char **out_dir) {
  int command[2], reply[2];
  if (pipe2(command, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0)
    error(2, errno, "Failed to start the watcher process");
  char *dir = strdup(tmpl);
  if (dir == nullptr) error(2, 0, "Failed to allocate path string");
  const bool keep = caller_setting("CORVANE_KEEP_TEMPS") != nullptr;
  pid_t pid = fork();
  if (pid < 0) error(2, errno, "Failed to start the watcher process");
  if (pid == 0) {
    close(command[1]);
    close(reply[0]);
    watch(command[0], reply[1], dir, keep);
  }
  close(command[0]);
  close(reply[1]);
  command_write_fd = command[1];
  watcher_pid = pid;
  int32_t result = 0;
  if (!read_all(reply[0], &result, sizeof result))
    result = EPIPE;
  else if (result == 0 && !read_all(reply[0], dir, strlen(dir)))
    result = EPIPE;
  close(reply[0]);
  if (result != 0) {
    watcher_finish();
    free(dir);
    return result;
  }
  *out_dir = dir;
  return 0;
}

void watcher_register_program() {
  uint8_t message[1 + sizeof(pid_t)] = {'P'};
  pid_t self = getpid();
  memcpy(message + 1, &self, sizeof self);
  send_message(message, sizeof message);
}

void watcher_program_reaped() {
  send_message("R", 1);
}

void watcher_finish() {
  if (command_write_fd < 0) return;
  send_message("D", 1);
  close(command_write_fd);
  command_write_fd = -1;
  int status;
  while (waitpid(watcher_pid, &status, 0) < 0 && errno == EINTR) {
  }
  watcher_pid = 0;
}
