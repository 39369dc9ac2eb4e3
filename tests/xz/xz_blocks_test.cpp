// Block-level decoding of streams made by the system's xz: the layout read
// from the footer and the index must be what `xz -lvv --robot` reports, and
// the blocks decoded one by one, in any order, must give the stream
// decoder's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/common/process.h"
#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

struct robot_block {
  uint64_t offset, total, uncompressed, header_size, compressed;
};
struct robot_listing {
  uint64_t stream_size = 0, uncompressed = 0;
  std::string check;
  std::vector<robot_block> blocks;
};

std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

// What the system's xz lists for a single-stream file.
robot_listing xz_list(const bytes &xz) {
  temp_dir dir;
  write_file(dir / "in.xz", xz);
  robot_listing l;
  run_result r = run({"xz", "-lvv", "--robot", dir / "in.xz"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::istringstream listing(r.out);
  std::string line;
  while (std::getline(listing, line)) {
    auto f = fields(line);
    if (f.empty()) continue;
    // stream: number, blocks, compressed and uncompressed offset, compressed
    // and uncompressed size, ratio, check, padding.
    if (f[0] == "stream" && f.size() >= 9) {
      l.stream_size = std::stoull(f[5]);
      l.uncompressed = std::stoull(f[6]);
      l.check = f[8];
    }
    // block: stream, number in stream and in file, compressed and
    // uncompressed offset, total size, uncompressed size, ratio, check, check
    // value, header size, size flags, compressed data size, ...
    if (f[0] == "block" && f.size() >= 14)
      l.blocks.push_back({std::stoull(f[4]), std::stoull(f[6]), std::stoull(f[7]),
                          std::stoull(f[11]), std::stoull(f[13])});
  }
  return l;
}

struct Fixture {
  const char *name;
  const char *options;
  size_t size;
  bytes (*make)(size_t, uint32_t);
  bool sizes;  // whether xz writes both sizes into every block header
};

// Multithreaded xz writes both sizes into the block headers; -T1 does not.
const Fixture kFixtures[] = {
    {"sizes, CRC32", "-6 -T2 --block-size=200000", 1000000, text_bytes, true},
    {"sizes, check none", "-6 -T2 --block-size=150000 --check=none", 700000, binary_data, true},
    {"sizes, stored chunks", "-3 -T2 --block-size=100000", 350000, noise_data, true},
    {"sizes, small dictionary", "--lzma2=preset=6,dict=64KiB -T2 --block-size=300000", 900000,
     text_bytes, true},
    {"sizes, one block", "-6 -T2 --block-size=1000000", 5000, binary_data, true},
    {"sizes, blocks of 1 byte", "-6 -T2 --block-size=1", 40, text_bytes, true},
    {"sizes, no block", "-6 -T2", 0, text_bytes, true},
    {"no sizes, several blocks", "-6 -T1 --block-size=100000", 300000, text_bytes, false},
    {"no sizes, one block", "-6", 100000, binary_data, false},
};

struct XzBlocks : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

TEST_F(XzBlocks, LayoutIsWhatXzLists) {
  for (const auto &f : kFixtures) {
    SCOPED_TRACE(f.name);
    bytes data = f.make(f.size, 77);
    bytes xz = xz_compress(data, f.options);
    ASSERT_FALSE(xz.empty());
    robot_listing l = xz_list(xz);
    blocks_result r = decode_blocks(xz);
    ASSERT_EQ(r.layout_ret, XZ_OK);
    const xz_stream_layout &lay = r.layout;
    EXPECT_EQ(lay.check_id, l.check == "CRC32" ? 1u : 0u) << l.check;
    EXPECT_EQ(lay.stream_size, l.stream_size);
    EXPECT_EQ(lay.stream_size, xz.size());
    EXPECT_EQ(lay.uncompressed_size, l.uncompressed);
    EXPECT_EQ(lay.uncompressed_size, data.size());
    ASSERT_EQ(lay.block_count, l.blocks.size());
    uint64_t largest = 0, index_at = 12;
    const uint64_t check = lay.check_id == 1 ? 4 : 0;
    for (size_t k = 0; k < l.blocks.size(); ++k) {
      SCOPED_TRACE(k);
      const robot_block &b = l.blocks[k];
      const xz_block_record &rec = r.records[k];
      EXPECT_EQ(rec.offset, b.offset);
      EXPECT_EQ(rec.size, b.total);
      EXPECT_EQ(rec.unpadded_size, b.header_size + b.compressed + check);
      EXPECT_EQ(rec.uncompressed_size, b.uncompressed);
      largest = std::max(largest, b.uncompressed);
      index_at = b.offset + b.total;

      uint64_t csize = 0, usize = 0;
      bool declared =
          xz_block_header_sizes(xz.data() + rec.offset, size_t(rec.size), &csize, &usize);
      EXPECT_EQ(declared, f.sizes);
      if (declared) {
        EXPECT_EQ(csize, b.compressed);
        EXPECT_EQ(usize, b.uncompressed);
      }
    }
    EXPECT_EQ(lay.max_block_uncompressed, largest);
    EXPECT_EQ(lay.index_offset, index_at);
    EXPECT_EQ(xz[size_t(lay.index_offset)], 0x00) << "index indicator";
  }
}

TEST_F(XzBlocks, BlocksInAnyOrderGiveTheStreamDecodersOutput) {
  for (const auto &f : kFixtures) {
    SCOPED_TRACE(f.name);
    bytes data = f.make(f.size, 78);
    bytes xz = xz_compress(data, f.options);
    decode_result seq = decode(xz, XZ_MODE_DICT_ON_DEMAND);
    ASSERT_EQ(seq.ret, XZ_STREAM_END);
    ASSERT_TRUE(seq.out == data);
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "reverse order" : "stream order");
      blocks_result r = decode_blocks(xz, 8u << 20, reverse);
      ASSERT_EQ(r.layout_ret, XZ_OK);
      if (f.sizes) {
        EXPECT_EQ(r.first_failed, r.layout.block_count);
        EXPECT_EQ(r.block_ret, XZ_STREAM_END);
        EXPECT_TRUE(r.out == seq.out);
      } else {
        // Blocks without sizes are for the stream decoder.
        EXPECT_EQ(r.first_failed, 0u);
        EXPECT_EQ(r.block_ret, XZ_OPTIONS_ERROR);
      }
    }
  }
}

