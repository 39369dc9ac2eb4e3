// Real programs on a host where nothing is both writable and executable: a
// read-only root with a noexec tmpfs /tmp. Their code runs from memory, their
// data is in the bundle directory on /tmp, and the output is the bare
// program's; /tmp is empty afterwards. CORVANE_MEMORY=1 on an ordinary
// TMPDIR gives the same output.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <regex>

#include "tests/tools/corvane/test_util.h"

namespace {

bool matches(const std::string &text, const std::string &re) {
  return std::regex_search(text, std::regex(re, std::regex::extended));
}

std::string real(const std::string &path) {
  char out[PATH_MAX];
  return realpath(path.c_str(), out) != nullptr ? out : "";
}

bool static_launcher() {
  return ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher");
}

struct locked_run {
  run_result result;
  std::string tmp_left;
};

// The bundle alone in a locked root, run with args.
locked_run run_locked(const std::string &bundle, const std::vector<std::string> &args,
                      const env_edits &env = {}) {
  locked_run l;
  l.result = run_in_empty_root({.program = bundle,
                                .env = env,
                                .devices = {"/dev/null"},
                                .locked = true,
                                .tmp_left = &l.tmp_left},
                               args);
  return l;
}

// The same bundle from memory on an ordinary TMPDIR of this host.
run_result run_memory_here(const std::string &bundle, const std::vector<std::string> &args) {
  temp_dir tmp;
  std::vector<std::string> argv = {bundle};
  argv.insert(argv.end(), args.begin(), args.end());
  run_result r = run(argv, {.env = {"TMPDIR=" + tmp.path(), "CORVANE_MEMORY=1"}});
  if (!list_dir(tmp.path()).empty()) r.err += "\n(left in TMPDIR)";
  return r;
}

class MemoryBundle : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!can_make_empty_root(&why)) GTEST_SKIP() << why;
    if (!static_launcher()) GTEST_SKIP() << "the launcher is dynamically linked in this build";
  }
  // Bundles program with extra options into the scratch directory.
  std::string bundle(const std::string &program, const std::string &name,
                     const std::vector<std::string> &options) {
    std::vector<std::string> argv = {ptest::corvane(), "bundle", program, "-o", d_ / name};
    argv.insert(argv.end(), options.begin(), options.end());
    run_result r = run(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return d_ / name;
  }
  temp_dir d_;
};

