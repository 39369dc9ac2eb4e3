#include "tools/corvane/trace/internal/tracer.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/resolve.h"
#include "tools/corvane/trace/internal/syscalls.h"

namespace corvane {
namespace {

constexpr size_t PATH_LIMIT = 4096;  // PATH_MAX: the kernel takes no longer path

// A call seen at its entry, completed at its exit.
struct pending_call {
  const syscall_shape *shape = nullptr;
  std::string path;  // empty: nothing to record
  bool writes = false;
};

// Reads a NUL-terminated string at addr of process tid, a page at a time
// (a read that crosses into an unmapped page fails whole).
bool read_string(pid_t tid, uint64_t addr, std::string *out) {
  out->clear();
  while (out->size() < PATH_LIMIT) {
    char buf[256];
    // At addr 0x10f0 the first read takes 16 bytes and the following ones 256. Page sizes are
    // multiples of 256, so no read spans two pages, and a string that ends just before an unmapped
    // page is still read.
    size_t want = sizeof buf - (addr % sizeof buf);  // never across a 256-byte boundary
    iovec local{buf, want}, remote{reinterpret_cast<void *>(addr), want};
    ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    const char *nul = static_cast<const char *>(memchr(buf, 0, static_cast<size_t>(n)));
    if (nul != nullptr) {
      out->append(buf, static_cast<size_t>(nul - buf));
      return true;
    }
    out->append(buf, static_cast<size_t>(n));
    addr += static_cast<uint64_t>(n);
  }
  // No NUL within the limit: the kernel would refuse such a path as well.
  return false;
}

bool read_u64(pid_t tid, uint64_t addr, uint64_t *out) {
  iovec local{out, sizeof *out}, remote{reinterpret_cast<void *>(addr), sizeof *out};
  return process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *out);
}

// The path behind /proc/TID/<what> when it is one (not a pipe, a socket or
// a deleted file); "" otherwise.
std::string proc_link(pid_t tid, const std::string &what) {
  std::string link = "/proc/" + std::to_string(tid) + "/" + what;
  char buf[PATH_LIMIT];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without saying so, so a full buffer counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  std::string p(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() &&
      p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    return "";
  return p;
}

std::string fd_path(pid_t tid, uint64_t fd) {
  // The kernel takes a descriptor as an int; the upper half of the register may hold anything.
  return proc_link(tid, "fd/" + std::to_string(static_cast<int>(fd)));
}

// What the call at its entry names: the path and whether it writes.
pending_call decode(pid_t tid, const syscall_shape &s, const uint64_t *args) {
  pending_call c;
  c.shape = &s;
  // A listing has no path argument, so the name comes from its descriptor.
  if (s.path_arg < 0) {
    c.path = fd_path(tid, args[s.fd_arg]);
    return c;
  }
  std::string rel;
  // Early returns leave the path empty. The call still becomes pending, so its exit is waited for
  // and then recorded as nothing.
  if (!read_string(tid, args[s.path_arg], &rel)) return c;
  uint64_t flags = 0;
  if (s.flags_arg >= 0) {
    flags = args[s.flags_arg];
    // For openat2 the argument is a pointer, and the flags are read from the traced process's
    // memory.
    if (s.how_arg && !read_u64(tid, args[s.flags_arg], &flags)) return c;
  }
  const bool dirfd_given =
      s.dirfd_arg >= 0 && static_cast<int>(args[s.dirfd_arg]) != static_cast<int>(AT_FDCWD);
  if (rel.empty()) {
    // Only execveat of a descriptor names a new file this way; fstat-like
    // calls on a descriptor add nothing to what opening it said.
    if (s.use == path_use::executed && s.at_flags && (flags & AT_EMPTY_PATH) != 0 && dirfd_given)
      c.path = fd_path(tid, args[s.dirfd_arg]);
    return c;
  }
  if (rel[0] == '/') {
    c.path = lexical_normalize(rel);
  } else {
    // Relative names are resolved at the entry, because the task may change its directory or close
    // the descriptor later on.
    std::string base = dirfd_given ? fd_path(tid, args[s.dirfd_arg]) : proc_link(tid, "cwd");
    if (base.empty()) return c;
    c.path = lexical_normalize(base + "/" + rel);
  }
  // O_RDONLY with O_CREAT counts as writing, since the file may not have been there before the
  // run.
  if (s.use == path_use::opened && !s.at_flags)
    c.writes = s.creates || (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  return c;
}

uint8_t bits_of(const pending_call &c) {
  switch (c.shape->use) {
    case path_use::opened:
      return c.writes ? TRACE_WRITE : TRACE_READ;
    case path_use::executed:
      return TRACE_EXEC;
    case path_use::looked_up:
      return TRACE_LOOKUP;
    case path_use::read_link:
      return TRACE_LINK;
    case path_use::listed:
      return TRACE_LIST;
  }
  return 0;
}

// The child's side up to its exec. Only async-signal-safe calls: the
// parent may have threads.
[[noreturn]] void child_failed(int report_fd, int step) {
  // errno is taken before write can change it. Eight bytes are well below PIPE_BUF, so the parent
  // reads the whole message or none.
  int msg[2] = {step, errno};
  ssize_t ignored = write(report_fd, msg, sizeof msg);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void run_child(const char *program, char *const *argv, const sigset_t *mask,
                            pid_t parent, const sock_fprog *filter, int report_fd) {
  auto fail = [report_fd](int step) { child_failed(report_fd, step); };
  // Every signal is blocked until the parent's clean-up handlers are gone.
  interrupt_in_child();
  // Until the parent sets PTRACE_O_EXITKILL, this is what ends the program
  // when the parent dies; a parent already gone is seen by getppid.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  sigprocmask(SIG_SETMASK, mask, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) fail(0);
  for (int fd = 0; fd <= 2; ++fd)
    if (dup2(null, fd) < 0) fail(0);
  if (null > 2) close(null);
  setsid();
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) fail(1);
  // Refused (no seccomp in this kernel): the tracer then stops at every call.
  if (filter != nullptr && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter);
  raise(SIGSTOP);
  execv(program, argv);
  child_failed(report_fd, 2);
}

// Asks the kernel about the stopped child, which cannot report the result of its own seccomp call.
// The newline anchors the match at the start of a line, and 9 is the length of the text searched
// for.
bool seccomp_active(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char *at = strstr(buf, "\nSeccomp:");
  return at != nullptr && strtol(at + 9, nullptr, 10) == SECCOMP_MODE_FILTER;
}

// Blocks SIGCHLD (waited for with sigtimedwait) and puts back its action and
// the mask when done; SIGCHLD ignored would let children reap themselves.
class sigchld_scope {
 public:
  sigchld_scope() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &s, &old_mask_);
    struct sigaction dfl {};
    // The child inherits this default action too.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old_action_);
  }
  ~sigchld_scope() {
    sigaction(SIGCHLD, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  const sigset_t *old_mask() const { return &old_mask_; }

 private:
  sigset_t old_mask_;
  struct sigaction old_action_;
};

// The tgid of a traced task (a thread's process), or 0 when it is gone.
pid_t process_of(pid_t tid) {
  std::string path = "/proc/" + std::to_string(tid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char *at = strstr(buf, "\nTgid:");
  return at != nullptr ? static_cast<pid_t>(strtol(at + 6, nullptr, 10)) : 0;
}

// What a process runs, to name it: its executable, or its command name.
std::string name_of(pid_t pid) {
  std::string exe = proc_link(pid, "exe");
  if (!exe.empty()) return exe;
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return "?";
  std::string comm(buf, static_cast<size_t>(n));
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

using tracer_clock = std::chrono::steady_clock;

// The run, in three steps: start (the program stopped at its first
// instruction, traced with the options), the wait loop (every stop until
// no traced task is left) and the report (how the start went).
class tracer {
 public:
  tracer(const trace_request &req, trace_report *out) : req_(req), out_(out) {}
  ~tracer() {
    if (report_fd_ >= 0) close(report_fd_);
  }

  // child_mask: the signal mask the program starts with.
  bool start(const sigset_t *child_mask, std::string *err);
  void wait_all();
  bool start_report(std::string *err);

 private:
  void resume(pid_t t, int sig) {
    bool step = !out_->filtered || pending_.count(t) != 0;
    // Fails only for a task killed meanwhile, whose end is reported next.
    ptrace(step ? PTRACE_SYSCALL : PTRACE_CONT, t, nullptr,
           reinterpret_cast<void *>(static_cast<intptr_t>(sig)));
  }
  void on_stop(pid_t t, int st);
  void on_end(pid_t t, int st);
  void on_syscall_stop(pid_t t);
  void on_event(pid_t t, int event);
  void entry(pid_t t, uint32_t arch, uint64_t nr, const uint64_t *args);
  void record(const pending_call &c) {
    if (!c.path.empty()) out_->paths[c.path] |= bits_of(c);
  }
  // The next moment the loop must act at without a stop: the timeout, or
  // a step in ending what the program left running.
  tracer_clock::time_point next_step() const;
  void take_step(tracer_clock::time_point now);
  void kill_all() {
    for (pid_t t : live_) kill(t, SIGKILL);
  }

  const trace_request &req_;
  trace_report *out_;
  int report_fd_ = -1;  // the child's report of a failed start
  tracer_clock::time_point started_at_, deadline_, root_ended_at_;
  pid_t root_ = -1;
  bool root_ended_ = false;
  int ending_ = 0;  // 0: nothing sent; 1: SIGTERM sent; 2: SIGKILL sent
  // live_ holds the tasks whose end has not been seen, and the main loop runs until it is empty.
  // started_ keeps ids after their end and tells a task's first stop from later ones.
  std::set<pid_t> live_, started_;
  // The watched call each task is in; one is enough, as a task makes one call at a time.
  std::map<pid_t, pending_call> pending_;
};

void tracer::entry(pid_t t, uint32_t arch, uint64_t nr, const uint64_t *args) {
  // Call numbers mean something else in another ABI. The filter lets those calls through, but
  // without a filter they stop here too.
  if (arch != host_audit_arch()) return;
  const syscall_shape *s = find_syscall(nr);
  if (s == nullptr) return;
  ++out_->calls;
  pending_[t] = decode(t, *s, args);
}

void tracer::on_syscall_stop(pid_t t) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void *>(sizeof info), &info) <= 0) return;
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
    entry(t, info.arch, info.entry.nr, info.entry.args);
    return;
  }
  if (info.op != PTRACE_SYSCALL_INFO_EXIT) return;
  // Without a filter, exits of unwatched calls arrive here as well and have nothing pending.
  auto it = pending_.find(t);
  if (it == pending_.end()) return;
  // A successful exec is recorded at its event (this exit then follows).
  if (!info.exit.is_error && it->second.shape->use != path_use::executed) record(it->second);
  pending_.erase(it);
}

void tracer::on_event(pid_t t, int event) {
  unsigned long msg = 0;
  switch (event) {
    case PTRACE_EVENT_SECCOMP: {
      __ptrace_syscall_info info{};
      // This stop comes before the call runs, so the arguments are read as at an entry stop.
      if (ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void *>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_SECCOMP)
        entry(t, info.arch, info.seccomp.nr, info.seccomp.args);
      break;
    }
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
      if (ptrace(PTRACE_GETEVENTMSG, t, nullptr, &msg) == 0) {
        // The child may already have been added by its own first stop; inserting it twice does no
        // harm.
        live_.insert(static_cast<pid_t>(msg));
      }
      break;
    case PTRACE_EVENT_EXEC: {
      // A thread other than the leader that execs takes the leader's id.
      if (ptrace(PTRACE_GETEVENTMSG, t, nullptr, &msg) == 0 && static_cast<pid_t>(msg) != t) {
        // The pending execve was filed under the thread's former id, while its exit will be
        // reported under the leader's. The former id gets no end of its own, so leaving it in
        // live_ would keep the loop waiting.
        pid_t former = static_cast<pid_t>(msg);
        auto f = pending_.find(former);
        if (f != pending_.end()) {
          pending_[t] = f->second;
          pending_.erase(f);
        }
        live_.erase(former);
      }
      auto it = pending_.find(t);
      if (it != pending_.end() && it->second.shape->use == path_use::executed) {
        record(it->second);
        // The entry stays, with no path, so that resume still asks for the exit stop, which then
        // erases it.
        it->second.path.clear();
      }
      break;
    }
    default:
      break;
  }
}

bool tracer::start(const sigset_t *child_mask, std::string *err) {
  std::vector<char *> argv;
  for (const std::string &a : req_.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<sock_filter> filter = watch_filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  int report[2];
  if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    *err = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  started_at_ = tracer_clock::now();
  deadline_ = started_at_ + std::chrono::milliseconds(req_.timeout_ms);
  sigset_t all, held;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &held);
  const pid_t parent = getpid();
  root_ = fork();
  if (root_ == 0)
    run_child(req_.program.c_str(), argv.data(), child_mask, parent,
              req_.watch_every_call ? nullptr : &prog, report[1]);
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  close(report[1]);
  report_fd_ = report[0];
  if (root_ < 0) {
    *err = std::string("cannot fork: ") + strerror(errno);
    return false;
  }
  live_.insert(root_);
  started_.insert(root_);
  int st = 0;
  if (waitpid(root_, &st, __WALL) != root_ || !WIFSTOPPED(st)) {
    live_.clear();  // it ended before its stop: the report says why
    return true;
  }
  out_->filtered = !req_.watch_every_call && seccomp_active(root_);
  long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
              PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP;
  if (ptrace(PTRACE_SETOPTIONS, root_, nullptr, reinterpret_cast<void *>(opts)) != 0) {
    *err = std::string("cannot trace ") + req_.program + ": " + strerror(errno);
    kill(root_, SIGKILL);
    waitpid(root_, &st, __WALL);
    live_.clear();
    return false;
  }
  resume(root_, 0);
  return true;
}

tracer_clock::time_point tracer::next_step() const {
  tracer_clock::time_point at = deadline_;
  if (root_ended_ && ending_ < 2)
    at = std::min(at, root_ended_at_ + std::chrono::milliseconds(req_.grace_ms * (ending_ + 1)));
  return at;
}

void tracer::take_step(tracer_clock::time_point now) {
  if (now >= deadline_) {
    if (!out_->timed_out) kill_all();
    out_->timed_out = true;
    ending_ = 2;
    return;
  }
  if (!root_ended_ || ending_ >= 2) return;
  if (ending_ == 0) {
    // Each process once, by its thread group.
    std::set<pid_t> seen;
    for (pid_t t : live_) {
      pid_t p = process_of(t);
      if (p == 0 || !seen.insert(p).second) continue;
      out_->ended.push_back({p, name_of(p), false});
      kill(p, SIGTERM);
    }
  } else {
    for (trace_ended &e : out_->ended) {
      bool alive = false;
      for (pid_t t : live_) alive = alive || process_of(t) == e.pid;
      e.killed = alive;
    }
    kill_all();
  }
  ++ending_;
}

void tracer::on_end(pid_t t, int st) {
  live_.erase(t);
  pending_.erase(t);
  if (t != root_) return;
  out_->exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  out_->term_signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  root_ended_ = true;
  root_ended_at_ = tracer_clock::now();
}

void tracer::on_stop(pid_t t, int st) {
  const int sig = WSTOPSIG(st), event = (st >> 16) & 0xff;
  if (started_.insert(t).second) {
    // A new task's first stop, which may come before its parent's event.
    live_.insert(t);
    ++out_->processes;
    if (sig == SIGSTOP) {
      resume(t, 0);
      return;
    }
  }
  if (sig == (SIGTRAP | 0x80)) {
    on_syscall_stop(t);
    resume(t, 0);
  } else if (sig == SIGTRAP && event != 0) {
    on_event(t, event);
    resume(t, 0);
  } else {
    resume(t, sig);  // a signal for the program: delivered
  }
}

void tracer::wait_all() {
  while (!live_.empty()) {
    int st = 0;
    pid_t t = waitpid(-1, &st, __WALL | WNOHANG);
    if (t == 0) {
      auto now = tracer_clock::now();
      auto left = next_step() - now;
      if (left <= tracer_clock::duration::zero()) {
        take_step(now);
        // After SIGKILL the killed tasks' ends come next.
        left = ending_ >= 2 ? std::chrono::milliseconds(100) : next_step() - now;
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      if (ns <= 0) continue;
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGCHLD);
      sigtimedwait(&s, nullptr, &ts);
      continue;
    }
    if (t < 0) {
      if (errno == EINTR) continue;
      break;  // no children left
    }
    if (WIFEXITED(st) || WIFSIGNALED(st))
      on_end(t, st);
    else if (WIFSTOPPED(st))
      on_stop(t, st);
  }
  ++out_->processes;  // the root
  out_->seconds = std::chrono::duration<double>(tracer_clock::now() - started_at_).count();
}

bool tracer::start_report(std::string *err) {
  int msg[2] = {-1, 0};
  ssize_t n = read(report_fd_, msg, sizeof msg);
  if (n != static_cast<ssize_t>(sizeof msg)) return true;
  static const char *const step[] = {"cannot open /dev/null for", "ptrace refused tracing",
                                     "cannot run"};
  *err = std::string(step[msg[0] >= 0 && msg[0] <= 2 ? msg[0] : 2]) + " " + req_.program + ": " +
         strerror(msg[1]);
  return false;
}

}  // namespace

bool trace_program(const trace_request &req, trace_report *out, std::string *err) {
  *out = trace_report{};
  sigchld_scope sigchld;
  tracer t(req, out);
  if (!t.start(sigchld.old_mask(), err)) return false;
  t.wait_all();
  return t.start_report(err);
}

}  // namespace corvane
