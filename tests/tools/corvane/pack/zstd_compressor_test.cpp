// The zstd compressor: frames cut at the block size whatever pieces the
// input comes in, the same bytes whatever the thread count, a seek table
// the launcher's source takes for the parallel path, stock zstd accepts the
// archive, and levels and threads are bounded as promised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "archive/archive.h"
#include "tests/tools/corvane/pack/encode_util.h"
#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/pack/internal/zstd_compressor.h"
#include "tools/corvane/pack/pack.h"

namespace {

// What the archive source makes of it: every byte, and its layout.
struct read_back {
  // Stays empty on success; the tests compare it with "" before they trust the bytes.
  std::string failure;
  archive_layout layout;
  std::vector<uint8_t> bytes;
};
// Opens the archive with the given thread count, drains its tar stream into bytes and records the
// first thing that went wrong. The layout is fetched while the source is open, and archive_finish
// must come before archive_close, which ends the use of src.
read_back read(const std::vector<uint8_t> &archive, unsigned threads) {
  read_back r;
  archive_options opt;
  opt.threads = threads;
  archive_source *src = nullptr;
  if (archive_open(archive.data(), archive.size(), opt, &src) != ARCHIVE_OK) {
    r.failure = "not opened";
    return r;
  }
  r.layout = archive_get_layout(src);
  uint8_t buf[70000];
  for (;;) {
    const ssize_t n = archive_tar_ops(src)->read(src, buf, sizeof buf);
    // Both the end of the stream and an error stop the loop; archive_finish below tells them
    // apart.
    if (n <= 0) break;
    r.bytes.insert(r.bytes.end(), buf, buf + n);
  }
  if (archive_finish(src) != ARCHIVE_OK) r.failure = archive_failure_name(src);
  archive_close(src);
  return r;
}

TEST(ZstdCompressor, FramesAtTheBlockSizeReadBackOnEveryPath) {
  constexpr size_t block = 64 << 10;
  // Sizes around the cut; zero input still makes one (empty) frame.
  for (size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 3 * block + block / 2}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> in = ptest::text_bytes(size, 5);
    corvane::compress_options opt;
    opt.level = 3;
    opt.block_size = block;
    corvane::compress_stats st;
    // Pieces of 10000 bytes do not divide 65536, so in the larger inputs a cut falls inside a
    // piece: the seventh starts at 60000 and crosses it.
    const std::vector<uint8_t> out =
        ptest::encode_in_pieces<corvane::zstd_encoder>(in, opt, 10000, &st);
    // Rounds up: 65536 bytes give 1 frame, 65537 give 2, and three and a half blocks give 4. The
    // formula would give 0 for empty input, hence the separate case.
    const uint64_t frames = size == 0 ? 1 : (size + block - 1) / block;
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      read_back r = read(out, threads);
      EXPECT_EQ(r.failure, "");
      EXPECT_TRUE(r.bytes == in);
      EXPECT_EQ(r.layout.codec, ARCHIVE_ZSTD);
      // The parallel path needs both several frames and several threads, so a one-frame archive is
      // read serially even when 4 threads are asked for.
      EXPECT_EQ(r.layout.parallel, frames >= 2 && threads > 1);
      if (r.layout.parallel) {
        EXPECT_EQ(r.layout.blocks, frames);
        EXPECT_EQ(r.layout.block_bytes, block);
      }
    }
    // The stock tool checks every frame and skips the seek table.
    const temp_dir d;
    ptest::write_file(d / "a.zst", std::string(out.begin(), out.end()));
    run_result t = sh("zstd -q -d -c " + quote(d / "a.zst"));
    EXPECT_EQ(t.exit_status, 0) << t.err;
    EXPECT_TRUE(t.out == std::string(in.begin(), in.end()));
  }
}

TEST(ZstdCompressor, SameBytesWhateverTheThreadsAndThePieces) {
  // The odd 12345 bytes leave a short last block: 3 MiB is 12 blocks of 256 KiB, and the rest
  // makes the 13th.
  const std::vector<uint8_t> in = ptest::text_bytes((3u << 20) + 12345, 7);
  // One of zstd's own levels, and the default with its own parameters.
  for (uint32_t level : {5u, corvane::ZSTD_DEFAULT_LEVEL}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    corvane::compress_options one;
    one.level = level;
    one.threads = 1;
    one.block_size = 256u << 10;
    corvane::compress_stats st;
    // The reference comes from one thread and a single piece holding the whole input; each row
    // below must reproduce it byte for byte.
    const std::vector<uint8_t> reference =
        ptest::encode_in_pieces<corvane::zstd_encoder>(in, one, in.size(), &st);
    EXPECT_EQ(st.threads, 1u);
    struct row {
      uint32_t threads;
      size_t piece;
    } rows[] = {{1, 1000}, {3, 7777}, {3, 1u << 20}, {0, 65536}, {64, 300000}};
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.threads << " threads, pieces of " << r.piece);
      corvane::compress_options opt = one;
      opt.threads = r.threads;
      EXPECT_TRUE(ptest::encode_in_pieces<corvane::zstd_encoder>(in, opt, r.piece, &st) ==
                  reference);
      // With 0 the encoder picks the count itself, which depends on the machine, so only the bytes
      // are checked. An explicit count is capped by the blocks: 64 becomes min(64, 13) = 13, while
      // 3 stays 3.
      if (r.threads != 0) {
        EXPECT_EQ(st.threads, std::min(r.threads, 13u));  // 13 blocks
      }
    }
  }
}

