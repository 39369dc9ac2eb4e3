// The launcher and its program under real signals: what is passed on, how
// the launcher ends, and that neither the program, nor the launcher's
// watcher, nor the bundle directory outlives the launcher, whatever ended it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

// Bound for what should take well under a second: the program's end after
// the launcher's, the directory's removal, the watcher's exit.
constexpr int kBoundMs = 5000;

class Supervision : public testing::Test {
 protected:
  void SetUp() override {
    launcher_ = make_bundle("default");
    ASSERT_FALSE(launcher_.empty());
    tmp_ = fresh_dir("supervised");
    reaper_ = become_subreaper();
    ASSERT_TRUE(no_children_left(kBoundMs)) << "a process of an earlier test is left";
  }
  void TearDown() override { EXPECT_TRUE(nothing_left(kBoundMs)) << "a process is left behind"; }
  // No child, adopted or not, is left. Without a reaper, orphans go
  // elsewhere and only the program's own end can be checked.
  bool nothing_left(int timeout_ms) { return !reaper_ || no_children_left(timeout_ms); }
  // The launcher's own report, without what qemu-user adds on a signal.
  static std::string own_err(const std::string &err) {
    if (!emulated()) return err;
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
      size_t end = err.find('\n', pos);
      end = end == std::string::npos ? err.size() : end + 1;
      if (err.compare(pos, 6, "qemu: ") != 0) kept += err.substr(pos, end - pos);
      pos = end;
    }
    return kept;
  }
  bool bundle_gone() {
    return when_dir_changes(
        tmp_, [&] { return list_dir(tmp_).empty(); }, kBoundMs);
  }
  std::string launcher_, tmp_;
  bool reaper_ = false;
};

// Reads fd until it ends (EOF, or EIO once a terminal's other side is gone)
// or timeout_ms pass without data.
std::string read_rest(int fd, int timeout_ms) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// The program's pid from its "ready PID" line.
pid_t ready_pid(const std::string &text) {
  size_t at = text.find("ready ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(text.c_str() + at + 6));
}

// Ctrl-C on a terminal reaches the whole foreground group: the program has
// it from the terminal, and the launcher must not send it a second one.
// The launcher's taking it leaves no trace but its state, which is waited
// for; then the test's SIGTERM, passed on, closes the program's count.
TEST_F(Supervision, TerminalInterruptReachesTheProgramOnce) {
  int master = -1;
  pid_t pid =
      start_on_terminal(launcher_, {"TMPDIR=" + tmp_, "CORVANE_TEST_ACTION=wait-count"}, &master);
  ASSERT_GT(pid, 0);
  std::string out = read_until(master, "\n", 60000);
  ASSERT_GT(ready_pid(out), 0) << out;
  // The terminal's interrupt character, as a user's Ctrl-C.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  out += read_until(master, "first SIGINT", 60000);
  EXPECT_TRUE(took_signal_and_waits(pid, SIGINT, 60000)) << "the launcher never took it";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  out += read_rest(master, 10000);
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(wait_status)) << wait_status << out;
  EXPECT_EQ(WEXITSTATUS(wait_status), 2) << out;
  EXPECT_NE(out.find("SIGINT=1 SIGTERM=1 SIGHUP=0"), std::string::npos) << out;
  EXPECT_TRUE(bundle_gone());
}

// Closing the terminal hangs up the launcher and the program; neither the
// program (here one that ignores SIGHUP and SIGTERM) nor the directory stays.
TEST_F(Supervision, ClosingTheTerminalLeavesNothing) {
  int master = -1;
  pid_t pid = start_on_terminal(launcher_, {"TMPDIR=" + tmp_, "CORVANE_TEST_ACTION=wait-stubborn"},
                                &master);
  ASSERT_GT(pid, 0);
  std::string out = read_until(master, "\n", 60000);
  pid_t program = ready_pid(out);
  ASSERT_GT(program, 0) << out;
  close(master);
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGHUP) << wait_status;
  EXPECT_TRUE(when_process_ends(program, kBoundMs));
  EXPECT_TRUE(bundle_gone());
}

