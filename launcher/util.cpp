#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/error.h"
#include "launcher/internal.h"

char *path_join(const char *head, const char *tail) {
  char *joined = nullptr;
  if (asprintf(&joined, "%s/%s", head, tail) < 0) error(2, 0, "Failed to allocate path string");
  return joined;
}

void setenv_or_die(const char *variable, const char *setting) {
  if (setenv(variable, setting, 1) != 0) error(2, errno, "Error setting %s=%s", variable, setting);
}

namespace {

void note(int *first_error, int err) {
  if (*first_error == 0) *first_error = err;
}

// Removes the entry name of the directory parent and, for a directory,
// everything below it; links are removed as links, never followed. The walk
// goes on past an entry that cannot go, keeping the first failure.
void remove_entry(int parent, const char *name, int *first_error);

bool named(const char *name, const char *const *names, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (strcmp(name, names[i]) == 0) return true;
  return false;
}

// Removes the entries of the open directory fd (which it closes) but those
// named in skip[0, n_skip).
void remove_children(int fd, const char *const *skip, size_t n_skip, int *first_error) {
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    note(first_error, errno);
    close(fd);
    return;
  }
  while (const dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
        named(e->d_name, skip, n_skip))
      continue;
    remove_entry(fd, e->d_name, first_error);
  }
  closedir(dir);
}

void remove_entry(int parent, const char *name, int *first_error) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return note(first_error, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name, 0) != 0) note(first_error, errno);
    return;
  }
  // The program may have taken its own rights away (mode 0); the owner may
  // give them back. fstatat just saw a directory, not a link, and the open
  // below refuses a link should one have taken its place since.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)fchmodat(parent, name, S_IRWXU, 0);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    note(first_error, errno);
  else
    remove_children(fd, nullptr, 0, first_error);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0) note(first_error, errno);
}

}  // namespace

int remove_tree(const char *dir_path) {
  int first_error = 0;
  remove_entry(AT_FDCWD, dir_path, &first_error);
  errno = first_error;
  return first_error == 0 ? 0 : -1;
}

int remove_tree_except(const char *dir_path, const char *const *skip, size_t n_skip) {
  int first_error = 0;
  const int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    note(&first_error, errno);
  else
    remove_children(fd, skip, n_skip, &first_error);
  errno = first_error;
  return first_error == 0 ? 0 : -1;
}
