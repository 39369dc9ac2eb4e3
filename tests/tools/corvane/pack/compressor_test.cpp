// The compressor's promises beyond the stream's shape: the same bytes
// whatever the thread count and however the input is cut, a default thread
// count within the memory budget, and the block size override; and the tar
// stream read from files piece by piece.
#include <sched.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "tests/tools/corvane/pack/encode_util.h"
#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/pack/internal/compressor.h"
#include "tools/corvane/pack/pack.h"

namespace {

TEST(Compressor, SameBytesWhateverTheThreadsAndThePieces) {
  const std::vector<uint8_t> in = ptest::text_bytes((3u << 20) + 12345, 7);
  corvane::compress_options one;
  one.threads = 1;
  one.block_size = 256u << 10;
  corvane::compress_stats st;
  const std::vector<uint8_t> reference =
      ptest::encode_in_pieces<corvane::xz_encoder>(in, one, in.size(), &st);
  EXPECT_EQ(st.threads, 1u);
  struct row {
    uint32_t threads;
    size_t piece;
  } rows[] = {{1, 1000}, {3, 7777}, {3, 1u << 20}, {0, 65536}, {16, 300000}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.threads << " threads, pieces of " << r.piece);
    corvane::compress_options opt = one;
    opt.threads = r.threads;
    std::vector<uint8_t> out = ptest::encode_in_pieces<corvane::xz_encoder>(in, opt, r.piece, &st);
    EXPECT_TRUE(out == reference) << out.size() << " bytes, not " << reference.size();
    if (r.threads != 0) {
      EXPECT_EQ(st.threads, std::min(r.threads, 13u));  // no more threads than blocks
    }
  }
  // The same bytes decode back, in 13 blocks of 256 KiB and a short one.
  temp_dir d;
  std::string err;
  ASSERT_TRUE(corvane::succeeded(
      corvane::write_file(d / "a.xz", reference.data(), reference.size(), 0644), &err));
  std::vector<ptest::xz_block> blocks = ptest::xz_blocks(d / "a.xz");
  ASSERT_EQ(blocks.size(), 13u);
  EXPECT_EQ(blocks.back().uncompressed, in.size() - 12 * (256u << 10));
  ASSERT_TRUE(corvane::succeeded(corvane::write_file(d / "a", in.data(), in.size(), 0644), &err));
  run_result r = sh("xz -dc " + quote(d / "a.xz") + " | cmp - " + quote(d / "a"));
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

TEST(Compressor, DefaultThreadsFitTheMemoryBudget) {
  const std::vector<uint8_t> in = ptest::text_bytes(8u << 20, 3);
  struct row {
    const char *rule;
    uint32_t threads;
    uint64_t budget;
    uint32_t want_max;  // the thread count must not exceed this
  } rows[] = {
      {"a budget below one thread's need still gets one thread", 0, 1, 1},
      {"no more threads than blocks", 32, uint64_t{1} << 40, 8},
      {"an explicit count is not cut to the budget", 4, 1, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.rule);
    corvane::compress_options opt;
    opt.level = 1;
    opt.threads = r.threads;
    opt.block_size = 1u << 20;
    opt.memory_budget = r.budget;
    corvane::compress_stats st;
    std::vector<uint8_t> out;
    std::string err;
    ASSERT_TRUE(corvane::xz_compress(in, opt, &out, &st, &err)) << err;
    EXPECT_LE(st.threads, r.want_max);
    EXPECT_GE(st.threads, 1u);
    if (r.threads != 0) {
      EXPECT_EQ(st.threads, std::min(r.threads, 8u));
    }
  }
  // The default: as many threads as fit, here two of one thread's need.
  corvane::compress_options opt;
  corvane::compress_stats st;
  std::vector<uint8_t> out;
  std::string err;
  opt.block_size = 1u << 20;
  opt.threads = 1;
  ASSERT_TRUE(corvane::xz_compress(in, opt, &out, &st, &err)) << err;
  const uint64_t one = st.memory;
  opt.threads = 0;
  opt.memory_budget = one * 5 / 2;
  ASSERT_TRUE(corvane::xz_compress(in, opt, &out, &st, &err)) << err;
  EXPECT_LE(st.memory, opt.memory_budget);
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2) {
    EXPECT_EQ(st.threads, 2u);
  }
}

