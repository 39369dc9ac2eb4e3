// A bundle under a low descriptor limit (ulimit -n) runs wherever its bare
// program runs with 8 or more, from a fresh directory and in a cold cache
// start, for a small program and for Python with its standard library
// (a deep tree); a run that cannot work leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/tools/corvane/test_util.h"

namespace {

std::string launcher_for(const std::string &arch) {
  std::string bin = ptest::bin_dir();
  return arch == CORVANE_ARCH ? bin + "/corvane-launcher"
                              : bin + "/../" + arch + "/bin/corvane-launcher";
}

struct program_case {
  const char *name;
  const char *path;  // in the target's root
  const char *data;  // --data, or ""
  std::vector<std::string> args;
  const char *output;
  const char *entry;  // the cache entry's name up to its key
};

const program_case kPrograms[] = {
    {"sqlite3", "/usr/bin/sqlite3", "", {":memory:", "select 6 * 7"}, "42\n", "sqlite3-"},
    {"python",
     "/usr/bin/python3.11",
     "/usr/lib/python3.11",
     {"-c", "import json, os; print(json.dumps(6 * 7))"},
     "42\n",
     "python3.11-"},
};

class FewDescriptors : public ::testing::TestWithParam<std::string> {};

TEST_P(FewDescriptors, BundleRunsWhereTheBareProgramRuns) {
  const std::string arch = GetParam();
  const std::string launcher = launcher_for(arch);
  if (!ptest::exists(launcher)) GTEST_SKIP() << "no " << arch << " launcher (make builds it)";
  std::string sysroot;
  if (arch != CORVANE_ARCH) {
    const char *env = getenv("CORVANE_SYSROOT_AARCH64");
    sysroot = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
    run_result r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot});
    ASSERT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
  }
  temp_dir d;
  for (const program_case &p : kPrograms) {
    SCOPED_TRACE(p.name);
    if (!ptest::exists(sysroot + p.path)) {
      fprintf(stderr, "no %s%s: %s not tried\n", sysroot.c_str(), p.path, p.name);
      continue;
    }
    const std::string bundle = d / p.name;
    std::vector<std::string> argv = {ptest::corvane(), "bundle", sysroot + p.path,
                                     "--cache",        "-o",     bundle};
    if (*p.data != '\0') argv.insert(argv.end(), {"--data", p.data});
    if (!sysroot.empty()) argv.insert(argv.end(), {"--sysroot", sysroot});
    run_result made = run(argv);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // The bare program: the host's, or the target's under the emulator.
    std::vector<std::string> bare = {sysroot + p.path};
    if (!sysroot.empty()) bare = {"qemu-aarch64-static", "-L", sysroot, sysroot + p.path};
    for (int limit = 6; limit <= 14; limit++) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit));
      const std::vector<std::string> prlimit = {"prlimit", "--nofile=" + std::to_string(limit)};
      std::vector<std::string> bare_argv = prlimit;
      bare_argv.insert(bare_argv.end(), bare.begin(), bare.end());
      bare_argv.insert(bare_argv.end(), p.args.begin(), p.args.end());
      const bool bare_runs = run(bare_argv, {.timeout_ms = 120000}).out == p.output;
      for (bool cold : {false, true}) {
        SCOPED_TRACE(cold ? "cold --cache start" : "fresh directory");
        temp_dir tmp, root;
        std::vector<std::string> bundle_argv = prlimit;
        bundle_argv.push_back(bundle);
        bundle_argv.insert(bundle_argv.end(), p.args.begin(), p.args.end());
        env_edits env = {"TMPDIR=" + tmp.path(), "CORVANE_CACHE_DIR=" + root / "cache"};
        if (!cold) env.push_back("CORVANE_CACHE=0");
        run_result r = run(bundle_argv, {.env = env, .timeout_ms = 120000});
        if (limit >= 8 && bare_runs) {
          EXPECT_EQ(r.exit_status, 0) << r.err;
          EXPECT_EQ(r.out, p.output);
          EXPECT_EQ(r.err, "");
        }
        // Nothing left but the entry, which a cold start from 8 up makes
        // (below, a run may end up in TMPDIR, or fail, leaving nothing).
        EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << r.err;
        const std::vector<std::string> in_root =
            ptest::exists(root / "cache") ? list_dir(root / "cache") : std::vector<std::string>{};
        if (cold && (limit >= 8 || !in_root.empty())) {
          ASSERT_EQ(in_root.size(), 1u) << r.err;
          EXPECT_EQ(in_root[0].rfind(p.entry, 0), 0u) << in_root[0];
        } else {
          EXPECT_EQ(in_root, std::vector<std::string>{}) << r.err;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arch, FewDescriptors, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &param) { return param.param; });

}  // namespace
