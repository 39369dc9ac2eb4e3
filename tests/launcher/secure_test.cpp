// A bundle installed setuid root and run by another user: nothing of the
// caller's settings steers where root writes or what root leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

// Every entry below dir, one per line, sorted.
std::string listing(const std::string &dir) {
  std::string out;
  sh_ok("cd " + quote(dir) + " && find . | sort", &out);
  return out;
}

TEST(Secure, SetuidBundleIgnoresTheCallersSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a setuid bundle";
  // binfmt_misc gives an emulated program its file's set-user-ID only with
  // its C flag.
  if (emulated()) {
    const std::string entry = read_file("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    const size_t at = entry.find("flags: ");
    const std::string flags =
        at == std::string::npos ? "" : entry.substr(at, entry.find('\n', at) - at);
    if (flags.find('C') == std::string::npos)
      GTEST_SKIP() << "qemu-user runs the bundle without its set-user-ID bit here (" << flags
                   << ")";
  }
  // Under /tmp, root's, open to nobody: the bundle and the places nobody
  // names, which nobody may write (root may).
  temp_dir area("/tmp");
  ASSERT_EQ(chmod(area.path().c_str(), 0755), 0);
  const std::string l = make_bundle("secure-cached", {.cache = true});
  ASSERT_FALSE(l.empty());
  const std::string bundle = area / "bundle";
  ASSERT_TRUE(sh_ok("cp " + quote(l) + " " + quote(bundle) + " && chmod 4755 " + quote(bundle)));
  const std::string target = area / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  const std::string before = listing(area.path());
  const env_edits hostile = {"CORVANE_CACHE_DIR=" + target + "/cache",
                             "XDG_CACHE_HOME=" + target + "/xdg",
                             "HOME=" + target + "/home",
                             "CORVANE_KEEP_TEMPS=1",
                             "CORVANE_CACHE=refresh",
                             "TMPDIR=" + target};
  for (size_t unset = 0; unset <= 1; unset++) {
    // Without CORVANE_CACHE_DIR the next setting in line would be used.
    SCOPED_TRACE(unset ? "XDG_CACHE_HOME and HOME" : "CORVANE_CACHE_DIR");
    env_edits env = hostile;
    if (unset) env.push_back("-CORVANE_CACHE_DIR");
    run_result r =
        run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", bundle},
            {.env = env});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto report = parse_report(r.out);
    // The bundle ran as root from a fresh directory in /tmp, now gone.
    const std::string dir = report["CORVANE_BUNDLE_DIR"];
    EXPECT_EQ(dir.rfind("/tmp/corvane-", 0), 0u) << dir;
    struct stat st;
    EXPECT_NE(lstat(dir.c_str(), &st), 0) << dir << " kept";
    EXPECT_EQ(listing(area.path()), before);
  }
  // The same bundle run by root itself, not setuid, still uses the cache.
  run_result r = run({bundle}, {.env = {"CORVANE_CACHE_DIR=" + target + "/cache"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_report(r.out)["CORVANE_BUNDLE_DIR"].rfind(target + "/cache/", 0), 0u) << r.out;
}

}  // namespace

// Root's cache root lies below a name that does not exist yet in a sticky
// directory everyone may write, and nobody keeps putting a link to a
// directory of root's there and taking it away. Whatever the order in
// which the two meet, root makes nothing through the link: every run works
// (from the cache, or from a fresh directory after one line), and the
// link's target stays empty.
TEST(Secure, NothingIsMadeThroughALinkAnotherUserSwapsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  const std::string l = make_bundle("swapped-root", {.cache = true});
  ASSERT_FALSE(l.empty());
  temp_dir sticky("/tmp"), target("/tmp");
  ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
  ASSERT_EQ(chmod(target.path().c_str(), 0755), 0);
  const std::string name = sticky / "x";
  // nobody's swapper: a link there, then none, for as long as it lives.
  const std::string swap =
      "import os, sys\n"
      "target, name = sys.argv[1], sys.argv[2]\n"
      "print('swapping', flush=True)\n"
      "while True:\n"
      "    try: os.symlink(target, name)\n"
      "    except OSError: pass\n"
      "    try: os.unlink(name)\n"
      "    except OSError: pass\n";
  process swapper = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           "/usr/bin/python3", "-c", swap, target.path(), name});
  // Whichever way the test ends (a failed ASSERT returns early), the
  // swapper, which loops for as long as it lives, goes with it.
  struct ender {
    process &p;
    ~ender() {
      kill(p.pid, SIGKILL);
      p.finish();
    }
  } const end_swapper{swapper};
  ASSERT_EQ(swapper.read_line(60000), "swapping\n");
  const std::string tmp = fresh_dir("swapped-tmp");
  int refused = 0;
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE("run " + std::to_string(i));
    run_result r = run(
        {l}, {.env = {"CORVANE_CACHE_DIR=" + name + "/cache", "TMPDIR=" + tmp, "-CORVANE_CACHE"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    if (!r.err.empty()) {
      refused++;
      EXPECT_TRUE(matches(r.err, line_re(l, "not using the cache: .*"))) << r.err;
    }
    ASSERT_EQ(list_dir(target.path()), std::vector<std::string>{});
    // What root made goes, so that the next run makes it again.
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
      ASSERT_TRUE(sh_ok("rm -rf " + quote(name)));
    }
  }
  EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
  fprintf(stderr, "%d of 200 runs found the link and ran from a fresh directory\n", refused);
}
