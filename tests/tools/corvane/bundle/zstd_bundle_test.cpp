// zstd bundles end to end: the same members, tree and run as the xz and raw
// bundles of the same program, an archive stock zstd accepts and decodes to
// the raw bundle's tar, and the same bytes whatever the thread count, cut
// into frames of the fixed size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/archive.h"
#include "tests/tools/corvane/test_util.h"

namespace {

std::string dump_archive(const temp_dir &d, const std::string &bundle) {
  const std::string out = bundle + ".section";
  run_result r = run({"objcopy", "--dump-section", ".corvane.archive=" + out, bundle, d / "scrap"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return out;
}

std::string bundle(const temp_dir &d, const std::string &name,
                   const std::vector<std::string> &options, const std::string &env = "") {
  std::string cmd =
      env + quote(ptest::corvane()) + " bundle /usr/bin/sqlite3 -o " + quote(d / name);
  for (const std::string &o : options) cmd += " " + o;
  run_result r = sh(cmd);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

TEST(ZstdBundle, SameMembersTreeAndRunAsXzAndRaw) {
  temp_dir d;
  const std::string summary = bundle(d, "zstd", {"--codec", "zstd"});
  EXPECT_NE(summary.find(" -> zstd "), std::string::npos) << summary;
  bundle(d, "zstd1", {"--codec", "zstd", "--level", "1"});
  bundle(d, "xz", {});
  bundle(d, "raw", {"--raw"});

  const std::string xz_list = run({ptest::corvane(), "list", d / "xz"}).out;
  ASSERT_NE(xz_list, "");
  ASSERT_EQ(run({ptest::corvane(), "extract", d / "xz", d / "xz.tree"}).exit_status, 0);
  for (const char *name : {"zstd", "zstd1", "raw"}) {
    SCOPED_TRACE(name);
    run_result l = run({ptest::corvane(), "list", d / name});
    EXPECT_EQ(l.exit_status, 0) << l.err;
    EXPECT_EQ(l.out, xz_list);
    const std::string tree = d / (std::string(name) + ".tree");
    run_result x = run({ptest::corvane(), "extract", d / name, tree});
    ASSERT_EQ(x.exit_status, 0) << x.err;
    run_result diff = run({"diff", "-r", "--no-dereference", d / "xz.tree", tree});
    EXPECT_EQ(diff.exit_status, 0) << diff.out;
    for (const char *threads : {"1", "0"}) {
      run_result run = sh("CORVANE_THREADS=" + std::string(threads) + " " + quote(d / name) +
                          " :memory: 'select 6*7'");
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.out, "42\n");
    }
  }
  // Stock zstd checks every frame, skips the seek table and gives the tar
  // the raw bundle carries.
  const std::string raw = dump_archive(d, d / "raw");
  for (const char *name : {"zstd", "zstd1"}) {
    SCOPED_TRACE(name);
    const std::string z = dump_archive(d, d / name);
    EXPECT_EQ(run({"zstd", "-q", "-t", z}).exit_status, 0);
    EXPECT_EQ(sh("zstd -q -d -c " + quote(z) + " | cmp - " + quote(raw)).exit_status, 0);
  }
}

TEST(ZstdBundle, SameBytesWhateverTheThreadsInFramesOfTheFixedSize) {
  temp_dir d;
  // Small frames, so that the C library alone spans many of them.
  const std::string env = "CORVANE_BLOCK_SIZE=64K ";
  // The default level (its own parameters) and one of zstd's levels.
  for (const char *level : {"", "3"}) {
    SCOPED_TRACE(*level != 0 ? level : "default");
    std::vector<std::string> args = {"--codec", "zstd"};
    if (*level != 0) args.insert(args.end(), {"--level", level});
    bundle(d, "reference", args, env);
    for (const char *threads : {"1", "3", "200", "0"}) {
      SCOPED_TRACE(threads);
      std::vector<std::string> with = args;
      with.insert(with.end(), {"--threads", threads});
      bundle(d, "b", with, env);
      run_result c = run({"cmp", d / "reference", d / "b"});
      EXPECT_EQ(c.exit_status, 0) << c.out;
    }
  }
  bundle(d, "raw", {"--raw"}, env);
  const std::string tar = ptest::read_file(dump_archive(d, d / "raw"));
  const std::string z = ptest::read_file(dump_archive(d, d / "reference"));
  archive_options opt;
  opt.threads = 2;
  archive_source *src = nullptr;
  ASSERT_EQ(archive_open(reinterpret_cast<const uint8_t *>(z.data()), z.size(), opt, &src),
            ARCHIVE_OK);
  const archive_layout l = archive_get_layout(src);
  archive_close(src);
  EXPECT_EQ(l.codec, ARCHIVE_ZSTD);
  EXPECT_TRUE(l.parallel);
  EXPECT_EQ(l.block_bytes, 64u << 10);
  EXPECT_EQ(l.blocks, (tar.size() + (64 << 10) - 1) / (64 << 10));
}

TEST(ZstdBundle, Aarch64BundleRunsUnderEmulation) {
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  const std::string sysroot = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
  const std::string launcher = ptest::bin_dir() + "/../aarch64/bin/corvane-launcher";
  if (!ptest::exists(sysroot + "/.complete") || !ptest::exists(launcher))
    GTEST_SKIP() << "needs the arm64 sysroot and the aarch64 launcher (make builds both)";
  if (!ptest::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64"))
    GTEST_SKIP() << "qemu-aarch64 is not registered";
  temp_dir d;
  // Frames of 256 KiB: several, so that the parallel path runs too.
  run_result r = sh("CORVANE_BLOCK_SIZE=256K " + quote(ptest::corvane()) + " bundle " +
                    quote(sysroot + "/usr/bin/sqlite3") + " --sysroot " + quote(sysroot) +
                    " --codec zstd -o " + quote(d / "sqlite3"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("(aarch64)"), std::string::npos) << r.out;
  for (const char *threads : {"1", "0"}) {
    run_result run = sh("CORVANE_THREADS=" + std::string(threads) + " " + quote(d / "sqlite3") +
                        " :memory: 'select 6*7'");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
  }
}

}  // namespace
