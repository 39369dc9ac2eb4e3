// Resumability: the same stream cut into windows of every small size and at
// random gives the same bytes and result; the one-shot and multi-call rules
// for windows that run out.
#include <gtest/gtest.h>

#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

// Decodes a fixed set of compressed samples through windows of many sizes and compares the bytes
// and result codes. SetUpTestSuite compresses the samples into a shared list that some tests read
// by position, so the order of the add calls matters. Tests of call-by-call results drive
// xz_dec_run on their own xz_buf, whose positions carry over between calls; the others go through
// the decode helpers.
struct Stream {
  const char *name;
  bytes data;
  bytes xz;
};

struct XzResume : testing::Test {
  static void SetUpTestSuite() {
    xz_crc32_init();
    auto add = [](const char *name, bytes data, const char *opts) {
      // Has to come before the next line, which moves data away.
      bytes xz = xz_compress(data, opts);
      streams().push_back({name, std::move(data), std::move(xz)});
    };
    // A 4 KiB dictionary wraps over and over; matches cross its end.
    add("text, dict 4 KiB", text_bytes(60000, 1), "--lzma2=preset=6,dict=4KiB");
    add("binary, lc0 lp2 pb2, crc32", binary_data(50000, 2), "--lzma2=preset=6,lc=0,lp=2 -C crc32");
    // Noise does not compress, so the encoder falls back to stored LZMA2 chunks.
    add("random, stored chunks", noise_data(70000, 3), "-6 --check=none");
    add(
        "blocks, mixed",
        [] {
          // 50000 bytes at 9000 per block give six blocks, the last of 5000. The fourth covers
          // 27000 to 36000 and so changes from text to noise at 30000.
          bytes d = text_bytes(30000, 4), r = noise_data(20000, 5);
          d.insert(d.end(), r.begin(), r.end());
          return d;
        }(),
        "-6 --block-size=9000");
  }
  static std::vector<Stream> &streams() {
    static std::vector<Stream> s;
    return s;
  }
};

TEST_F(XzResume, EveryWindowSizeDownToOneByte) {
  const size_t sizes[] = {1, 2, 3, 7, 20, 21, 22, 42, 63, 64, 777, 65536};
  for (const auto &s : streams()) {
    SCOPED_TRACE(s.name);
    for (xz_dec_mode mode : {XZ_MODE_FIXED_DICT, XZ_MODE_DICT_ON_DEMAND}) {
      for (size_t in_chunk : sizes) {
        for (size_t out_chunk : {size_t(1), size_t(5), size_t(4096)}) {
          if (in_chunk > 64 && out_chunk == 1) continue;  // covered by smaller cuts
          SCOPED_TRACE(testing::Message()
                       << "mode " << mode << " in " << in_chunk << " out " << out_chunk);
          decode_result r = decode(s.xz, mode, 8u << 20, in_chunk, out_chunk);
          ASSERT_EQ(r.ret, XZ_STREAM_END);
          // The data can be complete while the index or footer is still unread, so the input count
          // is checked as well.
          ASSERT_EQ(r.input_used, s.xz.size());
          ASSERT_TRUE(r.out == s.data);
        }
      }
    }
  }
}

TEST_F(XzResume, RandomCutsIncludingEmptyWindows) {
  for (const auto &s : streams()) {
    SCOPED_TRACE(s.name);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::mt19937 rng(seed);
      xz_dec_mode mode = seed % 2 ? XZ_MODE_FIXED_DICT : XZ_MODE_DICT_ON_DEMAND;
      // Seeds 1 to 3 use small windows and 4 to 6 large ones; as the mode alternates with the
      // seed, both modes meet both sizes.
      size_t in_chunk = seed < 4 ? 40 : 3000, out_chunk = seed < 4 ? 300 : 20000;
      SCOPED_TRACE(testing::Message() << "seed " << seed);
      decode_result r = decode(s.xz, mode, 8u << 20, in_chunk, out_chunk, &rng);
      ASSERT_EQ(r.ret, XZ_STREAM_END);
      ASSERT_TRUE(r.out == s.data);
    }
  }
}

