/*
 * Wraps stdio, directory reading and inotify for tests. Writers report trouble as a failure of the
 * current test, while readers turn it into an empty result that the caller has to compare. The
 * wait combines a directory watch with a deadline on the monotonic clock, and falls back to short
 * sleeps while there is nothing to watch.
 */
#include "tests/common/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

void write_file(const std::string &path, std::string_view data, unsigned mode) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path << ": " << strerror(errno);
    return;
  }
  const bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
  // Closed even after a short write; buffered data that cannot reach the file may show up only as
  // an fclose error.
  const bool closed = fclose(f) == 0;
  EXPECT_TRUE(written && closed) << "cannot write " << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void write_file(const std::string &path, const std::vector<uint8_t> &data, unsigned mode) {
  write_file(path, std::string_view(reinterpret_cast<const char *>(data.data()), data.size()),
             mode);
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// Each round sets the watch if there is none, asks pred, then sleeps until an event or the
// deadline. pred is asked once more after the loop, so it must bear being repeated.
bool when_dir_changes(const std::string &dir, const std::function<bool()> &pred, int timeout_ms) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                        IN_MOVE_SELF | IN_ONLYDIR;
  // The deadline is fixed once, so a stream of unrelated events cannot stretch the wait.
  const long long deadline = monotonic_ms() + timeout_ms;
  int wd = -1;
  for (;;) {
    // Watched before the check, so that no change between the two is missed.
    if (fd >= 0 && wd < 0) wd = inotify_add_watch(fd, dir.c_str(), mask);
    if (pred()) break;
    const long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    if (wd < 0) {
      usleep(10 * 1000);
      continue;
    }
    pollfd p = {fd, POLLIN, 0};
    // A timeout or a signal goes back to the top, where pred and the time left are looked at
    // again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor is non-blocking, so this drains what is queued and then ends with an error
    // instead of hanging.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        // The directory went away or moved: watch whatever is there next.
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The guard matters when one batch holds several such events: after the first, wd is
          // already -1.
          if (wd >= 0) inotify_rm_watch(fd, wd);
          wd = -1;
        }
        // Records vary in length: a fixed header and then len bytes of name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  if (fd >= 0) close(fd);
  return pred();
}
