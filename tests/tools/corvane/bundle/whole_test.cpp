// Real programs that look for their data at absolute paths compiled into
// them, bundled with that data (--data) and run in an empty root: the
// bundle shows them its stored trees at their own paths, runs their helper
// executables under the bundled loader, and carries the C.UTF-8 locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/corvane/test_util.h"

namespace {

const char MULTIARCH[] = CORVANE_ARCH "-linux-gnu";

struct bundle_made {
  std::string path, err;
  bool ok = false;
};

// Bundles program (a path of sysroot, "" for the host) with args into dir.
bundle_made bundle(const std::string &dir, const std::string &sysroot, const std::string &program,
                   std::vector<std::string> args) {
  bundle_made b;
  b.path = dir + "/" + program.substr(program.rfind('/') + 1);
  std::vector<std::string> argv = {ptest::corvane(), "bundle", sysroot + program, "-o", b.path};
  if (!sysroot.empty()) argv.insert(argv.end(), {"--sysroot", sysroot});
  argv.insert(argv.end(), args.begin(), args.end());
  // The producer's scratch files in the test's own directory.
  run_result r = run(argv, {.env = {"TMPDIR=" + dir}});
  b.ok = r.exit_status == 0;
  b.err = r.err;
  return b;
}

// Skips unless the host has program, the launcher is static and the empty
// root can be made.
#define NEED_HOST_PROGRAM(p)                                                  \
  do {                                                                        \
    SKIP_UNLESS_EMPTY_ROOT();                                                 \
    if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))   \
      GTEST_SKIP() << "the launcher is dynamically linked in this build";     \
    if (!ptest::exists(p)) GTEST_SKIP() << "no " << (p) << " (install-deps)"; \
  } while (0)

const std::vector<std::string> kDevices = {"/dev/null", "/dev/urandom"};

// The sysroot for an architecture: "" for the host's, else Debian's arm64
// packages (made by the script when they are missing); skips the test when
// that cannot be.
std::string sysroot_for(const std::string &arch, std::string *skip) {
  if (arch == CORVANE_ARCH) {
    if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
      *skip = "the launcher is dynamically linked in this build";
    return "";
  }
  const std::string launcher = ptest::bin_dir() + "/../" + arch + "/bin/corvane-launcher";
  if (!ptest::exists(launcher)) {
    *skip = "no " + arch + " launcher (make builds it)";
    return "";
  }
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  std::string sysroot = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
  run_result r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot});
  if (r.exit_status != 0) *skip = "cannot make the arm64 sysroot: " + r.err;
  return sysroot;
}

class WholeOnEachArch : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_EMPTY_ROOT();
    std::string skip;
    sysroot_ = sysroot_for(GetParam(), &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  std::string sysroot_;
};

