// corvane bundle --cache with each codec, --raw and --data, for x86_64 and
// for aarch64 through --sysroot (run under qemu-user): the key corvane info
// shows is the digest sha256sum gives of the archive section, and the cache
// entry holds the tree a fresh run unpacks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace {

std::string launcher_for(const std::string &arch) {
  std::string bin = ptest::bin_dir();
  return arch == CORVANE_ARCH ? bin + "/corvane-launcher"
                              : bin + "/../" + arch + "/bin/corvane-launcher";
}

std::string listing(const std::string &dir) {
  std::string out;
  EXPECT_TRUE(sh_ok("cd " + quote(dir) +
                        " && find . ! -name .corvane.stamp \\( -type d -printf '%p %y %m\\n' -o "
                        "-printf '%p %y %m %s %l\\n' \\) | sort",
                    &out));
  return out;
}

class CacheBundle : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    arch_ = GetParam();
    const std::string launcher = launcher_for(arch_);
    if (!ptest::exists(launcher)) {
      if (arch_ == CORVANE_ARCH) FAIL() << "no launcher at " << launcher;
      GTEST_SKIP() << "no " << arch_ << " launcher at " << launcher << " (make builds it)";
    }
    if (arch_ != "x86_64") {
      const char *env = getenv("CORVANE_SYSROOT_AARCH64");
      sysroot_ = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
      if (!ptest::exists(sysroot_ + "/.complete")) {
        run_result r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot_});
        ASSERT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
      }
    }
  }
  run_result bundle(const std::string &program, const std::string &out,
                    std::vector<std::string> options) {
    std::vector<std::string> argv = {ptest::corvane(), "bundle", sysroot_ + program, "-o", out};
    if (!sysroot_.empty()) options.insert(options.end(), {"--sysroot", sysroot_});
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv);
  }
  std::string arch_, sysroot_;
};

TEST_P(CacheBundle, KeyIsTheSectionsDigestAndTheEntryIsTheFreshTree) {
  temp_dir d;
  struct row {
    const char *name;
    std::vector<std::string> options;
  };
  const row rows[] = {
      {"xz", {"--cache"}},
      {"zstd", {"--cache", "--codec", "zstd", "--level", "3"}},
      {"raw", {"--cache", "--raw"}},
      {"data", {"--cache", "--data", "/usr/lib/python3.11/json"}},
  };
  const std::string objcopy = arch_ == "x86_64" ? "objcopy" : "aarch64-linux-gnu-objcopy";
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    const std::string b = d / (std::string("sqlite3-") + w.name);
    run_result r = bundle("/usr/bin/sqlite3", b, w.options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(run({objcopy, "--dump-section", ".corvane.archive=" + b + ".section", b, d / "scrap"})
                  .exit_status,
              0);
    std::string sum;
    ASSERT_TRUE(sh_ok("sha256sum < " + quote(b + ".section"), &sum));
    const std::string key = sum.substr(0, 16);

    run_result info = run({ptest::corvane(), "info", b});
    EXPECT_NE(info.out.find("cache         yes, key " + key + " (entry sqlite3-" + key +
                            "; archive sha256 " + sum.substr(0, 64) + ")\n"),
              std::string::npos)
        << info.out;
    info = run({ptest::corvane(), "info", "--json", b});
    EXPECT_NE(info.out.find("\"cache\": \"yes\", \"cache_key\": \"" + key + "\""),
              std::string::npos)
        << info.out;

    const std::string root = d / (std::string("root-") + w.name);
    const std::string kept = d / (std::string("kept-") + w.name);
    ASSERT_TRUE(sh_ok("mkdir " + quote(kept)));
    for (const char *start : {"cold", "warm", "fresh"}) {
      SCOPED_TRACE(start);
      const bool fresh = std::string(start) == "fresh";
      env_edits env = {"CORVANE_CACHE_DIR=" + root, "TMPDIR=" + kept};
      if (fresh) env.insert(env.end(), {"CORVANE_CACHE=0", "CORVANE_KEEP_TEMPS="});
      run_result s = run({b, ":memory:", "select 6*7"}, {.env = env, .timeout_ms = 120000});
      EXPECT_EQ(s.exit_status, 0) << s.err;
      EXPECT_EQ(s.out, "42\n");
      EXPECT_EQ(s.err, "");
    }
    const std::string entry = root + "/sqlite3-" + key;
    ASSERT_TRUE(ptest::exists(entry + "/.corvane.stamp"));
    std::string ls;
    sh_ok("ls " + quote(kept), &ls);
    ASSERT_EQ(ls.find('\n'), ls.size() - 1) << ls;
    const std::string fresh_tree = kept + "/" + ls.substr(0, ls.size() - 1);
    // The entry is the fresh tree without its write bits (read-only to the
    // programs that run from it).
    ASSERT_TRUE(sh_ok("chmod -R a-w " + quote(fresh_tree)));
    EXPECT_EQ(listing(entry), listing(fresh_tree));
    // Stored files keep their times (Python checks its bytecode by them).
    if (std::string(w.name) == "data") {
      const std::string file = "/usr/lib/python3.11/json/__init__.py";
      struct stat want, st;
      ASSERT_EQ(stat((sysroot_ + file).c_str(), &want), 0);
      for (const std::string &tree : {entry, fresh_tree}) {
        ASSERT_EQ(stat((tree + file).c_str(), &st), 0) << tree;
        EXPECT_EQ(st.st_mtime, want.st_mtime) << tree;
      }
    }
    // The same bytes but the program's, patched for another directory.
    run_result diff = run({"diff", "-r", "--no-dereference", "-x", ".corvane.stamp", "-x",
                           "sqlite3", entry, fresh_tree});
    EXPECT_EQ(diff.exit_status, 0) << diff.out;
  }
}

