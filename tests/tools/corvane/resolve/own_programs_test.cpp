// Bundles of programs built here, where the test knows every library: a
// library with its own DT_RUNPATH ($ORIGIN) loses it and still loads from
// the bundle, and a plugin the program opens with dlopen comes along with
// --add (and is missing without it).
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

// Builds small C programs and shared libraries with gcc in a temporary directory, bundles them
// with corvane and runs the results in an empty root. Exit statuses and printed lines show which
// libraries were loaded, since the programs compute or report them from library calls. SetUp runs
// before each test and skips it where an empty root or a static launcher is not to be had.
class OwnPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_EMPTY_ROOT();
    // Checked before readelf runs, since a missing launcher would give no INTERP line either and
    // so pass for a static one.
    if (!ptest::exists(ptest::bin_dir() + "/corvane-launcher")) FAIL() << "no launcher";
    run_result r = run({"readelf", "-l", ptest::bin_dir() + "/corvane-launcher"});
    // An INTERP header names a dynamic loader that the kernel must find by path, and the empty
    // root has none.
    if (r.out.find("INTERP") != std::string::npos)
      GTEST_SKIP() << "the launcher is dynamically linked in this build";
  }
};

TEST_F(OwnPrograms, LibraryRunpathIsRemovedAndTheBundleStillRuns) {
  temp_dir d;
  ASSERT_EQ(sh("mkdir -p " + quote(d / "lib/private") + " " + quote(d / "bin")).exit_status, 0);
  ptest::compile("gcc", "int leaf(void) { return 40; }\n", d / "lib/private/libleaf.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libleaf.so.1"});
  // The new dtags make this a DT_RUNPATH, which serves only the direct needs of the object that
  // carries it. So libleaf is found through libmid's own entry, not through the program's.
  ptest::compile("gcc", "int leaf(void);\nint mid(void) { return leaf() + 2; }\n",
                 d / "lib/libmid.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libmid.so.1", "-L" + d / "lib/private",
                  "-l:libleaf.so.1", "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/private"});
  // The rpath-link option only helps the linker resolve libleaf behind libmid; it records no path
  // in the program.
  ptest::compile("gcc", "int mid(void);\nint main(void) { return mid(); }\n", d / "bin/prog",
                 {"-L" + d / "lib", "-l:libmid.so.1", "-Wl,-rpath-link," + d / "lib/private",
                  "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib"});
  // Shows that the chain works before bundling: leaf gives 40, mid adds 2, and main returns 42.
  ASSERT_EQ(run({d / "bin/prog"}).exit_status, 42);

  run_result r = run({ptest::corvane(), "bundle", d / "bin/prog", "-o", d / "b", "-v"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("removed the search path of libmid.so.1"), std::string::npos) << r.out;
  r = run({ptest::corvane(), "extract", d / "b", d / "x"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run({"readelf", "-d", d / "x/libmid.so.1"});
  EXPECT_EQ(r.out.find("RUNPATH"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("RPATH"), std::string::npos) << r.out;
  // Nothing of the build tree exists in the empty root.
  r = run_in_empty_root({.program = d / "b"}, {});
  EXPECT_EQ(r.exit_status, 42) << r.err;
}

// A library named only in a dlopen call is not among the program's DT_NEEDED entries, so it has to
// be asked for by name or path.
TEST_F(OwnPrograms, AddBringsAPluginOpenedAtRunTime) {
  temp_dir d;
  // Returns 0, so a loaded plugin ends the host with 0 and cannot be confused with the 5 of a
  // failed dlopen.
  ptest::compile("gcc", "int plugin_value(void) { return 0; }\n", d / "libplug.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libplug.so.1"});
  ptest::compile("gcc",
                 "#include <dlfcn.h>\n#include <stdio.h>\n"
                 "int main(void) {\n"
                 "  void *h = dlopen(\"libplug.so.1\", RTLD_NOW);\n"
                 "  if (!h) { puts(\"no plugin\"); return 5; }\n"
                 "  int (*f)(void) = (int (*)(void))dlsym(h, \"plugin_value\");\n"
                 "  puts(\"plugin loaded\");\n  return f();\n}\n",
                 d / "host", {"-ldl"});
  struct row {
    const char *what;
    std::vector<std::string> extra;
    int exit_status;
    const char *out;
  } rows[] = {
      {"without --add the plugin is missing", {}, 5, "no plugin\n"},
      {"--add by name, found through -L",
       {"--add", "libplug.so.1", "-L", d.path()},
       0,
       "plugin loaded\n"},
      {"--add by path", {"--add", d / "libplug.so.1"}, 0, "plugin loaded\n"},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string out = d / std::to_string(n++);
    std::vector<std::string> argv = {ptest::corvane(), "bundle", d / "host", "-o", out};
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    run_result b = run(argv);
    // Bundling must succeed in the first row too: the absent plugin shows only when the program
    // runs.
    ASSERT_EQ(b.exit_status, 0) << b.err;
    run_result x = run_in_empty_root({.program = out}, {});
    EXPECT_EQ(x.exit_status, r.exit_status) << x.err;
    EXPECT_EQ(x.out, r.out);
  }
}

}  // namespace
