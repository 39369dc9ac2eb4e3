// The header reader: numbers, checksums, end of archive, long records, paths,
// modes and the failure table of th_read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tar/internal.h"
#include "tar/tar.h"
#include "tests/tar/test_util.h"

using namespace tartest;

namespace {

// What sscanf "%o" gives, 0 when it converts nothing: oct_to_int must agree.
int sscanf_octal(const char *text) {
  // The conversion count is 1 only when at least one digit was read, so "x12", "-" and the empty
  // text give 0. The cast keeps the low 32 bits: 037777777777 becomes -1.
  unsigned int v = 0;
  return sscanf(text, "%o", &v) == 1 ? static_cast<int>(v) : 0;
}

// Two checks per row: the value written here, and what the C library gives for the same text, so a
// wrong entry in the table shows up as well.
TEST(OctToInt, Table) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"0000644", 0644},
      {"000644 ", 0644},
      {"  \t755\0", 0755},  // leading white space is skipped
      {"+17", 017},
      {"-1", -1},
      {"17777777777", 0x7fffffff},
      {"37777777777", -1},
      {"40000000001", 1},              // taken modulo 2^32
      {"7777777777777777777777", -1},  // past 64 bits the C library saturates
      {"", 0},
      {"x12", 0},
      {"-", 0},
      {"0x10", 0},  // no hexadecimal prefix in base 8
      {"128", 012},
      {"\x80"
       "777",
       0},  // no base-256 form
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(oct_to_int(c.text), c.want);
    EXPECT_EQ(oct_to_int(c.text), sscanf_octal(c.text));
  }
}

TEST(OctToInt, AgreesWithSscanfOnRandomText) {
  // White space, signs, the octal digits, and 8, 9, x and a, which must stop a conversion. The - 1
  // where it is indexed leaves out the terminating NUL.
  const char alphabet[] = " \t\n\v\f\r+-01234567789xa";
  // The fixed seed yields the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 50000; i++) {
    char text[40];
    // At most 38, which leaves room for the NUL in the 40-byte buffer.
    const size_t len = rng() % (sizeof(text) - 1);
    for (size_t j = 0; j < len; j++) text[j] = alphabet[rng() % (sizeof(alphabet) - 1)];
    text[len] = '\0';
    ASSERT_EQ(oct_to_int(text), sscanf_octal(text)) << "'" << text << "'";
  }
}

// Covers the length-limited form, which gets no NUL to stop at: only len may end the scan.
TEST(OctToInt, StopsAtTheEndOfItsBuffer) {
  // Exactly sized heap buffers: a read past them is an ASan report.
  for (size_t len : {1, 8, 12, 30}) {
    SCOPED_TRACE(len);
    auto *digits = static_cast<char *>(malloc(len));
    memset(digits, '7', len);
    uint64_t want = 0;
    // Each 7 adds three bits, so 21 digits fill 63 bits and still fit. One more would need 66,
    // hence the saturated value for 30 digits. For 12 digits the value is 2^36 - 1, whose low 32
    // bits read as -1.
    for (size_t i = 0; i < len && i < 21; i++) want = want << 3 | 7;
    if (len > 21) want = UINT64_MAX;
    EXPECT_EQ(tar_internal::oct_to_int_n(digits, len),
              static_cast<int>(static_cast<uint32_t>(want)));
    // With neither a digit nor a NUL in the buffer, the skipping of white space itself has to
    // respect the length.
    auto *spaces = static_cast<char *>(malloc(len));
    memset(spaces, ' ', len);
    EXPECT_EQ(tar_internal::oct_to_int_n(spaces, len), 0);
    free(digits);
    free(spaces);
  }
}

// A handle whose allocation ends with its header, so that a conversion that
// ran past the 512-byte block would be caught by the sanitizers.
tar_handle *handle_ending_at_header() {
  // Members of tar_handle placed after header have no storage here, so a test may touch only
  // header and what lies before it. The memory is zeroed, and is released with free() rather than
  // tar_close().
  const size_t size = offsetof(tar_handle, header) + sizeof(tar_header);
  return static_cast<tar_handle *>(calloc(1, size));
}

