// The exec failure's report when the bundle directory's file system is
// mounted noexec (after the check before extraction, should it be mounted
// so meanwhile): it names the mount and, when the directory is kept, where.
#include "launcher/noexec.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/common/empty_root.h"
#include "tests/common/temp_dir.h"

namespace {

// What report_exec_failure writes for a bundle directory in tmp, on a fresh
// tmpfs mounted with flags in a private mount namespace.
std::string report_on_tmpfs(const std::string &tmp, unsigned long flags, bool kept) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string dir = tmp + "/corvane-AbC123";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("none", tmp.c_str(), "tmpfs", flags, nullptr) != 0 || mkdir(dir.c_str(), 0700) != 0)
      _exit(99);
    dup2(out[1], 2);
    report_exec_failure((dir + "/probe").c_str(), EACCES, tmp.c_str(), dir.c_str(), kept);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "could not mount";
  return text;
}

TEST(Noexec, ExecFailureNamesTheMountAndTheKeptDirectory) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const temp_dir base;
  const std::string tmp = base / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  const std::string dir = tmp + "/corvane-AbC123";
  const std::string line = std::string(program_invocation_short_name) + ": Failed to execv() " +
                           dir + "/probe: " + strerror(EACCES);
  const std::string hint =
      " (TMPDIR " + tmp +
      " is on a file system mounted noexec; set TMPDIR to choose another place)";
  struct {
    unsigned long flags;
    bool kept;
    std::string expected;
  } const rows[] = {
      {MS_NOEXEC, false, line + hint + "\n"},
      {MS_NOEXEC, true, line + hint + " (bundle directory kept: " + dir + ")\n"},
      // Not a noexec mount: the cause is elsewhere, no hint.
      {0, false, line + "\n"},
      {0, true, line + "\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.flags != 0 ? "noexec" : "exec") + (row.kept ? ", kept" : ""));
    EXPECT_EQ(report_on_tmpfs(tmp, row.flags, row.kept), row.expected);
  }
}

}  // namespace
