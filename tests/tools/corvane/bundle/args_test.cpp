// corvane bundle --args: the stored words reach the program after argument 0
// and before the caller's, quoting kept, {bundle} made the directory it runs
// from; without --args the bundle is as before; a damaged record stops the
// launcher before anything runs.
#include <gtest/gtest.h>

#include "contract/bundle_contract.h"
#include "tests/tools/corvane/test_util.h"

namespace {

// Prints each argument on a line of its own, then the bundle directory.
const char ECHO_ARGS[] =
    "#include <stdio.h>\n#include <stdlib.h>\n"
    "int main(int argc, char **argv) {\n"
    "  for (int i = 1; i < argc; i++) printf(\"[%s]\\n\", argv[i]);\n"
    "  const char *d = getenv(\"CORVANE_BUNDLE_DIR\");\n"
    "  printf(\"dir %s\\n\", d ? d : \"-\");\n"
    "  return 0;\n}\n";

// The bundle directory the program was told, from its last line.
std::string dir_of(const std::string &out) {
  const size_t at = out.rfind("dir ");
  return at == std::string::npos ? "" : out.substr(at + 4, out.size() - at - 5);
}

TEST(BundleArgs, StoredBeforeTheCallersQuotingKept) {
  temp_dir d;
  ptest::compile("gcc", ECHO_ARGS, d / "echo", {});
  struct row {
    const char *what;
    std::vector<std::string> bundle_extra;  // given to corvane bundle
    std::vector<std::string> caller;        // given to the bundle
    std::string expected;                   // with {bundle} for the directory
  } rows[] = {
      {"no --args", {}, {"a", "b c"}, "[a]\n[b c]\n"},
      {"no --args, no arguments", {}, {}, ""},
      {"words, then the caller's",
       {"--args", "one 'two words' \"three\\\"q\" four\\ five ''"},
       {"six", "", "seven eight"},
       "[one]\n[two words]\n[three\"q]\n[four five]\n[]\n[six]\n[]\n[seven eight]\n"},
      {"nothing expanded but the bundle token",
       {"--args", "'$HOME' '*' ~ `x` {bundle}/lib x{bundle}y{bundle} {Bundle}"},
       {},
       "[$HOME]\n[*]\n[~]\n[`x`]\n[{bundle}/lib]\n[x{bundle}y{bundle}]\n[{Bundle}]\n"},
      {"the last --args counts", {"--args", "first", "--args", "second"}, {"x"}, "[second]\n[x]\n"},
      {"empty --args stores nothing", {"--args", ""}, {"x"}, "[x]\n"},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (bool cache : {false, true}) {
      SCOPED_TRACE(cache ? "from the cache" : "fresh directory");
      const std::string out = d / ("b" + std::to_string(n++));
      std::vector<std::string> argv = {ptest::corvane(), "bundle", d / "echo", "-o", out};
      argv.insert(argv.end(), r.bundle_extra.begin(), r.bundle_extra.end());
      if (cache) argv.push_back("--cache");
      run_result b = run(argv);
      ASSERT_EQ(b.exit_status, 0) << b.err;
      // Only a bundle with stored words carries the record.
      run_result sections = run({"readelf", "-S", "-W", out});
      const bool stored = r.bundle_extra.size() >= 2 && !r.bundle_extra.back().empty();
      EXPECT_EQ(sections.out.find(contract::ARGS_SECTION) != std::string::npos, stored);
      std::vector<std::string> call = {out};
      call.insert(call.end(), r.caller.begin(), r.caller.end());
      // Twice from the cache: the cold start and the warm one.
      for (int round = 0; round < (cache ? 2 : 1); ++round) {
        run_result res = run(call, {.env = {"CORVANE_CACHE_DIR=" + (d / "cache")}});
        ASSERT_EQ(res.exit_status, 0) << res.err;
        std::string expected = r.expected;
        const std::string dir = dir_of(res.out);
        ASSERT_FALSE(dir.empty()) << res.out;
        for (size_t at; (at = expected.find("{bundle}")) != std::string::npos;)
          expected.replace(at, 8, dir);
        EXPECT_EQ(res.out, expected + "dir " + dir + "\n");
      }
    }
  }
}

TEST(BundleArgs, RefusedAtBundling) {
  temp_dir d;
  ptest::compile("gcc", ECHO_ARGS, d / "echo", {});
  std::string many;
  for (size_t i = 0; i <= contract::ARGS_MAX_COUNT; ++i) many += "a ";
  struct row {
    const char *what;
    std::string args, error;
  } rows[] = {
      {"an open quote", "'open",
       "corvane: --args: a ' quote is not closed\nTry 'corvane --help'.\n"},
      {"a trailing backslash", "x\\", "corvane: --args: a backslash ends the arguments\n"},
      {"too many", many, "--args: 1025 arguments, at most 1024"},
      {"too long", std::string(contract::ARGS_MAX_BYTES, 'x'), "bytes, at most 65536"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    run_result res =
        run({ptest::corvane(), "bundle", d / "echo", "-o", d / "out", "--args", r.args});
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.err.find(r.error), std::string::npos) << res.err;
    EXPECT_FALSE(ptest::exists(d / "out"));
  }
}

// info shows the stored words, quoted so that the line reads back as them,
// and names a record it cannot read.
TEST(BundleArgs, InfoShowsThem) {
  temp_dir d;
  ptest::compile("gcc", ECHO_ARGS, d / "echo", {});
  ASSERT_EQ(run({ptest::corvane(), "bundle", d / "echo", "-o", d / "with", "--args",
                 "one 'it'\\''s two' {bundle}"})
                .exit_status,
            0);
  ASSERT_EQ(run({ptest::corvane(), "bundle", d / "echo", "-o", d / "without"}).exit_status, 0);
  ptest::write_file(d / "rec", std::string("no end", 6));
  ASSERT_EQ(
      run({"objcopy", "--add-section", std::string(contract::ARGS_SECTION) + "=" + (d / "rec"),
           d / "without", d / "damaged"})
          .exit_status,
      0);
  struct row {
    const char *file;
    std::string line, json;  // "" when absent
  } rows[] = {
      {"with", "arguments     'one' 'it'\\''s two' '{bundle}'\n",
       "\"args\": [\"one\", \"it's two\", \"{bundle}\"]"},
      {"without", "", ""},
      {"damaged", "arguments     damaged record: not NUL-ended words of at most 64 KiB\n",
       "\"args_fault\": \"not NUL-ended words of at most 64 KiB\""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    run_result info = run({ptest::corvane(), "info", d / r.file});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    if (r.line.empty())
      EXPECT_EQ(info.out.find("arguments"), std::string::npos) << info.out;
    else
      EXPECT_NE(info.out.find(r.line), std::string::npos) << info.out;
    run_result json = run({ptest::corvane(), "info", "--json", d / r.file});
    if (r.json.empty())
      EXPECT_EQ(json.out.find("\"args"), std::string::npos) << json.out;
    else
      EXPECT_NE(json.out.find(r.json), std::string::npos) << json.out;
  }
}

// The record is data the launcher checks: a damaged one stops the run with
// status 2 and one line before the program or a directory is made.
TEST(BundleArgs, DamagedRecordStopsTheLauncher) {
  temp_dir d;
  ptest::compile("gcc", ECHO_ARGS, d / "echo", {});
  ASSERT_EQ(run({ptest::corvane(), "bundle", d / "echo", "-o", d / "plain"}).exit_status, 0);
  std::string too_many;
  for (size_t i = 0; i <= contract::ARGS_MAX_COUNT; ++i) too_many += std::string("a") + '\0';
  struct row {
    const char *what;
    std::string bytes, error;
  } rows[] = {
      {"empty", "", "section is damaged: 0 bytes, out of range"},
      {"not ended by a NUL", std::string("one\0two", 7), "damaged: 7 bytes, not ended by a NUL"},
      {"too long", std::string(contract::ARGS_MAX_BYTES, '\0') + '\0', "out of range"},
      {"too many", too_many, "1025 arguments, at most 1024"},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string rec = d / ("rec" + std::to_string(n)), out = d / ("b" + std::to_string(n));
    ++n;
    ptest::write_file(rec, r.bytes);
    ASSERT_EQ(run({"objcopy", "--add-section", std::string(contract::ARGS_SECTION) + "=" + rec,
                   d / "plain", out})
                  .exit_status,
              0);
    ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "tmp")));
    run_result res = run({out, "x"}, {.env = {"TMPDIR=" + (d / "tmp")}});
    EXPECT_EQ(res.exit_status, 2);
    EXPECT_EQ(res.out, "");  // the program never ran
    EXPECT_NE(res.err.find(r.error), std::string::npos) << res.err;
    EXPECT_EQ(sh("ls -A " + quote(d / "tmp")).out, "");  // nothing was made
  }
}

// A Python app: its script and package directory stored beside the
// standard library, the script named by --args, run as ./app ARGS in an
// empty root.
TEST(BundleArgs, PythonAppInAnEmptyRoot) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "app/greet")));
  ptest::write_file(d / "app/greet/__init__.py",
                    "def hello(words):\n    return 'hello, ' + ' + '.join(words)\n");
  ptest::write_file(d / "app/main.py",
                    "import sys, greet, json\nprint(greet.hello(sys.argv[1:]), json.dumps(1))\n");
  run_result b =
      run({ptest::corvane(), "bundle", "/usr/bin/python3.11", "--data", "/usr/lib/python3.11",
           "--exclude", "/usr/lib/python3.11/config-3.11-x86_64-linux-gnu", "--data", d / "app",
           "--args", "'" + (d / "app/main.py") + "' 'a b'", "-o", d / "app-bundle"});
  ASSERT_EQ(b.exit_status, 0) << b.err;
  // Gone from the host: the bundle's copy is all there is.
  ASSERT_TRUE(sh_ok("rm -r " + quote(d / "app")));
  run_result r = run_in_empty_root({.program = d / "app-bundle", .name = "app"}, {"c", "d e"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "hello, a b + c + d e 1\n") << r.err;
}

}  // namespace