TEST(OctToInt, HeaderFieldsNeverReadPastTheBlock) {
  tar_handle *t = handle_ending_at_header();
  // Digits from the mode field to the very last byte of the block.
  memset(reinterpret_cast<char *>(&t->header) + 100, '7', 412);
  // The fill starts after the name field, so the name is "a" followed by the zeros from calloc.
  t->header.name[0] = 'a';
  t->header.typeflag = '7';
  // The digits run on from the mode field to the end of the block, far more than 22 of them. The
  // value saturates and its low 32 bits are all ones, type bits included, so none are added from
  // the flag.
  EXPECT_EQ(th_get_mode(t), 0xffffffffu);
  EXPECT_EQ(tar_internal::header_number(t->header, t->header.devminor), -1);
  EXPECT_EQ(th_get_size(t), -1);
  EXPECT_NE(th_crc_calc(t), 0);
  // Spaces up to the end, then nothing: no digits, 0.
  memset(reinterpret_cast<char *>(&t->header) + 100, ' ', 412);
  // The spaces run to the last byte of the block, so here too the end of the header is the only
  // thing that stops the scan.
  EXPECT_EQ(tar_internal::header_number(t->header, t->header.mode), 0);
  free(t);
}

// Reads every member of bytes with th_read, returning one line per call:
// "0 " and the path, or the status (status_text).
std::vector<std::string> read_all(const std::string &bytes, size_t chunk) {
  MemorySource src(bytes, chunk);
  tar_handle *t = src.open();
  std::vector<std::string> out;
  // The bound keeps a reader that never reports an end from hanging the test: the list then simply
  // fails to match.
  for (int i = 0; i < 20; i++) {
    // Cleared before each call so that the status text cannot show an errno left by an earlier
    // one.
    errno = 0;
    const tar_status r = th_read(t);
    if (r == TAR_OK) {
      out.push_back(std::string("0 ") + th_get_pathname(t));
      // The size is an int and may be negative. Such a member counts as having no data, while a
      // size of 3 is rounded up to one block of 512.
      const int size = th_get_size(t);
      // Skip the member's data the way the extractor consumes it.
      std::string skip(size > 0 ? (static_cast<size_t>(size) + 511) / 512 * 512 : 0, '\0');
      // The result is dropped on purpose of the list: only what th_read returns is recorded.
      tar_internal::read_full(t, skip.data(), skip.size());
      continue;
    }
    // Any status but TAR_OK ends the list, so an expected list closes with END or with the error.
    out.push_back(status_text(r, errno));
    break;
  }
  tar_close(t);
  return out;
}

// Only the header block: size is merely written into it, and a caller that gives one must append
// the padded data itself.
std::string header(const std::string &name, size_t size = 0) {
  return Header(name, '0', 0644, size).block();
}

// A block whose first byte is 0 but whose other bytes are not.
std::string dirty_end_block() {
  // The reader has to take this for an end block from its first byte alone. If it looked at the
  // rest, the rows below that use it would fail.
  std::string b(512, 'z');
  b[0] = '\0';
  return b;
}

std::string corrupt_checksum(std::string block) {
  // Offset 148 is the first byte of the checksum field. The replacement differs from whatever
  // stood there, and since the sum counts this field as spaces, the computed sum stays the same
  // while the stored one changes.
  block[148] = block[148] == '1' ? '2' : '1';
  return block;
}

// Some numbers behind the rows: 700 zero bytes are one whole end block and 188 bytes of a second,
// hence TRUNCATED. 037777777777 is -1, no multiple of 512, hence BAD_RECORD. 037777777000 is -512,
// which passes that test and fails only at the allocation.
TEST(ThRead, StreamTable) {
  const std::string file = header("f", 3) + padded("abc");
  struct Case {
    const char *rule;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"empty stream is the end of the archive", "", {"END"}},
      {"two end blocks end it even if data follows",
       file + dirty_end_block() + dirty_end_block() + header("after"),
       {"0 f", "END"}},
      {"a single end block before a header is skipped",
       dirty_end_block() + file + end_blocks(),
       {"0 f", "END"}},
      {"end blocks count only when adjacent",
       dirty_end_block() + file + dirty_end_block() + header("g") + end_blocks(),
       {"0 f", "0 g", "END"}},
      {"the data ending at a header boundary ends the archive", file, {"0 f", "END"}},
      {"... also after one end block", file + dirty_end_block(), {"0 f", "END"}},
      {"the stream ends inside a header", file + header("g").substr(0, 100), {"0 f", "TRUNCATED"}},
      {"the stream ends inside a second end block",
       file + std::string(700, '\0'),
       {"0 f", "TRUNCATED"}},
      {"a checksum that matches neither sum", corrupt_checksum(header("g")), {"BAD_HEADER"}},
      {"a bad header after a good one is never skipped",
       file + corrupt_checksum(header("g")) + header("h"),
       {"0 f", "BAD_HEADER"}},
      {"a long name",
       long_record('L', std::string(300, 'n')) + file + end_blocks(),
       {"0 " + std::string(300, 'n'), "END"}},
      {"a long name as the last thing before the end",
       long_record('L', "name") + end_blocks(),
       {"TRUNCATED"}},
      {"a long name followed by the end of the data", long_record('L', "name"), {"TRUNCATED"}},
      {"a long name followed by a short block",
       long_record('L', "name") + std::string(10, 'a'),
       {"TRUNCATED"}},
      {"a long name followed by a bad header",
       long_record('L', "name") + corrupt_checksum(header("g")),
       {"BAD_HEADER"}},
      {"a long name whose data ends early",
       Header("././@LongLink", 'L', 0, 1000).block() + std::string(512, 'n'),
       {"TRUNCATED"}},
      {"a long link whose size is no block count (-1)",
       Header("././@LongLink", 'K').size_text("37777777777").block() + file,
       {"BAD_RECORD"}},
      {"a long name of negative size that is a multiple of 512 cannot be allocated",
       Header("././@LongLink", 'L').size_text("37777777000").block() + file,
       {"NO_MEMORY"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    // The outcome must not depend on how the source splits its bytes. Pieces of 7 or 511 do not
    // divide 512, so their ends fall at shifting places in the blocks.
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}, size_t{511}}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(read_all(c.bytes, chunk), c.want);
    }
  }
}

