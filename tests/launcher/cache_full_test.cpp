// A cache root that cannot take the entry (full while the archive is
// unpacked, full when the entry is stamped, read-only): the run says so in
// one line and goes on from a fresh directory, and nothing is left in the
// root or in TMPDIR.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

// Runs bundle in a mount namespace of its own whose cache root is a tmpfs
// mounted with options; then prints a marker and what the root holds (and,
// with count, how many inodes its tree takes).
run_result run_on_cache_tmpfs(const std::string &bundle, const std::string &root,
                              const std::string &tmp, const std::string &options,
                              bool count = false) {
  const std::string script =
      "mount -t tmpfs -o \"$2\" none \"$1\" || exit 99; \"$3\"; rc=$?; echo '--root--'; " +
      std::string(count ? "find \"$1\" | wc -l" : "ls -A \"$1\"") + "; exit $rc";
  return run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", root, options, bundle},
             {.env = {"CORVANE_CACHE_DIR=" + root, "TMPDIR=" + tmp, "-CORVANE_CACHE",
                      "-CORVANE_KEEP_TEMPS"},
              .timeout_ms = 120000});
}

// What the script printed after the program's output.
std::string after_marker(const std::string &out) {
  const size_t at = out.find("--root--\n");
  return at == std::string::npos ? "<no marker>" : out.substr(at + 9);
}

TEST(CacheRootFull, TheRunGoesOnFromAFreshDirectory) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const std::string l =
      make_bundle("full-cached", {.payload = text_data(300000, 7), .cache = true});
  ASSERT_FALSE(l.empty());
  const std::string base = fresh_dir("full-cache");
  const std::string root = base + "/root", tmp = base + "/tmp";
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(root) + " " + quote(tmp)));

  // How many inodes a published entry takes, with the root's own: a root
  // with one fewer is full when the stamp, the last file, is made.
  run_result sized = run_on_cache_tmpfs(l, root, tmp, "mode=0700", true);
  ASSERT_EQ(sized.exit_status, 0) << sized.err;
  const int inodes = std::stoi(after_marker(sized.out));
  ASSERT_GT(inodes, 3);

  // Each built piece by piece: GCC 12 warns falsely on "literal" + string.
  std::string full = "cannot extract [^ ]+ into ";
  full += root;
  full += ": No space left on device";
  std::string no_inode = "cannot write ";
  no_inode += root;
  no_inode += "/\\.corvane-new-[^/]+/\\.corvane\\.stamp: No space left on device";
  std::string read_only = "cannot create a directory in ";
  read_only += root;
  read_only += ": Read-only file system";
  std::string few_inodes = "mode=0700,nr_inodes=";
  few_inodes += std::to_string(inodes - 1);
  struct row {
    const char *what;
    std::string options;
    std::string line;  // after "NAME: not using the cache: ", a regex
  } rows[] = {
      {"full while unpacking", "mode=0700,size=256k", full},
      {"no inode for the stamp", few_inodes, no_inode},
      {"read-only", "mode=0700,ro", read_only},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    run_result res = run_on_cache_tmpfs(l, root, tmp, r.options);
    ASSERT_NE(res.exit_status, 99) << res.err;
    EXPECT_EQ(res.exit_status, 0) << res.err;
    std::string line = "not using the cache: ";
    line += r.line;
    EXPECT_TRUE(matches(res.err, line_re(l, line))) << res.err;
    // The program ran, from TMPDIR, and what it ran from is gone.
    EXPECT_EQ(parse_report(res.out)["CORVANE_BUNDLE_DIR"].rfind(tmp + "/corvane-", 0), 0u)
        << res.out;
    EXPECT_EQ(after_marker(res.out), "");
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
  }
}

}  // namespace
