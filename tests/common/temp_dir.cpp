/*
 * Makes uniquely named directories and removes whole trees. Removal works downwards through
 * directory descriptors, one recursion per entry, so names are resolved relative to the directory
 * just opened. Links are unlinked, not entered. A failure is remembered, but the rest is still
 * attempted.
 */
#include "tests/common/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

bool remove_at(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0;
  // A test may have taken the rights away; the owner (or root) gives them back.
  if ((st.st_mode & 0700) != 0700) fchmodat(dirfd, name, (st.st_mode & 07777) | 0700, 0);
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  // Names first: removing entries while reading the directory may skip some.
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  // The call stands before && ok, so an earlier failure does not skip the remaining entries.
  for (const std::string &n : names) ok = remove_at(fd, n.c_str()) && ok;
  // This closes fd as well, so it has to wait until the loop is done with it.
  closedir(d);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool remove_tree(const std::string &path) {
  return remove_at(AT_FDCWD, path.c_str());
}

temp_dir::temp_dir(const std::string &parent) {
  std::string base = parent;
  if (base.empty()) {
    const char *tmp = getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = base + "/corvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a directory " + tmpl);
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  if (getenv("CORVANE_KEEP_TEST_DIRS") == nullptr) remove_tree(path_);
}