// Checks the limits that start settles and reports in the stats, then those of a full compression
// with a default thread count.
TEST(ZstdCompressor, WindowAndThreadsStayWithinTheirBounds) {
  const std::vector<uint8_t> in = ptest::text_bytes(8u << 20, 3);
  struct row {
    const char *rule;
    uint32_t level, threads;
    uint64_t block, budget;
    uint32_t want_max;
  } rows[] = {
      {"the window of the highest level on the largest block", 19, 1, 256u << 20, 1u << 30, 1},
      {"a budget below one thread's need still gets one thread", 3, 0, 1u << 20, 1, 1},
      {"no more threads than blocks", 1, 32, 1u << 20, uint64_t{1} << 40, 8},
      {"an explicit count is not cut to the budget", 1, 4, 1u << 20, 1, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.rule);
    corvane::compress_options opt;
    opt.level = r.level;
    opt.threads = r.threads;
    opt.block_size = r.block;
    opt.memory_budget = r.budget;
    corvane::compress_stats st;
    corvane::zstd_encoder enc;
    std::string err;
    auto sink = [](const uint8_t *, size_t) -> corvane::result<void> { return {}; };
    // start alone fills in the stats, so nothing is written and the encoder is dropped unfinished.
    // The input size passed here is what lets it count blocks: 8 MiB in 1 MiB blocks is 8.
    ASSERT_TRUE(corvane::succeeded(enc.start(opt, in.size(), sink, &st), &err)) << err;
    // The window stays at 8 MiB or less even for level 19 on 256 MiB blocks, so it does not grow
    // with the block size.
    EXPECT_LE(st.dict_size, 8u << 20);
    EXPECT_GE(st.threads, 1u);
    EXPECT_LE(st.threads, r.want_max);
  }
  // The default thread count fills the budget and no more.
  corvane::compress_options opt;
  opt.level = 19;
  opt.block_size = 1u << 20;
  opt.memory_budget = 200u << 20;
  corvane::compress_stats st;
  std::vector<uint8_t> out;
  std::string err;
  ASSERT_TRUE(corvane::zstd_compress(in, opt, &out, &st, &err)) << err;
  EXPECT_LE(st.memory, opt.memory_budget);
  // The budget can be shown to be the limit only when neither CPUs nor blocks are: 8 threads would
  // already match the 8 blocks, and a small machine may run out of CPUs first.
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 8 && st.threads < 8) {
    // Memory divided by threads is one thread's share, and one more share must overshoot the
    // budget. For instance, 3 threads using 180 MiB take 60 each, and a fourth would make 240,
    // over the 200 allowed.
    EXPECT_GT(st.memory / st.threads * (st.threads + 1), opt.memory_budget);
  }
}

TEST(ZstdCompressor, RefusesLevelsAndBlocksOutOfRange) {
  // Each row breaks one rule and keeps the other value valid, so the expected message can come
  // only from that rule. Levels 0 and 20 sit just outside the two ends of the range.
  struct row {
    uint32_t level;
    uint64_t block;
    const char *error;
  } rows[] = {
      {0, 1u << 20, "zstd compression level 0 out of range 1-19"},
      {20, 1u << 20, "zstd compression level 20 out of range 1-19"},
      {3, 1000, "block size 1000 out of range"},
  };
  for (const row &r : rows) {
    corvane::compress_options opt;
    opt.level = r.level;
    opt.block_size = r.block;
    corvane::compress_stats st;
    corvane::zstd_encoder enc;
    std::string err;
    auto sink = [](const uint8_t *, size_t) -> corvane::result<void> { return {}; };
    EXPECT_FALSE(corvane::succeeded(enc.start(opt, 100, sink, &st), &err));
    EXPECT_EQ(err, r.error);
    // After a refused start even an empty write must fail. It comes after the message check
    // because it is handed the same err string.
    EXPECT_FALSE(corvane::succeeded(enc.write(nullptr, 0), &err));
  }
}

}  // namespace
