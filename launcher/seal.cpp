// A cache entry is read-only to its programs: no run may change what the
// next one sees. The view refuses their changing calls under the entry;
// the missing write bits stop what does not go through it (a program of
// another C library, a host program given a path there), for every user
// but root.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include "launcher/internal.h"

namespace {

int first_error;

int seal_one(const char *path, const struct stat *st, int type, FTW *) {
  // Links have no bits of their own; what cannot be read is left as it is
  // (the program would fail on it in any run).
  if (type != FTW_F && type != FTW_D && type != FTW_DP) return 0;
  const mode_t mode = st->st_mode & 07777;
  if ((mode & 0222) == 0) return 0;
  if (fchmodat(AT_FDCWD, path, mode & ~mode_t{0222}, 0) != 0 && first_error == 0)
    first_error = errno;
  return 0;
}

}  // namespace

int seal_tree(const char *dir) {
  first_error = 0;
  // Depth first: a directory keeps its write bit until all below it is done.
  if (nftw(dir, seal_one, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH) != 0 && first_error == 0)
    first_error = errno;
  return first_error;
}
