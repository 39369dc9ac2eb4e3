// The archive source under a process limit: worker threads that cannot be
// created lower the worker count, down to one decoder, and the bytes read
// stay the archive's, on the .xz and the zstd parallel paths alike.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "tests/archive/source_util.h"
#include "tests/archive/zstd_fixture.h"
#include "tests/tar/test_util.h"
#include "xz/xz.h"

namespace {

// Threads of this process that count against this user's RLIMIT_NPROC:
// those whose real uid is this user's (an emulator's own threads may have
// kept another).
size_t own_threads() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 4, "Uid:") == 0) n += std::stoul(line.substr(4)) == getuid();
  }
  closedir(d);
  return n;
}

// What a run under the limit saw, sent back from the child.
struct limited_run {
  int ready = 0;  // 1 once the child runs as its own user under the limit
  archive_layout layout;
  bool same_bytes = false;
  bool finished = false;
};

// Reads section whole through a source asking for 8 workers, in a child
// running as a user of its own (no other process has its uid, so
// RLIMIT_NPROC counts the child's threads only) with room for `spare`
// threads beside those it has.
limited_run run_limited(const std::string &section, const std::string &tar, unsigned spare) {
  limited_run r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  sourcetest::start_runtime_threads();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const uid_t uid = 0x70000000u + static_cast<uid_t>(getpid() & 0xffffff);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    const rlim_t limit = own_threads() + spare;
    const rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(1);
    limited_run out;
    out.ready = 1;
    archive_options opt;
    opt.threads = 8;
    opt.dict_limit = contract::DICT_LIMIT;
    archive_source *src = nullptr;
    if (archive_open(reinterpret_cast<const uint8_t *>(section.data()), section.size(), opt,
                     &src) != ARCHIVE_OK)
      _exit(1);
    out.layout = archive_get_layout(src);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = archive_tar_ops(src)->read(src, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
    out.same_bytes = n == 0 && got == tar;
    out.finished = archive_finish(src) == ARCHIVE_OK;
    archive_close(src);
    _exit(write(fds[1], &out, sizeof out) == sizeof out ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0 && read(fds[0], &r, sizeof r) != sizeof r) r.ready = 0;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return r;
}

TEST(TaskLimit, ThreadsThatCannotStartLowerTheWorkerCount) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to run as a user of its own: root ignores RLIMIT_NPROC, and "
                    "another user's count holds its other processes too";
  xz_crc32_init();
  temp_dir dir;
  const std::string tar = sourcetest::make_tar(dir);
  const struct {
    const char *name;
    std::string section;
  } archives[] = {
      {"xz", sourcetest::tool(dir, "xz", "--check=crc32 -6 -T4 --block-size=200KiB", tar)},
      {"zstd", zstdtest::seekable(tar, {.piece = 200 << 10})},
  };
  for (const auto &a : archives) {
    for (unsigned spare : {0u, 1u, 3u}) {
      SCOPED_TRACE(std::string(a.name) + ", room for " + std::to_string(spare) + " threads");
      const limited_run r = run_limited(a.section, tar, spare);
      ASSERT_EQ(r.ready, 1) << "could not run under the limit";
      // With no room for a worker, one decoder, as with one thread.
      EXPECT_EQ(r.layout.parallel, spare > 0);
      EXPECT_EQ(r.layout.workers, spare);
      EXPECT_TRUE(r.same_bytes);
      EXPECT_TRUE(r.finished);
    }
  }
}

}  // namespace
