// The launcher under a low process limit (RLIMIT_NPROC, a cgroup's
// pids.max): the watcher and the program need two tasks beside its own;
// decoding threads that cannot be created are done without, and threads
// still parked at the program's fork are released for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/launcher/harness.h"

namespace {

// A uid no other process has: the limit then counts this run's tasks only.
uid_t own_uid() {
  return 0x70000000u + static_cast<uid_t>(getpid() & 0xffffff);
}

bool have(const char *tool) {
  return run({tool, "--version"}).exit_status == 0;
}

class TaskLimit : public testing::Test {
 protected:
  void SetUp() override {
    // Root ignores RLIMIT_NPROC, and another user's count holds all of that
    // user's processes: the run needs a user of its own, which takes root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the bundle as a user of its own";
    if (!have("prlimit") || !have("setpriv")) GTEST_SKIP() << "needs prlimit and setpriv";
    const std::string l = make_bundle(
        "task-limit", {.xz_flags = "-T4 --block-size=128KiB", .payload = text_data(3 << 20, 1)});
    ASSERT_FALSE(l.empty());
    // Where the other user can read the bundle and has a TMPDIR of its own.
    ASSERT_TRUE(sh_ok("chmod 755 " + quote(dir_.path())));
    bundle_ = dir_ / "bundle";
    tmp_ = dir_ / "tmp";
    ASSERT_TRUE(sh_ok("cp " + quote(l) + " " + quote(bundle_) + " && chmod 755 " + quote(bundle_) +
                      " && mkdir -m 700 " + quote(tmp_) + " && chown " + std::to_string(own_uid()) +
                      " " + quote(tmp_)));
  }

  // The bundle with argument "under-limit", as the own user with at most
  // `tasks` tasks.
  run_result run_limited(unsigned tasks, const std::string &threads,
                         const std::string &action = "") {
    const std::string uid = std::to_string(own_uid());
    env_edits env = {"TMPDIR=" + tmp_, "CORVANE_THREADS=" + threads, "-CORVANE_KEEP_TEMPS"};
    env.push_back(action.empty() ? "-CORVANE_TEST_ACTION" : "CORVANE_TEST_ACTION=" + action);
    return run({"prlimit", "--nproc=" + std::to_string(tasks), "setpriv", "--reuid=" + uid,
                "--regid=" + uid, "--clear-groups", bundle_, "under-limit"},
               {.env = env, .timeout_ms = 60000});
  }

  // The smallest limit the bundle runs under with one decoder (no worker).
  unsigned minimum() {
    for (unsigned tasks = 1; tasks <= 16; tasks++)
      if (run_limited(tasks, "1").exit_status == 0) return tasks;
    return 0;
  }

  temp_dir dir_{"/tmp"};
  std::string bundle_, tmp_;
};

TEST_F(TaskLimit, TheBundleNeedsTwoTasksBesideItsOwn) {
  const unsigned least = minimum();
  ASSERT_NE(least, 0u) << "the bundle never ran under the limit";
  RecordProperty("least_tasks", static_cast<int>(least));
  // The launcher, the watcher and the program; under qemu-user each process
  // also holds the emulator's own threads.
  if (!emulated()) {
    EXPECT_EQ(least, 3u);
  }
  struct {
    unsigned above;       // tasks beyond the least
    const char *threads;  // CORVANE_THREADS
    const char *why;
  } const rows[] = {
      // Workers start before the program's fork: at the least limit one
      // takes the program's task, and the fork fits only once it has gone.
      {0, "0", "the program's task taken by a worker, released at the fork"},
      {1, "8", "two workers of eight, parked at the fork"},
      {4, "8", "five workers of eight"},
      {40, "8", "room for every worker and the program"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    run_result r = run_limited(least + row.above, row.threads);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_report(r.out)["argv[1]"], "under-limit") << r.out;
    EXPECT_TRUE(list_dir(tmp_).empty()) << "the bundle directory is left";
  }
  // The program's status comes through under the limit too.
  EXPECT_EQ(run_limited(least + 1, "8", "exit:7").exit_status, 7);

  // One task short: the program's fork fails, once the threads were
  // released. Under qemu-user the emulator itself aborts when a thread of
  // its own cannot be created.
  if (emulated()) return;
  run_result r = run_limited(least - 1, "8");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(matches(r.err,
                      "Failed to (fork child process|start the watcher process): "
                      "Resource temporarily unavailable"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(list_dir(tmp_).empty()) << "the bundle directory is left";
}

// A pids cgroup this process may make a child of, for pids.max: cgroup v1's
// pids hierarchy, or a v2 cgroup that hands the pids controller down. ""
// when there is none.
std::string pids_parent() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, v1, v2;
  while (std::getline(in, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers == "pids") v1 = "/sys/fs/cgroup/pids" + path;
    if (controllers.empty()) v2 = "/sys/fs/cgroup" + path;
  }
  if (!v1.empty() && access((v1 + "/cgroup.procs").c_str(), W_OK) == 0) return v1;
  if (!v2.empty() && read_file(v2 + "/cgroup.subtree_control").find("pids") != std::string::npos)
    return v2;
  return "";
}

TEST_F(TaskLimit, CgroupPidsMax) {
  const unsigned least = minimum();
  ASSERT_NE(least, 0u);
  const std::string parent = pids_parent();
  if (parent.empty()) GTEST_SKIP() << "no pids cgroup to make a child of here";
  const std::string group = parent + "/corvane-test-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup in " << parent;
  // Root, unlike with RLIMIT_NPROC, is held to pids.max; the shell that
  // joins the group becomes the bundle.
  const std::string root_tmp = dir_ / "root-tmp";
  ASSERT_EQ(mkdir(root_tmp.c_str(), 0700), 0);
  for (unsigned above : {0u, 2u}) {
    SCOPED_TRACE(above);
    write_file(group + "/pids.max", std::to_string(least + above));
    run_result r = run({"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$1\" under-limit",
                        group, bundle_},
                       {.env = {"TMPDIR=" + root_tmp, "CORVANE_THREADS=8", "-CORVANE_TEST_ACTION",
                                "-CORVANE_KEEP_TEMPS"},
                        .timeout_ms = 60000});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(parse_report(r.out)["argv[1]"], "under-limit") << r.out;
  }
  EXPECT_EQ(rmdir(group.c_str()), 0) << group;
}

}  // namespace
