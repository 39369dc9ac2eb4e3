// Python with its standard library (--data), bundled for x86_64 from the
// host and for aarch64 from Debian's arm64 packages, runs in an empty root,
// and maps no file from outside its bundle directory.
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

// Imports modules with C extensions (which need libssl, libffi, libsqlite3,
// libmpdec) and prints what each computes.
const char SCRIPT[] =
    "import json, sqlite3, ssl, ctypes, decimal, sys, os\n"
    "db = sqlite3.connect(':memory:')\n"
    "print(json.dumps({'sum': db.execute('select 40 + 2').fetchone()[0]}),\n"
    "      decimal.Decimal(1) / decimal.Decimal(8), ctypes.sizeof(ctypes.c_int64),\n"
    "      ssl.OPENSSL_VERSION.split()[0], "
    "sys.prefix.startswith(os.environ['CORVANE_BUNDLE_DIR']))\n"
    "top = os.environ['CORVANE_BUNDLE_DIR'] + '/'\n"
    "mapped = set(l.split(None, 5)[5].strip() for l in open('/proc/self/maps') if "
    "len(l.split(None, 5)) == 6)\n"
    "print('outside:', sorted(p for p in mapped if p.startswith('/') and not p.startswith(top)))\n";

const char EXPECTED[] = "{\"sum\": 42} 0.125 8 OpenSSL True\noutside: []\n";

std::string launcher_for(const std::string &arch) {
  std::string bin = ptest::bin_dir();
  return arch == CORVANE_ARCH ? bin + "/corvane-launcher"
                              : bin + "/../" + arch + "/bin/corvane-launcher";
}

class PythonBundle : public ::testing::TestWithParam<std::string> {};

TEST_P(PythonBundle, RunsWholeInAnEmptyRoot) {
  const std::string arch = GetParam();
  SKIP_UNLESS_EMPTY_ROOT();
  const std::string launcher = launcher_for(arch);
  if (!ptest::exists(launcher)) GTEST_SKIP() << "no " << arch << " launcher (make builds it)";
  run_result r = run({"readelf", "-l", launcher});
  if (r.out.find("INTERP") != std::string::npos)
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  std::string sysroot;
  if (arch != "x86_64") {
    const char *env = getenv("CORVANE_SYSROOT_AARCH64");
    sysroot = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
    // The script makes the sysroot again when it lacks python3.11.
    r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot});
    ASSERT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
  }
  if (!ptest::exists(sysroot + "/usr/bin/python3.11"))
    GTEST_SKIP() << "no " << sysroot << "/usr/bin/python3.11";

  temp_dir d;
  std::vector<std::string> argv = {ptest::corvane(),
                                   "bundle",
                                   sysroot + "/usr/bin/python3.11",
                                   "--data",
                                   "/usr/lib/python3.11",
                                   "-o",
                                   d / "python3.11"};
  if (!sysroot.empty()) argv.insert(argv.end(), {"--sysroot", sysroot});
  r = run(argv);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run({ptest::corvane(), "list", d / "python3.11"});
  EXPECT_NE(r.out.find(" .corvane.prog -> usr/bin/python3.11\n"), std::string::npos);
  EXPECT_NE(r.out.find(" usr/lib/python3.11/json/__init__.py\n"), std::string::npos);

  // Nothing of Python exists in the empty root but the bundle.
  r = run_in_empty_root({.program = d / "python3.11"}, {"-c", SCRIPT});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED) << r.err;

  // The stored bytecode is used as it is, not compiled again from the
  // source at every start: the files keep their times. (Debian's arm64
  // packages carry no bytecode; it is made when they are installed.)
  const std::string pyc = "/usr/lib/python3.11/json/__pycache__/__init__.cpython-311.pyc";
  if (ptest::exists(sysroot + pyc)) {
    r = run_in_empty_root({.program = d / "python3.11"}, {"-v", "-c", "import json"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(pyc + " matches "), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Arch, PythonBundle, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &p) { return p.param; });

}  // namespace
