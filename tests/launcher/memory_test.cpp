// Memory mode: on a noexec TMPDIR (or with CORVANE_MEMORY=1) the bundle's
// ELF objects run from sealed memory files that the launcher holds, reached
// by links in the bundle directory; where the kernel refuses such files the
// run stops before anything is made.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

#ifndef F_GET_SEALS
#define F_GET_SEALS 1034
#endif

namespace {

constexpr int kBoundMs = 5000;
constexpr int kSealed = 0x0001 | 0x0002 | 0x0004 | 0x0008;  // SEAL, SHRINK, GROW, WRITE

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// In this process: memfd_create fails with EPERM, as a sandbox's filter
// makes it. False where no filter can be installed (qemu-user has none).
bool refuse_memfd_create() {
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// How a run's surroundings are made, in a child of its own.
struct setting {
  const char *mount_options;  // a tmpfs on TMPDIR with these; null: none
  bool no_memfd;              // memfd_create refused
  bool no_proc;               // /proc hidden under an empty tmpfs
  unsigned nofile = 0;        // the descriptor limit, soft and hard; 0: as it is
};

// Runs launcher with TMPDIR=dir and env in a private mount namespace set as
// s says; its status, and what dir holds afterwards on standard output.
run_result run_in(const std::string &launcher, const std::string &dir, const setting &s,
                  const env_edits &env = {}) {
  int out[2], err[2];
  run_result r;
  r.exit_status = 99;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      _exit(99);
    if (s.mount_options != nullptr &&
        mount("none", dir.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, nullptr) != 0)
      _exit(99);
    pid_t run = fork();
    if (run == 0) {
      if (s.no_proc && mount("none", "/proc", "tmpfs", 0, nullptr) != 0) _exit(99);
      if (s.no_memfd && !refuse_memfd_create()) _exit(98);
      const rlimit lim = {s.nofile, s.nofile};
      if (s.nofile != 0 && setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(98);
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("TMPDIR", dir.c_str(), 1);
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      execl(launcher.c_str(), launcher.c_str(), static_cast<char *>(nullptr));
      _exit(97);
    }
    int st = 0;
    waitpid(run, &st, 0);
    // What is left, after the run's own output.
    for (const std::string &name : list_dir(dir)) dprintf(out[1], "left %s\n", name.c_str());
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  close(out[1]);
  close(err[1]);
  r.out = read_until(out[0], "\x01never", 60000);
  r.err = read_until(err[0], "\x01never", 1000);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(MemoryMode, RunsFromMemoryWhereTmpdirIsNoexec) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const std::string launcher = make_bundle("default");
  struct {
    const char *name;
    setting s;
    env_edits env;
  } const rows[] = {
      {"noexec tmpfs", {"noexec", false, false}, {}},
      {"CORVANE_MEMORY=1", {nullptr, false, false}, {"CORVANE_MEMORY=1"}},
      {"both", {"noexec", false, false}, {"CORVANE_MEMORY=1"}},
  };
  // qemu-user reads the link itself, and finds no path for a memory file.
  const std::string exe = emulated() ? "" : "/memfd:probe \\(deleted\\)";
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = fresh_dir("memory");
    run_result r = run_in(launcher, dir, row.s, row.env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // As today, but the program's file: the kernel's name of its memory
    // file (this program has no view library to show it otherwise).
    EXPECT_TRUE(matches(r.out, "^argc=1\nargv\\[0\\]=" + dir +
                                   "/corvane-[A-Za-z0-9]{6}/probe\nCORVANE_BUNDLE_DIR=" + dir +
                                   "/corvane-[A-Za-z0-9]{6}\nCORVANE_PROG_PATH=" + launcher +
                                   "\nexe=" + exe + "\nSIGXFSZ=default\n$"))
        << r.out;
  }
}

TEST(MemoryMode, RefusedWhereMemoryFilesCannotRun) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  if (emulated()) GTEST_SKIP() << "qemu-user installs no seccomp filter";
  const std::string launcher = make_bundle("default");
  const std::string noexec_line = base_name(launcher) +
                                  ": TMPDIR @DIR@ is on a file system mounted "
                                  "noexec; set TMPDIR to choose another "
                                  "place (cannot run from memory: ";
  const std::string refused =
      "the kernel refuses executable memory files (memfd_create: Operation not permitted)";
  struct {
    const char *name;
    setting s;
    env_edits env;
    std::string expected;  // @DIR@ for the TMPDIR
  } const rows[] = {
      {"memfd_create refused", {"noexec", true, false}, {}, noexec_line + refused + ")\n"},
      {"memfd_create refused, asked for",
       {nullptr, true, false},
       {"CORVANE_MEMORY=1"},
       base_name(launcher) + ": CORVANE_MEMORY=1: cannot run from memory: " + refused + "\n"},
      {"no /proc", {"noexec", false, true}, {}, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
#ifdef CORVANE_LAUNCHER_DYNAMIC
    // The sanitizers' runtime in this build's launcher reads /proc at exit.
    if (row.s.no_proc) continue;
#endif
    const std::string dir = fresh_dir("refused");
    run_result r = run_in(launcher, dir, row.s, row.env);
    EXPECT_EQ(r.exit_status, 3) << r.err;
    if (!row.expected.empty()) {
      EXPECT_EQ(r.err, replace_all(row.expected, "@DIR@", dir));
    } else {
      std::string re = "^";
      re += base_name(launcher);
      EXPECT_TRUE(matches(r.err, re + ": TMPDIR " + dir +
                                     " is on a file system mounted noexec; set TMPDIR to choose "
                                     "another place \\(cannot run from memory: /proc does not show "
                                     "the launcher's descriptors \\(/proc/[0-9]+/fd/[0-9]+: No "
                                     "such file or directory\\)\\)\n$"))
          << r.err;
    }
    EXPECT_EQ(r.out, "") << "made in TMPDIR";
  }
}

// Too few descriptors for the objects: one line says why, and the
// directory goes (the memory files' descriptors are given back first). The
// limits around the launcher's own need: each run fails with one line and
// leaves nothing, or runs; one of them fails at a memory file.
TEST(MemoryMode, TooFewDescriptors) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
#ifdef CORVANE_LAUNCHER_DYNAMIC
  // The sanitizers' runtime in this build's launcher takes descriptors of
  // its own at exit (it reads /proc), so the limits are not the launcher's.
  GTEST_SKIP() << "the launcher carries the sanitizers' runtime";
#endif
  const std::string launcher = make_bundle("default");
  std::string re = "^";
  re += base_name(launcher);
  bool met = false;
  for (unsigned n = 6; n <= 12; n++) {
    SCOPED_TRACE(n);
    const std::string dir = fresh_dir("few");
    run_result r = run_in(launcher, dir, {"noexec", false, false, n});
    if (r.exit_status == 0) {
      EXPECT_TRUE(r.out.ends_with("SIGXFSZ=default\n")) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_TRUE(matches(r.err, re + ": [^\n]+\n$")) << r.err;
    met = met || matches(r.err, re +
                                    ": Failed to make a memory file for [^:]+: memory mode holds "
                                    "a descriptor for each of the bundle's objects, and " +
                                    std::to_string(n) + " are allowed: [^\n]+\n$");
    EXPECT_EQ(r.out, "") << "left in TMPDIR";
  }
  EXPECT_TRUE(met);
}

// While the program runs: each ELF object is a link to a descriptor of the
// launcher, a memory file sealed whole, which the program itself does not
// hold; the data stays a file.
TEST(MemoryMode, ObjectsAreSealedMemoryFilesOfTheLauncher) {
  const std::string launcher = make_bundle("default");
  const std::string tmp = fresh_dir("sealed");
  process p =
      start({launcher}, {.env = {"TMPDIR=" + tmp, "CORVANE_MEMORY=1", "CORVANE_TEST_ACTION=wait"}});
  const std::string ready = p.read_line(60000);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const pid_t program = atoi(ready.c_str() + 6);
  const std::vector<std::string> dirs = list_dir(tmp);
  ASSERT_EQ(dirs.size(), 1u);
  const std::string bundle = tmp + "/" + dirs[0];
  int objects = 0;
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const std::string &name : list_dir(bundle)) {
    SCOPED_TRACE(name);
    const std::string path = bundle + "/" + name;
    char text[256];
    const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    if (n < 0) {
      // Data: a file, and no ELF object.
      EXPECT_NE(read_file(path).rfind("\x7f"
                                      "ELF",
                                      0),
                0u);
      continue;
    }
    text[n] = '\0';
    const std::string head = "/proc/" + std::to_string(p.pid) + "/fd/";
    if (std::string(text).rfind(head, 0) != 0) continue;  // the archive's own links
    objects++;
    // The running program and its loader cannot be opened for writing at
    // all (ETXTBSY); the libraries can, and the seals refuse the write.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const bool running = fd < 0 && errno == ETXTBSY;
    if (running) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS) & kSealed, kSealed);
    if (!running) {
      EXPECT_EQ(write(fd, "x", 1), -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_NE(ftruncate(fd, 0), 0);
    }
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    files.emplace_back(st.st_dev, st.st_ino);
    char magic[4] = {};
    EXPECT_EQ(pread(fd, magic, 4, 0), 4);
    EXPECT_EQ(std::string(magic, 4),
              "\x7f"
              "ELF");
    close(fd);
  }
  EXPECT_GE(objects, 3) << "the program, its loader and its C library";
  // The program holds no memory file: closed on its exec.
  for (const std::string &fd : list_dir("/proc/" + std::to_string(program) + "/fd")) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(program) + "/fd/" + fd).c_str(), &st) != 0) continue;
    for (const auto &[dev, ino] : files) EXPECT_FALSE(st.st_dev == dev && st.st_ino == ino) << fd;
  }
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  run_result r = p.finish();
  EXPECT_EQ(r.exit_status, 1) << r.err;  // the program's count of signals
  EXPECT_TRUE(list_dir(tmp).empty());
}