// Threads share the stream bytes, the layout and the records, each with its
// own decoder; nothing else is shared (run under TSan to see it).
TEST_F(XzBlocks, ThreadsDecodeBlocksOfOneStream) {
  bytes data = text_bytes(1200000, 11);
  bytes xz = xz_compress(data, "-6 -T2 --block-size=100000");
  xz_stream_layout lay;
  ASSERT_EQ(xz_stream_layout_read(xz.data(), xz.size(), &lay), XZ_OK);
  std::vector<xz_block_record> recs(lay.block_count);
  xz_stream_blocks(xz.data(), &lay, recs.data());
  bytes out(data.size());
  std::vector<xz_ret> rets(recs.size(), XZ_OK);
  std::vector<std::thread> workers;
  const size_t n = 4;
  for (size_t t = 0; t < n; ++t) {
    workers.emplace_back([&, t] {
      xz_block_dec *dec = xz_block_dec_init(8u << 20);
      for (size_t k = t; k < recs.size(); k += n) {
        uint8_t *at = out.data() + k * 100000;  // every block but the last is full
        rets[k] =
            dec == nullptr ? XZ_MEM_ERROR : xz_block_decode(dec, xz.data(), &lay, &recs[k], at);
      }
      xz_block_dec_end(dec);
    });
  }
  for (auto &w : workers) w.join();
  for (size_t k = 0; k < recs.size(); ++k) EXPECT_EQ(rets[k], XZ_STREAM_END) << k;
  EXPECT_TRUE(out == data);
}

// The limit is checked at each block header as the stream decoder checks it,
// though the block decoder allocates no dictionary.
TEST_F(XzBlocks, DictionaryLimitAsTheStreamDecoder) {
  bytes data = text_bytes(300000, 5);
  bytes xz = xz_compress(data, "--lzma2=preset=6,dict=2MiB -T2 --block-size=100000");
  for (uint32_t limit : {2u << 20, (2u << 20) - 1, 1u << 20, 8u << 20}) {
    SCOPED_TRACE(limit);
    blocks_result r = decode_blocks(xz, limit);
    ASSERT_EQ(r.layout_ret, XZ_OK);
    xz_ret seq = decode(xz, XZ_MODE_DICT_ON_DEMAND, limit).ret;
    EXPECT_EQ(r.block_ret, seq);
    EXPECT_EQ(seq, limit >= (2u << 20) ? XZ_STREAM_END : XZ_MEMLIMIT_ERROR);
  }
}

