// The two compressors behind their one interface: make_encoder gives each
// codec, and both take their default thread count from the usable CPUs (the
// affinity mask, as taskset sets it), not from the online CPUs.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <memory>

#include "contract/bundle_contract.h"
#include "cpu/cpu.h"
#include "tests/tools/corvane/pack/encode_util.h"
#include "tools/corvane/pack/internal/compressor.h"
#include "tools/corvane/pack/internal/zstd_compressor.h"
#include "tools/corvane/pack/pack.h"

namespace {

// Compresses generated text with the xz and zstd encoders and checks the thread counts they report
// and the bytes they emit. The helper below leaves the thread option unset and returns the count
// found in the stats, so the affinity test can call it under a narrowed mask and again under the
// old one. The interface test drives start, write and finish through the base class, then compares
// the collected output with compress_whole on the concrete class.
template <typename Encoder>
uint32_t default_threads(const std::vector<uint8_t> &in) {
  corvane::compress_options opt;
  opt.level = 1;
  // Blocks of 1 MiB cut the caller's 8 MiB input into 8, and that number is itself a cap on the
  // threads.
  opt.block_size = 1u << 20;
  opt.memory_budget = uint64_t{1} << 40;  // the CPUs alone bound the count
  corvane::compress_stats st;
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_TRUE(corvane::compress_whole<Encoder>(in, opt, &out, &st, &err)) << err;
  return st.threads;
}

TEST(CpuRule, BothCompressorsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // With only two CPUs allowed, a count of 2 would fit both the narrowed mask and the full one.
  if (CPU_COUNT(&saved) < 3) GTEST_SKIP() << "needs three CPUs to tell two from all";
  const std::vector<uint8_t> in = ptest::text_bytes(8u << 20, 5);  // 8 blocks
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two CPUs of the saved mask, not CPUs 0 and 1, which this process may not be
  // allowed to use: from {4,5,6,7} it takes {4,5}.
  for (int c = 0, got = 0; c < CPU_SETSIZE && got < 2; c++) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &two);
      got++;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  ASSERT_EQ(cpu_usable_count(), 2u);
  // The counts are only stored here and compared after the old mask is back, so a wrong count does
  // not leave the process narrowed.
  const uint32_t xz = default_threads<corvane::xz_encoder>(in);
  const uint32_t zstd = default_threads<corvane::zstd_encoder>(in);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(xz, 2u);
  EXPECT_EQ(zstd, 2u);
  // Unrestricted again, both take the same larger count.
  const uint32_t all = std::min(cpu_usable_count(), 8u);
  // The 8 blocks limit the count: 16 usable CPUs give min(16, 8) = 8, while 6 give 6.
  EXPECT_EQ(default_threads<corvane::xz_encoder>(in), all);
  EXPECT_EQ(default_threads<corvane::zstd_encoder>(in), all);
}

}  // namespace

namespace {

// The one interface gives each codec, the same bytes as its own class.
TEST(EncoderInterface, MakeEncoderGivesEachCodec) {
  const std::vector<uint8_t> in = ptest::text_bytes(3u << 20, 9);
  corvane::compress_options opt;
  opt.level = 1;
  opt.block_size = 1u << 20;
  struct row {
    corvane::encoder_codec codec;
    std::vector<uint8_t> magic;
  } const rows[] = {
      {corvane::encoder_codec::xz,
       std::vector<uint8_t>(contract::XZ_MAGIC, contract::XZ_MAGIC + sizeof contract::XZ_MAGIC)},
      {corvane::encoder_codec::zstd,
       std::vector<uint8_t>(contract::ZSTD_MAGIC,
                            contract::ZSTD_MAGIC + sizeof contract::ZSTD_MAGIC)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.codec == corvane::encoder_codec::xz ? "xz" : "zstd");
    std::unique_ptr<corvane::encoder> enc = corvane::make_encoder(r.codec);
    std::vector<uint8_t> out;
    std::string err;
    corvane::compress_stats st;
    auto sink = [&out](const uint8_t *b, size_t n) -> corvane::result<void> {
      out.insert(out.end(), b, b + n);
      return {};
    };
    ASSERT_TRUE(corvane::succeeded(enc->start(opt, in.size(), sink, &st), &err)) << err;
    ASSERT_TRUE(corvane::succeeded(enc->write(in.data(), in.size()), &err)) << err;
    ASSERT_TRUE(corvane::succeeded(enc->finish(), &err)) << err;
    EXPECT_EQ(enc->written(), out.size());
    // This must stop the test on failure, because std::equal below reads magic.size() bytes from
    // out without checking its end.
    ASSERT_GE(out.size(), r.magic.size());
    EXPECT_TRUE(std::equal(r.magic.begin(), r.magic.end(), out.begin()));
    std::vector<uint8_t> direct;
    // compress_whole takes the encoder as a template argument, so the codec known only at run time
    // needs a branch.
    if (r.codec == corvane::encoder_codec::xz) {
      ASSERT_TRUE(corvane::compress_whole<corvane::xz_encoder>(in, opt, &direct, &st, &err));
    } else {
      ASSERT_TRUE(corvane::compress_whole<corvane::zstd_encoder>(in, opt, &direct, &st, &err));
    }
    EXPECT_TRUE(out == direct);
  }
}

}  // namespace
