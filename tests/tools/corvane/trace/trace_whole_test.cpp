// Bundles made with --trace alone, without any --data, run whole in an
// empty root: what one run of file, tclsh, git and gpg on this machine
// opened is all they need there.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

const env_edits GIT_ENV = {
    "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@b", "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@b",
    "-GIT_DIR",          "-GIT_EXEC_PATH",       "-GIT_TEMPLATE_DIR"};

// Bundles program with one traced run per entry of traces, run in dir
// (HOME there too, so that no configuration of the user's counts).
run_result bundle_traced(const std::string &dir, const std::string &program,
                         const std::vector<std::string> &traces, const std::string &out) {
  std::vector<std::string> argv = {ptest::corvane(), "bundle", program, "-o", out};
  for (const std::string &t : traces) argv.insert(argv.end(), {"--trace", t});
  env_edits env = GIT_ENV;
  env.push_back("HOME=" + dir);
  env.push_back("TMPDIR=" + dir);
  return run(argv, {.env = env, .cwd = dir});
}

TEST(TraceWhole, FileAndTclshRunWithWhatTheirTraceFound) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  const char png_bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0";
  const std::string png(png_bytes, sizeof png_bytes - 1);
  ptest::write_file(d / "a.png", png);
  ptest::write_file(d / "t.tcl", "puts [expr {1 + 1}]\n");
  struct row {
    std::string program, trace;
    std::vector<std::pair<std::string, std::string>> files;  // in the root
    std::vector<std::string> args;                           // in the root
    std::string out;
  } rows[] = {
      {"/usr/bin/file",
       d / "a.png",
       {{"/x.png", png}},
       {"/x.png"},
       "/x.png: PNG image data, 16 x 16, 8-bit/color RGBA, non-interlaced\n"},
      {"/usr/bin/tclsh", d / "t.tcl", {{"/s.tcl", "puts [expr {6 * 7}]\n"}}, {"/s.tcl"}, "42\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.program);
    const std::string b = d / "bundle";
    run_result m = bundle_traced(d.path(), r.program, {r.trace}, b);
    ASSERT_EQ(m.exit_status, 0) << m.err;
    run_result x = run_in_empty_root({.program = b, .files = r.files}, r.args);
    EXPECT_EQ(x.exit_status, 0) << x.err;
    EXPECT_EQ(x.out, r.out) << x.err;
    ASSERT_EQ(unlink(b.c_str()), 0);
  }
}