// Exit status and signals as from a directory, and nothing left when the
// launcher is killed outright: the watcher ends the program and removes the
// directory, and the memory files go with the last process that maps them.
TEST(MemoryMode, StatusSignalsAndTheWatcher) {
  const std::string launcher = make_bundle("default");
  const std::string tmp = fresh_dir("memory-status");
  const bool reaper = become_subreaper();
  struct {
    const char *action;
    int exit_status;  // -1: ended by signal
    int signo;
  } const rows[] = {
      {"exit:7", 7, 0},
      {"signal:15", -1, SIGTERM},
      {"signal:6", -1, SIGABRT},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.action);
    process p = start({launcher}, {.env = {"TMPDIR=" + tmp, "CORVANE_MEMORY=1",
                                           std::string("CORVANE_TEST_ACTION=") + row.action}});
    close(p.out);
    close(p.err);
    int st = 0;
    ASSERT_EQ(waitpid(p.pid, &st, 0), p.pid);
    if (row.exit_status >= 0) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == row.exit_status) << st;
    } else {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.signo) << st;
    }
    EXPECT_TRUE(list_dir(tmp).empty());
  }
  process p =
      start({launcher}, {.env = {"TMPDIR=" + tmp, "CORVANE_MEMORY=1", "CORVANE_TEST_ACTION=wait"}});
  const std::string ready = p.read_line(60000);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const pid_t program = atoi(ready.c_str() + 6);
  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(waitpid(p.pid, &st, 0), p.pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(when_process_ends(program, kBoundMs));
  EXPECT_TRUE(when_dir_changes(
      tmp, [&] { return list_dir(tmp).empty(); }, kBoundMs));
  close(p.out);
  close(p.err);
  if (reaper) {
    EXPECT_TRUE(no_children_left(kBoundMs));
  }
}

}  // namespace
