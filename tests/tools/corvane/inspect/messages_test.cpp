// One fault, one message: the launcher running a damaged archive and the
// tools reading it say the same words for it, and say them once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "tests/tar/test_util.h"
#include "tests/tools/corvane/test_util.h"

namespace {

// Times needle occurs in text.
size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

std::string file_member(const std::string &name, const std::string &data) {
  return tartest::Header(name, '0', 0644, data.size()).block() + tartest::padded(data);
}

// The launcher of this build with section as its archive.
std::string launcher_with(const temp_dir &d, const std::string &name, const std::string &section) {
  const std::string sec = d / (name + ".sec");
  const std::string out = d / name;
  ptest::write_file(sec, section);
  run_result r = run({"objcopy", "--add-section", ".corvane.archive=" + sec,
                      ptest::bin_dir() + "/corvane-launcher", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return out;
}

TEST(Messages, LauncherAndToolsNameAFaultOnceAndAlike) {
  const std::string launcher = ptest::bin_dir() + "/corvane-launcher";
  if (!ptest::exists(launcher)) GTEST_SKIP() << "no launcher in this build";
  temp_dir d;
  const std::string good = file_member("a", "aaaa");
  std::string bad_sum = file_member("b", "bbbb");
  bad_sum[0] ^= 0x20;  // the name changes, the checksum stays
  struct row {
    const char *what;
    std::string section;
    std::string fault;  // what both say
    const char *tool;   // the command that reads the member
  } rows[] = {
      {"a header whose checksum fails", good + bad_sum + tartest::end_blocks(), "bad tar header",
       "list"},
      {"no archive at all", std::string(512, '7'), "not a tar, xz or zstd archive", "list"},
      // Bit 31 and more of the size field: a size no member of ours has.
      {"a size of 8 GiB less one",
       good + tartest::Header("f", '0').size_text("77777777777").block() + tartest::end_blocks(),
       "f: member of 2 GiB or more", "list"},
      {"a header cut short", good + bad_sum.substr(0, 300), "the archive ends early", "list"},
      {"a character device", tartest::Header("null", '3', 0666).device(1, 3).block() + good,
       "device nodes and FIFOs are not extracted", "extract"},
      {"a FIFO", tartest::Header("pipe", '6', 0644).block() + good,
       "device nodes and FIFOs are not extracted", "extract"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string l = launcher_with(d, "l", r.section);
    temp_dir tmp;
    run_result run_l = run({l}, {.env = {"TMPDIR=" + tmp.path()}});
    EXPECT_EQ(run_l.exit_status, 2);
    EXPECT_EQ(occurrences(run_l.err, r.fault), 1u) << run_l.err;
    EXPECT_EQ(std::count(run_l.err.begin(), run_l.err.end(), '\n'), 1) << run_l.err;
    std::vector<std::string> argv = {ptest::corvane(), r.tool, l};
    if (std::string(r.tool) == "extract") argv.push_back(d / "out");
    run_result run_t = run(argv);
    EXPECT_EQ(run_t.exit_status, 1);
    EXPECT_EQ(occurrences(run_t.err, r.fault), 1u) << run_t.err;
    EXPECT_EQ(std::count(run_t.err.begin(), run_t.err.end(), '\n'), 1) << run_t.err;
    EXPECT_EQ(run({"rm", "-rf", d / "out"}).exit_status, 0);
  }
}

// A file named as the launcher that cannot be used: its path once.
TEST(Messages, AnUnusableLauncherIsNamedOnce) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "plain", {});
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ptest::write_file(d / "text", "not an ELF file\n");
  for (const char *name : {"fifo", "text"}) {
    SCOPED_TRACE(name);
    run_result r =
        run({ptest::corvane(), "bundle", d / "plain", "-o", d / "out", "--launcher", d / name},
            {.timeout_ms = 60000});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(occurrences(r.err, d / name), 1u) << r.err;
    EXPECT_FALSE(ptest::exists(d / "out"));
  }
}

}  // namespace