TEST_F(XzResume, MultiCallTruncatedInputEndsInBufError) {
  const Stream &s = streams()[0];
  // 5 ends inside the 12-byte stream header and 12 right after it; the last cut lacks just the
  // final footer byte.
  for (size_t cut : {size_t(5), size_t(12), size_t(40), s.xz.size() / 2, s.xz.size() - 1}) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    xz_dec *dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, 8u << 20);
    bytes out(s.data.size());
    // The output has room for the whole data, so a stop comes from the missing input.
    xz_buf b{s.xz.data(), 0, cut, out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec, &b), XZ_OK);  // takes the last bytes
    EXPECT_EQ(b.input_pos, cut);
    size_t produced = b.output_pos;
    EXPECT_EQ(xz_dec_run(dec, &b), XZ_OK);  // first call without progress
    EXPECT_EQ(xz_dec_run(dec, &b), XZ_BUF_ERROR);
    EXPECT_EQ(b.output_pos, produced);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(produced), s.data.begin()));
    // The stream is over for good until a reset.
    b.input_size = s.xz.size();
    EXPECT_EQ(xz_dec_run(dec, &b), XZ_BUF_ERROR);
    // The same decoder is used again after the reset; the new buffer starts at position 0 and
    // overwrites the partial output.
    xz_dec_reset(dec);
    xz_buf whole{s.xz.data(), 0, s.xz.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec, &whole), XZ_STREAM_END);
    EXPECT_TRUE(out == s.data);
    xz_dec_end(dec);
  }
}

TEST_F(XzResume, OneShotWindowRules) {
  const Stream &s = streams()[3];
  // One-shot mode uses the output buffer as its dictionary, so no dictionary size is needed.
  xz_dec *dec = xz_dec_init(XZ_MODE_ONE_SHOT, 0);
  bytes out(s.data.size() + 100, 0xEE);
  struct Case {
    const char *what;
    // Both sizes count from the start of their window. Too little output room gives XZ_BUF_ERROR,
    // while input that ends early gives XZ_DATA_ERROR, since no later call could supply the rest.
    size_t in_size, out_size;
    xz_ret want;
  } cases[] = {
      {"whole stream, exact room", s.xz.size(), s.data.size(), XZ_STREAM_END},
      {"output one byte short", s.xz.size(), s.data.size() - 1, XZ_BUF_ERROR},
      {"no output room", s.xz.size(), 0, XZ_BUF_ERROR},
      {"truncated input", s.xz.size() - 1, s.data.size(), XZ_DATA_ERROR},
      {"only the stream header", 12, s.data.size(), XZ_DATA_ERROR},
      {"no input", 0, s.data.size(), XZ_DATA_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Output starts at 7 rather than 0, which shows that positions and match distances are taken
    // relative to where the window begins.
    xz_buf b{s.xz.data(), 0, c.in_size, out.data(), 7, 7 + c.out_size};
    // Copied before the first run, because a successful call moves the positions in b.
    xz_buf b2 = b;
    // Twice: every call starts afresh.
    ASSERT_EQ(xz_dec_run(dec, &b), c.want);
    ASSERT_EQ(xz_dec_run(dec, &b2), c.want);
    if (c.want == XZ_STREAM_END) {
      EXPECT_EQ(b.input_pos, s.xz.size());
      EXPECT_EQ(b.output_pos, 7 + s.data.size());
      EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), out.begin() + 7));
    } else {
      // A failed one-shot call puts both positions back, even if it had already decoded part of
      // the stream.
      EXPECT_EQ(b.input_pos, 0u);
      EXPECT_EQ(b.output_pos, 7u);
    }
  }
  xz_dec_end(dec);
}

// Nothing after the footer is read; a further call finds no input.
TEST_F(XzResume, BytesAfterTheFooterAreNotRead) {
  const Stream &s = streams()[1];
  bytes padded = s.xz;
  padded.insert(padded.end(), {0, 0, 0, 0});
  padded.insert(padded.end(), s.xz.begin(), s.xz.end());
  xz_dec *dec = xz_dec_init(XZ_MODE_FIXED_DICT, 8u << 20);
  // Room for two copies, so a decoder that read on into the second stream would not be stopped by
  // a full output.
  bytes out(s.data.size() * 2);
  xz_buf b{padded.data(), 0, padded.size(), out.data(), 0, out.size()};
  ASSERT_EQ(xz_dec_run(dec, &b), XZ_STREAM_END);
  EXPECT_EQ(b.input_pos, s.xz.size());
  EXPECT_EQ(b.output_pos, s.data.size());
  // Hides the trailing bytes. The two calls below then make no progress, and the second in a row
  // turns XZ_OK into XZ_BUF_ERROR.
  b.input_size = b.input_pos;
  EXPECT_EQ(xz_dec_run(dec, &b), XZ_OK);
  EXPECT_EQ(xz_dec_run(dec, &b), XZ_BUF_ERROR);
  xz_dec_end(dec);
  decode_result one = decode_one_shot(padded, s.data.size());
  EXPECT_EQ(one.ret, XZ_STREAM_END);
  // One-shot mode also stops at the footer and reports the length of the first stream, not of the
  // padded input.
  EXPECT_EQ(one.input_used, s.xz.size());
}

}  // namespace
