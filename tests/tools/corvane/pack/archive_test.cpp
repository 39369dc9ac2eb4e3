// The archive a bundle carries: GNU tar members as the launcher reads them,
// the .xz stream's shape (CRC32, dictionary, fixed-size blocks), the section
// attached to an ELF file, and reading it all back with the project's own
// xz decoder and tar reader.
#include <cstring>

#include <gtest/gtest.h>

#include "tests/common/generated.h"
#include "tests/tools/corvane/test_util.h"
#include "tests/tar/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/elfedit/internal/elf_section.h"
#include "tools/corvane/inspect/inspect.h"
#include "tools/corvane/pack/internal/compressor.h"
#include "tools/corvane/pack/pack.h"

namespace {

using corvane::byte_view;

// The reader's next as 1 (a member), 0 (the end) or -1 with err.
int next_of(corvane::archive_reader &r, corvane::archive_member *m, std::string *err) {
  // On 1 or 0 err is left untouched, so it may still hold the text of an earlier failure; only -1
  // gives it meaning.
  const auto n = r.next(m);
  if (!n) *err = n.message();
  return !n ? -1 : *n ? 1 : 0;
}

// A function that returns a value cannot use ASSERT, so a failed write is recorded here and the
// caller carries on with whatever the vector holds.
std::vector<uint8_t> bytes_of(const corvane::tar_writer &t) {
  std::vector<uint8_t> b;
  std::string err;
  EXPECT_TRUE(corvane::take(t.bytes(), &b, &err)) << err;
  return b;
}

// The 130-character name and the 140-character target exceed the header's 100-byte fields, so each
// needs a record of its own before its member. Two tests rely on the exact members and their
// order: the header count below and the expected table of AttachedArchive.
corvane::tar_writer sample_tar() {
  corvane::tar_writer t;
  std::string err;
  std::vector<uint8_t> data = text_bytes(1000, 1);
  std::string long_name(130, 'n');
  std::string long_target(140, 't');
  EXPECT_TRUE(corvane::succeeded(t.add_symlink("libx.so.1", "libx.so.1.2", 0), &err));
  EXPECT_TRUE(corvane::succeeded(
      t.add_file("libx.so.1.2", 0755, data.data(), data.size(), 1700000000), &err));
  // A null pointer goes with size 0: an empty member has a header and no data blocks.
  EXPECT_TRUE(corvane::succeeded(t.add_file("empty", 0700, nullptr, 0, 0), &err));
  EXPECT_TRUE(corvane::succeeded(t.add_file(long_name, 0644, data.data(), 512, 0), &err));
  EXPECT_TRUE(corvane::succeeded(t.add_symlink("longlink", long_target, 0), &err));
  t.finish();
  return t;
}

TEST(TarWriter, GnuTarReadsItAndEveryHeaderHasZeroAt345) {
  corvane::tar_writer t = sample_tar();
  const std::vector<uint8_t> b = bytes_of(t);
  // GNU tar's default record is 20 blocks of 512 bytes, 10240 in all, and the finished archive is
  // filled up to a whole number of them.
  EXPECT_EQ(b.size() % 10240, 0u);
  // Walk the headers: magic, checksum and the byte at 345.
  size_t headers = 0;
  // A header starts with the member's name, so a zero first byte means the closing zero blocks
  // have been reached. The body moves off forward itself.
  for (size_t off = 0; off + 512 <= b.size() && b[off] != 0;) {
    const uint8_t *h = b.data() + off;
    // The GNU form of magic and version: "ustar", two spaces and a NUL, where POSIX has a NUL and
    // "00".
    EXPECT_EQ(memcmp(h + 257, "ustar  \0", 8), 0) << off;
    // POSIX ustar keeps a name prefix from offset 345 on; a zero there reads as no prefix, so a
    // reader that honours the field still gets the plain name.
    EXPECT_EQ(h[345], 0) << off;
    unsigned sum = 0;
    // The checksum is the sum of the header's bytes with its own eight-byte field, 148 to 155,
    // counted as spaces.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    EXPECT_EQ(strtoul(reinterpret_cast<const char *>(h + 148), nullptr, 8), sum);
    size_t size = strtoul(reinterpret_cast<const char *>(h + 124), nullptr, 8);
    // Data is padded to whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, so the next
    // header is 512 + 1024 = 1536 bytes on. With size 0 it follows directly.
    off += 512 + (size + 511) / 512 * 512;
    ++headers;
  }
  EXPECT_EQ(headers, 7u);  // five members and two long-name/long-link records

  temp_dir d;
  std::string err;
  ASSERT_TRUE(corvane::succeeded(corvane::write_file(d / "a.tar", b.data(), b.size(), 0644), &err))
      << err;
  run_result r = run({"tar", "-tvf", d / "a.tar"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("libx.so.1 -> libx.so.1.2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(130, 'n')), std::string::npos);
  EXPECT_NE(r.out.find("longlink -> " + std::string(140, 't')), std::string::npos);
  r = run({"tar", "-xOf", d / "a.tar", "libx.so.1.2"});
  // The same length and seed must yield the same bytes as in sample_tar, so the content is
  // generated again rather than kept.
  EXPECT_EQ(r.out, std::string(reinterpret_cast<const char *>(text_bytes(1000, 1).data()), 1000));
}

TEST(TarWriter, RefusesWhatTheLauncherCannotRead) {
  corvane::tar_writer t;
  std::string err;
  uint8_t byte = 0;
  // 1 << 31 is the first size refused. Only one byte stands behind the pointer, so the refusal has
  // to come before the data is read.
  EXPECT_FALSE(corvane::succeeded(t.add_file("huge", 0644, &byte, uint64_t{1} << 31, 0), &err));
  EXPECT_NE(err.find("2 GiB"), std::string::npos);
  EXPECT_FALSE(corvane::succeeded(t.add_file("", 0644, &byte, 1, 0), &err));
  EXPECT_FALSE(corvane::succeeded(t.add_symlink("x", "", 0), &err));
  // A refused member leaves nothing behind, not even a header, so the writer is still empty after
  // three refusals.
  EXPECT_EQ(t.size(), 0u);
}

TEST(Compressor, OneXzStreamWithCrc32SmallDictionaryAndFixedBlocks) {
  // With 1 MiB blocks this makes six full ones and a last one of 1000 bytes, the seven blocks
  // expected below.
  std::vector<uint8_t> in = text_bytes((6u << 20) + 1000, 2);
  for (uint32_t level : {0u, 6u}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> out;
    corvane::compress_stats st;
    std::string err;
    corvane::compress_options opt;
    opt.level = level;
    opt.threads = 4;
    opt.block_size = uint64_t{1} << 20;
    // Keeps the latest progress report; after the run it must equal the whole input, so the final
    // call has to report completion.
    uint64_t last = 0;
    opt.progress = [&](uint64_t done, uint64_t total) {
      EXPECT_LE(done, total);
      last = done;
    };
    ASSERT_TRUE(corvane::xz_compress(in, opt, &out, &st, &err)) << err;
    // Level 0's own 256 KiB, level 6's 8 MiB cut to the block size.
    EXPECT_EQ(st.dict_size, level == 0 ? 256u << 10 : 1u << 20);
    EXPECT_EQ(st.block_size, uint64_t{1} << 20);
    EXPECT_LT(out.size(), in.size());
    temp_dir d;
    ASSERT_TRUE(
        corvane::succeeded(corvane::write_file(d / "a.xz", out.data(), out.size(), 0644), &err));
    run_result r = run({"xz", "--robot", "-lvv", d / "a.xz"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nstream\t1\t"), std::string::npos) << r.out;
    // Blocks of exactly the block size but the last, both sizes in every
    // header, so that blocks can be decoded apart.
    std::vector<ptest::xz_block> blocks = ptest::xz_blocks(d / "a.xz");
    ASSERT_EQ(blocks.size(), 7u) << r.out;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].uncompressed, i + 1 < blocks.size() ? uint64_t{1} << 20 : 1000u) << i;
      // xz lists the header fields present by letter: c for the compressed size, u for the
      // uncompressed one.
      EXPECT_EQ(blocks[i].sizes_in_header, "cu") << i;
    }
    EXPECT_NE(r.out.find("CRC32"), std::string::npos);
    // CRC64 is the xz tool's usual default, so its absence is checked as well as the presence of
    // CRC32.
    EXPECT_EQ(r.out.find("CRC64"), std::string::npos);
    ASSERT_TRUE(corvane::succeeded(corvane::write_file(d / "a", in.data(), in.size(), 0644), &err));
    // The shell reports the status of cmp, the last command; a decoder that stops early still
    // fails the test, because cmp then meets the end of its input too soon.
    r = sh("xz -dc " + quote(d / "a.xz") + " | cmp - " + quote(d / "a"));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(last, in.size());
  }
  std::vector<uint8_t> out;
  corvane::compress_stats st;
  std::string err;
  corvane::compress_options bad;
  bad.level = 7;
  EXPECT_FALSE(corvane::xz_compress(in, bad, &out, &st, &err));
}

// Attaches an archive to a copy of a real ELF program and reads it back.
class AttachedArchive : public ::testing::TestWithParam<bool> {};

// The parameter chooses a raw tar (false) or an xz stream (true). The same attached file is
// checked from outside, by running it and with binutils, and then through archive_reader, which
// must yield the members of sample_tar in order.
TEST_P(AttachedArchive, ReadsBackEveryMember) {
  bool compress = GetParam();
  corvane::tar_writer t = sample_tar();
  std::vector<uint8_t> archive = bytes_of(t);
  std::string err;
  if (compress) {
    corvane::compress_stats st;
    // The input is taken from the writer afresh because archive is the output here.
    ASSERT_TRUE(corvane::xz_compress(bytes_of(t), {}, &archive, &st, &err)) << err;
  }
  corvane::file_map host;
  ASSERT_TRUE(succeeded(host.open("/bin/true"), &err)) << err;
  std::vector<uint8_t> out;
  ASSERT_TRUE(corvane::elf_attach_section(host.view(), ".corvane.archive",
                                          byte_view{archive.data(), archive.size()}, &out, &err))
      << err;
  temp_dir d;
  ASSERT_TRUE(corvane::succeeded(corvane::write_file(d / "b", out.data(), out.size(), 0755), &err));
  // The program still runs, and binutils see a plain non-loaded section.
  EXPECT_EQ(run({d / "b"}).exit_status, 0);
  run_result r = run({"readelf", "-SW", d / "b"});
  // A section that is not loaded has address 0, printed as sixteen zeros; -W keeps each section on
  // one line so that the text can be matched.
  EXPECT_NE(r.out.find(".corvane.archive  PROGBITS        0000000000000000"), std::string::npos)
      << r.out;
  // objcopy rewrites its input when given no output name, so b2 is named to keep b as it was
  // attached for the checks that follow.
  r = run({"objcopy", "--dump-section", ".corvane.archive=" + d / "s", d / "b", d / "b2"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(ptest::read_file(d / "s") == std::string(archive.begin(), archive.end()));

  // A second archive is refused.
  std::vector<uint8_t> again;
  corvane::file_map b;
  ASSERT_TRUE(succeeded(b.open(d / "b"), &err));
  EXPECT_FALSE(
      corvane::elf_attach_section(b.view(), ".corvane.archive", byte_view{}, &again, &err));

  corvane::archive_reader rd;
  ASSERT_TRUE(corvane::succeeded(rd.open(d / "b"), &err)) << err;
  // The reader is told nothing of the form; it has to know it from the file, before the first
  // member is read.
  EXPECT_EQ(rd.compressed(), compress);
  struct want {
    char kind;
    uint32_t mode;
    uint64_t size;
    std::string name, link;
  };
  // Modes carry the file type bits above the permissions: 0755 on a regular file becomes 0100755,
  // and links read as 0120777. The two long-name records do not show up as members; their text
  // appears in name and link.
  std::vector<want> expected = {
      {'l', 0120777, 0, "libx.so.1", "libx.so.1.2"},
      {'-', 0100755, 1000, "libx.so.1.2", ""},
      {'-', 0100700, 0, "empty", ""},
      {'-', 0100644, 512, std::string(130, 'n'), ""},
      {'l', 0120777, 0, "longlink", std::string(140, 't')},
  };
  for (const want &w : expected) {
    SCOPED_TRACE(w.name);
    corvane::archive_member m;
    ASSERT_EQ(next_of(rd, &m, &err), 1) << err;
    EXPECT_EQ(m.kind, w.kind);
    EXPECT_EQ(m.mode, w.mode);
    EXPECT_EQ(m.size, w.size);
    EXPECT_EQ(m.name, w.name);
    EXPECT_EQ(m.link, w.link);
    // Only this member's data is read. The 512 bytes of the long-named file are left alone, so
    // next must step over unread data to find the link after it.
    if (w.name == "libx.so.1.2") {
      std::vector<uint8_t> data(1000);
      ASSERT_TRUE(corvane::succeeded(rd.read_data(data.data(), data.size()), &err)) << err;
      EXPECT_EQ(data, text_bytes(1000, 1));
    }
  }
  corvane::archive_member m;
  EXPECT_EQ(next_of(rd, &m, &err), 0) << err;
}

INSTANTIATE_TEST_SUITE_P(RawAndXz, AttachedArchive, ::testing::Bool());

// Headers whose type flag and mode type bits disagree: the reader sees the
// kinds the launcher's extractor acts on, and consumes data only where it
// does, so that the member after each reads the same.
TEST(ArchiveReader, KindsAreTheLaunchersKinds) {
  using tartest::Header;
  // Follows the odd member to show where the reader went on. The directory row claims 512 bytes
  // but has no data block, so a reader that skipped them would swallow this header and lose "-
  // next".
  const std::string next = Header("next", '0').block();
  struct row {
    const char *rule;
    std::string bytes;
    std::string want;  // kind and name of each member, or the error
  } rows[] = {
      {"flag 5 with regular type bits is a directory without data",
       Header("d", '5', 0100755, 512).block() + next, "d d, - next"},
      {"flag 1 with link type bits is a hard link", Header("h", '1', 0120777).linkname("t").block(),
       "h h -> t"},
      {"flag 3 with regular type bits is a character device",
       Header("c", '3', 0100644, 512).block() + next, "c c, - next"},
      {"an unknown flag with regular type bits is a file with data",
       Header("x", 'x', 0100640, 3).block() + tartest::padded("abc") + next, "- x, - next"},
      {"a link's size is never looked at",
       Header("l", '2').size_text("37777777777").linkname("t").block() + next, "l l -> t, - next"},
      {"a file's size with bit 31 set stops the reading",
       Header("f", '0').size_text("37777777777").block() + next, "f: member of 2 GiB or more"},
      {"an unknown flag without type bits stops the reading", Header("x", 'x', 0644).block() + next,
       "x: a member of no known kind (type flag 'x')"},
  };
  temp_dir d;
  std::string err;
  corvane::file_map host;
  ASSERT_TRUE(succeeded(host.open("/bin/true"), &err)) << err;
  for (const row &r : rows) {
    SCOPED_TRACE(r.rule);
    const std::string tar = r.bytes + tartest::end_blocks();
    std::vector<uint8_t> out;
    ASSERT_TRUE(corvane::elf_attach_section(
        host.view(), ".corvane.archive",
        byte_view{reinterpret_cast<const uint8_t *>(tar.data()), tar.size()}, &out, &err))
        << err;
    ASSERT_TRUE(
        corvane::succeeded(corvane::write_file(d / "b", out.data(), out.size(), 0755), &err));
    corvane::archive_reader rd;
    ASSERT_TRUE(corvane::succeeded(rd.open(d / "b"), &err)) << err;
    std::string got;
    // No row has more than two members, so the third call should report the end; the bound keeps a
    // reader that never ends from hanging the test.
    for (int i = 0; i < 4; i++) {
      corvane::archive_member m;
      const int n = next_of(rd, &m, &err);
      if (n != 1) {
        // In the failing rows the bad header comes first, so got is the error alone and the member
        // after it is never reached.
        if (n < 0) got += err;
        break;
      }
      if (!got.empty()) got += ", ";
      got += std::string(1, m.kind) + " " + m.name + (m.link.empty() ? "" : " -> " + m.link);
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST(AttachSection, RefusesFilesItCannotExtend) {
  std::string err;
  std::vector<uint8_t> out;
  const uint8_t text[] = "#!/bin/sh\necho not an ELF file\n";
  EXPECT_FALSE(
      corvane::elf_attach_section(byte_view{text, sizeof text}, ".x", byte_view{}, &out, &err));
  // A 32-bit ELF header.
  uint8_t elf32[64] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  EXPECT_FALSE(
      corvane::elf_attach_section(byte_view{elf32, sizeof elf32}, ".x", byte_view{}, &out, &err));
  // A 64-bit header whose section table lies past the end.
  uint8_t elf64[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  // Little-endian, so the section table starts at 255; three entries of 64 bytes would end at 447,
  // in a file of 64 bytes. The other fields are plausible, which leaves the range as the reason to
  // refuse.
  elf64[40] = 0xff;  // e_shoff
  elf64[58] = 64;    // e_shentsize
  elf64[60] = 3;     // e_shnum
  elf64[62] = 1;     // e_shstrndx
  EXPECT_FALSE(
      corvane::elf_attach_section(byte_view{elf64, sizeof elf64}, ".x", byte_view{}, &out, &err));
  // The message is checked here to tell this refusal from one over the file's kind.
  EXPECT_NE(err.find("outside"), std::string::npos) << err;
}

}  // namespace