// The one name in dir besides "." and "..": the entry, with no sibling or
// retired copy beside it; "" (and a failure) otherwise.
std::string only_entry(const std::string &dir) {
  std::string ls;
  if (!sh_ok("ls -A " + quote(dir), &ls)) return "";
  EXPECT_EQ(ls.find('\n'), ls.size() - 1) << "in " << dir << ":\n" << ls;
  return ls.find('\n') == ls.size() - 1 ? ls.substr(0, ls.size() - 1) : "";
}

// The interpreter and the library search path readelf finds in an ELF file.
std::string interp_and_rpath(const std::string &path) {
  std::string out;
  sh_ok("readelf -lW " + quote(path) +
            " | sed -n 's/.*Requesting program interpreter: \\(.*\\)]/\\1/p'; " + "readelf -dW " +
            quote(path) + " | sed -n 's/.*(R[UN]*PATH).*\\[\\(.*\\)\\]/\\1/p'",
        &out);
  return out;
}

// A stored executable (a --data program patched like the program) runs
// from the entry by the entry's own path, on the cold start, the warm one
// and after CORVANE_CACHE=refresh: it is patched before the publishing
// rename, and a path naming the sibling it was unpacked in would name
// nothing once that is renamed.
TEST_P(CacheBundle, StoredExecutablesRunFromTheEntryByItsPath) {
  temp_dir d;
  struct row {
    const char *name;
    const char *program;
    const char *stored;  // the --data executable
    std::vector<std::string> args;
    std::string want;  // its output; '@' stands for the entry
    bool host_only;    // the arm64 sysroot has no such programs
  };
  const row rows[] = {
      // readlink tells its own /proc/self/exe: the stored copy's.
      {"env",
       "/usr/bin/env",
       "/usr/bin/readlink",
       {"/usr/bin/readlink", "/proc/self/exe"},
       "@/usr/bin/readlink\n",
       true},
      // perl's exec goes through the view to the stored sqlite3.
      {"perl",
       "/usr/bin/perl",
       "/usr/bin/sqlite3",
       {"-e", "exec '/usr/bin/sqlite3', ':memory:', 'select 6*7' or die qq(exec: $!\\n)"},
       "42\n",
       false},
  };
  for (const row &w : rows) {
    if (w.host_only && arch_ != CORVANE_ARCH) continue;
    SCOPED_TRACE(w.name);
    const std::string b = d / w.name;
    run_result r = bundle(w.program, b, {"--cache", "--data", w.stored});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string root = d / (std::string("root-") + w.name);
    for (const char *mode : {"1", "1", "refresh", "1"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> argv = {b};
      argv.insert(argv.end(), w.args.begin(), w.args.end());
      run_result s = run(argv, {.env = {"CORVANE_CACHE_DIR=" + root,
                                        std::string("CORVANE_CACHE=") + mode, "TMPDIR=" + d.path()},
                                .timeout_ms = 120000});
      const std::string entry = root + "/" + only_entry(root);
      std::string want = w.want;
      if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, entry);
      EXPECT_EQ(s.exit_status, 0) << s.err;
      EXPECT_EQ(s.out, want) << s.err;
      EXPECT_EQ(s.err, "");
      EXPECT_EQ(interp_and_rpath(entry + w.stored), entry + "/.corvane.interp\n" + entry + "\n");
    }
  }
  // In an empty root, where nothing of the host's is there to be found.
  std::string why;
  if (arch_ != CORVANE_ARCH || !can_make_empty_root(&why) ||
      !ptest::launcher_is_static(launcher_for(arch_)))
    return;
  const std::string root = d / "empty";
  int n = 0;
  for (const char *mode : {"1", "1", "refresh"}) {
    SCOPED_TRACE(std::string("empty root, ") + mode);
    // A copy of its own each time: the kernel may still hold the last
    // one's file busy for a moment after its threads exited.
    run_result s = run_in_empty_root(
        {.dir = root,
         .program = d / "env",
         .name = "env" + std::to_string(++n),
         .env = {"CORVANE_CACHE_DIR=/tmp/cache", std::string("CORVANE_CACHE=") + mode}},
        {"/usr/bin/readlink", "/proc/self/exe"});
    const std::string entry = "/tmp/cache/" + only_entry(root + "/tmp/cache");
    EXPECT_EQ(s.exit_status, 0) << s.err;
    EXPECT_EQ(s.out, entry + "/usr/bin/readlink\n") << s.err;
    EXPECT_EQ(s.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Arch, CacheBundle, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &p) { return p.param; });

TEST(CacheBundleOptions, WithoutCacheInfoSaysNoAndBadNamesAreRefused) {
  temp_dir d;
  run_result r = run({ptest::corvane(), "bundle", "/usr/bin/sqlite3", "-o", d / "plain"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(run({ptest::corvane(), "info", d / "plain"}).out.find("cache         no\n"),
            std::string::npos);
  EXPECT_NE(run({ptest::corvane(), "info", "--json", d / "plain"}).out.find("\"cache\": \"no\""),
            std::string::npos);
  // The cache's scratch names start with '.'; a program's name may not.
  ASSERT_TRUE(sh_ok("cp /usr/bin/sqlite3 " + quote(d / ".sqlite3")));
  r = run({ptest::corvane(), "bundle", d / ".sqlite3", "--cache", "-o", d / "hidden"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("--cache: the program .sqlite3 cannot be run from the cache: the "
                       "program's name cannot name a cache entry"),
            std::string::npos)
      << r.err;
}

}  // namespace
