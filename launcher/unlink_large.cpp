// Unlinking a file just written frees its page-cache pages, about 6 ms per
// 100 MB here; a large bundle's few big libraries would take most of its
// cleanup one after another. They go on threads of their own, and the rest
// of the tree goes on this one meanwhile.
#include <dirent.h>
#include <errno.h>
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

// Everything in the directory but the large files.
struct rest_job {
  const char *dir_path;
  const char *skip[MAX_THREADS];
  size_t n_skip;
  removal_failure why;
};

void *remove_rest(void *arg) {
  auto *r = static_cast<rest_job *>(arg);
  r->why.error = 0;
  (void)remove_tree_except(r->dir_path, r->skip, r->n_skip, &r->why);
  return nullptr;
}

}  // namespace

int remove_bundle_tree(const char *dir_path, removal_failure *why) {
  // Over a mount the large files would be another's: remove_tree leaves it.
  if (is_mount_point(dir_path)) return remove_tree(dir_path, why);
  const int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return remove_tree(dir_path, why);
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return remove_tree(dir_path, why);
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
  // Without a large file one walk does it all, the directory itself included.
  if (count == 0) {
    closedir(dir);
    return remove_tree(dir_path, why);
  }
  // The largest first: it takes the longest.
  for (int i = 1; i < count; i++)
    for (int j = i; j > 0 && files[j - 1].size < files[j].size; j--) {
      const large_file t = files[j];
      files[j] = files[j - 1];
      files[j - 1] = t;
    }
  // The threads take no signals: the launcher's handlers run on this thread.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  // The rest of the tree on a thread, every large file but the largest on
  // one each, and the largest on this thread, which needs no waking up.
  rest_job rest = {dir_path, {}, 0, {}};
  for (int i = 0; i < count; i++) rest.skip[rest.n_skip++] = files[i].name;
  pthread_t rest_thread;
  const bool rest_started = pthread_create(&rest_thread, &attr, remove_rest, &rest) == 0;
  for (int i = 1; i < count; i++)
    files[i].started = pthread_create(&files[i].thread, &attr, unlink_one, &files[i]) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  for (int i = 0; i < count; i++)
    if (!files[i].started) unlink_one(&files[i]);
  if (rest_started)
    pthread_join(rest_thread, nullptr);
  else
    remove_rest(&rest);
  for (int i = 0; i < count; i++)
    if (files[i].started) pthread_join(files[i].thread, nullptr);
  closedir(dir);
  // The directory itself, and whatever a thread failed to unlink, which
  // remove_tree meets and reports.
  removal_failure last;
  const int rc = remove_tree(dir_path, &last);
  if (rest.why.error == 0) {
    if (why != nullptr) *why = last;
    return rc;
  }
  if (why != nullptr) {
    *why = rest.why;
    if (rc != 0) removal_merge(why, last);
  }
  errno = rest.why.error;
  return -1;
}
