// A `corvane bundle` ended by a signal leaves nothing behind: no partial
// output beside the target and no scratch directory. SIGINT, SIGTERM and
// SIGHUP are caught, cleaned up after and passed on; after SIGKILL the
// output was never named, and the next run sweeps the scratch directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &e : v) s += e + " ";
  return s;
}

struct Interrupt : testing::Test {
  static void SetUpTestSuite() {
    big_ = new temp_dir();
    // Incompressible data, a few blocks of it: more than one block is
    // compressing when the first is written out.
    ASSERT_TRUE(sh_ok("mkdir " + quote(*big_ / "data") + " && head -c 8M /dev/urandom > " +
                      quote(*big_ / "data/noise")));
  }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }
  static temp_dir *big_;
};
temp_dir *Interrupt::big_ = nullptr;

TEST_F(Interrupt, NothingIsLeftBehind) {
  struct row {
    int sig;
    const char *when;  // "copies": the first scratch copy made; "compressing": the archive begun
  } rows[] = {
      {SIGINT, "copies"},       {SIGINT, "compressing"}, {SIGTERM, "copies"},
      {SIGTERM, "compressing"}, {SIGHUP, "compressing"}, {SIGKILL, "compressing"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(strsignal(r.sig)) + " while " + r.when);
    temp_dir d;
    ASSERT_TRUE(sh_ok("mkdir " + quote(d / "tmp") + " " + quote(d / "out")));
    // The producer waits at the point until the signal ends it.
    process p = start({ptest::corvane(), "bundle", "/usr/bin/sqlite3", "-o", d / "out/b",
                       "--threads", "2", "--data", *big_ / "data"},
                      {.env = {"TMPDIR=" + d / "tmp", std::string("CORVANE_TEST_PAUSE=") + r.when},
                       .timeout_ms = 120000});
    ASSERT_EQ(p.read_line(60000), std::string("corvane-test: paused at ") + r.when + "\n");
    if (strcmp(r.when, "copies") == 0) {
      const std::vector<std::string> tmp = list_dir(d / "tmp");
      ASSERT_EQ(tmp.size(), 1u);
      EXPECT_EQ(list_dir(d / ("tmp/" + tmp[0])).size(), 1u) << "the one copy made";
    }
    ASSERT_EQ(kill(p.pid, r.sig), 0);
    run_result res = p.finish();
    EXPECT_EQ(res.term_signal, r.sig) << res.err;
    EXPECT_EQ(joined(list_dir(d / "out")), "") << "beside the output";
    if (r.sig == SIGKILL) {
      // The next run sweeps what the killed one could not remove.
      ASSERT_NE(joined(list_dir(d / "tmp")), "");
      run_result next = run({ptest::corvane(), "bundle", "/bin/true", "-o", d / "out/t"},
                            {.env = {"TMPDIR=" + d / "tmp"}});
      ASSERT_EQ(next.exit_status, 0) << next.err;
      EXPECT_EQ(joined(list_dir(d / "out")), "t ");
    }
    EXPECT_EQ(joined(list_dir(d / "tmp")), "") << "in the scratch place";
  }
}

// What a run killed before the output could be written unnamed left beside
// it (a file system without unnamed files) is swept by the next run to that
// output, unless its writer still holds it.
TEST(InterruptSweep, StaleTemporariesBesideTheOutputGo) {
  temp_dir d;
  ptest::write_file(d / "b.corvane-AbC123", "left by a killed run");
  ptest::write_file(d / "b.corvane-Held99", "being written");
  ptest::write_file(d / "other.corvane-XyZ789", "another output's");
  int held = open((d / "b.corvane-Held99").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // A scratch directory of a killed run, and one still in use.
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "tmp/corvane-scratch-Dead01") + " " +
                    quote(d / "tmp/corvane-scratch-Live01") + " && echo x > " +
                    quote(d / "tmp/corvane-scratch-Dead01/libc.so.6") + " && echo y > " +
                    quote(d / "tmp/corvane-scratch-Live01/libc.so.6")));
  // An earlier version's scratch directory, which holds no lock, is not ours to sweep.
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "tmp/corvane-bundle-Old001") + " && echo z > " +
                    quote(d / "tmp/corvane-bundle-Old001/libc.so.6")));
  int live = open((d / "tmp/corvane-scratch-Live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  run_result r = run({ptest::corvane(), "bundle", "/bin/true", "-o", d / "b"},
                     {.env = {"TMPDIR=" + d / "tmp"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(joined(list_dir(d.path())), "b b.corvane-Held99 other.corvane-XyZ789 tmp ");
  EXPECT_EQ(joined(list_dir(d / "tmp")), "corvane-bundle-Old001 corvane-scratch-Live01 ");
  close(held);
  close(live);
}

}  // namespace
