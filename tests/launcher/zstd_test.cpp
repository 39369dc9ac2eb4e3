// The launcher with zstd archives: the tree of the xz archive of the same
// tar at every thread count, and every kind of damage stops it with status
// 2 and one line naming the zstd error, before the program runs, whatever
// CORVANE_THREADS says.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/archive/zstd_fixture.h"
#include "tests/launcher/harness.h"

namespace {

// The harness's tar turned into a zstd archive, then changed by damage
// (given the archive's layout).
using zstd_damage = std::function<void(std::string &, const zstdtest::frames_layout &)>;
// The returned function holds copies of o and damage, so it can be called after the arguments are
// gone. It replaces the tar in s with the archive, and only then applies damage, since the offsets
// in l describe the finished archive. An empty damage leaves the archive intact.
std::function<void(std::string &)> as_zstd(zstdtest::frames_options o, zstd_damage damage = {}) {
  return [o, damage](std::string &s) {
    zstdtest::frames_layout l;
    s = zstdtest::seekable(s, o, &l);
    if (damage) damage(s, l);
  };
}

// The compression happens inside the bundle's damage hook, so an undamaged zstd bundle also goes
// through as_zstd.
std::string zstd_bundle(const std::string &name, zstdtest::frames_options o,
                        const std::string &payload, zstd_damage damage = {}) {
  return make_bundle("zstd-" + name, {.encoding = bundle_options::RAW,
                                      .payload = payload,
                                      .damage = as_zstd(o, std::move(damage))});
}

TEST(Zstd, EveryLayoutAndThreadCountUnpacksTheTreeOfXz) {
  // The 3 MiB payload fits in one 64 MiB piece but fills at least twelve pieces of 256 KiB, which
  // separates the one-frame layout from the others.
  const std::string data = text_data(3 << 20, 1);
  const std::string xz = make_bundle("zstd-xz-reference", {.payload = data});
  const std::string reference = unpacked(xz, "1", "zref");
  // Guards the comparisons below: two listings that both lack the payload would otherwise count as
  // equal.
  ASSERT_NE(reference.find(" payload"), std::string::npos);
  struct {
    const char *name;
    zstdtest::frames_options o;
  } const layouts[] = {
      {"one-frame", {.piece = 64 << 20}},
      {"many-frames", {.piece = 256 << 10}},
      {"no-seek-table", {.piece = 256 << 10, .seek_table = false}},
  };
  for (const auto &c : layouts) {
    SCOPED_TRACE(c.name);
    const std::string l = zstd_bundle(c.name, c.o, data);
    ASSERT_FALSE(l.empty());
    for (const char *threads : {"1", "0", "2", "64"}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(unpacked(l, threads, "z"), reference);
    }
  }
}

TEST(Zstd, DamageStopsTheLauncherBeforeTheProgramRuns) {
  const std::string data = text_data(2 << 20, 1);
  // The 2 MiB payload alone fills eight pieces of this size, so the frame indexes up to 5 used by
  // the rows exist.
  const zstdtest::frames_options frames = {.piece = 256 << 10};
  // Writes v at at with the low byte first, as the seek table stores its numbers: 1000 becomes e8
  // 03 00 00.
  auto put32 = [](std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The table's first entry lies after the skippable frame's 8-byte header.
  auto entry = [](const zstdtest::frames_layout &l, size_t i) { return l.table + 8 + 12 * i; };
  struct row {
    const char *name;
    std::string launcher;
    const char *error;  // the failure after "Failed to decode the zstd archive: "
  };
  // The bundles are built while this array is initialised, before any of them runs. The window
  // rows ask for 2^24 bytes, 16 MiB, and put 12 MiB of payload in a single frame, so the frame
  // really needs more than the 8 MiB limit.
  const row rows[] = {
      {"a damaged frame",
       zstd_bundle("damaged-frame", frames, data,
                   [](std::string &s, const zstdtest::frames_layout &l) {
                     // Starts 50 bytes into the third frame and changes one byte in every 997 up
                     // to the next frame. Such damage may break the decoding or only alter the
                     // result, so either message is accepted.
                     for (size_t i = l.offsets[2] + 50; i < l.offsets[3]; i += 997) s[i] ^= 0x5a;
                   }),
       "(Data corruption detected|Restored data doesn't match checksum)"},
      {"a wrong content checksum",
       zstd_bundle("wrong-checksum", frames, data,
                   [&](std::string &s, const zstdtest::frames_layout &l) {
                     // The last byte before frame 4 belongs to the content checksum that ends
                     // frame 3. The same bit is flipped in the table's copy, bytes 8 to 11 of the
                     // 12-byte entry, so only the decoded data can reveal the mismatch.
                     s[l.offsets[4] - 1] ^= 1;
                     s[entry(l, 3) + 11] ^= 1;  // the table agrees with the frame
                   }),
       "Restored data doesn't match checksum"},
      {"a seek table that disagrees with the frames",
       zstd_bundle("table-disagrees", frames, data,
                   [&](std::string &s, const zstdtest::frames_layout &l) {
                     // Bytes 4 to 7 of an entry hold the decompressed size. The table now claims
                     // 1000 bytes for a frame of 256 KiB.
                     put32(s, entry(l, 1) + 4, 1000);
                   }),
       "the seek table disagrees with the frames"},
      {"a truncated archive",
       zstd_bundle(
           "truncated", frames, data,
           [](std::string &s, const zstdtest::frames_layout &l) { s.resize(l.offsets[5] + 100); }),
       "the data ends inside a frame"},
      {"a window above 8 MiB",
       zstd_bundle("window", {.piece = 64 << 20, .level = 1, .window_log = 24},
                   text_data(12 << 20, 1)),
       "Frame requires too much memory for decoding"},
      {"a window above 8 MiB, no seek table",
       zstd_bundle("window-seq",
                   {.piece = 64 << 20, .level = 1, .window_log = 24, .seek_table = false},
                   text_data(12 << 20, 1)),
       "Frame requires too much memory for decoding"},
  };
  const std::string tmp = fresh_dir("zstd-damage");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.launcher.empty());
    for (const char *threads : {"CORVANE_THREADS=1", "-CORVANE_THREADS", "CORVANE_THREADS=4"}) {
      SCOPED_TRACE(threads);
      run_result res = run({r.launcher}, {.env = {"TMPDIR=" + tmp, threads}});
      ASSERT_EQ(res.term_signal, 0) << res.exit_status;
      EXPECT_EQ(res.exit_status, 2) << res.err;
      // r.error is used as a regular expression, which lets the first row list alternatives. The
      // match is tied to the end of the output, and the newline count below rules out further
      // lines before it.
      EXPECT_TRUE(
          matches(res.err, std::string(": Failed to decode the zstd archive: ") + r.error + "\n$"))
          << res.err;
      EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
      EXPECT_EQ(res.out, "") << "the program ran";
    }
  }
}

}  // namespace