// A record that does not describe a block of the layout is refused without
// reading outside the stream; out is never written past the record's size.
TEST_F(XzBlocks, HostileRecords) {
  bytes data = text_bytes(200000, 9);
  bytes xz = xz_compress(data, "-6 -T2 --block-size=60000");
  blocks_result r = decode_blocks(xz);
  ASSERT_EQ(r.layout_ret, XZ_OK);
  ASSERT_GE(r.records.size(), 3u);
  const xz_block_record good = r.records[1];
  const struct {
    const char *rule;
    xz_block_record rec;
  } rows[] = {
      {"inside the stream header", {4, good.size, good.unpadded_size, good.uncompressed_size}},
      {"reaching into the index",
       {r.layout.index_offset - good.size + 4, good.size, good.unpadded_size,
        good.uncompressed_size}},
      {"offset past the end",
       {UINT64_MAX - 3, good.size, good.unpadded_size, good.uncompressed_size}},
      {"size past the end", {good.offset, UINT64_MAX, good.unpadded_size, good.uncompressed_size}},
      {"empty extent", {good.offset, 0, 0, 0}},
      {"another block's extent",
       {r.records[0].offset, r.records[0].size, good.unpadded_size, good.uncompressed_size}},
      {"unpadded size not rounding to the extent",
       {good.offset, good.size, good.unpadded_size - 4, good.uncompressed_size}},
      {"unpadded size below header and check", {good.offset, 4, 3, good.uncompressed_size}},
      {"unpadded size wrapping", {good.offset, good.size, UINT64_MAX, good.uncompressed_size}},
      {"uncompressed size one less",
       {good.offset, good.size, good.unpadded_size, good.uncompressed_size - 1}},
      {"uncompressed size one more",
       {good.offset, good.size, good.unpadded_size, good.uncompressed_size + 1}},
  };
  xz_block_dec *dec = xz_block_dec_init(8u << 20);
  ASSERT_NE(dec, nullptr);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.rule);
    // Room for the largest size any row names, and a guard byte behind it.
    bytes out(size_t(good.uncompressed_size) + 2, 0xA5);
    EXPECT_EQ(xz_block_decode(dec, xz.data(), &r.layout, &row.rec, out.data()), XZ_DATA_ERROR);
    if (row.rec.uncompressed_size < out.size()) {
      EXPECT_EQ(out[size_t(row.rec.uncompressed_size)], 0xA5) << "written past the output";
    }
  }
  // The decoder is still good after any failure.
  bytes out(size_t(good.uncompressed_size));
  EXPECT_EQ(xz_block_decode(dec, xz.data(), &r.layout, &good, out.data()), XZ_STREAM_END);
  EXPECT_TRUE(bytes(data.begin() + 60000, data.begin() + 120000) == out);
  xz_block_dec_end(dec);
  xz_block_dec_end(nullptr);
}

TEST_F(XzBlocks, HeaderSizes) {
  const bytes both = block_header(0x16, 300, 70000);
  auto cut = [](bytes h, size_t n) { return bytes(h.begin(), h.begin() + long(n)); };
  bytes zero_first = both;
  zero_first[0] = 0;
  bytes bad_crc = both;
  bad_crc[2] ^= 1;  // a covered byte: the stored CRC32 no longer matches
  const struct {
    const char *rule;
    bytes header;
    bool want;
  } rows[] = {
      {"both sizes", both, true},
      {"both sizes, bytes after the header",
       [&] {
         bytes h = both;
         h.insert(h.end(), {1, 2, 3});
         return h;
       }(),
       true},
      {"compressed size only", block_header(0x16, 300, -1), false},
      {"uncompressed size only", block_header(0x16, -1, 70000), false},
      {"no sizes", block_header(0x16), false},
      {"header CRC32", bad_crc, false},
      {"cut by one byte", cut(both, both.size() - 1), false},
      {"no bytes", {}, false},
      {"first byte zero (the index)", zero_first, false},
      {"property 40", block_header(40, 300, 70000), false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.rule);
    uint64_t c = 1, u = 2;
    EXPECT_EQ(xz_block_header_sizes(row.header.data(), row.header.size(), &c, &u), row.want);
    EXPECT_EQ(c, row.want ? 300u : 1u);
    EXPECT_EQ(u, row.want ? 70000u : 2u);
  }
}

}  // namespace
