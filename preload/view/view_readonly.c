/* A run from a cache entry: the entry is shared by every later run of its
 * bundle, so the view refuses every change under the stored trees and under
 * the entry itself with EROFS, as a read-only file system would, and no run
 * changes what the next one sees. The launcher stamps an entry
 * (CORVANE_CACHE_STAMP) before it publishes it, and only then; a run from a
 * fresh directory has no stamp and changes its own copy, as before. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "contract/view_record.h"
#include "preload/view/view_internal.h"

static int readonly;

void view_readonly_init(void) {
  char stamp[VIEW_PATH_MAX];
  if (view_g.dir == NULL || view_real.access == NULL ||
      (size_t)snprintf(stamp, sizeof stamp, "%s/%s", view_g.dir, CORVANE_CACHE_STAMP) >=
          sizeof stamp)
    return;
  readonly = view_real.access(stamp, F_OK) == 0;
}

int view_change_refused(void) {
  return readonly ? EROFS : 0;
}

/* The directory a relative name is taken from, as the kernel has it. */
static int real_base(int dirfd, char *out) {
  if (dirfd == AT_FDCWD)
    return view_real.getcwd != NULL && view_real.getcwd(out, VIEW_PATH_MAX) != NULL ? 0 : -1;
  return view_fd_path(dirfd, out);
}

int view_in_entry(int dirfd, const char *real) {
  if (!readonly || real == NULL) return 0;
  char joined[VIEW_PATH_MAX], norm[VIEW_PATH_MAX];
  const char *abs = real;
  if (real[0] != '/') {
    if (real_base(dirfd, joined) != 0) return 0;
    size_t b = strlen(joined), n = strlen(real);
    if (b + 1 + n + 1 > sizeof joined) return 0;
    joined[b] = '/';
    memcpy(joined + b + 1, real, n + 1);
    abs = joined;
  }
  if (view_normalize(abs, norm) == (size_t)-1) return 0;
  return strncmp(norm, view_g.dir, view_g.dir_len) == 0 &&
         (norm[view_g.dir_len] == '/' || norm[view_g.dir_len] == '\0');
}
