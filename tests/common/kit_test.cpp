// The kit's own promises that every other test relies on: what a run
// result's numbers mean, what reaches the program, and that a scratch
// directory goes with everything in it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/common/files.h"
#include "tests/common/generated.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

TEST(Run, ResultSaysHowTheProgramEnded) {
  struct row {
    const char *how;
    std::string command;
    run_options opts;
    int exit_status, term_signal;
    bool timed_out;
  } rows[] = {
      {"exit 0", "exit 0", {}, 0, 0, false},
      {"exit 3", "exit 3", {}, 3, 0, false},
      // A shell reports a killed child as 128 + N too: only term_signal tells.
      {"exit 130", "exit 130", {}, 130, 0, false},
      {"killed by SIGTERM", "kill -TERM $$", {}, 128 + SIGTERM, SIGTERM, false},
      {"killed for taking too long",
       "exec sleep 30",
       {.timeout_ms = 100},
       128 + SIGKILL,
       SIGKILL,
       true},
      {"cannot enter the working directory", "true", {.cwd = "/nonexistent/dir"}, 126, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.how);
    run_result got = sh(r.command, r.opts);
    EXPECT_EQ(got.exit_status, r.exit_status) << got.err;
    EXPECT_EQ(got.term_signal, r.term_signal);
    EXPECT_EQ(got.timed_out, r.timed_out);
  }
  EXPECT_EQ(run({"/nonexistent/program"}).exit_status, 127);
}

TEST(Run, ProgramGetsItsInputEnvironmentAndDirectory) {
  setenv("CORVANE_KIT_GONE", "x", 1);
  run_result r = sh("cat; printf '|%s|%s|' \"$CORVANE_KIT_SET\" \"${CORVANE_KIT_GONE-unset}\"; pwd",
                    {.env = {"CORVANE_KIT_SET=a=b", "-CORVANE_KIT_GONE"},
                     .cwd = "/",
                     .input = std::string("in\0put", 6)});
  unsetenv("CORVANE_KIT_GONE");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("in\0put|a=b|unset|/\n", 19));
  // Both outputs, each whole, however they interleave.
  r = sh("for i in 1 2 3; do head -c 70000 /dev/zero; head -c 70000 /dev/zero >&2; done");
  EXPECT_EQ(r.out.size(), 210000u);
  EXPECT_EQ(r.err.size(), 210000u);
}

TEST(Run, ShOkFailsTheTestOnFailure) {
  std::string out;
  EXPECT_TRUE(sh_ok("echo one; echo two", &out));
  EXPECT_EQ(out, "one\ntwo\n");
  // Under set -e the first failing command ends the line.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(sh_ok("false; echo not reached", &out)), "command failed");
  EXPECT_EQ(out, "");
  EXPECT_EQ(sh("printf %s " + quote("it's $HOME `x`")).out, "it's $HOME `x`");
}

// Files go whole both ways, with their mode; a write that cannot be made
// fails the test instead of passing unseen.
TEST(Files, WrittenAndReadWhole) {
  temp_dir d;
  const std::string bytes("a\0b\xff", 4);
  write_file(d / "f", bytes, 0600);
  EXPECT_EQ(read_file(d / "f"), bytes);
  struct stat st;
  ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  write_file(d / "v", std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(read_file(d / "v"), "\x01\x02\x03");
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"f", "v"}));
  EXPECT_NONFATAL_FAILURE(write_file(d / "missing/f", "x"), "cannot create");
  EXPECT_EQ(read_file(d / "missing/f"), "");
  EXPECT_FALSE(path_exists(d / "missing"));
}

// The wait ends once what it waits for is there, also in a directory made
// meanwhile by another process, and says so when the time passes first.
TEST(Files, WaitsForADirectoryToChange) {
  temp_dir d;
  const std::string later = d / "later";
  process p = start({"/bin/sh", "-c",
                     "read x; touch \"$0/f\"; mkdir \"$0/later\"; touch \"$0/later/g\"", d.path()},
                    {.input = "go\n"});
  EXPECT_TRUE(when_dir_changes(
      later, [&] { return path_exists(later + "/g"); }, 60000));
  EXPECT_TRUE(path_exists(d / "f"));
  EXPECT_EQ(p.finish().exit_status, 0);
  EXPECT_FALSE(when_dir_changes(
      d.path(), [&] { return path_exists(d / "h"); }, 50));
}

// A child that ends once the pipe's write end closes, forked by a child
// that ends at once: not this process's child. Its pid is *far.
pid_t fork_waiter(const int release[2], pid_t *far) {
  int pids[2];
  if (pipe(pids) != 0) return -1;
  const pid_t near = fork();
  if (near == 0) {
    const pid_t g = fork();
    if (g == 0) {
      close(release[1]);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    _exit(write(pids[1], &g, sizeof g) == sizeof g ? 0 : 1);
  }
  close(pids[1]);
  if (read(pids[0], far, sizeof *far) != sizeof *far) *far = -1;
  close(pids[0]);
  return near;
}

// The wait for a process's end ends with it, whoever its parent is, counts
// a zombie as ended, and says so when the time passes first.
TEST(Process, WaitsForAnyProcessToEnd) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t far = -1;
  const pid_t near = fork_waiter(release, &far);
  ASSERT_GT(near, 0);
  ASSERT_GT(far, 0);
  close(release[0]);
  EXPECT_TRUE(when_process_ends(near, 60000)) << "a zombie has ended";
  EXPECT_FALSE(when_process_ends(far, 50));
  close(release[1]);
  EXPECT_TRUE(when_process_ends(far, 60000));
  int status = -1;
  EXPECT_EQ(waitpid(near, &status, 0), near);
  EXPECT_TRUE(when_process_ends(near, 0)) << "reaped";
}

// Children are reaped as they end, until there is none.
TEST(Process, NoChildrenLeftReapsThemAll) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t pids[3];
  for (pid_t &pid : pids) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(release[1]);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
  }
  close(release[0]);
  EXPECT_FALSE(no_children_left(50));
  close(release[1]);
  EXPECT_TRUE(no_children_left(60000));
  for (pid_t pid : pids) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
}

// Fixtures made from generated text must be the same on every run.
TEST(Generated, TextIsReproducibleBySeed) {
  const std::string a = text_data(100000, 7);
  EXPECT_EQ(a.size(), 100000u);
  EXPECT_EQ(a, text_data(100000, 7));
  EXPECT_NE(a, text_data(100000, 8));
  const std::vector<uint8_t> b = text_bytes(100000, 7);
  EXPECT_EQ(std::string(b.begin(), b.end()), a);
}

// Run by a user, the modes would keep rm from the tree; root they do not stop.
TEST(TempDir, RemovesItsTreeEvenWithoutRights) {
  std::string path;
  {
    temp_dir d;
    path = d.path();
    ASSERT_TRUE(sh_ok("cd " + quote(path) +
                      " && mkdir -p a/b c && touch a/b/f c/g && ln -s / up &&" +
                      " chmod 0 a/b && chmod 500 a && chmod 300 c"));
    EXPECT_EQ(d / "a", path + "/a");
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " is still there";
  EXPECT_EQ(lstat("/", &st), 0) << "the link was followed";
}

}  // namespace