TEST(ThRead, ReadFailureKeepsTheSourcesErrno) {
  // Offsets in these bytes: header of f at 0, its data at 512, the record's header at 1024, the
  // record's data at 1536, header of g at 2048. The failure points below are taken from this
  // layout.
  const std::string bytes = header("f", 3) + padded("abc") + long_record('L', "x") + header("g");
  struct Case {
    size_t fail_at;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"SYSTEM EIO"}},            // in the first header
      {1024, {"0 f", "SYSTEM EIO"}},  // in a record's header
      {1536, {"0 f", "SYSTEM EIO"}},  // in a record's data
      {2048, {"0 f", "SYSTEM EIO"}},  // in the header after a record
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail_at);
    MemorySource src(bytes);
    src.fail_at = c.fail_at;
    tar_handle *t = src.open();
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
      errno = 0;
      const tar_status r = th_read(t);
      if (r == TAR_OK) {
        got.push_back(std::string("0 ") + th_get_pathname(t));
        char data[512];
        // Consumes the one data block of f, so that the next th_read starts at 1024. Without it
        // the data would be parsed as a header.
        tar_block_read(t, data);
        continue;
      }
      got.push_back(status_text(r, errno));
      break;
    }
    EXPECT_EQ(got, c.want);
    tar_close(t);
  }
}

TEST(ThRead, ChecksumForms) {
  // A name with bytes above 0x7f makes the signed and unsigned sums differ.
  const Header h("\xc3\xa9t\xc3\xa9", '0');
  tar_header raw = h.h;
  // The checksum is computed as if its own field held eight spaces, so the field must be blanked
  // before summing.
  memset(raw.chksum, ' ', 8);
  int usum = 0, ssum = 0;
  for (size_t i = 0; i < 512; i++) {
    // A byte above 0x7f counts 256 more here than in the signed sum: 0xc3 is 195 against -61. The
    // four such bytes of the name put the two sums 1024 apart.
    usum += reinterpret_cast<unsigned char *>(&raw)[i];
    ssum += reinterpret_cast<signed char *>(&raw)[i];
  }
  ASSERT_NE(usum, ssum);
  // Stores text in the checksum field of a copy. The field is zeroed first, so a short text ends
  // in NULs, and at most 8 bytes are copied, so the type flag behind it is never overwritten.
  auto with_checksum = [&](const char *text) {
    tar_header c = raw;
    memset(c.chksum, 0, 8);
    memcpy(c.chksum, text, strnlen(text, 8));
    return std::string(reinterpret_cast<const char *>(&c), 512);
  };
  char u6[16], u7[16], s6[16], neg[16];
  snprintf(u6, sizeof(u6), "%06o", usum);
  snprintf(u7, sizeof(u7), "%07o", usum);
  snprintf(s6, sizeof(s6), "%06o", ssum);
  // usum is the larger of the two sums, so one more than it matches neither.
  snprintf(neg, sizeof(neg), "%o", usum + 1);
  struct Case {
    std::string text;
    tar_status want;
  } cases[] = {
      {u6, TAR_OK},                     // six digits and a NUL
      {u7, TAR_OK},                     // seven digits
      {std::string(" ") + u6, TAR_OK},  // leading space
      {s6, TAR_OK},                     // computed over signed bytes
      {neg, TAR_BAD_HEADER},            // off by one
      {"", TAR_BAD_HEADER},             // no digits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    MemorySource src(with_checksum(c.text.c_str()) + end_blocks());
    tar_handle *t = src.open();
    EXPECT_EQ(th_read(t), c.want);
    tar_close(t);
  }
}

