// The checks beyond the launcher's: CRC64 itself, and the stream decoder
// verifying CRC64 and SHA-256 when asked (XZ_DEC_ANY_CHECK), on streams xz
// writes; without the flag they stay refused, as the launcher refuses them.
#include <gtest/gtest.h>

#include "bytes/le.h"
#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

uint64_t crc64_bitwise(const uint8_t *p, size_t n) {
  uint64_t crc = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xC96C5795D7870F42ull & (0 - (crc & 1)));
  }
  return ~crc;
}

struct Checks : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(Checks, Crc64CheckValueAndAnyCut) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(xz_crc64(digits, 9, 0), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(xz_crc64(digits, 0, 0), 0u);
  const bytes data = binary_data(4099, 3);
  const uint64_t whole = xz_crc64(data.data(), data.size(), 0);
  EXPECT_EQ(whole, crc64_bitwise(data.data(), data.size()));
  // Every length up to two slices and every cut give the same value.
  for (size_t n = 0; n <= 17; ++n)
    EXPECT_EQ(xz_crc64(data.data() + 1, n, 0), crc64_bitwise(data.data() + 1, n)) << n;
  for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{2048}, size_t{4098}})
    EXPECT_EQ(xz_crc64(data.data() + cut, data.size() - cut, xz_crc64(data.data(), cut, 0)), whole)
        << cut;
}

// The offset of the last block's check field: just before the index, whose
// size the footer gives.
size_t last_check_end(const bytes &xz) {
  const size_t backward = (size_t(le_load<uint32_t>(xz.data() + xz.size() - 8)) + 1) * 4;
  return xz.size() - 12 - backward;
}

TEST_F(Checks, EveryCheckXzWritesDecodesWhenAsked) {
  const bytes data = text_bytes(300000, 5);
  struct row {
    const char *check;
    uint32_t id;
  } rows[] = {{"crc32", 1}, {"crc64", 4}, {"sha256", 10}, {"none", 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.check);
    const bytes xz = xz_compress(data, std::string("-6 --block-size=100000 --check=") + r.check);
    uint32_t id = 99;
    ASSERT_EQ(xz_stream_check_id(xz.data(), xz.size(), &id), XZ_OK);
    EXPECT_EQ(id, r.id);
    for (xz_dec_mode mode : {XZ_MODE_DICT_ON_DEMAND, XZ_MODE_FIXED_DICT, XZ_MODE_ONE_SHOT}) {
      for (size_t chunk : {SIZE_MAX, size_t{1}}) {
        if (mode == XZ_MODE_ONE_SHOT && chunk != SIZE_MAX) continue;
        SCOPED_TRACE(testing::Message() << "mode " << mode << ", chunk " << chunk);
        decode_result d = decode(xz, mode, 8u << 20, chunk, chunk, nullptr, XZ_DEC_ANY_CHECK);
        EXPECT_EQ(d.ret, XZ_STREAM_END) << xz_ret_name(d.ret);
        EXPECT_TRUE(d.out == data);
        // Without the flag only none and CRC32 pass, as in the launcher.
        d = decode(xz, mode, 8u << 20, chunk, chunk);
        EXPECT_EQ(d.ret, r.id <= 1 ? XZ_STREAM_END : XZ_OPTIONS_ERROR) << xz_ret_name(d.ret);
        if (r.id > 1) {
          EXPECT_TRUE(d.out.empty());
        }
      }
    }
    if (r.id == 0) continue;
    // A damaged check field is found, in its first byte and in its last.
    const size_t end = last_check_end(xz), size = r.id == 1 ? 4 : r.id == 4 ? 8 : 32;
    for (size_t at : {end - size, end - 1}) {
      SCOPED_TRACE(at);
      bytes bad = xz;
      bad[at] ^= 0x01;
      for (size_t chunk : {SIZE_MAX, size_t{1}}) {
        decode_result d =
            decode(bad, XZ_MODE_DICT_ON_DEMAND, 8u << 20, chunk, chunk, nullptr, XZ_DEC_ANY_CHECK);
        EXPECT_EQ(d.ret, XZ_DATA_ERROR) << xz_ret_name(d.ret);
      }
    }
  }
}

// A check ID the format reserves: named, and refused either way.
TEST_F(Checks, ReservedCheckIsUnsupportedWhenAskedForAny) {
  for (uint8_t id : {uint8_t{2}, uint8_t{5}, uint8_t{11}, uint8_t{15}}) {
    SCOPED_TRACE(int(id));
    bytes xz = stream_header(id);
    xz.resize(64, 0);  // what follows is never reached
    uint32_t got = 0;
    EXPECT_EQ(xz_stream_check_id(xz.data(), xz.size(), &got), XZ_OK);
    EXPECT_EQ(got, id);
    EXPECT_STREQ(xz_check_name(got), "reserved");
    EXPECT_EQ(
        decode(xz, XZ_MODE_DICT_ON_DEMAND, 8u << 20, SIZE_MAX, 1u << 20, nullptr, XZ_DEC_ANY_CHECK)
            .ret,
        XZ_UNSUPPORTED_CHECK);
    EXPECT_EQ(decode(xz, XZ_MODE_DICT_ON_DEMAND).ret, XZ_OPTIONS_ERROR);
  }
  // Flag bits beyond the check ID are no check at all.
  bytes xz = stream_header(0x14);
  uint32_t got = 0;
  EXPECT_EQ(xz_stream_check_id(xz.data(), xz.size(), &got), XZ_OPTIONS_ERROR);
  EXPECT_EQ(xz_stream_check_id(xz.data(), 11, &got), XZ_BUF_ERROR);
  EXPECT_STREQ(xz_check_name(4), "CRC64");
  EXPECT_STREQ(xz_check_name(10), "SHA-256");
}

}  // namespace
