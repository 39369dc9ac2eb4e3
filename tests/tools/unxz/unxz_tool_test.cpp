// corvane-unxz from the outside: output, exit status and the error line.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/common/process.h"
#include "tests/xz/xz_test_util.h"

using namespace xztest;

namespace {

// The tool run by a shell (args may redirect its stdin); its stdout as bytes.
struct tool_run : run_result {
  bytes data;
};

tool_run run_tool(const std::string &args) {
  tool_run t{sh(quote(std::string(CORVANE_BIN_DIR) + "/corvane-unxz") + " " + args), {}};
  t.data.assign(t.out.begin(), t.out.end());
  return t;
}

// The same with the file's bytes coming through a pipe, which cannot be
// mapped and is read whole instead.
tool_run run_tool_piped(const std::string &quoted_file, const std::string &args) {
  tool_run t{sh("cat " + quoted_file + " | " +
                quote(std::string(CORVANE_BIN_DIR) + "/corvane-unxz") + " " + args),
             {}};
  t.data.assign(t.out.begin(), t.out.end());
  return t;
}

struct UnxzTool : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
  void SetUp() override {
    data = text_bytes(200000, 11);
    xz = xz_compress(data, "-6 --block-size=70000");
    write_file(dir / "good.xz", xz);
    write_file(dir / "short.xz", bytes(xz.begin(), xz.begin() + long(xz.size() / 2)));
    bytes bad = xz;
    bad[xz.size() / 2] ^= 0x55;
    write_file(dir / "bad.xz", bad);
  }
  temp_dir dir;
  bytes data, xz;
};

TEST_F(UnxzTool, DecodesInEveryModeAndCut) {
  const char *variants[] = {
      "",
      "--mode on-demand",
      "--mode fixed",
      "--mode=one-shot",
      "--in-chunk 1 --out-chunk 1",
      "--mode fixed --in-chunk 7 --out-chunk=3",
      "--dict-limit 8388608 --out-chunk 65536",
  };
  for (const char *v : variants) {
    SCOPED_TRACE(v);
    tool_run r = run_tool(std::string(v) + " '" + dir / "good.xz" + "'");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.data == data);
    EXPECT_EQ(r.err, "");
  }
  tool_run r = run_tool("< '" + dir / "good.xz" + "'");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.data == data);
  r = run_tool("- < '" + dir / "good.xz" + "'");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.data == data);
}

TEST_F(UnxzTool, DecoderFailuresExitOneWithTheResultName) {
  struct Row {
    std::string args, err;
  } rows[] = {
      {quote(dir / "short.xz"), "corvane-unxz: " + dir / "short.xz" + ": XZ_BUF_ERROR\n"},
      {"--mode one-shot '" + dir / "short.xz" + "'",
       "corvane-unxz: " + dir / "short.xz" + ": XZ_DATA_ERROR\n"},
      {quote(dir / "bad.xz"), "corvane-unxz: " + dir / "bad.xz" + ": XZ_DATA_ERROR\n"},
      {"--in-chunk 1 < '" + dir / "short.xz" + "'", "corvane-unxz: (stdin): XZ_BUF_ERROR\n"},
      {"--dict-limit 4096 '" + dir / "good.xz" + "'",
       "corvane-unxz: " + dir / "good.xz" + ": XZ_MEMLIMIT_ERROR\n"},
      {"< /dev/null", "corvane-unxz: (stdin): XZ_BUF_ERROR\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args);
    tool_run r = run_tool(row.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, row.err);
    // What was decoded before the failure is written, and is right.
    ASSERT_LE(r.data.size(), data.size());
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin()));
  }
  // The multi-call modes keep the bytes decoded before a truncation.
  EXPECT_GT(run_tool(quote(dir / "short.xz")).data.size(), 0u);
}

TEST_F(UnxzTool, ThreadsDecodeAsOneDecoderDoes) {
  // Blocks with their sizes in the headers, so that they split.
  const bytes mt = xz_compress(data, "-6 -T2 --block-size=30000");
  write_file(dir / "mt.xz", mt);
  bytes bad = mt;
  bad[mt.size() / 2] ^= 0x55;
  write_file(dir / "mt-bad.xz", bad);
  write_file(dir / "mt-short.xz", bytes(mt.begin(), mt.begin() + long(mt.size() - 5)));
  for (const char *file : {"mt.xz", "mt-bad.xz", "mt-short.xz", "good.xz", "bad.xz"}) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
    std::string quoted = "'";
    quoted += dir / file;
    quoted += "'";
    const tool_run one = run_tool(quoted);
    for (const char *threads : {"0", "2", "5"}) {
      SCOPED_TRACE(std::string(file) + " with --threads " + threads);
      std::string args = "--threads ";
      args += threads;
      args += " ";
      args += quoted;
      const tool_run mapped = run_tool(args);
      // A file is mapped; a pipe is read first. Both name the input "(stdin)"
      // when it comes that way, so the pipe's message is matched to a pipe.
      const tool_run piped = run_tool_piped(quoted, std::string("--threads ") + threads);
      const tool_run one_piped = run_tool_piped(quoted, "");
      for (const auto &[r, base] : {std::pair{&mapped, &one}, std::pair{&piped, &one_piped}}) {
        EXPECT_EQ(r->exit_status, base->exit_status);
        EXPECT_EQ(r->err, base->err);
        if (base->exit_status == 0) {
          EXPECT_TRUE(r->data == data);
        } else {
          // Only verified blocks are written, so perhaps less than one decoder writes.
          ASSERT_LE(r->data.size(), base->data.size());
          EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), base->data.begin()));
        }
      }
    }
  }
}