TEST(ThRead, AnyMagicIsReadAlike) {
  const char kPosix[6] = {'u', 's', 't', 'a', 'r', '\0'};
  const char kGnu[6] = {'u', 's', 't', 'a', 'r', ' '};
  const char kOther[6] = {'x', 'y', 'z', '\0', '\0', '\0'};
  const char v00[2] = {'0', '0'}, vgnu[2] = {' ', '\0'}, vnone[2] = {'\0', '\0'};
  // The same name and prefix under three magics. The prefix has to be joined even when the magic
  // is not "ustar" at all.
  const std::string blocks[] = {Header("m", '0').magic(kPosix, v00).prefix("p").block(),
                                Header("m", '0').magic(kGnu, vgnu).prefix("p").block(),
                                Header("m", '0').magic(kOther, vnone).prefix("p").block()};
  for (const std::string &b : blocks)
    EXPECT_EQ(read_all(b, SIZE_MAX), (std::vector<std::string>{"0 p/m", "END"}));
}

TEST(ThRead, FullWidthNameAndPrefix) {
  // Both texts fill their fields completely and leave no room for a NUL, so the reader must stop
  // at the field widths. The path is 155 + 1 + 100 = 256 characters.
  const std::string name(100, 'n'), prefix(155, 'p');
  MemorySource src(Header(name, '0').prefix(prefix).block());
  tar_handle *t = src.open();
  ASSERT_EQ(th_read(t), TAR_OK);
  EXPECT_EQ(std::string(th_get_pathname(t)), prefix + "/" + name);
  EXPECT_EQ(strlen(th_get_pathname(t)), 256u);
  tar_close(t);
}

// th_read takes at most one long link, then at most one long name, and the header after those is
// the member, whatever its flag. A record out of that order is therefore returned as a member with
// flag 'K'.
TEST(ThRead, LongRecordOrder) {
  const std::string name(150, 'n'), link(200, 'k');
  struct Case {
    const char *rule;
    std::string bytes;
    const char *want_name;  // null: none
    const char *want_link;
    char want_flag;
  } cases[] = {
      {"long link then long name then the member",
       long_record('K', link) + long_record('L', name) + Header("short", '2').block(), name.c_str(),
       link.c_str(), '2'},
      {"long name then long link: the long link's header is the member",
       long_record('L', name) + long_record('K', link) + Header("short", '2').block(), name.c_str(),
       nullptr, 'K'},
      {"two long links: the second is the member",
       long_record('K', link) + long_record('K', "x") + Header("short", '2').block(), nullptr,
       link.c_str(), 'K'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    MemorySource src(c.bytes);
    tar_handle *t = src.open();
    ASSERT_EQ(th_read(t), TAR_OK);
    EXPECT_EQ(t->header.typeflag, c.want_flag);
    if (c.want_name != nullptr) {
      ASSERT_NE(t->long_name, nullptr);
      EXPECT_STREQ(t->long_name, c.want_name);
      // The long name wins over the name "short" in the member's own header.
      EXPECT_STREQ(th_get_pathname(t), c.want_name);
    } else {
      EXPECT_EQ(t->long_name, nullptr);
    }
    if (c.want_link != nullptr) {
      ASSERT_NE(t->long_link, nullptr);
      EXPECT_STREQ(t->long_link, c.want_link);
    } else {
      EXPECT_EQ(t->long_link, nullptr);
    }
    tar_close(t);
  }
}

TEST(ThRead, RecordTextsAreAlwaysTerminated) {
  struct Case {
    const char *rule;
    // The size written in the header, which may be smaller than the data supplied: with size 3 and
    // a block of 'b', the text must be "bbb". With 512 bytes of 'a' the terminator needs a byte
    // beyond the block.
    size_t size;
    std::string data;
    std::string want;
  } cases[] = {
      {"size 0 gives an empty text", 0, "", ""},
      {"no NUL within a whole block", 512, std::string(512, 'a'), std::string(512, 'a')},
      {"no NUL within a partial block, padding not zero", 3, std::string(512, 'b'), "bbb"},
      {"a NUL within the size ends the text", 6, std::string("ab\0cd\0", 6), "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    for (char flag : {'L', 'K'}) {
      MemorySource src(Header("././@LongLink", flag, 0, c.size).block() + padded(c.data) +
                       Header("member", '2').block() + end_blocks());
      tar_handle *t = src.open();
      ASSERT_EQ(th_read(t), TAR_OK);
      // The text belongs to the handle and lasts only until the next th_read, so it is compared
      // before that call.
      const char *text = flag == 'L' ? t->long_name : t->long_link;
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.want);
      // The next call releases the records and reports the end.
      EXPECT_EQ(th_read(t), TAR_END);
      EXPECT_EQ(t->long_name, nullptr);
      EXPECT_EQ(t->long_link, nullptr);
      tar_close(t);
    }
  }
}

