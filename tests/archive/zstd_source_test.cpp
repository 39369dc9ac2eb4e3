// The archive source over zstd archives: raw, .xz and zstd archives of the
// same tar extract the same tree on every path (one table for every codec), the seek table is held
// against the frames, and every kind of damage gives the same failure
// whatever the thread count.
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bytes/le.h"
#include "contract/bundle_contract.h"
#include "tests/archive/source_util.h"
#include "tests/archive/zstd_fixture.h"
#include "tests/tar/test_util.h"
#include "xz/xz.h"

using sourcetest::extract;
using sourcetest::make_tar;
using sourcetest::outcome;
using sourcetest::tool;
using zstdtest::frames_layout;
using zstdtest::frames_options;

namespace {

std::string zstd_error(ZSTD_ErrorCode code) {
  return ZSTD_getErrorString(code);
}
// Names the source gives to its own findings, beside libzstd's error strings; the tests compare
// both as exact text.
const std::string TABLE_DISAGREES = "the seek table disagrees with the frames";
const std::string CUT_SHORT = "the data ends inside a frame";

// Overwrites four bytes in place, so the string keeps its length and the offsets recorded in a
// frames_layout stay right. The caller keeps at + 4 within the string.
void put32(std::string &s, size_t at, uint32_t v) {
  le_store(reinterpret_cast<uint8_t *>(s.data()) + at, v);
}
uint32_t get32(const std::string &s, size_t at) {
  return le_load<uint32_t>(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

class ZstdSource : public testing::Test {
 protected:
  // Runs once before the suite's first test, ahead of any .xz archive with a CRC32 check.
  static void SetUpTestSuite() { xz_crc32_init(); }
  temp_dir dir_;
};

TEST_F(ZstdSource, EveryCodecGivesTheSameTreeOnEveryPath) {
  const std::string tar = make_tar(dir_);
  // The reference goes through the same extractor with the plain tar and one thread, so a
  // difference in a later tree comes from the codec or the parallel path.
  const outcome reference = extract(tar, 1);
  ASSERT_EQ(reference.open, ARCHIVE_OK);
  ASSERT_EQ(reference.extract, 0);
  EXPECT_EQ(reference.layout.codec, ARCHIVE_RAW);
  ASSERT_EQ(reference.tree.size(), 6u);  // big, medium, sub, sub/small, sub/empty, link

  // The piece sizes decide the frame counts: the tar is a little over 3.4 MB, so 64 MiB gives one
  // frame, 2 MiB gives two and 200000 bytes gives many. The last row decodes to the tar twice
  // over, and the second copy must leave the tree as it was.
  struct {
    const char *name;
    std::string section;
    archive_codec codec;
    bool splittable;  // the parallel path takes it given threads
  } const cases[] = {
      {"xz, one block", tool(dir_, "xz", "--check=crc32 -6 -T1", tar), ARCHIVE_XZ, false},
      {"xz, many blocks with sizes",
       tool(dir_, "xz", "--check=crc32 -6 -T2 --block-size=200KiB", tar), ARCHIVE_XZ, true},
      {"xz, two blocks with sizes", tool(dir_, "xz", "--check=crc32 -6 -T2 --block-size=2MiB", tar),
       ARCHIVE_XZ, true},
      {"xz, blocks of one chunk each",
       tool(dir_, "xz", "--check=crc32 -0 -T4 --block-size=64KiB", tar), ARCHIVE_XZ, true},
      {"zstd, one frame", zstdtest::seekable(tar, {.piece = 64 << 20}), ARCHIVE_ZSTD, false},
      {"zstd, two frames", zstdtest::seekable(tar, {.piece = 2 << 20}), ARCHIVE_ZSTD, true},
      {"zstd, many frames", zstdtest::seekable(tar, {.piece = 200000}), ARCHIVE_ZSTD, true},
      {"zstd, frames of 4 KiB", zstdtest::seekable(tar, {.piece = 4096, .level = 1}), ARCHIVE_ZSTD,
       true},
      {"zstd, table without checksums",
       zstdtest::seekable(tar, {.piece = 300000, .table_checksums = false}), ARCHIVE_ZSTD, true},
      {"zstd, no seek table", zstdtest::seekable(tar, {.piece = 300000, .seek_table = false}),
       ARCHIVE_ZSTD, false},
      {"zstd, frames without content sizes",
       zstdtest::seekable(tar, {.piece = 300000, .content_size = false}), ARCHIVE_ZSTD, false},
      {"zstd, frames without checksums",
       zstdtest::seekable(tar, {.piece = 300000, .checksum = false, .table_checksums = false}),
       ARCHIVE_ZSTD, true},
      {"zstd tool, one frame", tool(dir_, "zstd", "-q -3", tar), ARCHIVE_ZSTD, false},
      {"zstd tool, frames of another level concatenated",
       tool(dir_, "zstd", "-q -1", tar) + tool(dir_, "zstd", "-q -19", tar), ARCHIVE_ZSTD, false},
  };
  for (const auto &c : cases) {
    // One thread forces the single decoder on every row, while 64 exceeds the block count of the
    // rows with few blocks. The two-frame archive, for instance, may then report at most 2
    // workers.
    for (unsigned threads : {1u, 2u, 7u, 64u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      outcome o = extract(c.section, threads);
      ASSERT_EQ(o.open, ARCHIVE_OK);
      EXPECT_EQ(o.extract, 0);
      EXPECT_EQ(o.failure, "");
      EXPECT_EQ(o.layout.codec, c.codec);
      // Both conditions count: a splittable archive read with one thread stays on the single
      // decoder, and so does a one-frame archive given 64 threads.
      EXPECT_EQ(o.layout.parallel, c.splittable && threads > 1);
      if (o.layout.parallel) {
        EXPECT_LE(o.layout.workers, threads);
        EXPECT_LE(o.layout.workers, o.layout.blocks);
      }
      EXPECT_EQ(tartest::diff(reference.tree, o.tree), "");
    }
  }
}

TEST_F(ZstdSource, StockToolAcceptsTheSeekableLayout) {
  const std::string tar = make_tar(dir_);
  write_file(dir_ / "a.zst", zstdtest::seekable(tar, {.piece = 300000}));
  // Tested on its own because the pipeline below reports only the exit status of cmp. A decoder
  // that wrote all the bytes and then failed, say on the trailing skippable frame, would go
  // unnoticed there.
  EXPECT_TRUE(sh_ok("zstd -q -t " + quote(dir_ / "a.zst")));
  EXPECT_TRUE(
      sh_ok("zstd -q -d -c " + quote(dir_ / "a.zst") + " | cmp -s - " + quote(dir_ / "a.tar")));
}

TEST_F(ZstdSource, DamageGivesTheSameFailureOnEveryPath) {
  const std::string tar = make_tar(dir_);
  frames_layout l;
  const std::string good = zstdtest::seekable(tar, {.piece = 400000}, &l);
  // offsets holds one more element than there are frames, the last being the table's start, which
  // lets frame_end work for the last frame too. At 400000 bytes a piece the tar gives 9 frames, so
  // mid is 4.
  const size_t frames = l.offsets.size() - 1;
  ASSERT_GE(frames, 5u);
  const size_t mid = frames / 2;
  // The 8 bytes skipped are the skippable frame's magic number and its size field.
  const size_t entry0 = l.table + 8;  // the first entry of the table
  // An entry with a checksum has three 4-byte fields: the compressed size at 0, the decompressed
  // size at 4 and the checksum at 8. entry(4) is thus 56 bytes past the table's start.
  const auto entry = [&](size_t i) { return entry0 + 12 * i; };
  const auto frame_end = [&](size_t i) { return l.offsets[i + 1]; };
  // A frame whose window is above the launcher's limit: 12 MiB of content
  // in a frame of window log 24.
  const std::string wide = text_data(12 << 20, 3);

  struct row {
    const char *name;
    std::string section;
    std::vector<std::string> failures;  // any of these names, the same on every path
    bool parallel;                      // the parallel path meets it, given threads
  };
  // Each call changes a fresh copy of good, so no row sees another row's damage.
  const auto damaged = [&](const std::function<void(std::string &)> &f) {
    std::string s = good;
    f(s);
    return s;
  };
  // Offsets from the end of the archive reach into the footer: the frame count starts 9 bytes
  // before the end, the descriptor is 5 before it, and the magic number fills the last 4. Rows
  // that damage the table expect no parallel layout, because extract reads the layout before any
  // data is decoded, so the table must already have been refused by then.
  const row rows[] = {
      {"a byte of a middle frame's data",
       damaged([&](std::string &s) { s[l.offsets[mid] + 300] ^= 0x20; }),
       {zstd_error(ZSTD_error_corruption_detected), zstd_error(ZSTD_error_checksum_wrong)},
       true},
      {"the first frame's checksum, and its table entry to match",
       damaged([&](std::string &s) {
         // The frame's last byte is the high byte of its checksum, and byte 11 of the entry is the
         // high byte of the table's copy. Flipping the same bit in both keeps table and frame in
         // agreement, so only decoding the content can find the damage.
         s[frame_end(0) - 1] ^= 1;
         s[entry(0) + 11] ^= 1;
       }),
       {zstd_error(ZSTD_error_checksum_wrong)},
       true},
      {"the last frame's checksum, table without checksums",
       [&] {
         frames_layout m;
         std::string s = zstdtest::seekable(tar, {.piece = 400000, .table_checksums = false}, &m);
         // This lands in the last frame's 4-byte checksum. The table holds no copy to contradict
         // it, so the parallel path is still taken.
         s[m.table - 2] ^= 1;
         return s;
       }(),
       {zstd_error(ZSTD_error_checksum_wrong)},
       true},
      {"a frame longer than its header declares, the table agreeing with the header",
       damaged([&](std::string &s) {
         // Single-segment frames of this size: the descriptor, then a
         // 4-byte content size.
         const size_t fcs = l.offsets[mid] + 5;
         // The top three bits 101 announce a 4-byte content size and a single segment. Such a
         // frame has no window byte, so the size follows the 4-byte magic number and the
         // descriptor directly, at offset 5.
         ASSERT_EQ(static_cast<uint8_t>(s[l.offsets[mid] + 4]) & 0xE0, 0xA0);
         // The order matters: the header is lowered first, and the next line copies the lowered
         // value into the table. A full frame then says 399999 in both places while its blocks
         // still produce 400000 bytes.
         put32(s, fcs, get32(s, fcs) - 1);
         put32(s, entry(mid) + 4, get32(s, fcs));
       }),
       {zstd_error(ZSTD_error_corruption_detected)},
       true},
      {"a checksum entry",
       damaged([&](std::string &s) { s[entry(mid) + 8] ^= 1; }),
       {TABLE_DISAGREES},
       false},
      {"a compressed size entry",
       damaged([&](std::string &s) { put32(s, entry(mid), get32(s, entry(mid)) + 1); }),
       {TABLE_DISAGREES},
       false},
      {"a decompressed size entry",
       damaged([&](std::string &s) { put32(s, entry(mid) + 4, get32(s, entry(mid) + 4) - 1); }),
       {TABLE_DISAGREES},
       false},
      {"two compressed sizes that still add up",
       damaged([&](std::string &s) {
         // Moving 7 bytes from one entry to the other leaves the total unchanged, so comparing the
         // sum with the data's length would not notice. Only a check of each frame's own size
         // does.
         put32(s, entry(1), get32(s, entry(1)) + 7);
         put32(s, entry(2), get32(s, entry(2)) - 7);
       }),
       {TABLE_DISAGREES},
       false},
      {"the frame count",
       damaged([&](std::string &s) { put32(s, s.size() - 9, get32(s, s.size() - 9) - 1); }),
       {TABLE_DISAGREES},
       false},
      {"a reserved bit of the descriptor",
       damaged([&](std::string &s) { s[s.size() - 5] |= 4; }),
       {TABLE_DISAGREES},
       false},
      {"the table frame's size",
       damaged([&](std::string &s) { s[l.table + 4] ^= 1; }),
       {TABLE_DISAGREES},
       false},
      {"bytes between the frames and the table",
       damaged([&](std::string &s) { s.insert(l.table, 8, '\0'); }),
       {TABLE_DISAGREES},
       false},
      {"the archive cut inside a frame", good.substr(0, l.offsets[mid] + 1000), {CUT_SHORT}, false},
      {"the archive cut inside a frame header",
       good.substr(0, l.offsets[mid] + 3),
       {CUT_SHORT},
       false},
      {"the archive cut inside the seek table",
       good.substr(0, good.size() - 3),
       {CUT_SHORT},
       false},
      {"a window above 8 MiB, with a seek table",
       zstdtest::seekable(wide + tar, {.piece = 12 << 20, .level = 1, .window_log = 24}),
       {zstd_error(ZSTD_error_frameParameter_windowTooLarge)},
       false},
      {"a window above 8 MiB after the first frames, no seek table",
       zstdtest::seekable(tar, {.piece = 400000, .seek_table = false}) +
           zstdtest::seekable(
               wide, {.piece = 12 << 20, .level = 1, .window_log = 24, .seek_table = false}),
       {zstd_error(ZSTD_error_frameParameter_windowTooLarge)},
       false},
      {"a frame of a pre-1.0 format, no seek table",
       [&] {
         // The four bytes put behind these frames differ from the current magic number only in the
         // first, 0x27 in place of 0x28. The filler gives the reader more than a bare magic
         // number, so the row is not another cut header.
         std::string s = zstdtest::seekable(tar, {.piece = 400000, .seek_table = false});
         return s + std::string("\x27\xB5\x2F\xFD", 4) + std::string(64, '\x11');
       }(),
       {zstd_error(ZSTD_error_prefix_unknown)},
       false},
      {"garbage after the frames, no seek table",
       zstdtest::seekable(tar, {.piece = 400000, .seek_table = false}) + "garbage",
       {zstd_error(ZSTD_error_prefix_unknown)},
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string first;
    // One thread takes the single decoder, and 16 is more than the 9 frames of the damaged
    // archives.
    for (unsigned threads : {1u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      outcome o = extract(r.section, threads);
      // Damage is not an open error: even a bad table or a cut archive opens, and the failure name
      // appears once the source is finished.
      ASSERT_EQ(o.open, ARCHIVE_OK);
      EXPECT_NE(std::find(r.failures.begin(), r.failures.end(), o.failure), r.failures.end())
          << o.failure;
      // The one-thread run sets the name that the later runs must repeat. Where a row allows two
      // names, as for a flipped data byte that may break a block or merely decode to wrong
      // content, the paths must still agree on one.
      if (first.empty()) first = o.failure;
      EXPECT_EQ(o.failure, first) << "another path names another failure";
      EXPECT_EQ(o.layout.parallel, r.parallel && threads > 1);
    }
  }
}

TEST_F(ZstdSource, MissingSeekTableFallsBackToOneDecoder) {
  const std::string tar = make_tar(dir_);
  frames_layout l;
  const std::string with = zstdtest::seekable(tar, {.piece = 300000}, &l);
  const outcome reference = extract(tar, 1);
  for (unsigned threads : {1u, 4u}) {
    // l.table is exactly the end of the last frame, so what remains is a whole archive without a
    // table, not one cut short, and no failure is expected.
    outcome o = extract(with.substr(0, l.table), threads);
    EXPECT_EQ(o.failure, "");
    EXPECT_FALSE(o.layout.parallel);
    EXPECT_EQ(tartest::diff(reference.tree, o.tree), "");
  }
}

}  // namespace
