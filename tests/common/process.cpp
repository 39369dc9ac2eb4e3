#include "tests/common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char **environ;

namespace {

// Applies the edits in order, so a later one for the same name wins. "A=b=c" has the name "A", and
// matching on "A=" leaves a variable "AB" alone. Dropping the old entry before adding the new one
// avoids duplicates.
std::vector<std::string> edited_env(const env_edits &edits) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
  for (const std::string &edit : edits) {
    bool unset = !edit.empty() && edit[0] == '-';
    std::string name = unset ? edit.substr(1) : edit.substr(0, edit.find('='));
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string &v) { return v.rfind(name + "=", 0) == 0; }),
              env.end());
    if (!unset) env.push_back(edit);
  }
  return env;
}

// The pointers refer into v, which must stay alive and unchanged until exec; the final null ends
// the list as exec expects.
std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> p;
  for (std::string &s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// stdin as a file holding input: nothing to feed while the outputs are read,
// and no SIGPIPE when the program leaves input unread.
int input_fd(const std::string &input) {
  int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The child shares this file offset; without the rewind it would start at the end and read
  // nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

process start(const std::vector<std::string> &argv, const run_options &opts) {
  std::vector<std::string> env = edited_env(opts.env);
  std::vector<std::string> args = argv;
  std::vector<char *> envp = c_strings(env);
  std::vector<char *> argp = c_strings(args);
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs, which could otherwise hold a pipe open
  // and delay its end of file. The dup2 copies in the child do not carry the flag, so they survive
  // exec.
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
  int in = input_fd(opts.input);
  process p;
  p.timeout_ms = opts.timeout_ms;
  p.pid = fork();
  // A pid of -1 would later signal every process there is (kill(-1, ...)).
  if (p.pid < 0) abort();
  if (p.pid == 0) {
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    char *no_args[] = {nullptr};
    execvpe(argp[0], opts.empty_argv ? no_args : argp.data(), envp.data());
    // _exit skips the atexit handlers and the flushing of stdio buffers copied from the parent.
    _exit(127);
  }
  close(in);
  // As long as the parent held a write end, finish() would not see end of file.
  close(out[1]);
  close(err[1]);
  p.out = out[0];
  p.err = err[0];
  return p;
}

// Takes one byte at a time, so whatever follows the newline stays in the pipe for the next call or
// for finish().
std::string process::read_line(int wait_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return "";
    if (read(out, &c, 1) != 1) return "";
    line += c;
    if (c == '\n') return line;
  }
}

// Both pipes are polled together, since a child blocked on a full stderr would never finish its
// stdout.
run_result process::finish() {
  run_result r;
  const long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    // Clamped at 0 because poll takes a negative time as no limit.
    int wait_ms = deadline < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - now_ms()));
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Timed out: a descendant may hold the pipes open, so stop reading them.
      if (n == 0) {
        if (pid > 0) kill(pid, SIGKILL);
        r.timed_out = true;
      }
      for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  out = err = -1;
  int status = 0;
  pid_t got;
  // Reaping comes after the pipes are done, and a signal arriving meanwhile just restarts the
  // wait.
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got == pid) {
    if (WIFEXITED(status)) {
      r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.term_signal = WTERMSIG(status);
      // A SIGKILL, number 9, gives 137.
      r.exit_status = 128 + r.term_signal;
    }
  }
  return r;
}

run_result run(const std::vector<std::string> &argv, const run_options &opts) {
  return start(argv, opts).finish();
}

run_result sh(const std::string &command, const run_options &opts) {
  return run({"/bin/sh", "-c", command}, opts);
}

bool sh_ok(const std::string &command, std::string *out) {
  run_result r = sh("set -e; " + command);
  if (out != nullptr) *out = r.out;
  if (r.exit_status != 0) {
    ADD_FAILURE() << "command failed (status " << r.exit_status << "): " << command << "\n"
                  << r.err;
    return false;
  }
  return true;
}

bool eventually(const std::function<bool()> &pred, int timeout_ms) {
  // Counts the sleeps, not the time pred takes: with 25 the checks come at 0, 10, 20 and 30.
  for (int waited = 0;; waited += 10) {
    if (pred()) return true;
    if (waited >= timeout_ms) return pred();
    usleep(10 * 1000);
  }
}

namespace {

// Gone, or a zombie: ended, only not reaped yet by its parent.
bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string stat;
  if (FILE *f = fopen(path, "re")) {
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    stat.assign(buf, n);
    fclose(f);
  }
  const size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

}  // namespace

bool when_process_ends(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    return eventually([&] { return has_ended(pid); }, timeout_ms);
  }
  const long long deadline = now_ms() + timeout_ms;
  int n;
  do {
    pollfd p = {fd, POLLIN, 0};
    n = poll(&p, 1, static_cast<int>(std::max(0LL, deadline - now_ms())));
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0;
}

bool no_children_left(int timeout_ms) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &old);
  const long long deadline = now_ms() + timeout_ms;
  bool none = false;
  for (;;) {
    pid_t got;
    while ((got = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (got < 0 && errno == ECHILD) {
      none = true;
      break;
    }
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    // An end since the reap above is pending already and returns at once.
    const timespec ts = {static_cast<time_t>(left / 1000),
                         static_cast<long>(left % 1000) * 1000000};
    sigtimedwait(&chld, nullptr, &ts);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return none;
}

// Single quotes stop all expansion; a quote inside closes the string, adds an escaped one and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