// The type bits come from the flag only when the mode field has none: 0644 with '2' gives 0120644,
// but 0100755 with '2' stays a regular file.
TEST(ThGetMode, Table) {
  struct Case {
    const char *mode;
    char flag;
    const char *name;
    uint32_t want;
  } cases[] = {
      {"0000644", '2', "l", 0120644},
      {"0000644", '3', "c", 0020644},
      {"0000644", '4', "b", 0060644},
      {"0000755", '5', "d", 0040755},
      {"0000666", '6', "p", 0010666},
      {"0000755", '\0', "d/", 0040755},
      {"0000644", '\0', "f", 0100644},
      {"0000644", '0', "f/", 0100644},  // only NUL looks at the slash
      {"0000644", '1', "h", 0100644},
      {"0000644", '7', "c", 0100644},
      {"0000644", 'x', "x", 0100644},
      {"0100755", '2', "f", 0100755},  // type bits already there win
      {"0007777", '0', "f", 0107777},  // set-user-ID, set-group-ID and sticky kept
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.flag + " " + c.name);
    // No source is needed, because the header is filled in directly and nothing is read.
    tar_handle *t = tar_new(nullptr, nullptr, 0);
    const Header h = Header(c.name, c.flag).mode_text(c.mode);
    t->header = h.h;
    EXPECT_EQ(th_get_mode(t), c.want);
    tar_close(t);
  }
}

TEST(TarHandle, NewAndClose) {
  MemorySource src("");
  tar_handle *t = tar_new(&src, &src.ops, 42);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ops, &src.ops);
  EXPECT_EQ(t->context, &src);
  EXPECT_EQ(t->long_name, nullptr);
  EXPECT_EQ(t->long_link, nullptr);
  // Set to an unusual value to show that tar_close hands back the callback's own result.
  src.close_result = -7;
  EXPECT_EQ(tar_close(t), -7);
  EXPECT_EQ(src.closed, 1);

  // The first callback, close, is null. tar_close must then return 0, and the counter stays at 1
  // from the handle closed before.
  tar_source_ops no_close{nullptr, src.ops.read};
  EXPECT_EQ(tar_close(tar_new(&src, &no_close, 0)), 0);
  EXPECT_EQ(src.closed, 1);
}

TEST(TarHandle, CloseReleasesRecordsOfAFailedRead) {
  // The leak checker of the sanitizer build catches a record left behind.
  MemorySource src(long_record('K', "target") + long_record('L', "name"));
  tar_handle *t = src.open();
  EXPECT_EQ(th_read(t), TAR_TRUNCATED);
  // The link read before the failure is still held by the handle, so tar_close is what has to free
  // it.
  EXPECT_NE(t->long_link, nullptr);
  tar_close(t);
}

TEST(TarStatus, EveryValueHasItsOwnName) {
  std::set<std::string> seen;
  // Relies on the values running without gaps from TAR_OK to TAR_SPECIAL. A status added after
  // TAR_SPECIAL must become the new bound here and below.
  for (int v = TAR_OK; v <= TAR_SPECIAL; v++) {
    const std::string name = tar_status_name(static_cast<tar_status>(v));
    EXPECT_EQ(name.find("unknown"), std::string::npos) << v;
    // insert reports false in second when the name was already there, which is how two values
    // sharing a name are caught.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(std::string(tar_status_name(static_cast<tar_status>(TAR_SPECIAL + 1))),
            "unknown tar status");
}

TEST(TarBlockRead, RetriesShortReads) {
  // 812 bytes: one full block and 300 more, so the second read comes up short and the third finds
  // nothing.
  const std::string data = header("f") + std::string(300, 'x');
  for (size_t chunk : {size_t{1}, size_t{100}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemorySource src(data, chunk);
    tar_handle *t = src.open();
    char buf[512];
    // With a chunk of 1 this takes many reads from the source, yet the caller must see one whole
    // block.
    EXPECT_EQ(tar_block_read(t, buf), 512);
    EXPECT_EQ(memcmp(buf, data.data(), 512), 0);
    EXPECT_EQ(tar_block_read(t, buf), 300);  // the data ends inside the block
    EXPECT_EQ(tar_block_read(t, buf), 0);
    tar_close(t);
  }
}

}  // namespace
