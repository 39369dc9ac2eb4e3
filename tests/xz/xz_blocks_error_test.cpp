// Failures of the layout reader and the block decoder, from one hand-built
// stream of three blocks with both sizes in every header: one mutation per
// row. Where the layout reads, the first failing block must fail as the
// stream decoder fails on the same bytes, unless the row says why not.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

// The coded bytes and the plain data are set separately, so a row can make them disagree; sizes,
// index and check are then derived from whatever the piece holds.
struct piece {
  bytes header;  // empty: the default header, declaring both sizes
  bytes lzma2;
  bytes data;
};

// Block 0 and 2 in stored chunks with block padding, block 1 LZMA-coded by
// the system's xz.
std::vector<piece> base_pieces() {
  // Built once, because block 1 takes a run of the xz program. Callers get a copy and may edit it
  // freely.
  static const std::vector<piece> kPieces = [] {
    std::vector<piece> p(3);
    // 1001 data bytes, a 3-byte chunk header and the 1-byte end marker make 1005, which rounds up
    // to 1008.
    p[0].data = text_bytes(1001, 1);  // LZMA2 data of 1005 bytes: 3 bytes of padding
    p[1].data = text_bytes(30000, 2);
    p[2].data = binary_data(2002, 3);
    p[0].lzma2 = lzma2_stored(p[0].data);
    p[1].lzma2 = xz_compress(p[1].data, "--format=raw --lzma2=preset=6,dict=64KiB");
    p[2].lzma2 = lzma2_stored(p[2].data);
    return p;
  }();
  return kPieces;
}

// The stream of the pieces, its index made from what the pieces hold.
stream_parts assemble(std::vector<piece> pieces, uint8_t check = 1,
                      std::vector<index_record> *out_records = nullptr) {
  stream_parts s;
  s.header = stream_header(check);
  std::vector<index_record> records;
  for (auto &p : pieces) {
    // Rows edit pieces before this point, so a default header declares the edited sizes. A header
    // a row has set is kept as it is, even if it contradicts the data.
    if (p.header.empty())
      p.header = block_header(0x16, int64_t(p.lzma2.size()), int64_t(p.data.size()));
    s.blocks.push_back(block(p.header, p.lzma2, p.data, check));
    // Unpadded Size counts header, LZMA2 data and check but not the block padding. Block 0 gives
    // 16 + 1005 + 4 = 1025 and takes up 1028 bytes in the stream.
    records.push_back({p.header.size() + p.lzma2.size() + (check == 1 ? 4 : 0), p.data.size()});
  }
  s.index = index_bytes(records);
  s.footer = stream_footer(uint32_t(s.index.size()), check);
  if (out_records != nullptr) *out_records = records;
  return s;
}

// The valid stream with its index (and footer) remade from edited records.
bytes reindexed(const std::function<void(std::vector<index_record> &)> &edit) {
  std::vector<index_record> records;
  stream_parts s = assemble(base_pieces(), 1, &records);
  // Only the records change; the blocks stay as assembled. Index and footer are rebuilt
  // afterwards, so their CRC32s and the Backward Size still hold and the edited record itself is
  // what gets judged.
  edit(records);
  s.index = index_bytes(records);
  s.footer = stream_footer(uint32_t(s.index.size()), 1);
  return s.join();
}

stream_parts valid() {
  return assemble(base_pieces());
}

// Replaces the last four bytes, the stored CRC32, after an edit to the index. Without this the
// checksum would fail first and hide the rule a row is about. The length stays the same, so the
// footer remains valid.
bytes fix_index_crc(bytes ix) {
  ix.resize(ix.size() - 4);
  return with_crc32(ix);
}

void fix_footer_crc(bytes &f) {
  // The footer's CRC32 covers the six bytes from offset 4, which are Backward Size and the stream
  // flags. It is stored in front of them, low byte first; the magic in bytes 10 and 11 is not
  // covered.
  uint32_t crc = xz_crc32(f.data() + 4, 6, 0);
  for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(crc >> (8 * i));
}

// Block 1's header with its property byte and padding as given.
bytes header_with(uint8_t prop, uint8_t pad_byte = 0) {
  piece p = base_pieces()[1];
  bytes h = block_header(prop, int64_t(p.lzma2.size()), int64_t(p.data.size()));
  h.resize(h.size() - 4);
  // With the CRC32 cut off, the last byte of the header is padding. The CRC32 is then made over
  // the changed bytes, so a bad padding byte is not reported as a checksum error.
  if (pad_byte != 0) h[h.size() - 1] = pad_byte;
  return with_crc32(h);
}

bytes with_block1_header(const bytes &h) {
  auto p = base_pieces();
  p[1].header = h;
  return assemble(p).join();
}

constexpr size_t kNone = SIZE_MAX;  // the layout fails, or no block does