// Killed by a signal it does not pass on (SIGKILL included), the launcher
// ends by it; its watcher then ends the program (SIGTERM, and SIGKILL for a
// program that ignores that) and removes the directory.
TEST_F(Supervision, ProgramNeverOutlivesTheLauncher) {
  struct {
    int signo;
    const char *action;
    // What the program printed: that the watcher's SIGTERM came first (the
    // launcher's own signal is not passed on); "" when it ignored it.
    const char *program_saw;
  } const cases[] = {
      {SIGHUP, "wait", "first SIGTERM\n"},  {SIGUSR1, "wait", "first SIGTERM\n"},
      {SIGQUIT, "wait", "first SIGTERM\n"}, {SIGKILL, "wait", "first SIGTERM\n"},
      {SIGKILL, "wait-stubborn", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signo)) + " " + c.action);
    process p = start({launcher_},
                      {.env = {"TMPDIR=" + tmp_, std::string("CORVANE_TEST_ACTION=") + c.action}});
    pid_t program = ready_pid(p.read_line(60000));
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(p.pid, c.signo), 0);
    int wait_status = 0;
    ASSERT_EQ(waitpid(p.pid, &wait_status, 0), p.pid);
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == c.signo) << wait_status;
    EXPECT_TRUE(when_process_ends(program, kBoundMs));
    EXPECT_TRUE(bundle_gone());
    std::string rest = read_rest(p.out, kBoundMs);
    if (*c.program_saw != '\0')
      EXPECT_EQ(rest.rfind(c.program_saw, 0), 0u) << rest;
    else
      EXPECT_EQ(rest, "");
    EXPECT_EQ(own_err(read_rest(p.err, 0)), "");
    close(p.out);
    close(p.err);
    EXPECT_TRUE(nothing_left(kBoundMs)) << "the program or the watcher is left";
  }
}

// A launcher ended while it extracts, before the program starts, leaves
// nothing either: it waits there, once the first member is made, for the
// signal.
TEST_F(Supervision, SignalDuringExtractionLeavesNothing) {
  for (int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signo));
    process p = start({launcher_}, {.env = {"TMPDIR=" + tmp_, "CORVANE_TEST_PAUSE=extracting"}});
    ASSERT_EQ(p.read_line(60000), "corvane-test: paused at extracting\n");
    const std::vector<std::string> dirs = list_dir(tmp_);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_FALSE(list_dir(tmp_ + "/" + dirs[0]).empty());
    ASSERT_EQ(kill(p.pid, signo), 0);
    int wait_status = 0;
    ASSERT_EQ(waitpid(p.pid, &wait_status, 0), p.pid);
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signo) << wait_status;
    EXPECT_TRUE(bundle_gone());
    EXPECT_EQ(read_rest(p.out, kBoundMs), "") << "the program ran";
    close(p.out);
    close(p.err);
  }
}

// Runs argv with signo ignored or blocked, as a caller may hand it on;
// returns the raw wait status.
int run_with_signal(const std::vector<std::string> &argv, const env_edits &env, int signo,
                    bool block) {
  pid_t pid = fork();
  if (pid == 0) {
    if (block) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, signo);
      sigprocmask(SIG_BLOCK, &s, nullptr);
    } else {
      signal(signo, SIG_IGN);
    }
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    execl(argv[0].c_str(), argv[0].c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int wait_status = -1;
  waitpid(pid, &wait_status, 0);
  return wait_status;
}

// A program ended by a signal its caller had ignored or blocked in the
// launcher still makes the launcher end by that signal.
TEST_F(Supervision, EndsByTheProgramsSignalEvenIfTheCallerIgnoredIt) {
  for (int signo : {SIGQUIT, SIGHUP, SIGUSR1, SIGTERM}) {
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signo)) + (block ? " blocked" : " ignored"));
      int wait_status = run_with_signal(
          {launcher_}, {"TMPDIR=" + tmp_, "CORVANE_TEST_ACTION=signal:" + std::to_string(signo)},
          signo, block);
      EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signo) << wait_status;
      EXPECT_TRUE(list_dir(tmp_).empty());
    }
  }
}

// On every way a run ends by itself, the launcher has reaped its watcher:
// nothing is left for a reaper to adopt, not even for a moment.
TEST_F(Supervision, NoProcessLeftOnAnyEnd) {
  const std::string no_prog = make_bundle("no-prog", {.prog_link = false});
  const std::string not_exec = make_bundle("not-executable", {.prog_mode = "644"});
  struct {
    std::string launcher;
    const char *action;
  } const cases[] = {
      {launcher_, "exit:0"}, {launcher_, "exit:7"}, {launcher_, "signal:15"},
      {no_prog, "exit:0"},   {not_exec, "exit:0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(base_name(c.launcher) + " " + c.action);
    run_result r = run({c.launcher},
                       {.env = {"TMPDIR=" + tmp_, std::string("CORVANE_TEST_ACTION=") + c.action}});
    EXPECT_NE(r.exit_status, -1);
    EXPECT_TRUE(nothing_left(0));
    EXPECT_TRUE(list_dir(tmp_).empty());
  }
}

}  // namespace