TEST_F(MemoryBundle, Sqlite3InEveryEncoding) {
  if (!ptest::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no /usr/bin/sqlite3";
  const std::vector<std::string> args = {":memory:",
                                         "select 6 * 7, upper('memory'), sqlite_version()"};
  run_result bare = run({"/usr/bin/sqlite3", args[0], args[1]});
  ASSERT_EQ(bare.exit_status, 0) << bare.err;
  struct {
    const char *name;
    std::vector<std::string> options;
  } const rows[] = {
      {"xz", {}},
      {"zstd", {"--codec", "zstd"}},
      {"raw", {"--raw"}},
      {"cache", {"--cache"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string b =
        bundle("/usr/bin/sqlite3", std::string("sqlite3-") + row.name, row.options);
    // The cache's root cannot be made on the read-only root: one line says
    // the cache is not used.
    const bool cached = row.options == std::vector<std::string>{"--cache"};
    locked_run l = run_locked(b, args, {"HOME=/home/user", "XDG_CACHE_HOME="});
    EXPECT_EQ(l.result.exit_status, 0) << l.result.err;
    EXPECT_EQ(l.result.out, bare.out);
    if (cached)
      EXPECT_TRUE(matches(l.result.err, "^sqlite3-cache: not using the cache: [^\n]*\n$"))
          << l.result.err;
    else
      EXPECT_EQ(l.result.err, "");
    EXPECT_EQ(l.tmp_left, "");
    run_result here = run_memory_here(b, args);
    EXPECT_EQ(here.exit_status, 0) << here.err;
    EXPECT_EQ(here.out, bare.out);
  }
}

TEST_F(MemoryBundle, PythonWithExtensionModules) {
  if (!ptest::exists("/usr/bin/python3.11")) GTEST_SKIP() << "no /usr/bin/python3.11";
  // Extension modules (json, sqlite3, ssl, decimal need their own
  // libraries), its prefix from its own path, a child of its own started
  // with every descriptor closed, and /proc/self/exe as a path in the
  // bundle directory.
  const std::string script =
      "import json, sqlite3, ssl, decimal, os, sys, subprocess\n"
      "db = sqlite3.connect(':memory:')\n"
      "print(json.dumps({'sum': db.execute('select 40 + 2').fetchone()[0]}),\n"
      "      decimal.Decimal(1) / decimal.Decimal(8), ssl.OPENSSL_VERSION.split()[0])\n"
      "top = os.environ.get('CORVANE_BUNDLE_DIR', '')\n"
      "print(os.path.realpath(os.readlink('/proc/self/exe')) == "
      "os.path.realpath(top + '/usr/bin/python3.11') or "
      "os.readlink('/proc/self/exe').startswith('/usr/bin/python3'), sys.prefix.startswith(top))\n"
      "print(subprocess.run([sys.executable, '-c', 'import decimal; print(decimal.Decimal(3) / "
      "4)'],"
      " capture_output=True, text=True, close_fds=True).stdout, end='')\n";
  run_result bare = run({"/usr/bin/python3.11", "-c", script});
  ASSERT_EQ(bare.exit_status, 0) << bare.err;
  ASSERT_EQ(bare.out, "{\"sum\": 42} 0.125 OpenSSL\nTrue True\n0.75\n");
  const std::string b =
      bundle("/usr/bin/python3.11", "python3.11",
             {"--data", "/usr/lib/python3.11", "--codec", "zstd", "--level", "3"});
  locked_run l = run_locked(b, {"-c", script});
  EXPECT_EQ(l.result.exit_status, 0) << l.result.err;
  EXPECT_EQ(l.result.out, bare.out) << l.result.err;
  EXPECT_EQ(l.tmp_left, "");
  run_result here = run_memory_here(b, {"-c", script});
  EXPECT_EQ(here.exit_status, 0) << here.err;
  EXPECT_EQ(here.out, bare.out) << here.err;
}

// clang's --version, from a program of many large libraries (LLVM's).
TEST_F(MemoryBundle, Clang) {
  const std::string clang = real("/usr/bin/clang");
  if (clang.empty()) GTEST_SKIP() << "no /usr/bin/clang";
  run_result bare = run({clang, "--version"});
  ASSERT_EQ(bare.exit_status, 0) << bare.err;
  const std::string b = bundle(clang, "clang", {"--raw"});
  locked_run l = run_locked(b, {"--version"});
  EXPECT_EQ(l.result.exit_status, 0) << l.result.err;
  // Its own directory is named in the last line: the bundle's, not the host's.
  const std::string first = bare.out.substr(0, bare.out.find('\n'));
  EXPECT_EQ(l.result.out.substr(0, l.result.out.find('\n')), first) << l.result.err;
  EXPECT_NE(l.result.out.find("InstalledDir: /tmp/corvane-"), std::string::npos) << l.result.out;
  EXPECT_EQ(l.tmp_left, "");
}

// A stored tree holding an executable the program starts and a plugin it
// loads by path: both run from memory, the executable under the bundled
// loader, seeing its own path; the tree's data is read where it is stored.
TEST_F(MemoryBundle, StoredExecutableAndPlugin) {
  const std::string inst = d_ / "inst";
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(inst + "/bin") + " " + quote(inst + "/lib")));
  write_file(inst + "/lib/words.txt", "stored words\n");
  ptest::compile("gcc", "int plugin(void) { return 30; }\n", inst + "/lib/plug.so",
                 {"-shared", "-fPIC"});
  // An object by neither its name nor its mode, and a script that looks like
  // one: each ends where it belongs, in memory or in a file.
  ptest::compile("gcc", "int other(void) { return 10; }\n", inst + "/lib/other.bin",
                 {"-shared", "-fPIC"});
  ASSERT_EQ(chmod((inst + "/lib/other.bin").c_str(), 0644), 0);
  write_file(inst + "/bin/tool.so.sh",
             "#!/bin/sh\n# a script long enough to be taken for an object\n", 0755);
  ptest::compile(
      "gcc",
      "#include <stdio.h>\n#include <unistd.h>\n"
      "int main(void) {\n"
      "  char exe[4096]; ssize_t n = readlink(\"/proc/self/exe\", exe, sizeof exe - 1);\n"
      "  exe[n < 0 ? 0 : n] = 0;\n"
      "  printf(\"helper sees %s\\n\", exe);\n  return 2;\n}\n",
      inst + "/bin/helper", {});
  ptest::compile(
      "gcc",
      "#include <dlfcn.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
      "#include <sys/wait.h>\n#include <unistd.h>\n"
      "int main(void) {\n"
      "  char line[64] = \"\"; FILE *f = fopen(\"" +
          inst +
          "/lib/words.txt\", \"r\");\n"
          "  if (!f || !fgets(line, sizeof line, f)) return 4;\n"
          "  fputs(line, stdout); fflush(stdout);\n"
          "  void *h = dlopen(\"" +
          inst +
          "/lib/plug.so\", RTLD_NOW);\n"
          "  if (!h) { puts(dlerror()); return 5; }\n"
          "  int (*plugin)(void) = (int (*)(void))dlsym(h, \"plugin\");\n"
          "  void *o = dlopen(\"" +
          inst +
          "/lib/other.bin\", RTLD_NOW);\n"
          "  if (!o) { puts(dlerror()); return 6; }\n"
          "  int (*other)(void) = (int (*)(void))dlsym(o, \"other\");\n"
          "  FILE *s = fopen(\"" +
          inst +
          "/bin/tool.so.sh\", \"r\");\n"
          "  if (!s || !fgets(line, sizeof line, s)) return 7;\n"
          "  fputs(line, stdout); fflush(stdout);\n"
          "  pid_t pid = fork();\n"
          "  if (pid == 0) { execl(\"" +
          inst +
          "/bin/helper\", \"helper\", (char *)0); _exit(127); }\n"
          "  int st = 0; waitpid(pid, &st, 0);\n"
          "  return plugin() + other() + WEXITSTATUS(st);\n}\n",
      d_ / "host", {"-ldl"});
  ASSERT_EQ(run({d_ / "host"}).exit_status, 42);
  const std::string b = bundle(d_ / "host", "host-bundle", {"--data", inst});
  locked_run l = run_locked(b, {});
  EXPECT_EQ(l.result.exit_status, 42) << l.result.out << l.result.err;
  EXPECT_TRUE(
      matches(l.result.out, "^stored words\n#!/bin/sh\nhelper sees /tmp/corvane-[A-Za-z0-9]{6}" +
                                inst + "/bin/helper\n$"))
      << l.result.out << l.result.err;
  EXPECT_EQ(l.tmp_left, "");
  run_result here = run_memory_here(b, {});
  EXPECT_EQ(here.exit_status, 42) << here.err;
  EXPECT_EQ(here.out.substr(0, here.out.find('\n')), "stored words") << here.err;
}

}  // namespace

