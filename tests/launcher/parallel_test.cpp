// The launcher's archive paths end to end: the parallel and the sequential
// decoder unpack the same tree, and a member far larger than the memory the
// launcher may use still extracts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/launcher/harness.h"

namespace {

TEST(Parallel, EveryThreadCountUnpacksTheSameTree) {
  const std::string data = text_data(3 << 20, 1);
  struct {
    const char *name;
    const char *xz_flags;
  } const archives[] = {
      {"single-block", ""},
      {"two-blocks", "-T2 --block-size=3MiB"},
      {"many-blocks", "-T4 --block-size=128KiB"},
  };
  for (const auto &a : archives) {
    SCOPED_TRACE(a.name);
    std::string l =
        make_bundle(std::string("par-") + a.name, {.xz_flags = a.xz_flags, .payload = data});
    ASSERT_FALSE(l.empty());
    const std::string reference = unpacked(l, "1", "ref");
    EXPECT_NE(reference.find(" payload"), std::string::npos);
    for (const char *threads : {"0", "2", "3", "64"}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(unpacked(l, threads, "par"), reference);
    }
  }
}

TEST(Parallel, BadThreadSettingIsRefused) {
  std::string l = make_bundle("par-two-blocks", {.xz_flags = "-T2 --block-size=3MiB"});
  const std::string tmp = fresh_dir("bad-threads");
  for (const char *v : {"", "x", "-1", "1000"}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(v) + (keep ? ", CORVANE_KEEP_TEMPS" : ""));
      env_edits env = {"TMPDIR=" + tmp, std::string("CORVANE_THREADS=") + v};
      if (keep) env.push_back("CORVANE_KEEP_TEMPS=");
      run_result r = run({l}, {.env = env});
      ASSERT_EQ(r.term_signal, 0);
      EXPECT_EQ(r.exit_status, 2);
      // Refused before the directory exists: nothing is kept, nothing said of it.
      EXPECT_TRUE(matches(r.err, "^[^ ]+: CORVANE_THREADS must be a number from 0 to [0-9]+: " +
                                     std::string(v) + "\n$"))
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
    }
  }
}

TEST(Parallel, MemberLargerThanTheMemoryLimitExtracts) {
#ifdef CORVANE_LAUNCHER_DYNAMIC
  GTEST_SKIP() << "the sanitizers need more address space than the limit";
#endif
  if (emulated()) GTEST_SKIP() << "the limit would apply to the emulator";
  // 128 MiB of member data against a 48 MiB address-space limit: the 8 MiB
  // dictionary plus pieces on the sequential path, (4 + 2) blocks of 4 MiB
  // on the parallel one. Records that differ line by line compress fast.
  std::string data;
  data.reserve(128 << 20);
  for (unsigned n = 0; data.size() < (128u << 20); n++) {
    char line[64];
    snprintf(line, sizeof line, "record %08u of the payload, padded to a line\n", n);
    data += line;
  }
  data.resize(128 << 20);
  std::string l = make_bundle(
      "par-large",
      {.xz_flags = "--lzma2=preset=0,dict=8MiB -T2 --block-size=4MiB", .payload = data});
  ASSERT_FALSE(l.empty());
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const std::string tmp = fresh_dir("large");
    run_result r = run({"/bin/sh", "-c", "ulimit -v 49152 && exec \"$0\"", l},
                       {.env = {"TMPDIR=" + tmp,
                                "CORVANE_KEEP_TEMPS=", std::string("CORVANE_THREADS=") + threads}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto kept = list_dir(tmp);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(tmp + "/" + kept[0] + "/payload").size(), data.size());
    EXPECT_TRUE(read_file(tmp + "/" + kept[0] + "/payload") == data);
    sh_ok("rm -rf " + quote(tmp));
  }
}

}  // namespace