// file finds its compiled-in magic database at /usr/share/misc/magic.mgc
// (a link to /usr/lib/file/magic.mgc).
TEST_P(WholeOnEachArch, FileIdentifiesWithItsDatabase) {
  if (!ptest::exists(sysroot_ + "/usr/bin/file")) GTEST_SKIP() << "no file";
  temp_dir d;
  bundle_made b = bundle(d.path(), sysroot_, "/usr/bin/file",
                         {"--data", "/usr/lib/file", "--data", "/usr/share/misc/magic.mgc"});
  ASSERT_TRUE(b.ok) << b.err;
  const char png_bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0";
  const std::string png(png_bytes, sizeof png_bytes - 1);
  run_result r =
      run_in_empty_root({.program = b.path, .files = {{"/x.png", png}}}, {"/x.png", "/file"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("/x.png: PNG image data, 16 x 16"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("/file:  ELF 64-bit LSB"), std::string::npos) << r.out << r.err;
}

// The C.UTF-8 locale of the system the program came from is carried:
// gawk counts characters, not bytes.
TEST_P(WholeOnEachArch, GawkCountsCharactersUnderCUtf8) {
  if (!ptest::exists(sysroot_ + "/usr/bin/gawk")) GTEST_SKIP() << "no gawk";
  temp_dir d;
  bundle_made b = bundle(d.path(), sysroot_, "/usr/bin/gawk", {});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root({.program = b.path, .env = {"LANG=C.UTF-8", "-LC_ALL"}},
                                   {"BEGIN { print length(\"h\xc3\xa9llo\") }"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "5\n") << r.err;
  // Any other locale still comes from the host, which here has none.
  r = run_in_empty_root({.program = b.path, .env = {"LANG=C", "-LC_ALL"}},
                        {"BEGIN { print length(\"h\xc3\xa9llo\") }"});
  EXPECT_EQ(r.out, "6\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Arch, WholeOnEachArch, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &p) { return p.param; });

// git finds its templates and runs its helpers (commit starts `git
// maintenance` through /usr/lib/git-core/git, a stored executable).
TEST(Whole, GitInitAddCommit) {
  NEED_HOST_PROGRAM("/usr/bin/git");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/git",
                         {"--data", "/usr/lib/git-core", "--data", "/usr/share/git-core"});
  ASSERT_TRUE(b.ok) << b.err;
  const std::string root = d / "root";
  const env_edits env = {"HOME=/tmp",
                         "GIT_AUTHOR_NAME=a",
                         "GIT_AUTHOR_EMAIL=a@b",
                         "GIT_COMMITTER_NAME=a",
                         "GIT_COMMITTER_EMAIL=a@b",
                         "-GIT_DIR",
                         "-GIT_EXEC_PATH",
                         "-GIT_TEMPLATE_DIR"};
  // Each run by a copy of its own: what commit started in the background
  // (git maintenance) may still run the last copy, which then cannot be
  // written over.
  int runs = 0;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", "/tmp/r"});
    return run_in_empty_root({.dir = root,
                              .program = b.path,
                              .name = "git" + std::to_string(runs++),
                              .env = env,
                              .devices = kDevices},
                             args);
  };
  ASSERT_EQ(sh("mkdir -p " + quote(root + "/tmp/r")).exit_status, 0);
  run_result r = git({"init", "-q"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no "templates not found"
  EXPECT_TRUE(ptest::exists(root + "/tmp/r/.git/hooks/pre-commit.sample"));
  ptest::write_file(root + "/tmp/r/f", "hello\n");
  r = git({"add", "f"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = git({"commit", "-q", "-m", "first"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no "cannot run maintenance"
  r = git({"log", "--format=%s"});
  EXPECT_EQ(r.out, "first\n") << r.err;
}

// A stored executable runs under the bundled loader and libraries, with
// its own file (the bundle's copy) as /proc/self/exe: env starts the
// stored readlink, which tells its own path.
TEST(Whole, StoredExecutablesRunAsTheirOwnFiles) {
  NEED_HOST_PROGRAM("/usr/bin/env");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/env", {"--data", "/usr/bin/readlink"});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root({.program = b.path}, {"/usr/bin/readlink", "/proc/self/exe"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("/tmp/", 0), 0u) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() < 18 ? 0 : r.out.size() - 18), "/usr/bin/readlink\n")
      << r.out << r.err;
  // Through PATH as well.
  r = run_in_empty_root({.program = b.path, .env = {"PATH=/usr/bin"}},
                        {"readlink", "/proc/self/exe"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("/usr/bin/readlink\n"), std::string::npos) << r.out << r.err;
}

TEST(Whole, OpensslReqWithItsConfig) {
  NEED_HOST_PROGRAM("/usr/bin/openssl");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/openssl", {"--data", "/usr/lib/ssl/openssl.cnf"});
  ASSERT_TRUE(b.ok) << b.err;
  const std::string root = d / "root";
  run_result r =
      run_in_empty_root({.dir = root, .program = b.path, .devices = kDevices},
                        {"req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         "/tmp/k.pem", "-out", "/tmp/c.pem", "-subj", "/CN=corvane", "-days", "1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ptest::read_file(root + "/tmp/c.pem").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST(Whole, TclshFindsInitTcl) {
  NEED_HOST_PROGRAM("/usr/bin/tclsh8.6");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/tclsh8.6", {"--data", "/usr/share/tcltk/tcl8.6"});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root(
      {.program = b.path, .files = {{"/s.tcl", "puts [expr {6 * 7}]\nputs [info library]\n"}}},
      {"/s.tcl"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n/usr/share/tcltk/tcl8.6\n") << r.err;
}

TEST(Whole, ZshLoadsAModule) {
  NEED_HOST_PROGRAM("/usr/bin/zsh");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/zsh",
                         {"--data", std::string("/usr/lib/") + MULTIARCH + "/zsh"});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root({.program = b.path},
                                   {"-fc", "zmodload zsh/mathfunc && echo $(( sqrt(16) ))"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "4.\n") << r.err;
}

TEST(Whole, GawkLoadsAnExtension) {
  NEED_HOST_PROGRAM("/usr/bin/gawk");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/gawk",
                         {"--data", std::string("/usr/lib/") + MULTIARCH + "/gawk"});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r =
      run_in_empty_root({.program = b.path}, {"-l", "ordchr", "BEGIN { print ord(\"A\") }"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "65\n") << r.err;
}

TEST(Whole, TmuxStartsUnderCUtf8) {
  NEED_HOST_PROGRAM("/usr/bin/tmux");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/tmux", {});
  ASSERT_TRUE(b.ok) << b.err;
  const std::string root = d / "root";
  // The pane's shell is not in the root: the pane stays, dead, and with it
  // the session.
  // Each run by a copy of its own: the server started by the first may
  // still hold that launcher's watcher, which runs the copy's file.
  int runs = 0;
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-f", "/tmux.conf", "-S", "/tmp/sock"});
    return run_in_empty_root({.dir = root,
                              .program = b.path,
                              .name = "tmux" + std::to_string(++runs),
                              .files = {{"/tmux.conf", "set -g remain-on-exit on\n"}},
                              .env = {"LANG=C.UTF-8", "-LC_ALL", "-LC_CTYPE", "TERM=xterm"},
                              .devices = {"/dev/null"},
                              .ptys = true},
                             args);
  };
  run_result r = tmux({"new-session", "-d", "-s", "corvane"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no "need UTF-8 locale"
  r = tmux({"list-sessions", "-F", "#{session_name}"});
  EXPECT_EQ(r.out, "corvane\n") << r.err;
  tmux({"kill-server"});
}

TEST(Whole, PerlWarnsNothingUnderCUtf8) {
  NEED_HOST_PROGRAM("/usr/bin/perl");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/perl", {});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root(
      {.program = b.path, .env = {"LANG=C.UTF-8", "-LC_ALL"}, .devices = kDevices},
      {"-e", "print length(\"h\\x{e9}llo\"), qq(\\n)"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "5\n");
  EXPECT_EQ(r.err, "");  // no "Setting locale failed"
}

// glibc's gconv modules stored with --data are found there.
TEST(Whole, IconvUsesStoredGconvModules) {
  const std::string gconv = std::string("/usr/lib/") + MULTIARCH + "/gconv";
  NEED_HOST_PROGRAM("/usr/bin/iconv");
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/iconv", {"--data", gconv});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run_in_empty_root({.program = b.path, .files = {{"/in", "A\n"}}},
                                   {"-f", "UTF-8", "-t", "IBM037", "/in"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "\xc1\x25") << r.err;  // EBCDIC 'A' and newline
}

// On a host with its own, different copy of a stored file the bundle reads
// its own; a host program it starts (the host's /bin/sh) reads the host's,
// and gets none of the variables the bundle's C library was given.
TEST(Whole, StoredFilesAreTheBundlesAndHostProgramsSeeTheHosts) {
  if (!ptest::exists("/usr/bin/gawk")) GTEST_SKIP() << "no gawk";
  temp_dir d;
  const std::string tree = d / "share/tree";
  ASSERT_EQ(sh("mkdir -p " + quote(tree)).exit_status, 0);
  ptest::write_file(tree + "/f", "at bundling\n");
  bundle_made b =
      bundle(d.path(), "", "/usr/bin/gawk",
             {"--data", tree, "--data", std::string("/usr/lib/") + MULTIARCH + "/gconv"});
  ASSERT_TRUE(b.ok) << b.err;
  ptest::write_file(tree + "/f", "the host's copy\n");
  ptest::write_file(tree + "/g", "only on the host\n");
  const std::string script = "BEGIN { getline l < \"" + tree +
                             "/f\"; print l;"
                             " print ((getline m < \"" +
                             tree +
                             "/g\") < 0 ? \"no g\" : m);"
                             " system(\"cat " +
                             tree +
                             "/f; echo ${LOCPATH-no LOCPATH} ${GCONV_PATH-no GCONV_PATH}\") }";
  run_result r = run({b.path, script}, {.env = {"-LOCPATH", "-GCONV_PATH", "LANG=C.UTF-8"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "at bundling\nno g\nthe host's copy\nno LOCPATH no GCONV_PATH\n") << r.err;
}

}  // namespace

namespace {

// --locale takes locale directories, by their name or glibc's short form
// of it; one that is not there is refused with its name.
TEST(WholeLocales, CarriedByNameOrRefused) {
  if (!ptest::exists("/usr/lib/locale/C.utf8/LC_CTYPE")) GTEST_SKIP() << "no C.utf8 here";
  temp_dir d;
  bundle_made b = bundle(d.path(), "", "/usr/bin/gawk", {"--locale", "C.utf8"});
  ASSERT_TRUE(b.ok) << b.err;
  run_result r = run({ptest::corvane(), "list", b.path});
  EXPECT_NE(r.out.find(" .corvane.locale/C.utf8/LC_CTYPE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" .corvane.view\n"), std::string::npos) << r.out;
  b = bundle(d.path(), "", "/usr/bin/gawk", {"--locale", "xx_YY.ISO-8859-15"});
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.err.find("--locale xx_YY.ISO-8859-15: no locale directory "
                       "/usr/lib/locale/xx_YY.ISO-8859-15 or xx_YY.iso885915"),
            std::string::npos)
      << b.err;
}

}  // namespace