// Without CORVANE_BLOCK_SIZE the block size follows the tar's size alone:
// halved from 2 MiB while there would be fewer than 16 blocks, never below
// 256 KiB. The variable, when set, wins whatever the size.
TEST(Compressor, DefaultBlockSizeFollowsTheTarSize) {
  const uint64_t MiB = uint64_t{1} << 20;
  struct row {
    uint64_t total;
    uint64_t want;
  } const rows[] = {
      {0, 256u << 10},       {5 * MiB, 256u << 10},      {8 * MiB - 1, 256u << 10},
      {8 * MiB, 512u << 10}, {16 * MiB - 1, 512u << 10}, {16 * MiB, MiB},
      {32 * MiB - 1, MiB},   {32 * MiB, 2 * MiB},        {uint64_t{4} << 30, 2 * MiB},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.total);
    EXPECT_EQ(corvane::default_block_size(r.total), r.want);
  }
  // zstd frames: the same rule from 4 MiB down.
  const row zstd_rows[] = {
      {5 * MiB, 256u << 10}, {32 * MiB, 2 * MiB},          {64 * MiB - 1, 2 * MiB},
      {64 * MiB, 4 * MiB},   {uint64_t{4} << 30, 4 * MiB},
  };
  for (const row &r : zstd_rows) {
    SCOPED_TRACE(r.total);
    EXPECT_EQ(corvane::default_block_size(r.total, corvane::ZSTD_FRAME_SIZE), r.want);
  }
  const char *saved = getenv("CORVANE_BLOCK_SIZE");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("CORVANE_BLOCK_SIZE", "1M", 1);
  uint64_t got = 0;
  std::string err;
  EXPECT_TRUE(corvane::block_size_from_env(5 * MiB, &got, &err)) << err;
  EXPECT_EQ(got, MiB);
  unsetenv("CORVANE_BLOCK_SIZE");
  EXPECT_TRUE(corvane::block_size_from_env(5 * MiB, &got, &err)) << err;
  EXPECT_EQ(got, 256u << 10);
  if (saved != nullptr) setenv("CORVANE_BLOCK_SIZE", keep.c_str(), 1);
}

TEST(Compressor, BlockSizeOverride) {
  struct row {
    const char *value;  // nullptr: unset
    uint64_t want;      // 0: refused
  } rows[] = {
      {nullptr, corvane::XZ_BLOCK_SIZE},  // for the large tar given below
      {"", corvane::XZ_BLOCK_SIZE},
      {"1M", 1u << 20},
      {"16m", 16u << 20},
      {"512K", 512u << 10},
      {"65536", 65536},
      {"256M", 256u << 20},
      {"257M", 0},  // above the largest block the launcher should have to hold
      {"4095", 0},  // below the smallest
      {"0", 0},
      {"1MB", 0},
      {"-1M", 0},
      {"lots", 0},
      {"99999999999999999999", 0},
  };
  const char *saved = getenv("CORVANE_BLOCK_SIZE");
  std::string keep = saved != nullptr ? saved : "";
  for (const row &r : rows) {
    SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
    if (r.value != nullptr)
      setenv("CORVANE_BLOCK_SIZE", r.value, 1);
    else
      unsetenv("CORVANE_BLOCK_SIZE");
    uint64_t got = 0;
    std::string err;
    bool ok = corvane::block_size_from_env(uint64_t{1} << 30, &got, &err);
    EXPECT_EQ(ok, r.want != 0) << err;
    if (ok) {
      EXPECT_EQ(got, r.want);
    } else {
      EXPECT_NE(err.find("CORVANE_BLOCK_SIZE="), std::string::npos) << err;
    }
  }
  if (saved != nullptr)
    setenv("CORVANE_BLOCK_SIZE", keep.c_str(), 1);
  else
    unsetenv("CORVANE_BLOCK_SIZE");

  // Out-of-range sizes given directly are refused too.
  for (uint64_t bad : {corvane::MIN_BLOCK_SIZE - 1, corvane::MAX_BLOCK_SIZE + 1}) {
    corvane::compress_options opt;
    opt.block_size = bad;
    corvane::compress_stats st;
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(corvane::xz_compress({1, 2, 3}, opt, &out, &st, &err)) << bad;
  }
}

