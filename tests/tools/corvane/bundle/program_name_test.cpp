// A program bundled through a symbolic link keeps the link's name: programs
// that act on the name they are called by (unxz is xz) behave in the bundle
// as when called by that name, and `corvane info` shows it.
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

bool static_launcher(const std::string &launcher) {
  run_result r = run({"readelf", "-l", launcher});
  return r.exit_status == 0 && r.out.find("INTERP") == std::string::npos;
}

// The "program" line of `corvane info`.
std::string info_program(const std::string &bundle) {
  run_result r = run({ptest::corvane(), "info", bundle});
  size_t at = r.out.find("\nprogram ");
  if (at == std::string::npos) return "(no program line in: " + r.out + r.err + ")";
  size_t nl = r.out.find('\n', at + 1);
  std::string line = r.out.substr(at + 9, nl - at - 9);
  return line.substr(line.find_first_not_of(' '));
}

TEST(ProgramName, UnxzBundleDecompresses) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!static_launcher(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  run_result r = run({"readlink", "/usr/bin/unxz"});
  if (r.exit_status != 0) GTEST_SKIP() << "/usr/bin/unxz is not a symbolic link here";
  temp_dir d;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  ptest::write_file(d / "f", text);
  ASSERT_EQ(run({"xz", "-k", d / "f"}).exit_status, 0);

  r = run({ptest::corvane(), "bundle", "/usr/bin/unxz", "-o", d / "b"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(info_program(d / "b"), "unxz");
  r = run_in_empty_root({.program = d / "b", .input = ptest::read_file(d / "f.xz")}, {});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out == text) << "decompressed to " << r.out.size() << " bytes, not " << text.size();
}

// A program that prints the name it was called by; reached through a link
// in another directory, with and without data, for both architectures.
TEST(ProgramName, LinkNameIsKeptWithAndWithoutData) {
  const char *source =
      "#include <stdio.h>\n#include <string.h>\n"
      "int main(int argc, char **argv) {\n"
      "  const char *s = strrchr(argv[0], '/');\n"
      "  printf(\"%s\\n\", s ? s + 1 : argv[0]);\n  return 0;\n}\n";
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  const std::string arm_root =
      env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
  struct arch_row {
    const char *arch, *compiler;
    std::string sysroot, launcher;
  } arches[] = {
      {"x86_64", "gcc", "", ptest::bin_dir() + "/corvane-launcher"},
      {"aarch64", "aarch64-linux-gnu-gcc", arm_root,
       ptest::bin_dir() + "/../aarch64/bin/corvane-launcher"},
  };
  for (const arch_row &a : arches) {
    SCOPED_TRACE(a.arch);
    if (!a.sysroot.empty() &&
        (!ptest::exists(a.sysroot + "/.complete") || !ptest::exists(a.launcher) ||
         !ptest::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64"))) {
      fprintf(stderr, "aarch64 rows skipped: need the arm64 sysroot, its launcher and qemu\n");
      continue;
    }
    temp_dir d;
    ASSERT_EQ(sh("mkdir -p " + quote(d / "opt/tool/bin") + " " + quote(d / "opt/tool/share") + " " +
                 quote(d / "bin"))
                  .exit_status,
              0);
    ptest::compile(a.compiler, source, d / "opt/tool/bin/tool", {});
    ptest::write_file(d / "opt/tool/share/x", "x\n");
    ASSERT_EQ(sh("ln -s ../opt/tool/bin/tool " + quote(d / "bin/alias")).exit_status, 0);
    struct row {
      const char *what;
      std::vector<std::string> extra;
      std::string member;  // the program's member
      bool host_only;      // data paths of a sysroot would be the sysroot's
    } rows[] = {
        {"no data: at the top", {}, "alias", false},
        // With data the file keeps its directory (what it finds relative to
        // itself) and takes the link's name.
        {"with data: in its file's directory",
         {"--data", d / "opt/tool/share"},
         (d / "opt/tool/bin/alias").substr(1),
         true},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      if (r.host_only && !a.sysroot.empty()) continue;
      std::vector<std::string> argv = {ptest::corvane(), "bundle", d / "bin/alias", "-o", d / "b"};
      if (!a.sysroot.empty()) argv.insert(argv.end(), {"--sysroot", a.sysroot});
      argv.insert(argv.end(), r.extra.begin(), r.extra.end());
      run_result b = run(argv);
      ASSERT_EQ(b.exit_status, 0) << b.err;
      EXPECT_EQ(info_program(d / "b"), r.member);
      run_result out = run({d / "b"});
      EXPECT_EQ(out.exit_status, 0) << out.err;
      EXPECT_EQ(out.out, "alias\n");
    }
  }
}

}  // namespace
