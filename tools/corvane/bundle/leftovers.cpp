/*
 * Deletes temporaries whose maker has died, with flock(2) as the sign of life: the kernel drops
 * the lock when its last descriptor closes, so a lock that can be taken has no holder left. A
 * maker calls hold_as_in_use on its new descriptor and keeps that open. sweep_leftovers gathers
 * the matching names, then gives each to sweep_one, which checks owner, kind and lock before it
 * removes anything.
 */
#include "tools/corvane/bundle/internal/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {
namespace {

bool has_temp_shape(const char *name, const std::string &prefix) {
  if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char *rest = name + prefix.size();
  if (strlen(rest) != 6) return false;
  for (const char *c = rest; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
      return false;
  return true;
}

bool is_empty_dir(int fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate; the caller's fd stays
  // open and keeps its lock.
  int dup_fd = dup(fd);
  if (dup_fd < 0) return false;
  DIR *d = fdopendir(dup_fd);
  if (d == nullptr) {
    close(dup_fd);
    return false;
  }
  bool empty = true;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  closedir(d);
  return empty;
}

// Removes one candidate if nobody holds it.
void sweep_one(int dir_fd, const char *name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) return;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) return;
  int fd = openat(dir_fd, name,
                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
  if (fd < 0) return;
  // The name may have passed to another file between fstatat and openat; equal device and inode
  // numbers show that the owner and kind checked above belong to fd.
  struct stat now;
  if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const bool empty = is_dir ? is_empty_dir(fd) : now.st_size == 0;
    // An empty file made 5 seconds ago stays and one 60 seconds old goes, while one with content
    // goes at any age.
    const bool young = time(nullptr) - now.st_mtime < 60;
    if (!(empty && young)) {
      if (!is_dir)
        unlinkat(dir_fd, name, 0);
      else if (empty_flat_dir(fd) == 0)
        unlinkat(dir_fd, name, AT_REMOVEDIR);
    }
  }
  close(fd);
}

}  // namespace

bool hold_as_in_use(int fd) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void sweep_leftovers(const std::string &dir, const std::string &prefix) {
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir_fd < 0) return;
  std::vector<std::string> names;
  int list_fd = dup(dir_fd);
  DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (d == nullptr && list_fd >= 0) close(list_fd);
  if (d != nullptr) {
    while (dirent *e = readdir(d))
      if (has_temp_shape(e->d_name, prefix)) names.emplace_back(e->d_name);
    closedir(d);
  }
  for (const std::string &n : names) sweep_one(dir_fd, n.c_str());
  close(dir_fd);
}

}  // namespace corvane
