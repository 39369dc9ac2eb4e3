// Streams made by the system's xz, decoded in every mode and compared byte
// for byte with the data they were made from.
#include <gtest/gtest.h>

#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

struct Fixture {
  const char *name;
  const char *options;
  size_t size;
  bytes (*make)(size_t, uint32_t);
};

const Fixture kFixtures[] = {
    // Every preset whose dictionary fits 8 MiB (-7 and up ask for more).
    {"preset 0", "-0", 300000, text_bytes},
    {"preset 1", "-1", 300000, text_bytes},
    {"preset 2", "-2", 300000, binary_data},
    {"preset 3", "-3", 300000, text_bytes},
    {"preset 4", "-4", 300000, binary_data},
    {"preset 5", "-5", 300000, text_bytes},
    {"preset 6 extreme", "-6e", 300000, binary_data},
    {"check none", "-6 --check=none", 200000, text_bytes},
    {"check crc32", "-6 --check=crc32", 200000, binary_data},
    {"lc0 lp0 pb0", "--lzma2=preset=6,lc=0,lp=0,pb=0", 200000, binary_data},
    {"lc4 lp0 pb4", "--lzma2=preset=6,lc=4,lp=0,pb=4", 200000, text_bytes},
    {"lc0 lp4 pb2", "--lzma2=preset=6,lc=0,lp=4,pb=2", 200000, binary_data},
    {"lc1 lp3 pb1", "--lzma2=preset=6,lc=1,lp=3,pb=1", 200000, binary_data},
    // Small dictionaries wrap many times over the data.
    {"dict 4 KiB", "--lzma2=preset=6,dict=4KiB", 200000, text_bytes},
    {"dict 6 KiB", "--lzma2=preset=6,dict=6KiB", 200000, binary_data},
    {"dict 64 KiB", "--lzma2=preset=6,dict=64KiB", 400000, text_bytes},
    {"dict 1 MiB", "--lzma2=preset=6,dict=1MiB", 400000, binary_data},
    {"dict 8 MiB", "--lzma2=preset=9,dict=8MiB", 400000, text_bytes},
    {"fast mode nice 273", "--lzma2=preset=6,mode=fast,nice=273", 200000, text_bytes},
    {"several blocks", "-6 --block-size=40000", 300000, text_bytes},
    {"blocks of 1 byte", "-6 --block-size=1", 300, text_bytes},
    {"random data", "-6", 300000, noise_data},
    {"random data, blocks", "-3 --block-size=100000", 250000, noise_data},
    {"empty input", "-6", 0, text_bytes},
    {"one byte", "-6", 1, text_bytes},
    // Big blocks split into several LZMA2 chunks, with chunk resets.
    {"large text", "-6", 3000000, text_bytes},
};

// --block-list with multithreaded xz writes both sizes into block headers.
const Fixture kDeclaredSizes[] = {
    {"sizes declared", "-6 -T2 --block-size=70000", 300000, text_bytes},
    {"sizes declared, random", "-6 -T2 --block-size=50000", 120000, noise_data},
};

void check_all_modes(const Fixture &f) {
  SCOPED_TRACE(f.name);
  bytes data = f.make(f.size, 1234);
  bytes xz = xz_compress(data, f.options);
  ASSERT_FALSE(xz.empty());
  for (xz_dec_mode mode : {XZ_MODE_FIXED_DICT, XZ_MODE_DICT_ON_DEMAND}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    decode_result r = decode(xz, mode);
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.input_used, xz.size());
    EXPECT_TRUE(r.out == data) << "decoded " << r.out.size() << " of " << data.size();
  }
  decode_result r = decode_one_shot(xz, data.size());
  ASSERT_EQ(r.ret, XZ_STREAM_END) << "one-shot";
  EXPECT_EQ(r.input_used, xz.size());
  EXPECT_TRUE(r.out == data) << "one-shot";
}

struct XzFixtures : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(XzFixtures, DecodeToTheOriginalBytesInEveryMode) {
  for (const auto &f : kFixtures) check_all_modes(f);
}

TEST_F(XzFixtures, DeclaredBlockSizesAreAccepted) {
  for (const auto &f : kDeclaredSizes) {
    // Check that the fixture really declares them: block flags bits 6 and 7.
    bytes xz = xz_compress(f.make(f.size, 1234), f.options);
    ASSERT_GT(xz.size(), 14u);
    EXPECT_EQ(xz[13] & 0xC0, 0xC0) << f.name;
    check_all_modes(f);
  }
}

// In XZ_MODE_DICT_ON_DEMAND the dictionary follows the blocks; across the
// limit it is refused.
TEST_F(XzFixtures, DictionaryLimit) {
  bytes data = text_bytes(50000, 5);
  bytes xz8 = xz_compress(data, "--lzma2=preset=6,dict=8MiB");
  bytes xz12 = xz_compress(data, "--lzma2=preset=6,dict=12MiB");
  EXPECT_EQ(decode(xz8, XZ_MODE_DICT_ON_DEMAND).ret, XZ_STREAM_END);
  EXPECT_EQ(decode(xz12, XZ_MODE_DICT_ON_DEMAND).ret, XZ_MEMLIMIT_ERROR);
  EXPECT_EQ(decode(xz12, XZ_MODE_FIXED_DICT).ret, XZ_MEMLIMIT_ERROR);
  EXPECT_EQ(decode(xz12, XZ_MODE_DICT_ON_DEMAND, 12u << 20).ret, XZ_STREAM_END);
  EXPECT_EQ(decode(xz8, XZ_MODE_FIXED_DICT, (8u << 20) - 1).ret, XZ_MEMLIMIT_ERROR);
  // One-shot mode has no limit: the output is the dictionary.
  EXPECT_EQ(decode_one_shot(xz12, data.size()).ret, XZ_STREAM_END);
}

}  // namespace
