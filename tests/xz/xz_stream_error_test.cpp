// Every failure result of the stream decoder, from small hand-built streams:
// one valid builder, one mutation per row.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

const bytes kData = text_bytes(3000, 42);

// One block holding kData in stored chunks, under the given block header.
bytes one_block_stream(const bytes &header, uint8_t check = 1, const bytes &lzma2 = {}) {
  bytes l = lzma2.empty() ? lzma2_stored(kData) : lzma2;
  stream_parts p;
  p.header = stream_header(check);
  p.blocks.push_back(block(header, l, kData, check));
  p.index = index_bytes({{header.size() + l.size() + (check == 1 ? 4 : 0), kData.size()}});
  p.footer = stream_footer(uint32_t(p.index.size()), check);
  return p.join();
}

stream_parts valid_parts(uint8_t check = 1) {
  return stored_stream({kData, kData}, check);
}

// Rewrites the CRC32 of the footer after a change to its bytes 4 to 9.
void fix_footer_crc(bytes &f) {
  uint32_t crc = xz_crc32(f.data() + 4, 6, 0);
  for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(crc >> (8 * i));
}

// The index with its CRC32 recomputed after a change.
bytes fix_index_crc(bytes ix) {
  ix.resize(ix.size() - 4);
  return with_crc32(ix);
}

struct Case {
  const char *rule;
  std::function<bytes()> make;
  xz_ret want;
};