namespace {

// Debian's arm64 sqlite3 and Python, from the sysroot the tests make, run
// from memory under qemu-user in the same locked root.
TEST_F(MemoryBundle, Arm64ProgramsUnderQemu) {
  const std::string launcher = ptest::bin_dir() + "/../aarch64/bin/corvane-launcher";
  if (!ptest::exists(launcher)) GTEST_SKIP() << "no aarch64 launcher (make builds it)";
  if (!ptest::launcher_is_static(launcher)) GTEST_SKIP() << "the aarch64 launcher is dynamic";
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  const std::string sysroot = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
  run_result r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot});
  ASSERT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
  struct {
    const char *program;
    std::vector<std::string> options, args;
    const char *expected;
  } const rows[] = {
      {"/usr/bin/sqlite3", {}, {":memory:", "select 6 * 7, upper('arm')"}, "42|ARM\n"},
      {"/usr/bin/python3.11",
       {"--data", "/usr/lib/python3.11", "--codec", "zstd", "--level", "3"},
       {"-c",
        "import json, decimal, sqlite3; print(json.dumps([str(decimal.Decimal(1) / 8), "
        "sqlite3.connect(':memory:').execute('select 42').fetchone()[0]]))"},
       "[\"0.125\", 42]\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.program);
    if (!ptest::exists(sysroot + row.program)) GTEST_SKIP() << "no " << sysroot << row.program;
    std::vector<std::string> options = {"--sysroot", sysroot, "--launcher", launcher};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const std::string b = bundle(sysroot + row.program,
                                 std::string("arm64-") + (strrchr(row.program, '/') + 1), options);
    locked_run l = run_locked(b, row.args);
    EXPECT_EQ(l.result.exit_status, 0) << l.result.err;
    EXPECT_EQ(l.result.out, row.expected) << l.result.err;
    EXPECT_EQ(l.tmp_left, "");
  }
}

}  // namespace
