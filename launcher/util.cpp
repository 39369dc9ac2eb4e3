#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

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

int remove_tree_fn(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

}  // namespace

int remove_tree(const char *dir_path) {
  errno = 0;
  return nftw(dir_path, remove_tree_fn, 20, FTW_DEPTH | FTW_PHYS);
}
