// SHA-256 checked against the system's sha256sum on generated data, cut at
// every kind of boundary; the cache record's parser on one valid record and
// a table of mutations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

// Hashes data in pieces of the given lengths, then the remainder in one last update, so the cuts
// need not add up to the data's length.
std::string hex_of(const std::string &data, const std::vector<size_t> &cuts) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  size_t at = 0;
  for (size_t cut : cuts) {
    // Cuts past the end shrink to what is left and become empty updates. Three bytes cut into 70
    // ones give three updates of one byte and 67 of none.
    if (cut > data.size() - at) cut = data.size() - at;
    sha256_update(&ctx, data.data() + at, cut);
    at += cut;
  }
  sha256_update(&ctx, data.data() + at, data.size() - at);
  uint8_t digest[SHA256_DIGEST_LEN];
  sha256_final(&ctx, digest);
  char hex[2 * SHA256_DIGEST_LEN + 1];
  sha256_hex(digest, hex);
  return hex;
}

// An empty result means that the command failed; the caller's check for 64 digits stops the test
// there.
std::string sha256sum_of(const temp_dir &dir, const std::string &data) {
  const std::string path = dir / "data";
  write_file(path, data);
  std::string out;
  if (!sh_ok("sha256sum < " + quote(path), &out)) return "";
  // sha256sum prints a file name after the 64 digits, which is dropped here.
  return out.substr(0, 64);
}

// Lengths around the padding's edges (55, 56, 63, 64 bytes mod 64) and a
// large one, each in one piece, byte by byte at the start, and in uneven
// pieces.
TEST(Sha256, MatchesSha256sum) {
  temp_dir dir;
  // A fixed seed makes the data the same on every run. It must not be zero, since the shifts and
  // xors below would then yield zeros forever.
  uint32_t x = 2463534242u;
  for (size_t len : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char &c : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::string want = sha256sum_of(dir, data);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(hex_of(data, {}), want);
    // Seventy single bytes carry the long inputs across the first 64-byte block boundary before
    // the rest arrives at once.
    EXPECT_EQ(hex_of(data, std::vector<size_t>(70, 1)), want);
    // 7 and 57 together complete a block, 64 is a whole block with nothing buffered, and 1 leaves
    // a byte behind. The 129 then fills that block, passes another and leaves 2 bytes. The zeros
    // check that empty updates change nothing.
    EXPECT_EQ(hex_of(data, {0, 7, 57, 64, 1, 129, 0, 3}), want);
  }
}

const char VALID[] =
    "corvane cache 1\n"
    "sha256 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "program usr/bin/python3.11\n";

// Takes the length from the string, so a NUL inside the text reaches the parser and the terminator
// of VALID does not.
cache_record_status parse(const std::string &text, cache_record *out) {
  return cache_record_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out);
}

