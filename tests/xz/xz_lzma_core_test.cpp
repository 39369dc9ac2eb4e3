// The LZMA decoder core, symbol by symbol, through streams written by the
// test encoder: distance rules, the end marker, repeats, matches cut by the
// output window, window wrap, and random symbol sequences.
#include <gtest/gtest.h>

#include <functional>

#include "tests/xz/lzma_test_encoder.h"

using namespace xztest;

namespace {

// Writes LZMA symbols with an encoder, wraps them as an .xz stream and checks that the decoder
// returns the encoder's own history byte for byte, or the expected error. build() serves the table
// of fixed cases, while the random test drives the encoder itself over several chunks. Both append
// a zero byte, which ends LZMA2 data, before wrapping. Distances are zero-based, so 0 names the
// last byte written.
struct Built {
  bytes stream;
  bytes data;
};

// One chunk (or more, if the lambda begins them) of symbols, as a stream.
Built build(const std::function<void(lzma_test_encoder &)> &symbols, uint8_t prop = 0x16,
            uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2) {
  lzma_test_encoder enc(lc, lp, pb);
  symbols(enc);
  bytes lz;
  bytes last = enc.end_chunk();
  lz.insert(lz.end(), last.begin(), last.end());
  lz.push_back(0x00);
  // The encoder's history doubles as the expected output, so a valid row needs no hand-written
  // result.
  return {wrap_lzma2(lz, enc.history(), prop), enc.history()};
}

void literals(lzma_test_encoder &e, const char *s) {
  while (*s) e.literal(uint8_t(*s++));
}

struct XzLzmaCore : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(XzLzmaCore, SymbolRules) {
  struct Row {
    const char *rule;
    std::function<void(lzma_test_encoder &)> symbols;
    xz_ret want;
    // May be null for a valid row too; the output is then compared with the encoder's history
    // alone.
    const char *out;  // expected output when the stream is valid
    uint8_t prop = 0x16;
  } rows[] = {
      {"literals into an empty window", [](auto &e) { literals(e, "abc"); }, XZ_STREAM_END, "abc"},
      {"distance filled - 1 copies the oldest byte",
       [](auto &e) { literals(e, "abcd"), e.match(3, 2); }, XZ_STREAM_END, "abcdab"},
      {"distance filled is corrupt", [](auto &e) { literals(e, "abcd"), e.match(4, 2); },
       XZ_DATA_ERROR, nullptr},
      {"short repeat as the first symbol", [](auto &e) { e.short_rep(); }, XZ_DATA_ERROR, nullptr},
      {"long repeat as the first symbol", [](auto &e) { e.rep(0, 5); }, XZ_DATA_ERROR, nullptr},
      {"match as the first symbol", [](auto &e) { e.match(0, 2); }, XZ_DATA_ERROR, nullptr},
      {"end-of-payload marker", [](auto &e) { literals(e, "ab"), e.match(0xFFFFFFFFu, 2); },
       XZ_DATA_ERROR, nullptr},
      {"distance 0, length 10 repeats the last byte",
       [](auto &e) { literals(e, "x"), e.match(0, 10); }, XZ_STREAM_END, "xxxxxxxxxxx"},
      {"distance shorter than the length repeats a pattern",
       [](auto &e) { literals(e, "abc"), e.match(2, 7); }, XZ_STREAM_END, "abcabcabca"},
      {"every repeat kind",
       [](auto &e) {
         literals(e, "0123456789");
         e.match(9, 2);   // 01, rep0 = 9
         e.match(4, 3);   // 890 (from "...789 01"), rep1 = 9
         e.short_rep();   // byte at rep0 = 4
         e.rep(1, 2);     // rep1 (9) again
         e.literal('z');  // a matched literal after a repeat
         e.rep(1, 4);     // back to distance 4
         // Only 9 and 4 were ever pushed, so slots 2 and 3 still hold the zero distance they start
         // with: these two lines copy the last byte two and then three times.
         e.rep(2, 2);
         e.rep(3, 3);
       },
       XZ_STREAM_END, nullptr},
      {"lengths 2, 9, 10, 17, 18 and 273",
       [](auto &e) {
         literals(e, "q");
         // LZMA codes lengths in three ranges, 2 to 9, 10 to 17 and 18 to 273; these are the two
         // ends of each.
         for (uint32_t len : {2u, 9u, 10u, 17u, 18u, 273u}) e.match(0, len);
       },
       XZ_STREAM_END, nullptr},
      {"distance below the 4 KiB dictionary",
       [](auto &e) {
         for (int i = 0; i < 5000; ++i) e.literal(uint8_t(i * 7));
         // Zero-based 4095 reaches 4096 bytes back, the oldest byte a 4 KiB dictionary still
         // holds.
         e.match(4095, 20);
       },
       XZ_STREAM_END, nullptr, 0x00},
      {"distance equal to the 4 KiB dictionary",
       [](auto &e) {
         for (int i = 0; i < 5000; ++i) e.literal(uint8_t(i * 7));
         // One byte further is refused although 5000 bytes were written: here the dictionary size
         // sets the limit, not the output so far.
         e.match(4096, 20);
       },
       XZ_DATA_ERROR, nullptr, 0x00},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.rule);
    Built b = build(r.symbols, r.prop);
    // The large window takes a row's output in one go; the one-byte window cuts matches, so the
    // decoder has to carry the rest of a match into the next call.
    for (size_t out_chunk : {size_t(1) << 20, size_t(1)}) {
      decode_result d = decode(b.stream, XZ_MODE_DICT_ON_DEMAND, 8u << 20, SIZE_MAX, out_chunk);
      EXPECT_EQ(d.ret, r.want) << xz_ret_name(d.ret) << " out " << out_chunk;
      if (r.want == XZ_STREAM_END) {
        EXPECT_TRUE(d.out == b.data);
        if (r.out != nullptr) {
          EXPECT_EQ(std::string(d.out.begin(), d.out.end()), r.out);
        }
      }
    }
    if (r.want == XZ_STREAM_END) {
      decode_result one = decode_one_shot(b.stream, b.data.size());
      EXPECT_EQ(one.ret, XZ_STREAM_END);
      EXPECT_TRUE(one.out == b.data);
    }
  }
}

