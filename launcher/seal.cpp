// A cache entry is read-only to its programs: no run may change what the
// next one sees. The view refuses their changing calls under the entry;
// the missing write bits stop what does not go through it (a program of
// another C library, a host program given a path there), for every user
// but root.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "launcher/internal.h"

namespace {

// Takes the write bits off path when it is a file or directory; links have
// no bits of their own.
int seal_one(const char *path, const struct stat &st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0222) == 0) return 0;
  return fchmodat(AT_FDCWD, path, mode & ~mode_t{0222}, 0) != 0 ? errno : 0;
}

// The names of the directory at path, each ended by '\0', in one heap
// buffer; the directory is closed again before the caller goes down, so the
// walk holds one descriptor whatever the depth (a launcher may run with
// only a few).
int read_names(const char *path, char **out, size_t *out_len) {
  DIR *d = opendir(path);
  if (d == nullptr) return errno;
  char *names = nullptr;
  size_t len = 0, cap = 0;
  int err = 0;
  errno = 0;
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const size_t n = strlen(e->d_name) + 1;
    if (len + n > cap) {
      cap = (cap + n) * 2;
      char *grown = static_cast<char *>(realloc(names, cap));
      if (grown == nullptr) {
        err = ENOMEM;
        break;
      }
      names = grown;
    }
    memcpy(names + len, e->d_name, n);
    len += n;
  }
  if (err == 0 && errno != 0) err = errno;
  closedir(d);
  if (err != 0) {
    free(names);
    return err;
  }
  *out = names;
  *out_len = len;
  return 0;
}

// Depth first: a directory keeps its write bit until all below it is done.
// path is a PATH_MAX buffer holding len bytes of the directory's path; dev
// is the entry's file system.
int seal_dir(char *path, size_t len, const struct stat &st, dev_t dev) {
  char *names = nullptr;
  size_t names_len = 0;
  int first = read_names(path, &names, &names_len);
  for (size_t at = 0; first == 0 && at < names_len; at += strlen(names + at) + 1) {
    const char *name = names + at;
    const size_t n = strlen(name);
    if (len + 1 + n >= PATH_MAX) {
      first = ENAMETOOLONG;
      break;
    }
    path[len] = '/';
    memcpy(path + len + 1, name, n + 1);
    struct stat child;
    int err = fstatat(AT_FDCWD, path, &child, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    // What another file system mounted here holds is not the entry's.
    if (err == 0 && child.st_dev == dev)
      err =
          S_ISDIR(child.st_mode) ? seal_dir(path, len + 1 + n, child, dev) : seal_one(path, child);
    path[len] = '\0';
    if (err != 0) first = err;
  }
  free(names);
  if (first != 0) return first;
  return seal_one(path, st);
}

}  // namespace

int seal_tree(const char *dir) {
  char path[PATH_MAX];
  const size_t len = strlen(dir);
  if (len >= sizeof path) return ENAMETOOLONG;
  memcpy(path, dir, len + 1);
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return seal_dir(path, len, st, st.st_dev);
}