TEST(CacheRecord, ParsesAValidRecord) {
  cache_record r;
  ASSERT_EQ(parse(VALID, &r), CACHE_RECORD_OK);
  EXPECT_STREQ(r.digest_hex, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The key is the digest's first 16 digits, and the name is the last component of the program
  // path.
  EXPECT_STREQ(r.key, "0123456789abcdef");
  EXPECT_STREQ(r.program, "usr/bin/python3.11");
  EXPECT_STREQ(r.name, "python3.11");
}

TEST(CacheRecord, FormatRoundTrips) {
  uint8_t digest[SHA256_DIGEST_LEN];
  // The first byte is 0 and the eighth is 259 mod 256, or 3, so the hex text must keep its leading
  // zeros.
  for (size_t i = 0; i < sizeof digest; i++) digest[i] = static_cast<uint8_t>(i * 37);
  char text[512];
  const size_t n = cache_record_format(digest, "sqlite3", text, sizeof text);
  ASSERT_GT(n, 0u);
  cache_record r;
  ASSERT_EQ(cache_record_parse(reinterpret_cast<uint8_t *>(text), n, &r), CACHE_RECORD_OK);
  char hex[65];
  sha256_hex(digest, hex);
  EXPECT_STREQ(r.digest_hex, hex);
  EXPECT_STREQ(r.name, "sqlite3");
  // The head and digest lines alone take 16 + 72 bytes, so 40 cannot hold the record and the
  // result is 0, not a shortened length.
  EXPECT_EQ(cache_record_format(digest, "sqlite3", text, 40), 0u) << "too small";
  char stamp[256];
  EXPECT_GT(cache_stamp_format(hex, stamp, sizeof stamp), 0u);
  EXPECT_EQ(cache_stamp_format(hex, stamp, 20), 0u);
}

TEST(CacheRecord, RefusesEachMutation) {
  const std::string valid = VALID;
  const std::string digest_line =
      "sha256 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  const std::string head = "corvane cache 1\n";
  struct row {
    const char *rule;
    std::string text;
    cache_record_status want;
  };
  // Each row keeps the lines before its fault valid, so the status shows which rule refused it.
  // The NUL row passes its length, 12, because a plain literal would end at the NUL and lose its
  // newline. The overlong program has a name of only 100 bytes, so it is the whole path that is
  // refused.
  const row rows[] = {
      {"empty", "", CACHE_RECORD_BAD_HEAD},
      {"another contract", "corvane cache 2\n" + valid.substr(head.size()), CACHE_RECORD_BAD_HEAD},
      {"head only", head, CACHE_RECORD_BAD_DIGEST},
      {"short digest", head + "sha256 0123\nprogram p\n", CACHE_RECORD_BAD_DIGEST},
      {"upper-case digest", head + "sha256 " + std::string(64, 'A') + "\nprogram p\n",
       CACHE_RECORD_BAD_DIGEST},
      {"digest without newline", head + "sha256 " + std::string(64, 'a'), CACHE_RECORD_BAD_DIGEST},
      {"no program line", head + digest_line, CACHE_RECORD_BAD_PROGRAM},
      {"program without newline", head + digest_line + "program p", CACHE_RECORD_BAD_PROGRAM},
      {"empty program", head + digest_line + "program \n", CACHE_RECORD_BAD_PROGRAM},
      {"absolute program", head + digest_line + "program /bin/p\n", CACHE_RECORD_BAD_PROGRAM},
      {"program through ..", head + digest_line + "program a/../p\n", CACHE_RECORD_BAD_PROGRAM},
      {"program through .", head + digest_line + "program ./p\n", CACHE_RECORD_BAD_PROGRAM},
      {"empty component", head + digest_line + "program a//p\n", CACHE_RECORD_BAD_PROGRAM},
      {"trailing slash", head + digest_line + "program a/\n", CACHE_RECORD_BAD_PROGRAM},
      {"control character", head + digest_line + "program a\tb\n", CACHE_RECORD_BAD_PROGRAM},
      {"NUL in program", head + digest_line + std::string("program a\0b\n", 12),
       CACHE_RECORD_BAD_PROGRAM},
      {"name with ':'", head + digest_line + "program a:b\n", CACHE_RECORD_BAD_NAME},
      {"name with '$'", head + digest_line + "program bin/$ORIGIN\n", CACHE_RECORD_BAD_NAME},
      {"name starting with '.'", head + digest_line + "program bin/.p\n", CACHE_RECORD_BAD_NAME},
      {"name too long", head + digest_line + "program " + std::string(201, 'n') + "\n",
       CACHE_RECORD_BAD_NAME},
      {"program too long",
       head + digest_line + "program " + std::string(1000, 'd') + "/" + std::string(100, 'n') +
           "\n",
       CACHE_RECORD_BAD_PROGRAM},
      {"trailing bytes", valid + "x", CACHE_RECORD_TRAILING},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.rule);
    cache_record r;
    // The fill shows whether a refused parse wrote to the record: 0x5a is 'Z', which no lower-case
    // hex digest can start with. Rows that fail late, such as the trailing byte, have a good
    // digest by then and must still leave it unwritten.
    memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(parse(w.text, &r), w.want);
    EXPECT_EQ(r.digest_hex[0], 0x5a) << "the record was changed";
    EXPECT_NE(std::string(cache_record_status_text(w.want)), "");
  }
}

}  // namespace
