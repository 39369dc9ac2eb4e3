// A bundle installed setuid root and run by another user: nothing of the
// caller's settings steers where root writes or what root leaves.
#include <gtest/gtest.h>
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
