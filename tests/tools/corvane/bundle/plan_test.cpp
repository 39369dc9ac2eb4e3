// The bundle's plan, made and checked without writing a bundle: a program
// built here with a library of its own, a --data tree, a traced run's
// result and --cache. The plan names every member the bundle will hold,
// and its counts are those of the archive corvane then writes from the
// same inputs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/bundle/internal/plan.h"

namespace {

bool has_entry(const corvane::bundle_plan &p, const std::string &target, char kind) {
  return std::any_of(p.entries.begin(), p.entries.end(), [&](const corvane::data_entry &e) {
    return e.target == target && e.kind == kind;
  });
}

// The kinds of a bundle's members as corvane list shows them: files,
// directories, links.
std::array<size_t, 3> listed_kinds(const std::string &bundle) {
  run_result r = run({ptest::corvane(), "list", bundle});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::array<size_t, 3> n{};
  size_t at = 0;
  while (at < r.out.size()) {
    const char k = r.out[at];
    n[k == '-' ? 0 : k == 'd' ? 1 : 2]++;
    at = r.out.find('\n', at);
    at = at == std::string::npos ? r.out.size() : at + 1;
  }
  return n;
}

TEST(Plan, MembersAndCountsOfAProgramWithDataATraceAndTheCache) {
  temp_dir d;
  ASSERT_TRUE(
      sh_ok("cd " + quote(d.path()) +
            " && mkdir -p bin lib share/app/sub tmp && echo a > share/app/a"
            " && echo b > share/app/sub/b && ln -s a share/app/l && echo t > share/traced"));
  ptest::compile("gcc", "int fix(void) { return 7; }\n", d / "lib/libfix.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libfix.so.1"});
  ASSERT_EQ(symlink("libfix.so.1", (d / "lib/libfix.so").c_str()), 0);
  ptest::compile("gcc", "int fix(void);\nint main(void) { return fix(); }\n", d / "bin/prog",
                 {"-L" + d / "lib", "-lfix"});

  corvane::bundle_options opt;
  opt.program = d / "bin/prog";
  opt.output = d / "out";
  opt.lib_dirs = {d / "lib"};
  opt.data = {d / "share/app"};
  opt.launcher = ptest::bin_dir() + "/corvane-launcher";
  opt.cache = true;
  opt.temp_dir = d / "tmp";
  int traced = 0;
  corvane::trace_step trace = [&](corvane::resolver *, corvane::trace_added *out, std::string *) {
    ++traced;
    out->data = {d / "share/traced"};
    return true;
  };
  corvane::bundle_plan p;
  std::string err;
  ASSERT_TRUE(corvane::plan_bundle(opt, trace, stdout, &p, &err)) << err;
  EXPECT_EQ(traced, 1);

  // Nothing written: no output, no scratch directory, the options as given.
  EXPECT_FALSE(ptest::exists(d / "out"));
  EXPECT_EQ(list_dir(d / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(opt.data, std::vector<std::string>{d / "share/app"});

  // The program at its own path (there is data), named by the cache record.
  const std::string prog = d.path().substr(1) + "/bin/prog";
  EXPECT_EQ(p.prog_name, prog);
  EXPECT_EQ(p.cache_program, prog);
  EXPECT_EQ(p.data, (std::vector<std::string>{d / "share/app", d / "share/traced"}));
  // The tree, the traced file and the carried locale.
  const std::string app = d / "share/app";
  EXPECT_TRUE(has_entry(p, app, 'd'));
  EXPECT_TRUE(has_entry(p, app + "/sub", 'd'));
  EXPECT_TRUE(has_entry(p, app + "/a", '-'));
  EXPECT_TRUE(has_entry(p, app + "/sub/b", '-'));
  EXPECT_TRUE(has_entry(p, app + "/l", 'l'));
  EXPECT_TRUE(has_entry(p, d / "share/traced", '-'));
  if (ptest::exists("/usr/lib/locale/C.utf8/LC_CTYPE")) {
    EXPECT_TRUE(has_entry(p, "/.corvane.locale/C.utf8/LC_CTYPE", '-'));
  }
  EXPECT_NE(p.view_record.find("tree " + app + "\n"), std::string::npos) << p.view_record;
  EXPECT_NE(p.view_record.find("tree " + d / "share/traced\n"), std::string::npos);
  // The library under its file's name, with its soname's link when that
  // differs; nothing of the libraries is patched yet.
  auto fix = std::find_if(p.libraries.begin(), p.libraries.end(),
                          [](const corvane::member_plan &m) { return m.name == "libfix.so.1"; });
  ASSERT_NE(fix, p.libraries.end());
  EXPECT_EQ(fix->origin, d / "lib/libfix.so.1");
  EXPECT_EQ(fix->source, fix->origin);
  EXPECT_EQ(p.prog_source, p.prog_real);

  // The archive corvane writes from the same inputs (the traced file given
  // as --data) has the plan's members, kind by kind.
  run_result b = run({ptest::corvane(), "bundle", opt.program, "-o", d / "b", "-L", d / "lib",
                      "--data", app, "--data", d / "share/traced", "--cache"},
                     {.env = {"TMPDIR=" + d / "tmp"}});
  ASSERT_EQ(b.exit_status, 0) << b.err;
  const std::array<size_t, 3> kinds = listed_kinds(d / "b");
  EXPECT_EQ(kinds[0], p.files());
  EXPECT_EQ(kinds[1], p.directories());
  EXPECT_EQ(kinds[2], p.links());
  EXPECT_NE(b.out.find(std::to_string(p.files()) + " files, " + std::to_string(p.directories()) +
                       " directories and " + std::to_string(p.links()) + " links (" +
                       std::to_string(p.members()) + " tar members)"),
            std::string::npos)
      << b.out;
}

// A data tree that holds the program: the program is planned once, as the
// program, and the tree's other files as data; still nothing is written.
TEST(Plan, TheProgramInItsOwnTreeIsPlannedOnce) {
  temp_dir d;
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "bin") + " " + quote(d / "tmp")));
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "bin/prog", {});
  ptest::write_file(d / "bin/x", "x");
  corvane::bundle_options opt;
  opt.program = d / "bin/prog";
  opt.output = d / "out";
  opt.launcher = ptest::bin_dir() + "/corvane-launcher";
  opt.temp_dir = d / "tmp";
  opt.data = {d / "bin"};
  corvane::bundle_plan p;
  std::string err;
  ASSERT_TRUE(corvane::plan_bundle(opt, {}, stdout, &p, &err)) << err;
  EXPECT_EQ(p.prog_name, d.path().substr(1) + "/bin/prog");
  EXPECT_FALSE(has_entry(p, d / "bin/prog", '-'));
  EXPECT_TRUE(has_entry(p, d / "bin/x", '-'));
  EXPECT_FALSE(ptest::exists(d / "out"));
  EXPECT_EQ(list_dir(d / "tmp"), std::vector<std::string>{});
}

}  // namespace
