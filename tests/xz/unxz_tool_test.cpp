// corvane-unxz from the outside: output, exit status and the error line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/xz/xz_test_util.h"

namespace {

struct run_result {
  int status;
  bytes out;
  std::string err;
};

// Runs the tool through the shell, with both output streams sent to files in dir that the next
// call overwrites. args is pasted in as it is, so it can carry options, quoted names and a
// redirection of stdin.
run_result run_tool(const temp_dir &dir, const std::string &args) {
  std::string cmd = std::string("'") + CORVANE_BIN_DIR + "/corvane-unxz' " + args + " > '" +
                    dir.file("stdout") + "' 2> '" + dir.file("stderr") + "'";
  int rc = system(cmd.c_str());
  run_result r;
  // A death by signal becomes 128 plus its number, 139 for signal 11, so it can't pass for the
  // exit codes 0, 1 and 2 expected below.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  r.out = read_file(dir.file("stdout"));
  bytes e = read_file(dir.file("stderr"));
  r.err.assign(e.begin(), e.end());
  return r;
}

struct UnxzTool : testing::Test {
  static void SetUpTestSuite() { xz_crc32_init(); }
  void SetUp() override {
    data = text_data(200000, 11);
    // Blocks of 70000, 70000 and 60000 bytes, so the cut and the damage below are made to a file
    // of several blocks.
    xz = xz_compress(data, "-6 --block-size=70000");
    write_file(dir.file("good.xz"), xz);
    write_file(dir.file("short.xz"), bytes(xz.begin(), xz.begin() + long(xz.size() / 2)));
    bytes bad = xz;
    // XOR with a nonzero value is certain to change the byte.
    bad[xz.size() / 2] ^= 0x55;
    write_file(dir.file("bad.xz"), bad);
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
    run_result r = run_tool(dir, std::string(v) + " '" + dir.file("good.xz") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.err, "");
  }
  // Without a file name, or with - in its place, the input comes from stdin.
  run_result r = run_tool(dir, "< '" + dir.file("good.xz") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == data);
  r = run_tool(dir, "- < '" + dir.file("good.xz") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == data);
}

TEST_F(UnxzTool, DecoderFailuresExitOneWithTheResultName) {
  // A truncated file gives XZ_BUF_ERROR when decoded in steps, where more input could still come,
  // but XZ_DATA_ERROR in one-shot mode, which has all the input it will get. The limit of 4096 is
  // far below the 8 MiB dictionary of preset -6.
  struct Row {
    std::string args, err;
  } rows[] = {
      {"'" + dir.file("short.xz") + "'",
       "corvane-unxz: " + dir.file("short.xz") + ": XZ_BUF_ERROR\n"},
      {"--mode one-shot '" + dir.file("short.xz") + "'",
       "corvane-unxz: " + dir.file("short.xz") + ": XZ_DATA_ERROR\n"},
      {"'" + dir.file("bad.xz") + "'", "corvane-unxz: " + dir.file("bad.xz") + ": XZ_DATA_ERROR\n"},
      {"--in-chunk 1 < '" + dir.file("short.xz") + "'", "corvane-unxz: (stdin): XZ_BUF_ERROR\n"},
      {"--dict-limit 4096 '" + dir.file("good.xz") + "'",
       "corvane-unxz: " + dir.file("good.xz") + ": XZ_MEMLIMIT_ERROR\n"},
      {"< /dev/null", "corvane-unxz: (stdin): XZ_BUF_ERROR\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args);
    run_result r = run_tool(dir, row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    // What was decoded before the failure is written, and is right.
    ASSERT_LE(r.out.size(), data.size());
    // Compares only as far as the output goes; the size check above keeps that within data.
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin()));
  }
  // The multi-call modes keep the bytes decoded before a truncation.
  EXPECT_GT(run_tool(dir, "'" + dir.file("short.xz") + "'").out.size(), 0u);
}

TEST_F(UnxzTool, ThreadsDecodeAsOneDecoderDoes) {
  // Blocks with their sizes in the headers, so that they split.
  const bytes mt = xz_compress(data, "-6 -T2 --block-size=30000");
  write_file(dir.file("mt.xz"), mt);
  bytes bad = mt;
  bad[mt.size() / 2] ^= 0x55;
  write_file(dir.file("mt-bad.xz"), bad);
  // Five bytes off the end reach only into the 12-byte stream footer, so every block is whole
  // although the stream is incomplete.
  write_file(dir.file("mt-short.xz"), bytes(mt.begin(), mt.begin() + long(mt.size() - 5)));
  for (const char *file : {"mt.xz", "mt-bad.xz", "mt-short.xz", "good.xz", "bad.xz"}) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
    std::string quoted = "'";
    quoted += dir.file(file);
    quoted += "'";
    // The run without --threads sets the status, message and output that the threaded runs are
    // held to.
    const run_result one = run_tool(dir, quoted);
    for (const char *threads : {"0", "2", "5"}) {
      SCOPED_TRACE(std::string(file) + " with --threads " + threads);
      std::string args = "--threads ";
      args += threads;
      args += " ";
      args += quoted;
      run_result r = run_tool(dir, args);
      EXPECT_EQ(r.status, one.status);
      EXPECT_EQ(r.err, one.err);
      if (one.status == 0) {
        EXPECT_TRUE(r.out == data);
      } else {
        // Only verified blocks are written, so perhaps less than one decoder writes.
        ASSERT_LE(r.out.size(), one.out.size());
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), one.out.begin()));
      }
    }
  }
}

TEST_F(UnxzTool, UsageErrorsExitTwo) {
  // The leading space lets options be put straight in front, and makes good + good two separate
  // file arguments.
  const std::string good = " '" + dir.file("good.xz") + "'";
  // Options before the file, built by appending (GCC 12 warns falsely on
  // "literal" + std::string here).
  auto with_file = [&](const char *opts) { return std::string(opts) + good; };
  // Unknown options, bad values, clashing options, a second file, a missing file and a directory
  // all count as usage errors. 4294967296 is 2^32, one more than 32 bits can hold.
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
      "'" + dir.file("missing.xz") + "'",
      "'" + dir.path + "'",
  };
  for (const auto &args : rows) {
    SCOPED_TRACE(args);
    run_result r = run_tool(dir, args);
    EXPECT_EQ(r.status, 2);
    // rfind from position 0 can match only at the start, so the message has to begin with the
    // tool's name.
    EXPECT_EQ(r.err.rfind("corvane-unxz: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
