// A DT_NEEDED entry that holds a path (absolute, or relative to the
// directory the program runs from) is rewritten in the bundled copy of the
// object that needs it, so that the bundle loads the library it carries
// and never the host's file at that path.
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

std::string needed_of(const std::string &file) {
  run_result r = run({"readelf", "-dW", file});
  std::string out;
  for (size_t pos = 0; (pos = r.out.find("(NEEDED)", pos)) != std::string::npos; ++pos) {
    size_t open = r.out.find('[', pos), close = r.out.find(']', open);
    out += r.out.substr(open + 1, close - open - 1) + " ";
  }
  return out;
}

TEST(NeededPath, RewrittenToTheBundledFile) {
  temp_dir d;
  ASSERT_TRUE(
      sh_ok("mkdir -p " + quote(d / "opt/x") + " " + quote(d / "lib") + " " + quote(d / "bin")));
  // A library without soname is needed under the path it was linked by;
  // liby needs libx by path too.
  ptest::compile("gcc", "int x(void) { return 40; }\n", d / "opt/x/libx.so", {"-shared", "-fPIC"});
  ptest::compile("gcc", "int x(void); int y(void) { return x() + 2; }\n", d / "lib/liby.so",
                 {"-shared", "-fPIC", d / "opt/x/libx.so"});
  ptest::write_file(d / "bin/m.c",
                    "#include <stdio.h>\nint y(void);\n"
                    "int main(void) { printf(\"%d\\n\", y()); return 0; }\n");
  ASSERT_TRUE(sh_ok("cd " + quote(d / "bin") + " && gcc m.c ../lib/liby.so -o prog"));
  ASSERT_EQ(needed_of(d / "bin/prog"), "../lib/liby.so libc.so.6 ");
  ASSERT_EQ(needed_of(d / "lib/liby.so"), d / "opt/x/libx.so" + " ");

  run_result r = run({ptest::corvane(), "bundle", "prog", "-o", d / "b", "-v"}, {.cwd = d / "bin"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("prog: needs ../lib/liby.so, now the bundled liby.so"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("liby.so: needs " + d / "opt/x/libx.so" + ", now the bundled libx.so"),
            std::string::npos)
      << r.out;
  // The bundled objects name the stored files.
  ASSERT_EQ(run({ptest::corvane(), "extract", d / "b", d / "x"}).exit_status, 0);
  EXPECT_EQ(needed_of(d / "x/prog").find("../lib/liby.so"), std::string::npos)
      << needed_of(d / "x/prog");
  EXPECT_NE(needed_of(d / "x/prog").find("liby.so"), std::string::npos);
  EXPECT_EQ(needed_of(d / "x/liby.so"), "libx.so ");

  // With the host's files gone the bundle still runs, from anywhere.
  ASSERT_TRUE(sh_ok("rm -r " + quote(d / "opt") + " " + quote(d / "lib")));
  r = run({d / "b"}, {.cwd = "/"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
}

}  // namespace
