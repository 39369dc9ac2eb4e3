// The launcher under the caller's resource limits: a file-size limit below a
// member, a few descriptors, core dumps allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

// A member larger than RLIMIT_FSIZE: the write fails, the member is named,
// the directory goes; not the signal's silent end with status 153. Both
// the one decoder and the workers write members.
TEST(Limits, MemberOverTheFileSizeLimit) {
  const std::string l =
      make_bundle("fsize", {.xz_flags = "-T2 --block-size=1MiB", .payload = text_data(8 << 20, 1)});
  ASSERT_FALSE(l.empty());
  for (const char *threads : {"1", "0"}) {
    SCOPED_TRACE(std::string("CORVANE_THREADS=") + threads);
    const std::string tmp = fresh_dir("fsize");
    run_result r = run({"/usr/bin/prlimit", "--fsize=4194304", l},
                       {.env = {"TMPDIR=" + tmp, std::string("CORVANE_THREADS=") + threads}});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, base_name(l) + ": Failed to extract payload: File too large\n");
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
  }
}

// The launcher ignores SIGXFSZ only while it extracts: the program has the
// disposition its caller gave the launcher.
TEST(Limits, ProgramGetsTheCallersFileSizeSignal) {
  const std::string l = make_bundle("default");
  const std::string tmp = fresh_dir("xfsz");
  for (const char *disposition : {"default", "ignored"}) {
    SCOPED_TRACE(disposition);
    const std::string trap = strcmp(disposition, "ignored") == 0 ? "trap '' XFSZ; " : "";
    run_result r = run({"/bin/sh", "-c", trap + "exec \"$0\"", l}, {.env = {"TMPDIR=" + tmp}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(parse_report(r.out)["SIGXFSZ"], disposition);
  }
}

// With 10 descriptors in all, a tree deeper than that is still removed,
// by the launcher and by its watcher when the launcher is killed.
TEST(Limits, CleanupWithFewDescriptors) {
  const std::string l = make_bundle("default");
  for (bool kill_launcher : {false, true}) {
    SCOPED_TRACE(kill_launcher ? "launcher killed" : "program ended");
    const std::string tmp = fresh_dir("nofile");
    const std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=10", l};
    const env_edits env = {"TMPDIR=" + tmp, std::string("CORVANE_TEST_ACTION=") +
                                                (kill_launcher ? "deep-wait" : "deep")};
    if (kill_launcher) {
      // prlimit execs the launcher: its pid is the launcher's.
      process p = start(argv, {.env = env});
      ASSERT_EQ(p.read_line(60000).rfind("ready ", 0), 0u);
      ASSERT_EQ(kill(p.pid, SIGKILL), 0);
      run_result r = p.finish();
      EXPECT_EQ(r.term_signal, SIGKILL);
      EXPECT_TRUE(when_dir_changes(
          tmp, [&] { return list_dir(tmp).empty(); }, 10000))
          << "left";
    } else {
      run_result r = run(argv, {.env = env});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(list_dir(tmp), std::vector<std::string>{}) << "left";
    }
  }
}

// The cores dumped in dir: "core" or "core.PID" by the kernel; under
// qemu-user the emulated process's "qemu_NAME_....core" (qemu 7.2 also has
// the kernel dump a core of itself for the program, which is left out).
std::vector<std::string> core_files(const std::string &dir) {
  std::vector<std::string> cores;
  for (const std::string &name : list_dir(dir)) {
    const bool core = emulated()
                          ? name.rfind("qemu_", 0) == 0 && name.find(".core") != std::string::npos
                          : name.rfind("core", 0) == 0;
    if (core) cores.push_back(name);
  }
  return cores;
}

// A program that dumps core: the launcher, ending by the same signal, dumps
// none of its own over it.
TEST(Limits, OnlyTheProgramDumpsCore) {
  const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (!emulated() && pattern.find_first_of("/|%") != std::string::npos)
    GTEST_SKIP() << "core_pattern " << pattern << " does not write cores beside the program";
  const std::string l = make_bundle("default");
  const std::string tmp = fresh_dir("cores-tmp");
  for (int signo : {SIGSEGV, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    const std::string cwd = fresh_dir("cores");
    std::vector<std::string> env = {"TMPDIR=" + tmp,
                                    "CORVANE_TEST_ACTION=signal:" + std::to_string(signo)};
#ifdef CORVANE_LAUNCHER_DYNAMIC
    // The sanitizer runtime would catch the SIGSEGV and forbid cores.
    env.push_back("ASAN_OPTIONS=handle_segv=0:disable_coredump=0");
#endif
    pid_t pid = fork();
    if (pid == 0) {
      const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_CORE, &unlimited) != 0 || chdir(cwd.c_str()) != 0) _exit(126);
      for (std::string &e : env) putenv(e.data());
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(l.c_str(), l.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << wait_status;
    EXPECT_EQ(WTERMSIG(wait_status), signo);
    EXPECT_FALSE(WCOREDUMP(wait_status)) << "the launcher dumped core";
    const auto cores = core_files(cwd);
    ASSERT_EQ(cores.size(), 1u) << "the program's core, and only that: "
                                << testing::PrintToString(cores);
    if (emulated()) {
      EXPECT_EQ(cores[0].rfind("qemu_probe_", 0), 0u) << cores[0];
    }
  }
  EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
}

}  // namespace
