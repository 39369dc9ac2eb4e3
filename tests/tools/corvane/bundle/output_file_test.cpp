// The bundle's output file: nothing at the output's name until it is
// complete, nothing left beside it, and never over anything but a regular
// file, on the unnamed-file path and on the named-temporary one.
#include "tools/corvane/bundle/internal/output_file.h"
#include "tools/corvane/bundle/internal/scratch_dir.h"
#include "tools/corvane/elfedit/elfedit.h"

#include <signal.h>
#include <stdlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d != nullptr ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  if (d != nullptr) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputFile, InPlaceOnlyWhenComplete) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
    temp_dir d;
    ptest::write_file(d / "out", "the old bundle");
    const std::string body = "0123456789abcdef";
    {
      corvane::output_file f;
      std::string err;
      ASSERT_TRUE(f.create(d / "out", &err, unnamed)) << err;
      EXPECT_EQ(f.unnamed(), unnamed);
      ASSERT_TRUE(f.write(reinterpret_cast<const uint8_t *>(body.data()), body.size(), &err));
      std::vector<std::string> during = entries(d.path());
      if (unnamed) {
        EXPECT_EQ(during, std::vector<std::string>{"out"});
      } else {
        // The temporary is held, so that no other run sweeps it.
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[1].rfind("out.corvane-", 0), 0u);
        int fd = open((d / during[1]).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
      }
      EXPECT_EQ(ptest::read_file(d / "out"), "the old bundle");
      const uint8_t head[] = {'H', 'E', 'A', 'D'};
      ASSERT_TRUE(f.commit(head, sizeof head, &err)) << err;
    }
    EXPECT_EQ(ptest::read_file(d / "out"), "HEAD456789abcdef");
    struct stat st;
    ASSERT_EQ(stat((d / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"out"});
  }
}

TEST(OutputFile, DroppedWithoutCommitAndNeverOverOtherFiles) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
    temp_dir d;
    std::string err;
    {
      corvane::output_file f;
      ASSERT_TRUE(f.create(d / "out", &err, unnamed)) << err;
      ASSERT_TRUE(f.write(reinterpret_cast<const uint8_t *>("x"), 1, &err));
    }
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{});
    // A FIFO at the output's name is refused at the start, and also when
    // it appears while the bundle is written.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    {
      corvane::output_file f;
      EXPECT_FALSE(f.create(d / "fifo", &err, unnamed));
      EXPECT_NE(err.find("is not a regular file (a FIFO)"), std::string::npos) << err;
    }
    {
      corvane::output_file f;
      ASSERT_TRUE(f.create(d / "late", &err, unnamed)) << err;
      ASSERT_EQ(mkfifo((d / "late").c_str(), 0644), 0);
      EXPECT_FALSE(f.commit(reinterpret_cast<const uint8_t *>("x"), 1, &err));
      EXPECT_NE(err.find("is not a regular file (a FIFO)"), std::string::npos) << err;
    }
    struct stat st;
    ASSERT_EQ(lstat((d / "late").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"fifo", "late"}));
  }
}

// The handlers remove the named temporary (the path taken where the file
// system has no unnamed files) and the scratch directory, then the signal
// ends the process as it would have.
TEST(OutputFile, SignalRemovesTheTemporaryAndTheScratchDirectory) {
  // Forked at the statement, so that the child works in this test's directory.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    temp_dir d;
    ASSERT_EQ(mkdir((d / "tmp").c_str(), 0700), 0);
    EXPECT_EXIT(
        {
          corvane::interrupt_install();
          corvane::output_file f;
          corvane::scratch_dir s;
          std::string err;
          if (!f.create(d / "out", &err, false) || !s.create(d / "tmp", &err)) _exit(3);
          ptest::write_file(s.file("libc.so.6"), "a copy");
          if (!f.write(reinterpret_cast<const uint8_t *>("x"), 1, &err)) _exit(4);
          if (entries(d.path()).size() != 2 || entries(d / "tmp").size() != 1) _exit(5);
          raise(sig);
          _exit(6);
        },
        testing::KilledBySignal(sig), "");
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"tmp"});
    EXPECT_EQ(entries(d / "tmp"), std::vector<std::string>{});
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
