// corvane info and corvane verify, for xz, zstd and raw bundles in one
// table each: a good bundle's facts agree with its listing and its layout,
// every kind of damage is the first fault in one line with exit 1, and
// files that are not bundles say so.
#include <gtest/gtest.h>

#include <map>

#include "bytes/le.h"
#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/elfedit/internal/elf_section.h"
#include "tools/corvane/inspect/inspect.h"
#include "xz/xz.h"

namespace {

// Compiles and bundles one small program once for the whole suite. The bundle for a codec lies at
// *dir_/codec and its section's bytes in archives_ under the same key. The tests share both, so
// they must leave them unchanged; damage goes into copies, which with_archive writes under another
// name.
class Inspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    ptest::compile("gcc", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n",
                   *dir_ / "hello", {});
    // Blocks and frames smaller than the default, so that a small program's
    // archive has several.
    setenv("CORVANE_BLOCK_SIZE", "512K", 1);
    // The xz bundle is made without a codec option, so the suite also relies on xz being the
    // default.
    for (const char *codec : {"xz", "zstd", "raw"}) {
      std::vector<std::string> argv = {ptest::corvane(), "bundle", *dir_ / "hello", "-o",
                                       *dir_ / codec};
      if (std::string(codec) == "raw") argv.push_back("--raw");
      if (std::string(codec) == "zstd") argv.insert(argv.end(), {"--codec", "zstd"});
      run_result r = run(argv);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      // The reader lives for one pass only, so the section is copied into a string that outlasts
      // it.
      corvane::archive_reader a;
      std::string err;
      ASSERT_TRUE(corvane::succeeded(a.open(*dir_ / codec), &err)) << err;
      (*archives_)[codec] =
          std::string(reinterpret_cast<const char *>(a.section_data()), a.section_size());
    }
    // The block size is meant for the bundles above only; commands run by the tests should not
    // inherit it.
    unsetenv("CORVANE_BLOCK_SIZE");
  }
  // The map is created during static initialisation, before the suite's setup, so it is emptied
  // here and not deleted. The directory was allocated in SetUpTestSuite and is deleted.
  static void TearDownTestSuite() {
    archives_->clear();
    delete dir_;
  }

  // A bundle carrying archive as its section, written under name.
  static std::string with_archive(const std::string &name, const std::string &archive) {
    // The launcher serves as the carrier because it is an ELF file without an archive section of
    // its own. The new file is built in out and then written, so the launcher on disk stays as it
    // was. Reusing a name means the returned path stands for the latest archive written there.
    corvane::file_map launcher;
    std::string err;
    std::vector<uint8_t> out;
    EXPECT_TRUE(succeeded(launcher.open(ptest::bin_dir() + "/corvane-launcher"), &err)) << err;
    EXPECT_TRUE(corvane::elf_attach_section(
        launcher.view(), ".corvane.archive",
        corvane::byte_view{reinterpret_cast<const uint8_t *>(archive.data()), archive.size()}, &out,
        &err))
        << err;
    std::string path = *dir_ / name;
    EXPECT_TRUE(corvane::succeeded(corvane::write_file(path, out.data(), out.size(), 0755), &err))
        << err;
    return path;
  }

  // Shares its name with the namespace. Lookup of a name before :: ignores functions, so
  // corvane::elf_attach_section within the fixture still finds the namespace.
  static run_result corvane(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ptest::corvane()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  static temp_dir *dir_;
  static std::map<std::string, std::string> *archives_;
};

temp_dir *Inspect::dir_ = nullptr;
std::map<std::string, std::string> *Inspect::archives_ = new std::map<std::string, std::string>;