const Case kCases[] = {
    // Stream header.
    {"valid stream", [] { return valid_parts().join(); }, XZ_STREAM_END},
    {"valid stream, check none", [] { return valid_parts(0).join(); }, XZ_STREAM_END},
    {"empty stream",
     [] {
       bytes s = stream_header(1), ix = index_bytes({});
       s.insert(s.end(), ix.begin(), ix.end());
       bytes f = stream_footer(uint32_t(ix.size()), 1);
       s.insert(s.end(), f.begin(), f.end());
       return s;
     },
     XZ_STREAM_END},
    {"header magic",
     [] {
       auto p = valid_parts();
       p.header[1] = '8';
       return p.join();
     },
     XZ_FORMAT_ERROR},
    {"header magic, last byte",
     [] {
       auto p = valid_parts();
       p.header[5] = 1;
       return p.join();
     },
     XZ_FORMAT_ERROR},
    {"header CRC32",
     [] {
       auto p = valid_parts();
       p.header[8] ^= 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"first flags byte not 0",
     [] {
       auto p = valid_parts();
       p.header = stream_header(1, 0x01);
       return p.join();
     },
     XZ_OPTIONS_ERROR},
    {"check type 4 (CRC64)",
     [] {
       auto p = valid_parts();
       p.header = stream_header(0x04);
       return p.join();
     },
     XZ_OPTIONS_ERROR},
    {"check type 10 (SHA-256)",
     [] {
       auto p = valid_parts();
       p.header = stream_header(0x0A);
       return p.join();
     },
     XZ_OPTIONS_ERROR},
    {"check type 4 with a wrong CRC32 is corrupt first",
     [] {
       auto p = valid_parts();
       p.header = stream_header(0x04);
       p.header[9] ^= 0x40;
       return p.join();
     },
     XZ_DATA_ERROR},
    // Block header.
    {"block header CRC32",
     [] {
       auto p = valid_parts();
       p.blocks[0][6] ^= 0x80;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"block header CRC32 checked before the flags",
     [] {
       auto p = valid_parts();
       p.blocks[0][1] = 0x3F;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"two filters (flags 0x01)",
     [] {
       return one_block_stream(with_crc32({0x02, 0x01, 0x21, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"reserved flag 0x04",
     [] {
       return one_block_stream(with_crc32({0x02, 0x04, 0x21, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"reserved flag 0x20",
     [] {
       return one_block_stream(with_crc32({0x02, 0x20, 0x21, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"filter 0x03 (delta)",
     [] {
       return one_block_stream(with_crc32({0x02, 0x00, 0x03, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"filter 0x09",
     [] {
       return one_block_stream(with_crc32({0x02, 0x00, 0x09, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"size of properties 2",
     [] {
       return one_block_stream(with_crc32({0x02, 0x00, 0x21, 0x02, 0x16, 0, 0, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"8-byte header has no room for the property",
     [] {
       return one_block_stream(with_crc32({0x01, 0x00, 0x21, 0x01}));
     },
     XZ_DATA_ERROR},
    {"12-byte header with zero padding",
     [] {
       return one_block_stream(with_crc32({0x02, 0x00, 0x21, 0x01, 0x16, 0, 0, 0}));
     },
     XZ_STREAM_END},
    {"non-zero header padding",
     [] {
       return one_block_stream(with_crc32({0x02, 0x00, 0x21, 0x01, 0x16, 0, 1, 0}));
     },
     XZ_OPTIONS_ERROR},
    {"header too short for the filter after a size",
     [] {
       return one_block_stream(with_crc32({0x01, 0x40, 0x81, 0x01}));
     },
     XZ_DATA_ERROR},
    {"size VLI 80 00",
     [] {
       return one_block_stream(with_crc32({0x02, 0x40, 0x80, 0x00, 0x21, 0x01, 0x16, 0}));
     },
     XZ_DATA_ERROR},
    {"size VLI running into the CRC32",
     [] {
       return one_block_stream(with_crc32({0x01, 0x40, 0x80, 0x80}));
     },
     XZ_DATA_ERROR},
    {"property 0x16 (8 MiB) fits the limit", [] { return one_block_stream(block_header(0x16)); },
     XZ_STREAM_END},
    {"property 0x17 (12 MiB) over the limit", [] { return one_block_stream(block_header(0x17)); },
     XZ_MEMLIMIT_ERROR},
    {"property 40", [] { return one_block_stream(block_header(40)); }, XZ_OPTIONS_ERROR},
    // Declared sizes.
    {"declared sizes, exact",
     [] {
       return one_block_stream(
           block_header(0x16, int64_t(lzma2_stored(kData).size()), int64_t(kData.size())));
     },
     XZ_STREAM_END},
    {"declared compressed size too small",
     [] { return one_block_stream(block_header(0x16, int64_t(lzma2_stored(kData).size()) - 1)); },
     XZ_DATA_ERROR},
    {"declared compressed size too large",
     [] { return one_block_stream(block_header(0x16, int64_t(lzma2_stored(kData).size()) + 1)); },
     XZ_DATA_ERROR},
    {"declared uncompressed size too small",
     [] { return one_block_stream(block_header(0x16, -1, int64_t(kData.size()) - 1)); },
     XZ_DATA_ERROR},
    {"declared uncompressed size too large",
     [] { return one_block_stream(block_header(0x16, -1, int64_t(kData.size()) + 1)); },
     XZ_DATA_ERROR},
    // Block padding and check.
    {"non-zero block padding",
     [] {
       // 3 bytes short of kData: 12 + 3001 bytes of header and LZMA2 data,
       // then three bytes of padding; the last one is broken.
       const bytes data(kData.begin(), kData.end() - 3);
       auto p = stored_stream({data}, 1);
       const size_t data_end = block_header().size() + lzma2_stored(data).size();
       EXPECT_EQ(data_end % 4, 1u);
       p.blocks[0][data_end + 2] = 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"block CRC32",
     [] {
       auto p = valid_parts();
       p.blocks[1].back() ^= 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"block CRC32 first byte",
     [] {
       auto p = valid_parts();
       p.blocks[0][p.blocks[0].size() - 4] ^= 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    // Index.
    {"record count differs",
     [] {
       auto p = valid_parts();
       p.index[1] = 3;
       p.index = fix_index_crc(p.index);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"record unpadded size differs",
     [] {
       auto p = valid_parts();
       p.index[2] ^= 4;
       p.index = fix_index_crc(p.index);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"record uncompressed size differs",
     [] {
       auto p = stored_stream({kData}, 1);
       size_t n = 2;
       while (p.index[n] & 0x80) ++n;  // past the unpadded size
       p.index[n + 1] ^= 1;
       p.index = fix_index_crc(p.index);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"records swapped between blocks",
     [] {
       auto p = stored_stream({kData, text_bytes(100, 1)}, 1);
       bytes h = block_header();
       uint64_t u0 = h.size() + lzma2_stored(kData).size() + 4, u1 = h.size() + 104 + 4;
       p.index = index_bytes({{u1, 100}, {u0, kData.size()}});
       return p.join();
     },
     XZ_DATA_ERROR},
    {"index VLI 80 00",
     [] {
       auto p = stored_stream({}, 1);
       p.index = with_crc32({0x00, 0x80, 0x00, 0x00});
       p.footer = stream_footer(8, 1);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"non-zero index padding",
     [] {
       auto p = valid_parts();
       p.index[p.index.size() - 5] = 1;
       p.index = fix_index_crc(p.index);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"index CRC32",
     [] {
       auto p = valid_parts();
       p.index.back() ^= 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    // Footer.
    {"footer magic is corrupt data, not a format error",
     [] {
       auto p = valid_parts();
       p.footer[11] = 'Q';
       return p.join();
     },
     XZ_DATA_ERROR},
    {"footer CRC32",
     [] {
       auto p = valid_parts();
       p.footer[0] ^= 1;
       return p.join();
     },
     XZ_DATA_ERROR},
    {"backward size",
     [] {
       auto p = valid_parts();
       p.footer[4] += 1;
       fix_footer_crc(p.footer);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"footer first flags byte",
     [] {
       auto p = valid_parts();
       p.footer[8] = 1;
       fix_footer_crc(p.footer);
       return p.join();
     },
     XZ_DATA_ERROR},
    {"footer check type differs from the header",
     [] {
       auto p = valid_parts();
       p.footer[9] = 0;
       fix_footer_crc(p.footer);
       return p.join();
     },
     XZ_DATA_ERROR},
};

struct XzStreamErrors : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

// Each row in one call, one byte per call, and one-shot: the same result.
TEST_F(XzStreamErrors, Table) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.rule);
    bytes s = c.make();
    decode_result whole = decode(s, XZ_MODE_DICT_ON_DEMAND);
    EXPECT_EQ(whole.ret, c.want) << xz_ret_name(whole.ret);
    EXPECT_EQ(decode(s, XZ_MODE_FIXED_DICT, 8u << 20, 1, 7).ret, c.want);
    decode_result one = decode_one_shot(s, 2 * kData.size());
    if (c.want != XZ_MEMLIMIT_ERROR) {
      EXPECT_EQ(one.ret, c.want) << "one-shot";
    }
    if (c.want == XZ_STREAM_END) {
      EXPECT_EQ(whole.input_used, s.size());
      bytes joined;
      while (joined.size() < whole.out.size())
        joined.insert(joined.end(), kData.begin(), kData.end());
      EXPECT_TRUE(whole.out == joined);
    }
  }
}

// A VLI is complete after a byte without bit 7, at most nine bytes long,
// and not ended by a zero after other bytes. Fed as the record count of an
// index with no records (or, for a value a count cannot have, as the first
// unpadded size of a one-block stream's index), a good one leaves the
// decoder waiting for more.
TEST_F(XzStreamErrors, VliEncodings) {
  enum field { COUNT, UNPADDED };
  struct Vli {
    const char *what;
    field at;
    bytes enc;
    xz_ret want;
  } rows[] = {
      {"zero", COUNT, {0x00}, XZ_OK},
      {"nine bytes, the last without bit 7, are a whole VLI",
       UNPADDED,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       XZ_OK},
      {"non-minimal 80 00", COUNT, {0x80, 0x00}, XZ_DATA_ERROR},
      {"ninth byte 0x00",
       COUNT,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       XZ_DATA_ERROR},
      {"ninth byte announces a tenth",
       COUNT,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81},
       XZ_DATA_ERROR},
      {"ninth byte announces a tenth, in an unpadded size",
       UNPADDED,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
       XZ_DATA_ERROR},
      {"unfinished", COUNT, {0x80, 0x80}, XZ_OK},
  };
  const stream_parts one = stored_stream({kData}, 1);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    bytes s = stream_header(1);
    if (r.at == UNPADDED) {
      s.insert(s.end(), one.blocks[0].begin(), one.blocks[0].end());
      s.insert(s.end(), {0x00, 0x01});  // index indicator, one record
    } else {
      s.push_back(0x00);  // index indicator, no blocks
    }
    s.insert(s.end(), r.enc.begin(), r.enc.end());
    xz_ret got = decode(s, XZ_MODE_DICT_ON_DEMAND).ret;
    // Running out of input while still waiting shows as XZ_BUF_ERROR.
    EXPECT_EQ(got == XZ_BUF_ERROR ? XZ_OK : got, r.want) << xz_ret_name(got);
  }
  // Nine bytes up to 2^63 - 1 are a valid value: as an unpadded size in the
  // index they leave the decoder waiting for the next field; the wrong size
  // fails only at the digest comparison after the padding, before the CRC32.
  auto p = stored_stream({kData}, 1);
  bytes prefix = p.header;
  prefix.insert(prefix.end(), p.blocks[0].begin(), p.blocks[0].end());
  prefix.insert(prefix.end(), {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(decode(prefix, XZ_MODE_DICT_ON_DEMAND).ret, XZ_BUF_ERROR);
  prefix.push_back(0x05);  // uncompressed size; the index is now 12 bytes
  EXPECT_EQ(decode(prefix, XZ_MODE_DICT_ON_DEMAND).ret, XZ_DATA_ERROR);
}

TEST_F(XzStreamErrors, NullDecoderEndIsHarmless) {
  xz_dec_end(nullptr);
}

// The results the rows above produce are each named, by a name of its own;
// a value that is no result gets the one name for unknown values.
TEST_F(XzStreamErrors, EveryResultHasItsOwnName) {
  const std::string unknown = xz_ret_name(-1);
  for (int not_a_result : {-1000, int(XZ_BUF_ERROR) + 1, 1 << 20})
    EXPECT_EQ(xz_ret_name(not_a_result), unknown) << not_a_result;
  std::map<std::string, xz_ret> by_name;
  std::set<xz_ret> seen;
  auto name = [&](xz_ret ret) {
    const std::string n = xz_ret_name(ret);
    EXPECT_NE(n, unknown) << int(ret);
    EXPECT_EQ(n.rfind("XZ_", 0), 0u) << n;
    EXPECT_EQ(by_name.emplace(n, ret).first->second, ret) << n << " names two results";
    seen.insert(ret);
  };
  for (const auto &c : kCases) name(decode(c.make(), XZ_MODE_DICT_ON_DEMAND).ret);
  const bytes good = valid_parts().join();
  name(decode(bytes(good.begin(), good.end() - 1), XZ_MODE_DICT_ON_DEMAND).ret);
  xz_buf empty{nullptr, 0, 0, nullptr, 0, 0};
  xz_dec *dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, 8u << 20);
  ASSERT_NE(dec, nullptr);
  name(xz_dec_run(dec, &empty));
  xz_dec_end(dec);
  EXPECT_EQ(by_name.size(), seen.size());
  // Every result but XZ_MEM_ERROR, which needs a failing allocator, and
  // XZ_UNSUPPORTED_CHECK, which this decoder never gives (it refuses the
  // checks it does not know with XZ_OPTIONS_ERROR).
  EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
