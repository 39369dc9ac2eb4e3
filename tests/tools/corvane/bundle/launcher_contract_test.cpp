// The launcher's mark carries the contract version, and --launcher takes
// only a launcher of this corvane's version, refusing any other with one
// line that names both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "contract/bundle_contract.h"
#include "tests/tools/corvane/test_util.h"

namespace {

// Reads the mark out of the built launchers with readelf, then runs corvane bundle with copies of
// the launcher whose .corvane.launcher section objcopy has replaced. Nothing but that section is
// changed on purpose, so a row's verdict rests on its mark. The expected texts are built from the
// contract header's number and follow it when it changes.
const std::string VERSION = std::to_string(contract::CONTRACT_VERSION);

TEST(LauncherContract, BuiltLaunchersCarryThisVersion) {
  for (const std::string &launcher : {ptest::bin_dir() + "/corvane-launcher",
                                      ptest::bin_dir() + "/../aarch64/bin/corvane-launcher"}) {
    if (!ptest::exists(launcher)) continue;  // the aarch64 build is beside this one, or not
    SCOPED_TRACE(launcher);
    run_result r = run({"readelf", "-p", ".corvane.launcher", launcher});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The newline ends the number: without it, version 1 would also match a mark that says 12.
    EXPECT_NE(r.out.find("corvane launcher: contract " + VERSION + "\n"), std::string::npos)
        << r.out;
  }
}

TEST(LauncherContract, OnlyThisVersionIsTaken) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "prog", {});
  const std::string launcher = ptest::bin_dir() + "/corvane-launcher";
  struct row {
    const char *what;
    // Rows add the closing NUL as a char, because a std::string made from a literal stops at the
    // first NUL and would drop it.
    std::string mark;   // the section's bytes; empty: the launcher as built
    std::string fault;  // "" when the launcher is taken
  } const rows[] = {
      {"the launcher as built", "", ""},
      {"a launcher from before zstd archives",
       std::string("corvane launcher: xz or tar archive, contract 1") + '\0',
       "is a launcher of contract 1, and this corvane writes bundles of contract " + VERSION},
      {"a later launcher", "corvane launcher: contract 999" + std::string(1, '\0'),
       "is a launcher of contract 999, and this corvane writes bundles of contract " + VERSION},
      {"a mark without a version", std::string("corvane launcher: contract ") + '\0',
       "is not a corvane launcher"},
      {"a mark without its NUL", "corvane launcher: contract " + VERSION,
       "is not a corvane launcher"},
      {"another program's mark", "some launcher: contract " + VERSION + std::string(1, '\0'),
       "is not a corvane launcher"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::string use = launcher;
    if (!w.mark.empty()) {
      use = d / "launcher";
      ptest::write_file(d / "mark", w.mark);
      // objcopy writes to a second path, so the built launcher stays as it was for the other rows.
      run_result o =
          run({"objcopy", "--update-section", ".corvane.launcher=" + d / "mark", launcher, use});
      ASSERT_EQ(o.exit_status, 0) << o.err;
    }
    run_result r =
        run({ptest::corvane(), "bundle", d / "prog", "-o", d / "out", "--launcher", use});
    if (w.fault.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      // Removed so that the refused rows, which share this output path, can check that it does not
      // exist.
      ASSERT_EQ(unlink((d / "out").c_str()), 0);
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    // The first newline is also the last character, hence a single line. Empty output would pass
    // too (npos equals 0 - 1), but the next check fails it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(use + " " + w.fault), std::string::npos) << r.err;
    EXPECT_FALSE(ptest::exists(d / "out")) << "nothing written";
  }
}

}  // namespace
