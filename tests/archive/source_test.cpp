// The archive source over real archives made by GNU tar and xz: raw tar is
// lent in place, what is no archive is known, and every kind of damage gives
// the same result on both paths, the one the stream decoder gives. (That
// every path extracts the same tree, for every codec, is one table in
// zstd_source_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "tests/archive/source_util.h"
#include "tests/tar/test_util.h"
#include "xz/xz.h"

using sourcetest::extract;
using sourcetest::make_tar;
using sourcetest::outcome;

namespace {

// An .xz archive of tar, as xz writes it with flags.
std::string xz(const temp_dir &dir, const std::string &tar, const std::string &flags) {
  return sourcetest::tool(dir, "xz", "--check=crc32 " + flags, tar);
}

// What the stream decoder says of the whole stream.
std::string sequential_result(const std::string &section) {
  xz_dec *dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, contract::DICT_LIMIT);
  std::vector<uint8_t> out(1 << 20);
  xz_buf b = {reinterpret_cast<const uint8_t *>(section.data()), 0, section.size(), nullptr, 0, 0};
  xz_ret r;
  do {
    b.output = out.data();
    b.output_pos = 0;
    b.output_size = out.size();
    r = xz_dec_run(dec, &b);
  } while (r == XZ_OK);
  xz_dec_end(dec);
  return r == XZ_STREAM_END ? "" : xz_ret_name(r);
}

class Source : public testing::Test {
 protected:
  static void SetUpTestSuite() { xz_crc32_init(); }
  temp_dir dir_;
};

TEST_F(Source, RawArchiveIsLentInPlace) {
  const std::string tar = make_tar(dir_);
  archive_options opt;
  archive_source *src = nullptr;
  ASSERT_EQ(archive_open(reinterpret_cast<const uint8_t *>(tar.data()), tar.size(), opt, &src),
            ARCHIVE_OK);
  const void *p = nullptr;
  ASSERT_EQ(archive_tar_ops(src)->borrow(src, &p, 1000), 1000);
  EXPECT_EQ(p, tar.data());
  archive_close(src);
}

TEST_F(Source, RecognisesWhatIsNoArchive) {
  const std::string tar = make_tar(dir_);
  std::string zeroed_start = tar;
  memset(zeroed_start.data(), 0, 1024);
  const std::string cases[] = {std::string(), std::string(5, 'x'), std::string(100000, '\0'),
                               zeroed_start, "not an archive at all, just some text"};
  for (const std::string &c : cases) {
    archive_source *src = nullptr;
    archive_options opt;
    EXPECT_EQ(archive_open(reinterpret_cast<const uint8_t *>(c.data()), c.size(), opt, &src),
              ARCHIVE_NOT_ARCHIVE)
        << c.size() << " bytes";
  }
}

// Byte offsets of the parts of a multi-block stream, read from its index.
struct parts {
  std::vector<xz_block_record> blocks;
  uint64_t index = 0, footer = 0;
};
parts parts_of(const std::string &s) {
  parts p;
  xz_stream_layout l;
  EXPECT_EQ(xz_stream_layout_read(reinterpret_cast<const uint8_t *>(s.data()), s.size(), &l),
            XZ_OK);
  p.blocks.resize(l.block_count);
  xz_stream_blocks(reinterpret_cast<const uint8_t *>(s.data()), &l, p.blocks.data());
  p.index = l.index_offset;
  p.footer = s.size() - 12;
  return p;
}

// The byte offset of the first byte of a block header's Uncompressed Size.
size_t usize_field(const std::string &s, const xz_block_record &b) {
  size_t pos = b.offset + 2;
  const uint8_t flags = static_cast<uint8_t>(s[b.offset + 1]);
  if (flags & 0x40)
    while (static_cast<uint8_t>(s[pos++]) & 0x80) {
    }
  return pos;
}

void fix_header_crc(std::string &s, const xz_block_record &b) {
  const size_t hsize = (static_cast<uint8_t>(s[b.offset]) + 1) * 4;
  const uint32_t crc =
      xz_crc32(reinterpret_cast<const uint8_t *>(s.data()) + b.offset, hsize - 4, 0);
  for (int i = 0; i < 4; i++) s[b.offset + hsize - 4 + i] = static_cast<char>(crc >> (8 * i));
}

TEST_F(Source, DamageGivesTheSameResultOnEveryPath) {
  const std::string good = xz(dir_, make_tar(dir_), "-6 -T2 --block-size=300KiB");
  const parts p = parts_of(good);
  ASSERT_GE(p.blocks.size(), 5u);
  const xz_block_record &mid = p.blocks[p.blocks.size() / 2];
  const xz_block_record &last = p.blocks.back();
  // parallel: whether the damage leaves the stream splittable, so that the
  // parallel path itself meets it (else it falls back to the sequential one).
  struct {
    const char *name;
    bool parallel;
    std::function<void(std::string &)> damage;
  } const rows[] = {
      {"a byte of the first block's data", true,
       [&](std::string &s) { s[p.blocks[0].offset + 40] ^= 1; }},
      {"a byte of a middle block's data", true,
       [&](std::string &s) { s[mid.offset + 100] ^= 0x10; }},
      {"the last block's check", true,
       [&](std::string &s) { s[last.offset + last.size - 1] ^= 1; }},
      {"a middle block's header CRC32", false, [&](std::string &s) { s[mid.offset + 4] ^= 1; }},
      {"a header's sizes disagree with the index", true,
       [&](std::string &s) {
         s[usize_field(s, mid)] ^= 1;
         fix_header_crc(s, mid);
       }},
      {"the index record count", false, [&](std::string &s) { s[p.index + 1] ^= 1; }},
      {"the index CRC32", false, [&](std::string &s) { s[p.footer - 1] ^= 1; }},
      {"the footer CRC32", false, [&](std::string &s) { s[p.footer] ^= 1; }},
      {"the footer magic", false, [&](std::string &s) { s[s.size() - 1] = 'X'; }},
      {"the footer's Backward Size", false, [&](std::string &s) { s[p.footer + 4] ^= 1; }},
      {"the stream cut inside the last block", false,
       [&](std::string &s) { s.resize(last.offset + 9); }},
      {"the stream cut inside the footer", false, [&](std::string &s) { s.resize(s.size() - 3); }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string bad = good;
    row.damage(bad);
    const std::string expected = sequential_result(bad);
    ASSERT_NE(expected, "") << "the damage went unnoticed by the stream decoder";
    for (unsigned threads : {1u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      outcome o = extract(bad, threads);
      ASSERT_EQ(o.open, ARCHIVE_OK);
      EXPECT_EQ(o.failure, expected);
      EXPECT_EQ(o.layout.parallel, row.parallel && threads > 1);
    }
  }
}

}  // namespace