// Random symbol sequences over every distance slot and length, with chunks
// that keep, reset the state or bring new properties, and a dictionary
// small enough to wrap many times.
TEST_F(XzLzmaCore, RandomSymbolSequencesRoundTrip) {
  // LZMA2 requires lc + lp to be at most 4, which these rows meet. prop and dict must name the
  // same size: dict bounds the distances drawn below, prop goes into the stream.
  struct Setup {
    uint32_t lc, lp, pb;
    uint8_t prop;
    uint32_t dict;
  } setups[] = {{3, 0, 2, 0x16, 8u << 20},
                {0, 2, 0, 0x00, 4096},
                {4, 0, 4, 0x01, 6144},
                {1, 3, 1, 0x0A, 128u << 10}};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const Setup &st = setups[seed % 4];
    SCOPED_TRACE(testing::Message()
                 << "seed " << seed << " lc " << st.lc << " lp " << st.lp << " pb " << st.pb);
    std::mt19937 rng(seed);
    lzma_test_encoder enc(st.lc, st.lp, st.pb);
    bytes lz;
    // LZMA2 control bytes: 0x80 keeps the state, 0xA0 resets it, 0xC0 also brings properties. 0xE0
    // would reset the dictionary too and is not drawn, so matches may reach into earlier chunks.
    const uint8_t kinds[] = {0x80, 0xA0, 0xC0};
    for (int chunk = 0; chunk < 4; ++chunk) {
      if (chunk > 0) enc.begin_chunk(kinds[rng() % 3]);
      while (enc.chunk_size() < 20000) {
        size_t hist = enc.history().size();
        uint32_t r = rng() % 10;
        // The first symbol has to be a literal, as there is nothing to copy yet. After that about
        // 40% are literals, 30% matches, 20% long repeats and 10% short ones.
        if (hist == 0 || r < 4) {
          enc.literal(uint8_t(rng() % 4 == 0 ? rng() : 'a' + rng() % 4));
          continue;
        }
        uint32_t len = rng() % 8 == 0 ? 2 + rng() % 272 : 2 + rng() % 16;
        if (r < 7) {
          // A distance of random magnitude below both limits.
          uint32_t limit = uint32_t(hist < st.dict ? hist : st.dict);
          uint32_t bits = rng() % 32;
          // For example, bits = 5 shifts by 27 and leaves 0 to 31, so near and far distances both
          // turn up. Zero is handled apart because shifting a 32-bit value by 32 is undefined.
          uint32_t dist = bits == 0 ? 0 : (uint32_t(rng()) >> (32 - bits));
          enc.match(dist % limit, len);
        } else if (r < 9) {
          // A stored distance stays usable: it was below the limit when pushed, and the history
          // only grows.
          enc.rep(rng() % 4, len);
        } else {
          enc.short_rep();
        }
      }
      bytes c = enc.end_chunk();
      lz.insert(lz.end(), c.begin(), c.end());
    }
    lz.push_back(0x00);
    bytes stream = wrap_lzma2(lz, enc.history(), st.prop);
    decode_result whole = decode(stream, XZ_MODE_DICT_ON_DEMAND);
    ASSERT_EQ(whole.ret, XZ_STREAM_END);
    ASSERT_TRUE(whole.out == enc.history());
    // Input windows of 1 to 3 bytes and output windows of 1 to 5, so symbols and matches are split
    // between calls.
    decode_result cut = decode(stream, XZ_MODE_FIXED_DICT, 8u << 20, 1 + seed % 3, 1 + seed % 5);
    ASSERT_EQ(cut.ret, XZ_STREAM_END);
    ASSERT_TRUE(cut.out == enc.history());
    decode_result one = decode_one_shot(stream, enc.history().size());
    ASSERT_EQ(one.ret, XZ_STREAM_END);
    ASSERT_TRUE(one.out == enc.history());
  }
}

}  // namespace
