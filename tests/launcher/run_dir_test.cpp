// Where the bundle directory goes and what becomes of it: TMPDIRs the
// loader cannot take, a default ACL, a full file system, a noexec mount, and a program that
// locks parts of its own directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/launcher/harness.h"

namespace {

const char kBundleName[] = "corvane-[A-Za-z0-9]{6}";

// Runs launcher with TMPDIR on a fresh tmpfs mounted with options, in a
// private mount namespace; stdout gets what is left on that tmpfs after the
// run (ls -A), after what the launcher itself printed there.
run_result run_on_tmpfs(const std::string &launcher, const std::string &dir,
                        const std::string &options, env_edits env = {}) {
  const std::string script =
      "mount -t tmpfs -o \"$2\" none \"$1\" || exit 99; \"$3\"; rc=$?; ls -A \"$1\"; exit $rc";
  env.push_back("TMPDIR=" + dir);
  return run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", dir, options, launcher},
             {.env = env});
}

// The loader splits DT_RPATH at ':' and expands '$' tokens, which cannot be
// escaped: such a TMPDIR is refused before anything is created in it.
TEST(RunDir, TmpdirTheLoaderCannotTake) {
  const std::string launcher = make_bundle("default");
  const std::string base = fresh_dir("odd");
  struct {
    const char *name;
    char bad;
    const char *reading;
  } const cases[] = {
      {"a:b", ':', "a path separator"},
      {"$ORIGIN", '$', "a token"},
      {"$LIB", '$', "a token"},
      {"x${PLATFORM}y", '$', "a token"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    run_result r = run({launcher}, {.env = {"TMPDIR=" + dir}});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, base_name(launcher) + ": TMPDIR " + dir + " contains '" + c.bad +
                         "', which the dynamic loader would read as " + c.reading +
                         "; set TMPDIR to another place\n");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    EXPECT_EQ(r.out, "");
  }
}

// A default ACL on TMPDIR, which the bundle directory inherits, takes the
// umask's place for new files and masks their modes: here every execute bit
// goes. The program and its loader still get their modes exactly.
TEST(RunDir, DefaultAclOnTmpdirLeavesModesExact) {
  const std::string launcher = make_bundle("default");
  const std::string dir = fresh_dir("acl");
  // system.posix_acl_default, version 2: user::rw-, group::rw-, other::rw-.
  std::string acl = {2, 0, 0, 0};
  for (char tag : {0x01, 0x04, 0x20}) acl += std::string{tag, 0, 6, 0} + std::string(4, '\xff');
  if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no default ACL on " << dir << ": " << strerror(errno);
  run_result r = run({launcher}, {.env = {"TMPDIR=" + dir}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("argc=1"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

// A full file system: the failing member and the real cause are named, and
// what was extracted is removed so the disk is not left full.
TEST(RunDir, FullFileSystem) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const std::string launcher = make_bundle("default");
  const std::string dir = fresh_dir("full");
  run_result r = run_on_tmpfs(launcher, dir, "size=1m");
  ASSERT_NE(r.exit_status, 99) << r.err;
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(
      matches(r.err, line_re(launcher, "Failed to extract libc\\.so\\.6: No space left on device")))
      << r.err;
  EXPECT_EQ(r.out, "") << "left on the file system";
}

// A noexec TMPDIR: the program runs from memory. Its objects go straight
// into memory files, so a file system too small for them is enough for the
// data; nothing is left, kept or not.
TEST(RunDir, NoexecMount) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const std::string launcher = make_bundle("default");
  for (const char *options : {"noexec", "noexec,size=64k"}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(options) + (keep ? ", CORVANE_KEEP_TEMPS" : ""));
      const std::string dir = fresh_dir("noexec");
      run_result r = run_on_tmpfs(launcher, dir, options,
                                  keep ? env_edits{"CORVANE_KEEP_TEMPS="} : env_edits{});
      ASSERT_NE(r.exit_status, 99) << r.err;
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("argc=1\n", 0), 0u) << r.out;
      // The report's last line, and no listing after it.
      if (!keep) {
        EXPECT_TRUE(r.out.ends_with("SIGXFSZ=default\n")) << r.out;
      }
    }
  }
}

// A program that took its own rights away inside its bundle directory
// (mode 0 and 0500 directories) does not keep the directory from being
// removed; a link out of it is removed as a link, its target untouched.
// Run as an unprivileged user: root would not be stopped by the modes.
TEST(RunDir, LockedDirectoriesAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the bundle as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  // Under /tmp, which the other user can reach whatever TMPDIR says.
  const temp_dir scratch_dir("/tmp");
  const std::string base = scratch_dir.path();
  const std::string tmp = base + "/tmp", outside = base + "/outside";
  const std::string launcher = base + "/bundle";
  ASSERT_TRUE(sh_ok("chmod 755 " + quote(base) + " && cp " + quote(make_bundle("default")) + " " +
                    quote(launcher) + " && mkdir " + quote(tmp) + " " + quote(outside) +
                    " && touch " + quote(outside + "/keep") + " && chmod 500 " + quote(outside) +
                    " && chown 65534:65534 " + quote(tmp) + " " + quote(outside)));
  run_result r = run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", launcher},
      {.env = {"TMPDIR=" + tmp, "CORVANE_TEST_ACTION=locked", "CORVANE_TEST_OUTSIDE=" + outside}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
  EXPECT_EQ(list_dir(outside), std::vector<std::string>{"keep"});
  struct stat st;
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u) << "the link's target was changed";
}

}  // namespace