TEST_F(UnxzTool, UsageErrorsExitTwo) {
  const std::string good = " '" + dir / "good.xz" + "'";
  // Options before the file, built by appending (GCC 12 warns falsely on
  // "literal" + std::string here).
  auto with_file = [&](const char *opts) { return std::string(opts) + good; };
  const std::string rows[] = {
      with_file("--bogus"),
      "--mode",
      with_file("--mode fast"),
      with_file("--in-chunk 0"),
      with_file("--out-chunk x"),
      with_file("--dict-limit -1"),
      with_file("--dict-limit 4294967296"),
      with_file("--mode one-shot --in-chunk 5"),
      with_file("--threads x"),
      with_file("--threads 65"),
      with_file("--threads 2 --mode fixed"),
      with_file("--threads 0 --out-chunk 7"),
      good + good,
      quote(dir / "missing.xz"),
      "'" + dir.path() + "'",
  };
  for (const auto &args : rows) {
    SCOPED_TRACE(args);
    tool_run r = run_tool(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.rfind("corvane-unxz: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.data.empty());
  }
  // A refused combination names the option that clashes with --threads.
  for (const char *opt : {"--mode fixed", "--in-chunk 5", "--out-chunk 7"}) {
    SCOPED_TRACE(opt);
    tool_run r = run_tool(std::string("--threads 0 ") + opt + good);
    const std::string name = std::string(opt).substr(0, std::string(opt).find(' '));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("--out-chunk: " + name + "\n"), std::string::npos) << r.err;
  }
}

// Asked for, the usage goes to standard output and the tool succeeds.
TEST_F(UnxzTool, HelpGoesToStandardOutput) {
  for (const char *opt : {"--help", "-h"}) {
    SCOPED_TRACE(opt);
    tool_run r = run_tool(opt);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind("usage: corvane-unxz ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// What xz writes by default (CRC64) and with --check=sha256 or crc32 gives
// the same bytes on every path; a damaged CRC64 is found; a reserved check
// is named.
TEST_F(UnxzTool, EveryCheckXzWrites) {
  for (const char *check : {"", "--check=crc64", "--check=sha256", "--check=crc32"}) {
    SCOPED_TRACE(*check ? check : "xz's default");
    const bytes xz6 = xz_compress(data, std::string("-6 -T2 --block-size=30000 ") + check);
    write_file(dir / "c.xz", xz6);
    const std::string quoted = quote(dir / "c.xz");
    for (const char *args : {"", "--mode fixed --in-chunk 3 --out-chunk 5", "--mode one-shot",
                             "--threads 0", "--threads 3"}) {
      SCOPED_TRACE(args);
      tool_run r = run_tool(std::string(args) + " " + quoted);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(r.data == data);
      r = run_tool_piped(quoted, args);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(r.data == data);
    }
  }
  // The last block's CRC64 field ends where the index starts.
  bytes bad = xz_compress(data, "-6");
  const size_t backward = (size_t(bad[bad.size() - 8]) | size_t(bad[bad.size() - 7]) << 8) + 1;
  bad[bad.size() - 12 - backward * 4 - 1] ^= 0x20;
  write_file(dir / "bad64.xz", bad);
  for (const char *args : {"", "--threads 0", "--in-chunk 1"}) {
    SCOPED_TRACE(args);
    tool_run r = run_tool(std::string(args) + " " + quote(dir / "bad64.xz"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "corvane-unxz: " + dir / "bad64.xz" + ": XZ_DATA_ERROR\n");
  }
  // Check ID 5 is reserved: the refusal says which check it cannot verify.
  bytes reserved = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x05};
  const uint32_t crc = xz_crc32(reserved.data() + 6, 2, 0);
  for (int i = 0; i < 4; ++i) reserved.push_back(uint8_t(crc >> (8 * i)));
  reserved.resize(100, 0);
  write_file(dir / "reserved.xz", reserved);
  tool_run r = run_tool(quote(dir / "reserved.xz"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "corvane-unxz: " + dir / "reserved.xz" +
                       ": the stream's check (ID 5, reserved) cannot be verified: "
                       "XZ_UNSUPPORTED_CHECK\n");
}

TEST_F(UnxzTool, VersionIsOneLine) {
  tool_run r = run_tool("--version");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.rfind("corvane-unxz ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