// When layout is not XZ_OK the test stops after the layout read, so failed_block and block are
// fillers in those rows.
struct Case {
  const char *rule;
  // Called inside the test, not while the table is initialised: the builders compute CRC32s, and
  // xz_crc32_init runs only in SetUpTestSuite.
  std::function<bytes()> make;
  xz_ret layout;
  size_t failed_block;  // kNone: every block decodes
  xz_ret block;
  // Why the stream decoder's result differs, when it does.
  const char *sequential_differs = nullptr;
};

const Case kCases[] = {
    {"valid", [] { return valid().join(); }, XZ_OK, kNone, XZ_STREAM_END},
    {"valid, check none", [] { return assemble(base_pieces(), 0).join(); }, XZ_OK, kNone,
     XZ_STREAM_END},
    // Stream header and footer.
    {"no input", [] { return bytes{}; }, XZ_FORMAT_ERROR, kNone, XZ_STREAM_END},
    {"header magic",
     [] {
       auto s = valid();
       s.header[2] ^= 1;
       return s.join();
     },
     XZ_FORMAT_ERROR, kNone, XZ_STREAM_END},
    {"header CRC32",
     [] {
       auto s = valid();
       s.header[9] ^= 1;
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"check type 4",
     [] {
       auto s = valid();
       // The footer still names check type 1. The expected XZ_OPTIONS_ERROR therefore needs the
       // header to be judged before the two are compared, which would give XZ_DATA_ERROR.
       s.header = stream_header(4);
       return s.join();
     },
     XZ_OPTIONS_ERROR, kNone, XZ_STREAM_END},
    {"footer magic",
     [] {
       auto s = valid();
       s.footer[11] = 'X';
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"footer CRC32",
     [] {
       auto s = valid();
       s.footer[1] ^= 0x10;
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"footer Backward Size one unit more",
     [] {
       auto s = valid();
       // Backward Size counts units of four bytes, so the index would seem to start four bytes
       // early, in the check of block 2.
       s.footer[4] += 1;
       fix_footer_crc(s.footer);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"footer Backward Size past the stream header",
     [] {
       auto s = valid();
       // Sets bit 30 of the stored value. Sizes are (value + 1) * 4, so this adds exactly 2^32
       // bytes: computed in 32 bits it would wrap to the true index size and go unnoticed.
       s.footer[7] = 0x40;
       fix_footer_crc(s.footer);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"footer flags differ from the header's",
     [] {
       auto s = valid();
       s.footer[9] = 0;
       fix_footer_crc(s.footer);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"truncated by one byte",
     [] {
       bytes b = valid().join();
       b.pop_back();
       return b;
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"truncated in a block",
     [] {
       bytes b = valid().join();
       b.resize(b.size() / 2);
       return b;
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"shorter than any stream",
     [] {
       bytes b = valid().join();
       // The smallest stream is a 12-byte header, an 8-byte empty index and a 12-byte footer, 32
       // bytes in all; this is one less.
       b.resize(31);
       return b;
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"stream padding after the footer",
     [] {
       bytes b = valid().join();
       // Four zero bytes are legal stream padding in the xz format, but the layout reader accepts
       // nothing behind the footer.
       b.insert(b.end(), 4, 0);
       return b;
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    // Index.
    {"index indicator",
     [] {
       auto s = valid();
       s.index[0] = 0x01;
       s.index = fix_index_crc(s.index);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index count one more",
     [] {
       auto s = valid();
       // The count 3 fits one byte, so this makes it 4 and the reader must look for a fourth
       // record in the padding and CRC32.
       s.index[1] += 1;
       s.index = fix_index_crc(s.index);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index count one less",
     [] {
       auto s = valid();
       s.index[1] -= 1;
       s.index = fix_index_crc(s.index);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index count far above the bytes",
     [] {
       auto s = valid();
       bytes ix = {0x00};
       // A count of 2^62 is a valid number in this encoding, yet multiplied by even four bytes per
       // record it wraps to 0 in 64 bits. The index holds no record at all.
       put_vli(ix, uint64_t(1) << 62);
       while (ix.size() % 4 != 0) ix.push_back(0);
       s.index = with_crc32(ix);
       s.footer = stream_footer(uint32_t(s.index.size()), 1);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index record: Unpadded Size 4 more (blocks do not tile)",
     [] { return reindexed([](auto &r) { r[0].unpadded += 4; }); }, XZ_DATA_ERROR, kNone,
     XZ_STREAM_END},
    {"index record: Unpadded Size 4 less (a gap before the index)",
     [] { return reindexed([](auto &r) { r[2].unpadded -= 4; }); }, XZ_DATA_ERROR, kNone,
     XZ_STREAM_END},
    {"index record: Unpadded Size below the smallest block",
     [] {
       // Records of 4 and of block 0's size less 4 tile block 0's extent.
       return reindexed([](auto &r) {
         // Subtract before inserting, since the insertion shifts block 0's record. 1025 - 4 = 1021
         // rounds to 1024, and the new record adds 4, which gives the 1028 bytes of block 0. The
         // extents still add up, so only the minimum size can refuse this.
         r[0].unpadded -= 4;
         r.insert(r.begin(), index_record{4, 0});
       });
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index record: Unpadded Size 1 more, same extent",
     [] {
       // Block 0's data leaves 3 bytes of padding: one more still rounds to
       // its extent, but no longer matches its header.
       return reindexed([](auto &r) { r[0].unpadded += 1; });
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"index record: Uncompressed Size disagrees with the header",
     [] { return reindexed([](auto &r) { r[0].uncompressed += 1; }); }, XZ_OK, 0, XZ_DATA_ERROR},
    {"index record: Uncompressed Sizes past 2^64 in sum",
     [] {
       return reindexed([](auto &r) {
         // Both are the largest value the encoding can hold. With block 0's 1001 bytes the sum is
         // 2^64 + 999, which would wrap to a harmless-looking 999.
         r[1].uncompressed = (uint64_t(1) << 63) - 1;
         r[2].uncompressed = (uint64_t(1) << 63) - 1;
       });
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index padding",
     [] {
       auto s = valid();
       s.index[s.index.size() - 5] = 1;
       s.index = fix_index_crc(s.index);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index padding of four more zero bytes",
     [] {
       auto s = valid();
       // The index stays a multiple of four long, and its CRC32 and the footer agree with it; only
       // the amount of padding, more than three bytes, is wrong.
       s.index.resize(s.index.size() - 4);
       s.index.insert(s.index.end(), 4, 0);
       s.index = with_crc32(s.index);
       s.footer = stream_footer(uint32_t(s.index.size()), 1);
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    {"index CRC32",
     [] {
       auto s = valid();
       s.index.back() ^= 1;
       return s.join();
     },
     XZ_DATA_ERROR, kNone, XZ_STREAM_END},
    // Block headers.
    {"block header CRC32",
     [] {
       auto s = valid();
       // This byte lies in the header's Compressed Size. The layout read still succeeds, since it
       // does not judge block headers; the same holds for the rows below.
       s.blocks[1][3] ^= 1;
       return s.join();
     },
     XZ_OK, 1, XZ_DATA_ERROR},
    {"block header size byte zero (the index indicator)",
     [] {
       auto s = valid();
       s.blocks[1][0] = 0x00;
       return s.join();
     },
     XZ_OK, 1, XZ_DATA_ERROR},
    {"block header size byte too large (the CRC32 is looked for elsewhere)",
     [] {
       auto s = valid();
       // The size byte now means (255 + 1) * 4 = 1024 header bytes. That still fits in the block's
       // 1028, so the CRC32 is read from the middle of the stored data.
       s.blocks[0][0] = 0xFF;
       return s.join();
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"block header reserved flag",
     [] {
       bytes h = header_with(0x16);
       h.resize(h.size() - 4);
       h[1] |= 0x08;
       return with_block1_header(with_crc32(h));
     },
     XZ_OK, 1, XZ_OPTIONS_ERROR},
    {"block header filter 0x03",
     [] {
       bytes h = header_with(0x16);
       h.resize(h.size() - 4);
       h[h.size() - 5] = 0x03;  // before props size, props, 2 bytes of padding
       return with_block1_header(with_crc32(h));
     },
     XZ_OK, 1, XZ_OPTIONS_ERROR},
    {"block header property 40", [] { return with_block1_header(header_with(40)); }, XZ_OK, 1,
     XZ_OPTIONS_ERROR},
    {"dictionary above the limit", [] { return with_block1_header(header_with(0x17)); }, XZ_OK, 1,
     XZ_MEMLIMIT_ERROR},
    {"dictionary above the limit before bad padding",
     [] { return with_block1_header(header_with(0x17, 1)); }, XZ_OK, 1, XZ_MEMLIMIT_ERROR},
    {"block header padding", [] { return with_block1_header(header_with(0x16, 1)); }, XZ_OK, 1,
     XZ_OPTIONS_ERROR},
    {"header Compressed Size one more than the data",
     [] {
       auto p = base_pieces();
       // The index is made from the real size, so header and index differ by one. Padding does not
       // reveal it: 2006 and 2007 both round up to 2008.
       p[2].header = block_header(0x16, int64_t(p[2].lzma2.size() + 1), int64_t(p[2].data.size()));
       return assemble(p).join();
     },
     XZ_OK, 2, XZ_DATA_ERROR},
    {"header Uncompressed Size one less than the data",
     [] {
       auto p = base_pieces();
       p[2].header = block_header(0x16, int64_t(p[2].lzma2.size()), int64_t(p[2].data.size() - 1));
       return assemble(p).join();
     },
     XZ_OK, 2, XZ_DATA_ERROR},
    {"header and index agree, data longer",
     [] {
       // Both say one byte less than the LZMA2 data has.
       auto p = base_pieces();
       // Must be computed before pop_back, as it subtracts the byte itself. The index then follows
       // the shortened data, leaving the decoded length as the only contradiction.
       bytes h = block_header(0x16, int64_t(p[1].lzma2.size()), int64_t(p[1].data.size() - 1));
       p[1].header = h;
       p[1].data.pop_back();
       return assemble(p).join();
     },
     XZ_OK, 1, XZ_DATA_ERROR},
    {"header without sizes",
     [] {
       auto p = base_pieces();
       p[1].header = block_header(0x16);
       return assemble(p).join();
     },
     XZ_OK, 1, XZ_OPTIONS_ERROR,
     "the stream decoder takes blocks without sizes; the block decoder leaves them to it"},
    // Block data, padding and check.
    {"LZMA2 data",
     [] {
       auto p = base_pieces();
       p[1].lzma2[p[1].lzma2.size() / 2] ^= 0x55;
       return assemble(p).join();
     },
     XZ_OK, 1, XZ_DATA_ERROR},
    {"LZMA2 end marker missing",
     [] {
       auto p = base_pieces();
       // Header and index both follow the shortened 1004 bytes. That is a multiple of four, so no
       // zero padding byte follows that could pass for the marker.
       p[0].lzma2.pop_back();
       return assemble(p).join();
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"LZMA2 data ends before its declared size",
     [] {
       auto p = base_pieces();
       p[0].lzma2.push_back(0x00);
       return assemble(p).join();
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"stored data, caught by the check",
     [] {
       auto s = valid();
       // Offset 100 is past the 16-byte block header and the 3-byte chunk header. A changed stored
       // byte still decodes, so nothing before the check can notice it.
       s.blocks[0][100] ^= 1;
       return s.join();
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"block padding",
     [] {
       auto s = valid();
       // The last four bytes are the check, so this is the final padding byte, which the check
       // does not cover.
       s.blocks[0][s.blocks[0].size() - 5] = 1;
       return s.join();
     },
     XZ_OK, 0, XZ_DATA_ERROR},
    {"last block's check",
     [] {
       auto s = valid();
       s.blocks[2].back() ^= 0x80;
       return s.join();
     },
     XZ_OK, 2, XZ_DATA_ERROR},
    {"damage in two blocks: the first one counts",
     [] {
       auto s = valid();
       // In reverse order block 2 fails before block 1 is tried, but the lower block number must
       // still be reported.
       s.blocks[2].back() ^= 0x80;
       s.blocks[1][3] ^= 1;
       return s.join();
     },
     XZ_OK, 1, XZ_DATA_ERROR},
};

struct XzBlocksError : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
};

// Each row is built once, read for its layout, decoded as a stream, and then decoded block by
// block in both orders, whose results must match.
TEST_F(XzBlocksError, EachDamageFailsAsTheStreamDecoder) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.rule);
    const bytes in = c.make();
    // A failed read leaves *out alone.
    xz_stream_layout lay;
    // A recognisable fill, so that a field written before a failure shows up in the comparison
    // below.
    memset(&lay, 0xA5, sizeof(lay));
    const xz_stream_layout before = lay;
    EXPECT_EQ(xz_stream_layout_read(in.data(), in.size(), &lay), c.layout);
    if (c.layout != XZ_OK) {
      EXPECT_EQ(memcmp(&lay, &before, sizeof(lay)), 0) << "layout changed on failure";
      continue;
    }
    decode_result seq = decode(in, XZ_MODE_DICT_ON_DEMAND);
    for (bool reverse : {false, true}) {
      // 8 MiB is exactly the dictionary of property 0x16, so the default headers just pass and
      // 0x17 is refused.
      blocks_result r = decode_blocks(in, 8u << 20, reverse);
      ASSERT_EQ(r.layout_ret, XZ_OK);
      // When no block fails, first_failed is one past the last block, so kNone stands for
      // block_count.
      EXPECT_EQ(r.first_failed, c.failed_block == kNone ? r.layout.block_count : c.failed_block);
      EXPECT_EQ(r.block_ret, c.block);
      if (c.sequential_differs == nullptr) {
        EXPECT_EQ(seq.ret, r.block_ret) << "stream decoder";
      } else {
        // A row that claims a difference must still show one, so an outdated reason fails the test
        // instead of lingering.
        EXPECT_NE(seq.ret, r.block_ret) << "no longer differs: " << c.sequential_differs;
      }
      if (r.block_ret == XZ_STREAM_END) {
        EXPECT_TRUE(r.out == seq.out);
      }
    }
  }
}

}  // namespace