TEST(TraceWhole, GitInitAddCommit) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  // What init, add and commit use here; commit starts git's maintenance.
  run_result m = bundle_traced(
      d.path(), "/usr/bin/git",
      {"init -q r", "-C r add .", "-C r commit -q --allow-empty -m traced"}, d / "git");
  ASSERT_EQ(m.exit_status, 0) << m.err;
  ASSERT_TRUE(sh_ok("rm -rf " + quote(d / "r")));

  const std::string root = d / "root";
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(root + "/tmp/r")));
  env_edits env = GIT_ENV;
  env.push_back("HOME=/tmp");
  int runs = 0;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", "/tmp/r"});
    // Each run by a copy of its own: a run's watcher may still run its copy.
    return run_in_empty_root({.dir = root,
                              .program = d / "git",
                              .name = "git" + std::to_string(runs++),
                              .env = env,
                              .devices = {"/dev/null", "/dev/urandom"}},
                             args);
  };
  run_result r = git({"init", "-q"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no "templates not found"
  EXPECT_TRUE(ptest::exists(root + "/tmp/r/.git/hooks/pre-commit.sample"));
  ptest::write_file(root + "/tmp/r/g", "in the root\n");
  r = git({"add", "g"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = git({"commit", "-q", "-m", "first"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no "cannot run maintenance"
  r = git({"log", "--format=%s"});
  EXPECT_EQ(r.out, "first\n") << r.err;
}

// A program that loads modules by name from a directory of its own, traced
// with one module, runs another in an empty root: zsh's zsh/mathfunc, then
// zsh/zutil; sox writing FLAC, then reading Ogg Vorbis. With
// --trace-modules-only zsh's other module is not there.
TEST(TraceWhole, TracedWithOneModuleLoadsAnother) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  const std::string ogg = d / "x.ogg";
  ASSERT_TRUE(sh_ok("cd " + quote(d.path()) + " && sox -n -r 8000 x.ogg synth 0.1 sine 440"));
  struct row {
    std::string program, trace;
    bool modules_only;
    std::vector<std::string> args;  // in the root
    std::string out;                // "": it fails
    std::string verbose;            // a -v line
  } rows[] = {
      {"/usr/bin/zsh",
       "-c 'zmodload zsh/mathfunc'",
       false,
       {"-c", "zmodload zsh/zutil && zmodload zsh/mathfunc && echo $(( sqrt(16) ))"},
       "4.\n",
       "from the trace: /usr/lib/x86_64-linux-gnu/zsh/5.9/zsh (modules: "},
      {"/usr/bin/zsh",
       "-c 'zmodload zsh/mathfunc'",
       true,
       {"-c", "zmodload zsh/zutil && echo loaded"},
       "",
       "from the trace: /usr/lib/x86_64-linux-gnu/zsh/5.9/zsh/mathfunc.so (opened)"},
      {"/usr/bin/sox",
       "-n -r 8000 t.flac synth 0.1 sine 440",
       false,
       {"--i", "-r", "/x.ogg"},
       "8000\n",
       "from the trace: /usr/lib/x86_64-linux-gnu/sox (listed: its tree)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.program + (r.modules_only ? " --trace-modules-only" : ""));
    if (!ptest::exists(r.program)) {
      ADD_FAILURE() << r.program << " is missing: scripts/install-deps.sh installs it";
      continue;
    }
    const std::string b = d / "b";
    std::vector<std::string> argv = {ptest::corvane(), "bundle", r.program, "-o", b, "-v",
                                     "--trace",        r.trace};
    if (r.modules_only) argv.push_back("--trace-modules-only");
    run_result m = run(argv, {.env = {"HOME=" + d.path(), "TMPDIR=" + d.path()}, .cwd = d.path()});
    ASSERT_EQ(m.exit_status, 0) << m.err;
    EXPECT_NE(m.out.find(r.verbose), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find("(modules: ") == std::string::npos, r.modules_only) << m.out;
    run_result x = run_in_empty_root(
        {.program = b, .files = {{"/x.ogg", ptest::read_file(ogg)}}, .devices = {"/dev/null"}},
        r.args);
    if (r.out.empty()) {
      EXPECT_NE(x.exit_status, 0) << x.out;
      EXPECT_NE(x.err.find("failed to load module"), std::string::npos) << x.err;
    } else {
      EXPECT_EQ(x.exit_status, 0) << x.err;
      EXPECT_EQ(x.out, r.out) << x.err;
    }
    ASSERT_EQ(unlink(b.c_str()), 0);
  }
}

// The pids of the processes whose command line holds what; none: pgrep
// found none.
std::vector<std::string> pids_of(const std::string &what) {
  run_result r = run({"pgrep", "-f", what});
  std::vector<std::string> pids;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) pids.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  return pids;
}

// gpg starts its agent, which stays when gpg ends: bundling ends with gpg
// (the agent is ended, not waited for until --trace-timeout), leaves no
// process of the run behind, and the agent it ran is in the bundle.
TEST(TraceWhole, GpgGeneratesAKeyWithItsAgent) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  if (!ptest::exists("/usr/bin/gpg") || !ptest::exists("/usr/bin/gpg-agent"))
    GTEST_SKIP() << "no gpg and gpg-agent here";
  temp_dir d;
  const std::string home = d / "gnupg";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const std::string gen =
      "--batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'a <a@b>' ed25519 sign "
      "never";
  std::vector<std::string> argv = {ptest::corvane(), "bundle", "/usr/bin/gpg", "-o",
                                   d / "gpg",        "-v",     "--trace",      gen};
  // A timeout a test would not wait for: the run must end with gpg.
  argv.insert(argv.end(), {"--trace-timeout", "3600"});
  run_result m = run(argv, {.env = {"HOME=" + d.path(), "TMPDIR=" + d.path(), "GNUPGHOME=" + home},
                            .cwd = d.path()});
  ASSERT_EQ(m.exit_status, 0) << m.err;
  EXPECT_NE(m.out.find("ended /usr/bin/gpg-agent (pid "), std::string::npos) << m.out;
  EXPECT_EQ(m.out.find("was stopped after"), std::string::npos) << m.out;
  EXPECT_EQ(pids_of(home), std::vector<std::string>{});
  EXPECT_TRUE(ptest::exists(home + "/pubring.kbx"));  // the traced run made its key

  // The bundle's gpg makes a key in an empty root, with the agent it carries.
  const std::string in_root = "/tmp/" + d.path().substr(d.path().rfind('/') + 1) + "-gnupg";
  run_result r = run_in_empty_root({.dir = d / "root",
                                    .program = d / "gpg",
                                    .files = {{in_root + "/gpg.conf", ""}},
                                    .env = {"HOME=/tmp", "GNUPGHOME=" + in_root},
                                    .devices = {"/dev/null", "/dev/urandom"}},
                                   {"--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                                    "--quick-gen-key", "b <b@c>", "ed25519", "sign", "never"});
  // Its agent stays, as gpg's does: ended here, by its id.
  for (const std::string &pid : pids_of(in_root)) kill(std::stoi(pid), SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(ptest::exists(d / "root" + in_root + "/pubring.kbx")) << r.err;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
}

}  // namespace
