// LZMA2 chunk rules, on raw LZMA2 data from the system's xz (--format=raw)
// wrapped into a one-block stream, and on the dictionary memory.
#include <gtest/gtest.h>

#include "tests/xz/xz_test_util.h"
#include "xz/internal.h"

using namespace xztest;

namespace {

bytes wrap(const bytes &lzma2, const bytes &data, uint8_t prop = 0x16) {
  return wrap_lzma2(lzma2, data, prop);
}

struct chunk {
  size_t offset;  // of the control byte
  uint8_t control;
  uint32_t usize, csize;
};

// Walks the chunk headers of well-formed LZMA2 data.
std::vector<chunk> chunks_of(const bytes &l) {
  std::vector<chunk> out;
  size_t i = 0;
  while (i < l.size() && l[i] != 0) {
    chunk c{i, l[i], 0, 0};
    if (c.control >= 0x80) {
      c.usize = ((uint32_t(c.control & 0x1F) << 16) | uint32_t(l[i + 1]) << 8 | l[i + 2]) + 1;
      c.csize = (uint32_t(l[i + 3]) << 8 | l[i + 4]) + 1;
      i += 5 + (c.control >= 0xC0 ? 1 : 0) + c.csize;
    } else {
      c.csize = c.usize = (uint32_t(l[i + 1]) << 8 | l[i + 2]) + 1;
      i += 3 + c.csize;
    }
    out.push_back(c);
  }
  return out;
}

bytes raw_lzma2(const bytes &data, const std::string &opts = "preset=6,dict=64KiB") {
  return xz_compress(data, "--format=raw --lzma2=" + opts);
}

xz_ret run(const bytes &stream) {
  return decode(stream, XZ_MODE_DICT_ON_DEMAND).ret;
}

struct XzLzma2 : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(XzLzma2, ControlBytesOfTheFirstChunk) {
  bytes data = text_bytes(20000, 1);
  bytes lz = raw_lzma2(data);
  ASSERT_EQ(lz[0], 0xE0);
  EXPECT_EQ(run(wrap(lz, data)), XZ_STREAM_END);
  EXPECT_EQ(run(wrap({0x00}, {})), XZ_STREAM_END);  // empty LZMA2 data
  EXPECT_EQ(decode(wrap({0x00}, {}), XZ_MODE_FIXED_DICT).out.size(), 0u);
  struct Row {
    const char *rule;
    uint8_t first;
    xz_ret want;
  } rows[] = {
      {"LZMA chunk without any reset", 0x80, XZ_DATA_ERROR},
      {"state reset without a dictionary reset", 0xA0, XZ_DATA_ERROR},
      {"new properties without a dictionary reset", 0xC0, XZ_DATA_ERROR},
      {"full reset", 0xE0, XZ_STREAM_END},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.rule);
    bytes m = lz;
    m[0] = uint8_t(r.first | (lz[0] & 0x1F));
    if (r.first < 0xC0) m.erase(m.begin() + 5);  // these carry no properties byte
    EXPECT_EQ(run(wrap(m, data)), r.want);
  }
  bytes stored = lzma2_stored(data);
  EXPECT_EQ(run(wrap(stored, data)), XZ_STREAM_END);
  stored[0] = 0x02;  // uncompressed chunk without the dictionary reset
  EXPECT_EQ(run(wrap(stored, data)), XZ_DATA_ERROR);
  for (uint8_t bad : {0x03, 0x10, 0x7F}) {
    stored[0] = bad;
    EXPECT_EQ(run(wrap(stored, data)), XZ_DATA_ERROR) << int(bad);
  }
}

