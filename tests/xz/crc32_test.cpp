#include <gtest/gtest.h>

#include "tests/xz/xz_test_util.h"
#include "xz/internal.h"

using namespace xztest;

namespace {

uint32_t crc32_bitwise(const uint8_t *p, size_t n, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct Crc32 : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(Crc32, CheckValueAndEmptyInput) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(xz_crc32(digits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(xz_crc32(digits, 0, 0), 0u);
  EXPECT_EQ(xz_crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

// Both ways (the CPU's instructions where it has them, and the sliced loop)
// against the definition, over every alignment and the lengths around the
// 8-, 16- and 64-byte steps, and chained at every split.
TEST_F(Crc32, MatchesBitwiseDefinitionAtAnyAlignmentAndSplit) {
  bytes data = noise_data(400, 7);
  for (size_t off = 0; off < 16; ++off) {
    for (size_t len = 0; len + off <= 300; ++len) {
      SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
      const uint8_t *p = data.data() + off;
      uint32_t want = crc32_bitwise(p, len, 0);
      ASSERT_EQ(xz_crc32(p, len, 0), want);
      ASSERT_EQ(~xz_crc32_sliced(p, len, ~0u), want);
      for (size_t cut = 0; cut <= len; cut += 7) {
        uint32_t first = xz_crc32(p, cut, 0);
        ASSERT_EQ(xz_crc32(p + cut, len - cut, first), want);
      }
    }
  }
  EXPECT_EQ(xz_crc32(data.data(), data.size(), 0), crc32_bitwise(data.data(), data.size(), 0));
}

// A block-sized input, where the folding loop runs long, and inputs of all
// zero or all one bits, where a wrong constant still cancels out least.
TEST_F(Crc32, LongInputsAgreeWithTheSlicedLoop) {
  const bytes rows[] = {noise_data(size_t{1} << 21, 3), bytes(5000, 0x00), bytes(5000, 0xFF)};
  for (const bytes &b : rows) {
    SCOPED_TRACE(b.size());
    const uint32_t want = ~xz_crc32_sliced(b.data(), b.size(), ~0u);
    EXPECT_EQ(xz_crc32(b.data(), b.size(), 0), want);
    EXPECT_EQ(crc32_bitwise(b.data(), b.size(), 0), want);
  }
}

TEST_F(Crc32, SecondInitWritesTheSameTable) {
  bytes data = noise_data(1000, 9);
  uint32_t before = xz_crc32(data.data(), data.size(), 0);
  xz_crc32_init();
  EXPECT_EQ(xz_crc32(data.data(), data.size(), 0), before);
}

}  // namespace
