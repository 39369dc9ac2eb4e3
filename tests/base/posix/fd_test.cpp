// The descriptor guard closes what it owns, once; write_all writes every
// byte through short writes (a pipe takes at most its buffer per call) and
// at an offset, and reports failures through errno.
#include "posix/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"

namespace {

TEST(Fd, GuardClosesOnceAndReleases) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    unique_fd r(fds[0]);
    unique_fd w(fds[1]);
    unique_fd moved(std::move(w));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), fds[1]);
    const int kept = r.release();
    EXPECT_EQ(kept, fds[0]);
  }
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "closed by the guard it moved to";
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "released, so left open";
  close(fds[0]);
}

TEST(Fd, WriteAllThroughShortWritesAndAtAnOffset) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  unique_fd r(fds[0]), w(fds[1]);
  std::vector<uint8_t> data(4u << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[1000];  // small reads, so the writer's calls are cut short
    for (ssize_t n; (n = read(r.get(), buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  });
  EXPECT_TRUE(write_all(w.get(), data.data(), data.size()));
  w.reset();
  reader.join();
  EXPECT_TRUE(got == data);

  temp_dir d;
  unique_fd f(open((d / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(write_all(f.get(), "xxxxxxxx", 8));
  ASSERT_TRUE(write_all(f.get(), "ab", 2, 3));
  char back[9] = {};
  ASSERT_EQ(pread(f.get(), back, 8, 0), 8);
  EXPECT_STREQ(back, "xxxabxxx");

  errno = 0;
  EXPECT_FALSE(write_all(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