TEST(TarWriter, MembersFromFilesStreamAsTheirBytesInline) {
  temp_dir d;
  std::string err;
  // Sizes around the 1 MiB read piece and the 512-byte block.
  const std::vector<size_t> sizes = {0,         1, 511, 512, 513, (1u << 20) - 1, (1u << 20) + 700,
                                     (3u << 20)};
  corvane::tar_writer from_files, inline_data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> data = ptest::text_bytes(sizes[i], static_cast<uint32_t>(i));
    // Long names too; built piece by piece, as GCC 12 warns falsely on
    // "literal" + string.
    std::string name = std::to_string(i);
    name += std::string(i * 20, 'x');
    ASSERT_TRUE(
        corvane::succeeded(corvane::write_file(d / name, data.data(), data.size(), 0644), &err))
        << err;
    ASSERT_TRUE(
        corvane::succeeded(from_files.add_file_from(name, 0750, d / name, 1700000000 + i), &err))
        << err;
    ASSERT_TRUE(corvane::succeeded(
        inline_data.add_file(name, 0750, data.data(), data.size(), 1700000000 + i), &err));
    ASSERT_TRUE(corvane::succeeded(from_files.add_symlink("l" + name, name, 0), &err));
    ASSERT_TRUE(corvane::succeeded(inline_data.add_symlink("l" + name, name, 0), &err));
  }
  from_files.finish();
  inline_data.finish();
  EXPECT_EQ(from_files.size(), inline_data.size());
  EXPECT_EQ(from_files.members(), inline_data.members());
  std::vector<uint8_t> a, b;
  size_t pieces = 0, largest = 0;
  ASSERT_TRUE(corvane::succeeded(
      from_files.write([&](const uint8_t *data, size_t n) -> corvane::result<void> {
        a.insert(a.end(), data, data + n);
        ++pieces;
        largest = std::max(largest, n);
        return {};
      }),
      &err))
      << err;
  ASSERT_TRUE(corvane::take(inline_data.bytes(), &b, &err)) << err;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.size(), from_files.size());
  EXPECT_LE(largest, size_t{1} << 20);  // never a member whole
  EXPECT_GT(pieces, 4u);

  // A sink that refuses stops the stream with its error.
  EXPECT_FALSE(
      corvane::succeeded(from_files.write([](const uint8_t *, size_t) -> corvane::result<void> {
        return corvane::failure{"disk full"};
      }),
                         &err));
  EXPECT_EQ(err, "disk full");
}

TEST(TarWriter, FilesThatChangeAfterPlanningAreRefused) {
  temp_dir d;
  std::string err;
  struct row {
    const char *rule;
    void (*change)(const std::string &path);
    const char *message;
  } rows[] = {
      {"grown", [](const std::string &p) { ptest::write_file(p, "abcdefgh"); },
       "changed size while being bundled (4 bytes, now 8)"},
      {"shrunk", [](const std::string &p) { ptest::write_file(p, "ab"); },
       "changed size while being bundled (4 bytes, now 2)"},
      {"removed", [](const std::string &p) { unlink(p.c_str()); }, "No such file or directory"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.rule);
    ptest::write_file(d / "f", "abcd");
    corvane::tar_writer t;
    ASSERT_TRUE(corvane::succeeded(t.add_file_from("f", 0644, d / "f", 0), &err)) << err;
    t.finish();
    r.change(d / "f");
    std::vector<uint8_t> out;
    EXPECT_FALSE(corvane::take(t.bytes(), &out, &err));
    EXPECT_NE(err.find(d / "f"), std::string::npos) << err;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
  // What is no regular file is refused when it is added.
  corvane::tar_writer t;
  EXPECT_FALSE(corvane::succeeded(t.add_file_from("dir", 0755, d.path(), 0), &err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_FALSE(corvane::succeeded(t.add_file_from("gone", 0755, d / "gone", 0), &err));
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
