#include "tools/corvane/io/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Plain buffers behind flags: the handler reads a path only while its flag
// is set, and a setter clears the flag before it writes the buffer.
char file_path[PATH_MAX];
std::atomic<bool> file_set{false};
char dir_path[PATH_MAX];
std::atomic<int> dir_fd{-1};
std::atomic<pid_t> child{0};
std::atomic<bool> installed{false};
bool caught[NSIG];  // which signals got the handler

void copy_path(char *to, const char *from) {
  size_t n = strlen(from);
  if (n >= PATH_MAX) n = PATH_MAX - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

void on_signal(int sig) {
  const int saved = errno;
  if (pid_t c = child.exchange(0); c > 0) {
    kill(c, SIGKILL);
    while (waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (file_set.exchange(false)) unlink(file_path);
  if (int fd = dir_fd.exchange(-1); fd >= 0) {
    empty_flat_dir(fd);
    rmdir(dir_path);
  }
  // Ended by the same signal: the default action, taken once this returns
  // and the signal is no longer blocked.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

}  // namespace

void interrupt_install() {
  if (installed.exchange(true)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : SIGNALS) sigaddset(&sa.sa_mask, s);
  for (int s : SIGNALS) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    caught[s] = sigaction(s, &sa, nullptr) == 0;
  }
}

void interrupt_test_pause(const char *point) {
  const char *want = getenv("CORVANE_TEST_PAUSE");
  if (want == nullptr || strcmp(want, point) != 0) return;
  printf("corvane-test: paused at %s\n", point);
  fflush(stdout);
  for (;;) pause();
}

void interrupt_in_child() {
  for (int s : SIGNALS)
    if (caught[s]) signal(s, SIG_DFL);
}

void interrupt_set_file(const char *path) {
  file_set.store(false);
  if (path == nullptr) return;
  copy_path(file_path, path);
  file_set.store(true);
}

void interrupt_set_dir(int fd, const char *path) {
  dir_fd.store(-1);
  if (fd < 0 || path == nullptr) return;
  copy_path(dir_path, path);
  dir_fd.store(fd);
}

void interrupt_set_child(pid_t pid) {
  child.store(pid);
}

interrupt_block::interrupt_block() {
  sigset_t block;
  sigemptyset(&block);
  for (int s : SIGNALS) sigaddset(&block, s);
  held_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
}

interrupt_block::~interrupt_block() {
  release();
}

void interrupt_block::release() {
  if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  held_ = false;
}

int empty_flat_dir(int fd) {
  // getdents64 rather than readdir: no allocation, usable in a handler.
  // Passes repeat while they remove something, as unlinking while reading
  // may make a pass miss entries.
  struct entry {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[4096];
  for (;;) {
    int removed = 0, left = 0;
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    for (;;) {
      const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        const auto *e = reinterpret_cast<const entry *>(buf + off);
        off += e->reclen;
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        if (e->type != DT_DIR && unlinkat(fd, e->name, 0) == 0)
          ++removed;
        else
          ++left;
      }
    }
    if (removed == 0) return left;
  }
}

}  // namespace corvane
