// How corvane reads to a new user: help for each command, progress on a
// terminal, and what the summary and -v say.
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

TEST(CliUsage, EachCommandHasItsOwnHelp) {
  for (const char *cmd : {"bundle", "list", "extract", "info", "verify"}) {
    for (const char *opt : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(cmd) + " " + opt);
      run_result r = run({ptest::corvane(), cmd, opt});
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out.rfind(std::string("usage: corvane ") + cmd + " ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
      // Only this command's usage, not the whole list.
      for (const char *other : {"bundle", "list", "extract", "info", "verify"}) {
        if (strcmp(other, cmd) != 0) {
          EXPECT_EQ(r.out.find(std::string("corvane ") + other + " "), std::string::npos) << r.out;
        }
      }
    }
  }
}

// The frames drawn on the terminal, in order: the pieces between carriage
// returns, trailing blanks cut, newline artefacts of the terminal left out.
std::vector<std::string> frames(const std::string &tty) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = tty.find('\r', pos)) != std::string::npos) {
    size_t end = tty.find_first_of("\r\n", ++pos);
    std::string f = tty.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!f.empty() && f.back() == ' ') f.pop_back();
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

TEST(CliUsage, ProgressStartsAtOnceAndRedrawsOnlyOnChange) {
  temp_dir d;
  const std::string cmd =
      quote(ptest::corvane()) + " bundle /usr/bin/sqlite3 --threads 1 -o " + quote(d / "s");
  auto t0 = std::chrono::steady_clock::now();
  run_result tty = run({"script", "-qec", cmd, "/dev/null"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(tty.exit_status, 0) << tty.err;
  std::vector<std::string> f = frames(tty.out);
  ASSERT_GE(f.size(), 3u) << tty.out;
  // The phases in their order, the first before anything else is done.
  EXPECT_EQ(f[0], "corvane: resolving") << tty.out;
  auto at = [&](const std::string &prefix) {
    return std::find_if(f.begin(), f.end(),
                        [&](const std::string &s) { return s.rfind(prefix, 0) == 0; }) -
           f.begin();
  };
  EXPECT_LT(at("corvane: resolving"), at("corvane: patching"));
  EXPECT_LT(at("corvane: patching"), at("corvane: compressing"));
  EXPECT_NE(std::find(f.begin(), f.end(), "corvane: compressing 100%"), f.end()) << tty.out;
  for (size_t i = 1; i < f.size(); ++i) EXPECT_NE(f[i], f[i - 1]) << "frame " << i;
  // At most ten a second, besides the three phase changes and the last.
  EXPECT_LE(static_cast<double>(f.size()), 10 * seconds + 5) << tty.out;

  // Off a terminal nothing of it is written.
  run_result plain = sh(cmd);
  ASSERT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain.out;
}

// The summary's counts are those corvane list shows, each named; -v lists
// the program too; one thread is "1 thread".
TEST(CliUsage, SummaryCountsWhatItNames) {
  temp_dir d;
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "data/a")));
  ptest::write_file(d / "data/a/one", "one\n");
  ptest::write_file(d / "data/two", "two\n");
  run_result r = run({ptest::corvane(), "bundle", "/usr/bin/sqlite3", "-o", d / "s", "-v",
                      "--threads", "1", "--data", d / "data"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  run_result list = run({ptest::corvane(), "list", d / "s"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  size_t files = 0, links = 0, dirs = 0;
  for (size_t pos = 0; pos < list.out.size(); pos = list.out.find('\n', pos) + 1) {
    files += list.out[pos] == '-';
    links += list.out[pos] == 'l';
    dirs += list.out[pos] == 'd';
  }
  std::string counts = std::to_string(files) + " files, " + std::to_string(dirs) +
                       " directories and " + std::to_string(links) + " links (" +
                       std::to_string(files + dirs + links) + " tar members)";
  EXPECT_NE(r.out.find(counts), std::string::npos) << counts << "\n" << r.out;
  EXPECT_NE(r.out.find(" (1 thread)\n"), std::string::npos) << r.out;
  // The program's own line: its name in the bundle and where it came from.
  EXPECT_NE(r.out.find("/usr/bin/sqlite3"), std::string::npos) << r.out;
  bool listed = false;
  for (size_t pos = 0; pos < r.out.size(); pos = r.out.find('\n', pos) + 1) {
    std::string line = r.out.substr(pos, r.out.find('\n', pos) - pos);
    if (line.rfind("  usr/bin/sqlite3 ", 0) == 0 &&
        line.find("/usr/bin/sqlite3 (the program)") != std::string::npos)
      listed = true;
  }
  EXPECT_TRUE(listed) << r.out;

  // Without data the only directories are those of the carried locale.
  r = run({ptest::corvane(), "bundle", "/usr/bin/sqlite3", "-o", d / "t", "--threads", "2"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  list = run({ptest::corvane(), "list", d / "t"});
  size_t locale_dirs = 0;
  for (size_t pos = 0; pos < list.out.size(); pos = list.out.find('\n', pos) + 1) {
    if (list.out[pos] != 'd') continue;
    const std::string line = list.out.substr(pos, list.out.find('\n', pos) - pos);
    EXPECT_NE(line.find(" .corvane.locale/"), std::string::npos) << line;
    ++locale_dirs;
  }
  if (locale_dirs == 0)
    EXPECT_EQ(r.out.find("directories"), std::string::npos) << r.out;
  else
    EXPECT_NE(r.out.find(", " + std::to_string(locale_dirs) + " directories and "),
              std::string::npos)
        << r.out;
  EXPECT_NE(r.out.find(" (2 threads)\n"), std::string::npos) << r.out;
}

}  // namespace