// at is not checked against the string's size; the caller must keep at + 4 within it.
uint32_t le32(const std::string &s, size_t at) {
  return le_load<uint32_t>(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

// The blocks or frames of an archive, read here without the archive
// library: the .xz index through the xz library, the zstd frames from the
// seek table the producer writes (12-byte entries, then a 9-byte footer).
struct unit {
  // offset counts from the archive's first byte. For xz, compressed is the unpadded size, so
  // adding it to offset need not give the start of the next block.
  uint64_t offset, compressed, uncompressed;
};
// A raw archive has no units, and only uncompressed is filled in.
struct layout {
  std::vector<unit> units;
  uint64_t index_offset = 0;  // .xz: the index; zstd: the seek table's frame
  uint64_t uncompressed = 0;
};
// Gives the tests figures that do not come from the code under test. The archive must be a good
// one: sizes and offsets found in it are used for further reads without more checks.
layout layout_of(const std::string &codec, const std::string &archive) {
  layout out;
  if (codec == "xz") {
    // The library's CRC32 table has to exist before it can check the stream's headers and index.
    xz_crc32_init();
    const auto *data = reinterpret_cast<const uint8_t *>(archive.data());
    xz_stream_layout l{};
    EXPECT_EQ(xz_stream_layout_read(data, archive.size(), &l), XZ_OK);
    // xz_stream_blocks writes into the caller's array, so the vector must have block_count
    // elements beforehand.
    std::vector<xz_block_record> blocks(static_cast<size_t>(l.block_count));
    xz_stream_blocks(data, &l, blocks.data());
    for (const xz_block_record &b : blocks)
      out.units.push_back({b.offset, b.unpadded_size, b.uncompressed_size});
    out.index_offset = l.index_offset;
  } else if (codec == "zstd") {
    // The footer's first four bytes hold the frame count. The table is an 8-byte frame header, the
    // entries and the footer: 3 frames give 8 + 36 + 9 = 53 bytes, so it starts 53 bytes before
    // the end.
    const uint32_t frames = le32(archive, archive.size() - 9);
    const size_t table = 8 + frames * 12 + 9;
    out.index_offset = archive.size() - table;
    uint64_t at = 0;
    // An entry holds the compressed and then the uncompressed size, but no offset, so offsets are
    // summed up: frames of 100 and 80 compressed bytes start at 0 and 100. The entry's last four
    // bytes are not read here.
    for (uint32_t i = 0; i < frames; i++) {
      const size_t e = out.index_offset + 8 + i * 12;
      out.units.push_back({at, le32(archive, e), le32(archive, e + 4)});
      at += le32(archive, e);
    }
    // The frames must fill the space before the table exactly; otherwise the offsets above would
    // be wrong.
    EXPECT_EQ(at, out.index_offset);
  } else {
    out.uncompressed = archive.size();
  }
  // Adds nothing for a raw archive, whose total was set from its size above.
  for (const unit &u : out.units) out.uncompressed += u.uncompressed;
  return out;
}

// The expected values come from two sources: the member count from the lines of "list", the sizes
// and offsets from layout_of. Both output forms of info and verify are then held against them.
TEST_F(Inspect, InfoOfAGoodBundleAgreesWithItsListingAndLayout) {
  struct row {
    const char *codec;
    const char *codec_name;  // as info names it
    const char *check;
    // A raw archive is reported in blocks too, with a count of 0.
    const char *unit;  // "block" or "frame"
    // The end of verify's line, straight after the unit's name.
    const char *verified;
  } const rows[] = {
      {"xz", "xz", "CRC32", "block", ", every check value, the index and the footer verified"},
      {"zstd", "zstd", "XXH64", "frame", ", every frame's checksum and the seek table verified"},
      {"raw", "none", "", "block", " (a raw archive has no check values)"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.codec);
    const std::string &archive = (*archives_)[w.codec];
    const std::string bundle = *dir_ / w.codec;
    const layout l = layout_of(w.codec, archive);
    // With a single unit the only offset would be 0, and wrong offsets of later units would go
    // unnoticed.
    if (std::string(w.codec) != "raw") {
      EXPECT_GE(l.units.size(), 2u);
    }
    run_result list = corvane({"list", bundle});
    ASSERT_EQ(list.exit_status, 0) << list.err;
    size_t members = 0;
    // list prints one line per member, so newlines count members.
    for (char c : list.out) members += c == '\n';

    run_result r = corvane({"info", "--json", bundle});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The comma after a number keeps a prefix from matching: without it, "members": 5 would also
    // be found in "members": 51.
    std::vector<std::string> fields = {
        "\"bundle\": true",
        "\"architecture\": \"" CORVANE_ARCH "\"",
        "\"program\": \"hello\"",
        std::string("\"codec\": \"") + w.codec_name + "\"",
        "\"members\": " + std::to_string(members) + ",",
        "\"uncompressed_bytes\": " + std::to_string(l.uncompressed) + ",",
        "\"archive_bytes\": " + std::to_string(archive.size()) + ",",
        std::string("\"") + w.unit + "_count\": " + std::to_string(l.units.size()) + ","};
    if (*w.check) fields.push_back(std::string("\"check\": \"") + w.check + "\"");
    if (std::string(w.codec) == "zstd") fields.push_back("\"seek_table\": \"whole\"");
    // Each unit is looked for as one whole object, so its three numbers must belong together and
    // not merely occur somewhere.
    for (size_t i = 0; i < l.units.size(); i++)
      fields.push_back("{\"offset\": " + std::to_string(l.units[i].offset) +
                       ", \"compressed\": " + std::to_string(l.units[i].compressed) +
                       ", \"uncompressed\": " + std::to_string(l.units[i].uncompressed) + "}");
    for (const std::string &field : fields)
      EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;

    r = corvane({"info", bundle});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("codec         ") + w.codec_name), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(w.unit) + "s "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("members       " + std::to_string(members) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("program       hello\n"), std::string::npos) << r.out;

    r = corvane({"verify", bundle});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The whole output is compared, so an additional line or a changed word fails here, unlike in
    // the searches above.
    EXPECT_EQ(r.out, "corvane: " + bundle + ": whole: " + std::to_string(members) + " members, " +
                         corvane::human_size(l.uncompressed) + " in " +
                         std::to_string(l.units.size()) + " " + w.unit + "s" + w.verified + "\n");
    r = corvane({"verify", "--json", bundle});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(
        r.out.find(std::string("\"") + w.unit + "_count\": " + std::to_string(l.units.size())),
        std::string::npos)
        << r.out;
    // The closing brace and newline are part of the match: "ok" must be the last key.
    EXPECT_NE(r.out.find("\"ok\": true}\n"), std::string::npos) << r.out;
  }
}

// Each row damages a copy of a good archive at a place computed from its layout, puts it into a
// new bundle and runs verify, verify --json and info on it. The offsets hold for whatever sizes
// the compressor produced.
TEST_F(Inspect, VerifyFindsEveryKindOfDamage) {
  const std::string &xz = (*archives_)["xz"], &zstd = (*archives_)["zstd"],
                    &raw = (*archives_)["raw"];
  const layout lx = layout_of("xz", xz), lz = layout_of("zstd", zstd);
  ASSERT_GE(lx.units.size(), 2u);
  // The third frame is used below as units[2], so two would not be enough.
  ASSERT_GE(lz.units.size(), 3u);
  // For xz, offset + compressed - 1 falls in the last block's 4-byte CRC32 whatever the padding.
  // Up to 3 padding bytes stand before the check and are not counted in compressed, so the
  // position is the check's last byte with none and its first with 3.
  const unit &last = lx.units.back(), &zlast = lz.units.back(), &zmid = lz.units[2];
  // Faults number blocks and frames from 1, so the last one is reported under the total count.
  const std::string nx = std::to_string(lx.units.size()), nz = std::to_string(lz.units.size());
  // XOR with a value other than zero always changes the byte, and the length stays the same, so
  // all offsets remain valid.
  auto flipped = [](const std::string &good, uint64_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // Writes v in little-endian order, as le32 reads it: 1000 is 0x3E8 and becomes E8 03 00 00. In
  // the seek table, index_offset + 4 is the size field of the frame's header and index_offset + 8
  // the first entry's compressed size.
  auto with32 = [](const std::string &good, uint64_t at, uint32_t v) {
    std::string s = good;
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string table =
      "the seek table at offset " + std::to_string(lz.index_offset) + " is damaged: ";
  struct row {
    const char *what;
    std::string archive;
    // An empty fault is found in any message and leaves only the exit status and the shape of the
    // line to be tested.
    std::string fault;  // part of the one line
    bool info_fails;    // info reads the layout and every member header
  } rows[] = {
      {"xz: the stream header's CRC32", flipped(xz, 8), "XZ_DATA_ERROR", true},
      {"xz: a byte inside the first block", flipped(xz, lx.units[0].offset + 200),
       "in block 1 of " + nx, true},
      // Beyond the tar's end: reading the members verifies the rest too.
      {"xz: the last block's check", flipped(xz, last.offset + last.compressed - 1),
       "XZ_DATA_ERROR in block " + nx + " of " + nx, true},
      {"xz: the index", flipped(xz, lx.index_offset + 2), "XZ_DATA_ERROR", true},
      {"xz: the footer", flipped(xz, xz.size() - 7), "XZ_DATA_ERROR", true},
      {"xz: cut in half", xz.substr(0, xz.size() / 2), "", true},
      {"xz: cut before the footer", xz.substr(0, xz.size() - 12), "", true},
      {"xz: bytes after the stream", xz + std::string(4, 'x'), "4 bytes after the end", true},
      {"zstd: a byte inside the first frame", flipped(zstd, 300), "in frame 1 of " + nz, true},
      {"zstd: a byte inside the third frame", flipped(zstd, zmid.offset + zmid.compressed / 2),
       "in frame 3 of " + nz, true},
      // The seek table holds every frame's checksum too, and is checked first.
      {"zstd: the last frame's checksum", flipped(zstd, zlast.offset + zlast.compressed - 1),
       "the seek table disagrees with the frames", true},
      // The launcher then reads the frames on one decoder, which is sound;
      // only verify names the table.
      {"zstd: the seek table's footer magic", flipped(zstd, zstd.size() - 2),
       table + "its footer has no seekable magic", false},
      {"zstd: a frame size in the seek table", with32(zstd, lz.index_offset + 8, 1000),
       "the seek table disagrees with the frames", true},
      {"zstd: the seek table's frame size too large",
       with32(zstd, lz.index_offset + 4, static_cast<uint32_t>(zstd.size())),
       "the seek table disagrees with the frames", true},
      {"zstd: the seek table's frame size too small", with32(zstd, lz.index_offset + 4, 8),
       "the seek table disagrees with the frames", true},
      {"zstd: cut in half", zstd.substr(0, zstd.size() / 2), "", true},
      {"zstd: bytes after the seek table", zstd + std::string(4, 'x'), "", true},
      {"raw: cut in half", raw.substr(0, raw.size() / 2), "", true},
      {"raw, five magic bytes",
       std::string("\xFD"
                   "7zXZ",
                   5),
       "not a tar, xz or zstd archive", true},
      {"raw, empty", "", "not a tar, xz or zstd archive", true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // The same name in each row, so the file holds only the current row's archive.
    std::string b = with_archive("damaged", w.archive);
    run_result r = corvane({"verify", b});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, which makes it a test for the prefix.
    EXPECT_EQ(r.err.rfind("corvane: " + b + ": ", 0), 0u) << r.err;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(w.fault), std::string::npos) << r.err;
    r = corvane({"verify", "--json", b});
    EXPECT_EQ(r.exit_status, 1);
    // With --json the fault is expected on stdout, inside the object, while the exit status stays
    // 1.
    EXPECT_NE(r.out.find("\"ok\": false, \"error\": \""), std::string::npos) << r.out;
    r = corvane({"info", b});
    EXPECT_EQ(r.exit_status, w.info_fails ? 1 : 0) << r.out << r.err;
    if (!w.info_fails) {
      // Here the fault must be the complete text after the label, because the newline follows it
      // directly.
      EXPECT_NE(r.out.find("seek table    " + w.fault + "\n"), std::string::npos) << r.out;
    }
  }
}

// Covers a file that is not ELF, an empty one, ELF files without the section and a path that does
// not exist. info and verify must give the same message for each.
TEST_F(Inspect, FilesThatAreNotBundlesSaySo) {
  ptest::write_file(*dir_ / "text", "not an ELF file\n");
  ptest::write_file(*dir_ / "empty", "");
  struct row {
    std::string file;
    // The complete text after the file's name, since stderr is compared as a whole.
    std::string message;
  } rows[] = {
      {*dir_ / "text", "not a corvane bundle: not an ELF file"},
      {*dir_ / "empty", "not a corvane bundle: not an ELF file"},
      {*dir_ / "hello", "not a corvane bundle: no .corvane.archive section"},
      {ptest::bin_dir() + "/corvane-launcher", "not a corvane bundle: no .corvane.archive section"},
      {*dir_ / "missing", "No such file or directory"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.file);
    for (const char *cmd : {"info", "verify"}) {
      run_result r = corvane({cmd, w.file});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "corvane: " + w.file + ": " + w.message + "\n") << cmd;
      r = corvane({cmd, "--json", w.file});
      EXPECT_EQ(r.exit_status, 1);
      // The object must start with the file and "bundle": false even when the file could not be
      // opened; what follows is left open.
      EXPECT_EQ(r.out.rfind("{\"file\": \"" + w.file + "\", \"bundle\": false,", 0), 0u) << r.out;
    }
  }
  // Without a file argument there is no name to report, so the message names the command instead.
  run_result r = corvane({"info"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("info needs a bundle"), std::string::npos) << r.err;
}

}  // namespace
