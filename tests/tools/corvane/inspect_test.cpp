// corvane info and corvane verify: a good bundle's facts agree with its
// listing and its .xz stream, every kind of damage is the first fault in
// one line with exit 1, and files that are not bundles say so.
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/inspect/archive_reader.h"
#include "tools/corvane/elfedit/elf_section.h"
#include "tools/corvane/elfedit/file_map.h"
#include "xz/xz.h"

namespace {

// Builds one small program into an xz bundle and a raw one, then compares what the info, verify
// and list commands print with facts read straight from the archive bytes. Suite setup makes both
// bundles once and keeps a copy of the xz bundle's archive, which the tests share and must not
// change. The damage test alters copies of that archive, attaches each to a fresh launcher and
// runs the commands on the result. Commands run as child processes, so their exit status, stdout
// and stderr are what gets checked.
class Inspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    ptest::compile("gcc", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n",
                   *dir_ / "hello", {});
    // Blocks smaller than the default, so that a small program's archive has
    // several.
    setenv("CORVANE_BLOCK_SIZE", "512K", 1);
    // The block size travels through the environment, which the child processes inherit, so both
    // bundles must be made before it is unset below.
    for (const char *mode : {"xz", "raw"}) {
      std::vector<std::string> argv = {ptest::corvane(), "bundle", *dir_ / "hello", "-o",
                                       *dir_ / mode};
      if (std::string(mode) == "raw") argv.push_back("--raw");
      run_result r = run(argv);
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    unsetenv("CORVANE_BLOCK_SIZE");
    corvane::archive_reader r;
    std::string err;
    ASSERT_TRUE(r.open(*dir_ / "xz", &err)) << err;
    // The section is copied out because the reader is local to this function, while the tests need
    // the bytes until teardown.
    archive_ = new std::string(reinterpret_cast<const char *>(r.section_data()), r.section_size());
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete dir_;
  }

  // A bundle carrying archive as its section, written under name.
  static std::string with_archive(const std::string &name, const std::string &archive) {
    // The undamaged launcher is mapped again for each call and the result is built in a separate
    // buffer, so the build's own launcher file is never written. Failures use EXPECT because
    // gtest's ASSERT macros return without a value, which a function returning a string cannot do.
    corvane::file_map launcher;
    std::string err;
    std::vector<uint8_t> out;
    EXPECT_TRUE(launcher.open(ptest::bin_dir() + "/corvane-launcher", &err)) << err;
    EXPECT_TRUE(corvane::elf_attach_section(
        launcher.view(), ".corvane.archive",
        corvane::byte_view{reinterpret_cast<const uint8_t *>(archive.data()), archive.size()}, &out,
        &err))
        << err;
    std::string path = *dir_ / name;
    EXPECT_TRUE(corvane::write_file(path, out.data(), out.size(), 0755, &err)) << err;
    return path;
  }

