// The .xz block table read without decoding: it agrees with what `xz
// --robot -lvv` lists for streams of every check type and block count, and
// refuses streams whose footer, index or header is wrong.
#include <sstream>

#include <gtest/gtest.h>

#include "tests/producer/test_util.h"
#include "tools/corvane/xz_index.h"

namespace {

// The view only points into s, so s must outlive it. A temporary passed inside a call lasts until
// that call's full expression ends.
corvane::byte_view view(const std::string &s) {
  return corvane::byte_view{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Of each "block" line: offset, padded size, uncompressed size, header
// size, compressed size.
std::vector<std::vector<uint64_t>> xz_list(const std::string &file) {
  // The text is split into lines and then at tabs. Lines of other kinds, such as the stream and
  // total lines, are dropped, so an empty file's stream gives an empty list.
  ptest::run_result r = ptest::run({"xz", "--robot", "-lvv", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<uint64_t>> blocks;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() > 12 && f[0] == "block")
      blocks.push_back({std::stoull(f[4]), std::stoull(f[6]), std::stoull(f[7]), std::stoull(f[11]),
                        std::stoull(f[13])});
  }
  return blocks;
}

TEST(XzLayout, AgreesWithXzList) {
  ptest::temp_dir d;
  // Text-like data that compresses, in sizes that give 1, 3 and 0 blocks.
  std::string text;
  // Multiplying by 7919 modulo 100003 gives digits that look irregular but are the same on each
  // run: 0, 7919, 15838 and so on.
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919 % 100003) + " ";
  // check is the number the .xz format gives the check type: 0 for none, 1 for CRC32, 4 for CRC64
  // and 10 for SHA-256. The block counts follow from the sizes: 300000 bytes in blocks of 80000
  // make three full blocks and one of 60000.
  struct row {
    const char *what;
    size_t size;
    std::vector<std::string> flags;
    unsigned check;
  } rows[] = {
      {"one block, CRC32", 300000, {"--check=crc32"}, 1},
      {"three blocks, CRC32", 300000, {"--check=crc32", "--block-size=100000"}, 1},
      {"four blocks, CRC64", 300000, {"--check=crc64", "--block-size=80000"}, 4},
      {"SHA-256", 1000, {"--check=sha256"}, 10},
      {"no check", 1000, {"--check=none"}, 0},
      {"empty: no blocks", 0, {"--check=crc32"}, 1},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::string in = d / std::to_string(n++);
    ptest::write_text(in, text.substr(0, w.size));
    // One thread keeps xz from choosing a block size by itself, so only --block-size splits the
    // data. -k keeps the input file beside the .xz.
    std::vector<std::string> argv = {"xz", "-k", "-T1", "-f"};
    argv.insert(argv.end(), w.flags.begin(), w.flags.end());
    argv.push_back(in);
    ASSERT_EQ(ptest::run(argv).status, 0);
    std::string stream = ptest::read_text(in + ".xz");
    corvane::xz_layout l;
    std::string err;
    ASSERT_TRUE(corvane::xz_read_layout(view(stream), &l, &err)) << err;
    EXPECT_EQ(l.check, w.check);
    EXPECT_EQ(l.stream_size, stream.size());
    std::vector<std::vector<uint64_t>> want = xz_list(in + ".xz");
    ASSERT_EQ(l.blocks.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(l.blocks[i].offset, want[i][0]) << i;
      // xz lists the block's size with its padding, while unpadded leaves the padding out.
      // Rounding up to a multiple of four bridges the two: 61 becomes 64, and 64 stays 64.
      EXPECT_EQ((l.blocks[i].unpadded + 3) / 4 * 4, want[i][1]) << i;
      EXPECT_EQ(l.blocks[i].uncompressed, want[i][2]) << i;
      // The check field takes 4 bytes for CRC32, 8 for CRC64 and 32 for SHA-256, the only other
      // type in the rows.
      const uint64_t check_size = w.check == 0 ? 0 : w.check == 1 ? 4 : w.check == 4 ? 8 : 32;
      // The unpadded size is the sum of block header, compressed data and check.
      EXPECT_EQ(l.blocks[i].unpadded, want[i][3] + want[i][4] + check_size) << i;
    }
    // Stream padding after the footer is allowed; the layout stays.
    corvane::xz_layout padded;
    // Stream padding has to be zero bytes in a multiple of four, which eight satisfies.
    // stream_size must still leave it out.
    ASSERT_TRUE(corvane::xz_read_layout(view(stream + std::string(8, '\0')), &padded, &err)) << err;
    EXPECT_EQ(padded.blocks.size(), l.blocks.size());
    EXPECT_EQ(padded.stream_size, stream.size());
  }
}

TEST(XzLayout, RefusesWrongFields) {
  ptest::temp_dir d;
  std::string text(200000, 'a');
  // Every seventh byte becomes a letter from a to w, so the data is not one single run. At 50000
  // bytes a block, it makes four blocks.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 23);
  ptest::write_text(d / "f", text);
  ASSERT_EQ(ptest::run({"xz", "-k", "-T1", "--check=crc32", "--block-size=50000", d / "f"}).status,
            0);
  const std::string good = ptest::read_text(d / "f.xz");
  corvane::xz_layout l;
  std::string err;
  // The intact stream must be accepted first: its layout supplies the index_offset used by the
  // rows, and a refusal here would make the later ones meaningless.
  ASSERT_TRUE(corvane::xz_read_layout(view(good), &l, &err)) << err;
  // Returns a copy of good with the lowest bit of one byte changed, so each row starts from an
  // intact stream.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Offset 7 is the second flag byte, after the 6-byte magic. The footer is 12 bytes long: CRC32,
  // backward size, flags and magic, so size - 8 hits the backward size and size - 1 the magic. The
  // index indicator row expects the CRC32 message, so the checksum has to be tested before the
  // indicator.
  struct row {
    const char *what;
    std::string stream;
    const char *err;
  } rows[] = {
      {"not .xz", "hello, world", "no .xz stream header"},
      {"header flags", flipped(7), "the stream header's CRC32 is wrong"},
      {"footer magic", flipped(good.size() - 1), "no .xz stream footer at the end"},
      {"footer backward size", flipped(good.size() - 8), "the stream footer's CRC32 is wrong"},
      {"index record", flipped(l.index_offset + 3), "the index's CRC32 is wrong"},
      {"index indicator", flipped(l.index_offset), "the index's CRC32 is wrong"},
      {"cut", good.substr(0, good.size() - 1), "no .xz stream footer at the end"},
      {"cut to the header", good.substr(0, 12), "no .xz stream footer at the end"},
      {"bytes after the footer", good + "abcd", "no .xz stream footer at the end"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    corvane::xz_layout out;
    EXPECT_FALSE(corvane::xz_read_layout(view(w.stream), &out, &err));
    // Comparing the exact text also pins down which check refuses the stream, not just that one
    // does.
    EXPECT_EQ(err, w.err);
  }
}

}  // namespace