// After an uncompressed chunk that reset the dictionary the next LZMA
// chunk must bring properties; with them it may copy from the stored bytes.
TEST_F(XzLzma2, LzmaChunkAfterAStoredChunk) {
  // Noise fills a stored chunk; its start repeated at the end is a match
  // into that chunk.
  bytes noise = noise_data(70000, 2);
  bytes data = noise;
  data.insert(data.end(), noise.begin(), noise.begin() + 5000);
  bytes lz = raw_lzma2(data, "preset=6,dict=1MiB");
  std::vector<chunk> cs = chunks_of(lz);
  ASSERT_GE(cs.size(), 2u);
  ASSERT_EQ(cs[0].control, 0x01);
  size_t k = 1;
  while (k < cs.size() && cs[k].control < 0x80) ++k;
  ASSERT_LT(k, cs.size());
  ASSERT_EQ(cs[k].control & 0xE0, 0xC0) << "fixture: new properties, no dictionary reset";
  // The repeated 5000 bytes cost next to nothing: they refer back.
  ASSERT_LT(cs[k].csize + 4000, cs[k].usize);
  EXPECT_EQ(run(wrap(lz, data)), XZ_STREAM_END);
  decode_result r = decode(wrap(lz, data), XZ_MODE_FIXED_DICT, 8u << 20, 3, 1);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == data);
  for (uint8_t without_props : {0x80, 0xA0}) {
    bytes m = lz;
    m[cs[k].offset] = uint8_t(without_props | (lz[cs[k].offset] & 0x1F));
    m.erase(m.begin() + long(cs[k].offset + 5));
    EXPECT_EQ(run(wrap(m, data)), XZ_DATA_ERROR) << int(without_props);
  }
}

TEST_F(XzLzma2, PropertiesByte) {
  bytes data = binary_data(10000, 3);
  struct Row {
    const char *opts;
    uint8_t props;
  } fixtures[] = {{"preset=6,lc=3,lp=0,pb=2", 0x5D}, {"preset=6,lc=0,lp=0,pb=0", 0x00}};
  for (const auto &f : fixtures) {
    bytes lz = raw_lzma2(data, f.opts);
    ASSERT_EQ(lz[5], f.props) << f.opts;
    EXPECT_EQ(run(wrap(lz, data)), XZ_STREAM_END) << f.opts;
    for (uint8_t bad : {225, 13 /* lc 4, lp 1 */, 255}) {
      bytes m = lz;
      m[5] = bad;
      EXPECT_EQ(run(wrap(m, data)), XZ_DATA_ERROR) << int(bad);
    }
  }
}

TEST_F(XzLzma2, CompressedSizeBelowFiveIsRefusedWhenInitBytesAreDue) {
  bytes data = text_bytes(5000, 4);
  bytes lz = raw_lzma2(data);
  bytes stream = wrap(lz, data);
  size_t chunk_at = 12 + block_header().size();
  for (uint8_t field : {3, 4}) {
    bytes m = stream;
    m[chunk_at + 3] = 0;
    m[chunk_at + 4] = field;
    decode_result r = decode(m, XZ_MODE_DICT_ON_DEMAND, 8u << 20, 1, 64);
    EXPECT_EQ(r.ret, XZ_DATA_ERROR);
    if (field == 3) {
      // Refused after the properties byte, before any initial byte.
      EXPECT_EQ(r.input_used, chunk_at + 6);
    } else {
      EXPECT_GT(r.input_used, chunk_at + 6 + 4);
    }
  }
}

// A chunk must end exactly where both of its sizes say.
TEST_F(XzLzma2, ChunkSizesMustAgreeWithTheData) {
  bytes data = text_bytes(5000, 5);
  bytes lz = raw_lzma2(data);
  ASSERT_EQ(chunks_of(lz).size(), 1u);
  uint32_t usize = chunks_of(lz)[0].usize, csize = chunks_of(lz)[0].csize;
  auto with_sizes = [&](uint32_t u, uint32_t c, size_t extra_bytes) {
    bytes m = lz;
    m[0] = uint8_t(0xE0 | ((u - 1) >> 16));
    m[1] = uint8_t((u - 1) >> 8);
    m[2] = uint8_t(u - 1);
    m[3] = uint8_t((c - 1) >> 8);
    m[4] = uint8_t(c - 1);
    m.insert(m.end() - 1, extra_bytes, 0);
    return m;
  };
  EXPECT_EQ(run(wrap(with_sizes(usize, csize, 0), data)), XZ_STREAM_END);
  // Uncompressed size reached with a compressed byte left over.
  EXPECT_EQ(run(wrap(with_sizes(usize, csize + 1, 1), data)), XZ_DATA_ERROR);
  // The compressed bytes run out while uncompressed bytes are still owed.
  bytes more = data;
  more.push_back(0);
  EXPECT_EQ(run(wrap(with_sizes(usize + 1, csize, 0), more)), XZ_DATA_ERROR);
  // Both cut short.
  bytes less(data.begin(), data.end() - 1);
  EXPECT_EQ(run(wrap(with_sizes(usize - 1, csize, 0), less)), XZ_DATA_ERROR);
}