  // Runs the tool with args after its path. Sharing a name with the namespace does no harm: a name
  // before :: is looked up without regard to functions, so corvane::file_map still resolves inside
  // this class.
  static run_result corvane(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ptest::corvane()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  static temp_dir *dir_;
  static std::string *archive_;
};

temp_dir *Inspect::dir_ = nullptr;
std::string *Inspect::archive_ = nullptr;

// The stream's blocks, as the xz library reads its index.
struct stream_layout {
  xz_stream_layout l{};
  std::vector<xz_block_record> blocks;
};
stream_layout layout_of(const std::string &archive) {
  stream_layout s;
  const auto *data = reinterpret_cast<const uint8_t *>(archive.data());
  EXPECT_EQ(xz_stream_layout_read(data, archive.size(), &s.l), XZ_OK);
  // The block records are written through a bare pointer, so the vector must have its full size
  // before the call.
  s.blocks.resize(static_cast<size_t>(s.l.block_count));
  xz_stream_blocks(data, &s.l, s.blocks.data());
  return s;
}

TEST_F(Inspect, InfoOfAGoodBundleAgreesWithItsListingAndStream) {
  xz_crc32_init();
  const stream_layout layout = layout_of(*archive_);
  EXPECT_GE(layout.blocks.size(), 2u);
  // In the .xz format check ID 1 is CRC32, the name the JSON output is expected to give below.
  EXPECT_EQ(layout.l.check_id, 1u);
  uint64_t unpacked = 0;
  for (const xz_block_record &b : layout.blocks) unpacked += b.uncompressed_size;
  run_result list = corvane({"list", *dir_ / "xz"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  size_t members = 0;
  // One line per member is assumed, so the newlines in the listing give the count that info and
  // verify must repeat.
  for (char c : list.out) members += c == '\n';

  run_result r = corvane({"info", "--json", *dir_ / "xz"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The comma after each number keeps a longer one from matching: with 12 members, "12," is not
  // found in "123,". The first block's offset is 12 because the .xz stream header is 12 bytes
  // long.
  for (const std::string &field :
       {std::string("\"bundle\": true"), std::string("\"architecture\": \"" CORVANE_ARCH "\""),
        std::string("\"program\": \"hello\""), std::string("\"codec\": \"xz\""),
        std::string("\"check\": \"CRC32\""), "\"members\": " + std::to_string(members) + ",",
        "\"uncompressed_bytes\": " + std::to_string(unpacked) + ",",
        "\"archive_bytes\": " + std::to_string(archive_->size()) + ",",
        "\"block_count\": " + std::to_string(layout.blocks.size()) + ",",
        "{\"offset\": 12, \"compressed\": " + std::to_string(layout.blocks[0].unpadded_size) + ","})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;

  // The raw bundle holds the same program, so the member count taken from the xz listing must hold
  // here too.
  r = corvane({"info", *dir_ / "raw"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("codec         none\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("members       " + std::to_string(members) + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("program       hello\n"), std::string::npos) << r.out;

  for (const char *b : {"xz", "raw"}) {
    SCOPED_TRACE(b);
    r = corvane({"verify", *dir_ / b});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(": whole: " + std::to_string(members) + " members"), std::string::npos)
        << r.out;
    r = corvane({"verify", "--json", *dir_ / b});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"ok\": true}\n"), std::string::npos) << r.out;
  }
}

TEST_F(Inspect, VerifyFindsEveryKindOfDamage) {
  xz_crc32_init();
  const std::string &good = *archive_;
  const stream_layout layout = layout_of(good);
  // Without a block, back() and blocks[0] below would be undefined, so the test stops here.
  ASSERT_FALSE(layout.blocks.empty());
  const xz_block_record &last = layout.blocks.back();
  const size_t n = layout.blocks.size();
  // Returns a damaged copy and leaves the shared archive whole. XOR with a nonzero mask is sure to
  // change the byte: 0x00 becomes 0x55.
  auto flipped = [&](uint64_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // Offsets come from the real layout. Byte 8 starts the header's CRC32, after 6 magic and 2 flag
  // bytes. A block's unpadded size includes its check, so its last byte belongs to the check, not
  // the padding. Seven bytes from the end lies in the 12-byte footer's backward size.
  struct row {
    const char *what;
    std::string archive;
    std::string fault;  // part of the one line
    bool info_fails;    // info reads the stream's layout and every member header
  } rows[] = {
      {"the stream header's CRC32", flipped(8), "XZ_DATA_ERROR", true},
      {"a byte inside the first block", flipped(layout.blocks[0].offset + 200),
       "in block 1 of " + std::to_string(n), true},
      // Beyond the tar's end: reading the members verifies the rest too.
      {"the last block's check", flipped(last.offset + last.unpadded_size - 1),
       "XZ_DATA_ERROR in block " + std::to_string(n) + " of " + std::to_string(n), true},
      {"the index", flipped(layout.l.index_offset + 2), "XZ_DATA_ERROR", true},
      {"the footer", flipped(good.size() - 7), "XZ_DATA_ERROR", true},
      {"cut in half", good.substr(0, good.size() / 2), "", true},
      {"cut before the footer", good.substr(0, good.size() - 12), "", true},
      {"bytes after the stream", good + std::string(4, 'x'), "4 bytes after the end", true},
      {"raw, five magic bytes",
       std::string("\xFD"
                   "7zXZ",
                   5),
       "not a tar or .xz archive", true},
      {"raw, empty", "", "not a tar or .xz archive", true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // Each row overwrites the same file, so its commands must finish before the next row starts.
    std::string b = with_archive("damaged", w.archive);
    run_result r = corvane({"verify", b});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("corvane: " + b + ": ", 0), 0u) << r.err;
    // The first newline must also be the last character, which means exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(w.fault), std::string::npos) << r.err;
    r = corvane({"verify", "--json", b});
    EXPECT_EQ(r.exit_status, 1);
    // With --json the fault is reported on stdout, while the exit status still signals failure.
    EXPECT_NE(r.out.find("\"ok\": false, \"error\": \""), std::string::npos) << r.out;
    r = corvane({"info", b});
    EXPECT_EQ(r.exit_status, w.info_fails ? 1 : 0) << r.out << r.err;
  }
}

// Covers a text file, an empty one, two ELF files without the archive section, and a path that is
// never created.
TEST_F(Inspect, FilesThatAreNotBundlesSaySo) {
  ptest::write_text(*dir_ / "text", "not an ELF file\n");
  ptest::write_text(*dir_ / "empty", "");
  struct row {
    std::string file;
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
      // The whole of stderr is compared, so an extra line or a repeated path fails the test.
      EXPECT_EQ(r.err, "corvane: " + w.file + ": " + w.message + "\n") << cmd;
      r = corvane({cmd, "--json", w.file});
      EXPECT_EQ(r.exit_status, 1);
      // The path is expected exactly as given, without JSON escaping, so these file names must not
      // contain quotes or backslashes.
      EXPECT_EQ(r.out.rfind("{\"file\": \"" + w.file + "\", \"bundle\": false,", 0), 0u) << r.out;
    }
  }
  run_result r = corvane({"info"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("info needs a bundle"), std::string::npos) << r.err;
}

}  // namespace
