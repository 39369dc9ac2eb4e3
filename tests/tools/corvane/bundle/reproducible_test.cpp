// A bundle's bytes depend on its inputs only: not on the thread count, the
// processors it was made on, the scratch directory or the time; and its
// archive is cut into blocks of the fixed size, each declaring both sizes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

// The archive section of bundle as an .xz file beside it.
std::string dump_archive(const temp_dir &d, const std::string &bundle) {
  std::string xz = bundle + ".xz";
  run_result r = run({"objcopy", "--dump-section", ".corvane.archive=" + xz, bundle, d / "scrap"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return xz;
}

TEST(Reproducible, SameBundleWhateverTheThreadsProcessorsScratchAndTime) {
  temp_dir d;
  // A library with a search path: the producer rewrites a copy of it in its
  // scratch directory, whose path and times must not reach the bundle.
  ASSERT_EQ(sh("mkdir -p " + quote(d / "lib") + " " + quote(d / "tmp1") + " " + quote(d / "tmp2"))
                .exit_status,
            0);
  ptest::compile("gcc", "int leaf(void) { return 3; }\n", d / "lib/libleaf.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libleaf.so.1", "-Wl,-rpath,$ORIGIN"});
  ptest::compile("gcc", "int leaf(void);\nint main(void) { return leaf(); }\n", d / "prog",
                 {"-L" + d / "lib", "-l:libleaf.so.1", "-Wl,-rpath,$ORIGIN/lib"});
  ASSERT_EQ(run({d / "prog"}).exit_status, 3);

  // Small blocks, so that the C library alone spans many of them.
  const std::string env = "export CORVANE_BLOCK_SIZE=64K; ";
  auto bundle = [&](const std::string &prefix, const std::string &name,
                    const std::string &options) {
    run_result r = sh(env + prefix + quote(ptest::corvane()) + " bundle " + quote(d / "prog") +
                      " -o " + quote(d / name) + " " + options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return d / name;
  };
  const std::string reference = bundle("", "default", "");
  std::vector<ptest::xz_block> blocks = ptest::xz_blocks(dump_archive(d, reference));
  ASSERT_GE(blocks.size(), 10u);

  struct row {
    const char *what;
    std::string prefix;  // before the command: environment, wrappers
    std::string options;
  } rows[] = {
      {"one thread", "", "--threads 1"},
      {"three threads", "", "--threads 3"},
      {"more threads than blocks", "", "--threads 200"},
      {"another scratch directory, a second later", "sleep 1.1; TMPDIR=" + d / "tmp1" + " ",
       "--threads 2"},
      {"one processor", "TMPDIR=" + d / "tmp2" + " taskset -c 0 ", ""},
  };
  const bool taskset = sh("taskset -c 0 true").exit_status == 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (!taskset && r.prefix.find("taskset") != std::string::npos) continue;
    std::string b = bundle(r.prefix, "b", r.options);
    run_result c = run({"cmp", reference, b});
    EXPECT_EQ(c.exit_status, 0) << c.out;
  }
}

TEST(Reproducible, BlocksHoldTheFixedSizeAndDeclareBothSizes) {
  temp_dir d;
  struct row {
    const char *program;
    std::string env;
    uint64_t block;  // 0: the default for the tar's size
  } rows[] = {
      {"/usr/bin/sqlite3", "", 0},  // a few MiB of tar: several blocks
      {"/usr/bin/sqlite3", "CORVANE_BLOCK_SIZE=1M ", 1u << 20},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.env + r.program);
    run_result res =
        sh(r.env + quote(ptest::corvane()) + " bundle " + r.program + " -o " + quote(d / "b"));
    ASSERT_EQ(res.exit_status, 0) << res.err;
    std::vector<ptest::xz_block> blocks = ptest::xz_blocks(dump_archive(d, d / "b"));
    ASSERT_GE(blocks.size(), 2u);
    uint64_t tar = 0;
    for (const ptest::xz_block &b : blocks) tar += b.uncompressed;
    // The rule as the README states it, worked out here rather than asked
    // of the producer: 2 MiB blocks, halved while the tar would have fewer
    // than 16 of them, never below 256 KiB.
    uint64_t want = r.block;
    if (want == 0) {
      want = uint64_t{2} << 20;
      while (want > (uint64_t{256} << 10) && tar < 16 * want) want /= 2;
      EXPECT_LT(want, uint64_t{2} << 20) << "a small tar gets smaller blocks";
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(blocks[i].sizes_in_header, "cu");
      if (i + 1 < blocks.size()) {
        EXPECT_EQ(blocks[i].uncompressed, want);
      } else {
        EXPECT_GT(blocks[i].uncompressed, 0u);
        EXPECT_LE(blocks[i].uncompressed, want);
      }
    }
  }
  // A block size the launcher should not be handed is refused, and nothing
  // is written.
  run_result res = sh("CORVANE_BLOCK_SIZE=1G " + quote(ptest::corvane()) +
                      " bundle /usr/bin/sqlite3 -o " + quote(d / "big"));
  EXPECT_EQ(res.exit_status, 1);
  EXPECT_NE(res.err.find("CORVANE_BLOCK_SIZE=1G: not a block size"), std::string::npos) << res.err;
  EXPECT_EQ(sh("ls " + quote(d.path()) + " | grep big").out, "");
}

}  // namespace