TEST_F(XzLzma2, LargestChunks) {
  // 0xFFFF size fields: a 65536-byte uncompressed chunk ...
  bytes noise = noise_data(65536 * 2 + 5, 6);
  bytes stored = lzma2_stored(noise);
  ASSERT_EQ(stored[1], 0xFF);
  ASSERT_EQ(stored[2], 0xFF);
  decode_result r = decode(wrap(stored, noise), XZ_MODE_DICT_ON_DEMAND, 8u << 20, SIZE_MAX, 1000);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == noise);
  // ... and LZMA chunks of nearly 2 MiB (xz stops 273 bytes short), whose
  // control bytes carry all five high bits of the size.
  bytes runs(5u << 20);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t((i / 4096) % 3);
  bytes lz = raw_lzma2(runs, "preset=6,dict=1MiB");
  bool found = false;
  for (const auto &c : chunks_of(lz)) found |= c.control == 0x9F && c.usize > (2u << 20) - 300;
  ASSERT_TRUE(found);
  r = decode(wrap(lz, runs, 0x14), XZ_MODE_DICT_ON_DEMAND);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == runs);
}

TEST_F(XzLzma2, DictionaryMemory) {
  xz_dec_lzma2 *s = xz_dec_lzma2_create(XZ_MODE_DICT_ON_DEMAND, 8u << 20);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dict.buffer_size, 0u);
  EXPECT_EQ(xz_dec_lzma2_reset(s, 0x10), XZ_OK);  // 1 MiB
  EXPECT_EQ(s->dict.buffer_size, 1u << 20);
  EXPECT_EQ(s->dict.end, 1u << 20);
  uint8_t *held = s->dict.buffer;
  EXPECT_EQ(xz_dec_lzma2_reset(s, 0x00), XZ_OK);  // smaller: keeps the buffer
  EXPECT_EQ(s->dict.buffer, held);
  EXPECT_EQ(s->dict.buffer_size, 1u << 20);
  EXPECT_EQ(s->dict.end, 4096u);
  EXPECT_EQ(xz_dec_lzma2_reset(s, 0x16), XZ_OK);  // larger: replaces it
  EXPECT_EQ(s->dict.buffer_size, 8u << 20);
  EXPECT_EQ(xz_dec_lzma2_reset(s, 0x17), XZ_MEMLIMIT_ERROR);
  EXPECT_EQ(xz_dec_lzma2_reset(s, 40), XZ_OPTIONS_ERROR);
  // A failed reset changes nothing: the last accepted size and buffer stay.
  EXPECT_EQ(s->dict.dict_size, 8u << 20);
  EXPECT_EQ(s->dict.end, 8u << 20);
  EXPECT_EQ(s->dict.buffer_size, 8u << 20);
  xz_dec_lzma2_end(s);

  // The dictionary sizes of the property byte.
  const struct {
    uint8_t prop;
    uint32_t size;
  } sizes[] = {{0, 4096}, {1, 6144}, {2, 8192}, {0x16, 8u << 20}, {39, 3u << 30}};
  xz_dec_lzma2 *one = xz_dec_lzma2_create(XZ_MODE_ONE_SHOT, 0);
  for (const auto &d : sizes) {
    EXPECT_EQ(xz_dec_lzma2_reset(one, d.prop), XZ_OK);
    EXPECT_EQ(one->dict.dict_size, d.size);
  }
  xz_dec_lzma2_end(one);
}

}  // namespace
