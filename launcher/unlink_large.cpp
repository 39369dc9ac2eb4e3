// Unlinking a file just written frees its page-cache pages, about 9 ms per
// 100 MB here; a large bundle's few big libraries would take most of its
// cleanup one after another. They go on threads of their own first.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/internal.h"

namespace {

constexpr off_t LARGE_FILE = off_t{4} << 20;
constexpr int MAX_THREADS = 8;

struct large_file {
  int dir_fd;
  char name[256];
  off_t size;
  pthread_t thread;
  bool started;
};

void *unlink_one(void *arg) {
  auto *f = static_cast<large_file *>(arg);
  (void)unlinkat(f->dir_fd, f->name, 0);
  return nullptr;
}

}  // namespace

void unlink_large_files(const char *dir_path) {
  const int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  large_file files[MAX_THREADS];
  int count = 0;
  while (const dirent *e = readdir(dir)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const size_t len = strlen(e->d_name);
    struct stat st;
    if (len >= sizeof files[0].name || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size < LARGE_FILE)
      continue;
    // Keep the largest MAX_THREADS: replace the smallest kept when full.
    int slot = count;
    if (count == MAX_THREADS) {
      slot = 0;
      for (int i = 1; i < count; i++)
        if (files[i].size < files[slot].size) slot = i;
      if (files[slot].size >= st.st_size) continue;
    } else {
      count++;
    }
    files[slot].dir_fd = fd;
    memcpy(files[slot].name, e->d_name, len + 1);
    files[slot].size = st.st_size;
    files[slot].started = false;
  }
  // The threads take no signals: the launcher's handlers run on this thread.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  // The first goes on this thread, the others on their own.
  for (int i = 1; i < count; i++)
    files[i].started = pthread_create(&files[i].thread, &attr, unlink_one, &files[i]) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  for (int i = 0; i < count; i++)
    if (!files[i].started) unlink_one(&files[i]);
  for (int i = 0; i < count; i++)
    if (files[i].started) pthread_join(files[i].thread, nullptr);
  closedir(dir);
}
