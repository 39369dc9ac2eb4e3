// A run in a noexec TMPDIR would spend the whole extraction only to fail at
// the exec: it is refused first, and the exec's report names the cause.
#include "launcher/noexec.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "launcher/error.h"

namespace {

bool on_noexec_mount(const char *path) {
  struct statvfs fs;
  return statvfs(path, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
}

const char kHint[] = "is on a file system mounted noexec; set TMPDIR to choose another place";

}  // namespace

bool tmpdir_noexec(const char *tmp_dir) {
  return on_noexec_mount(tmp_dir);
}

void refuse_memory_mode(const char *tmp_dir, bool noexec, const char *why) {
  // Status 3, as when the exec itself fails for it.
  if (noexec) error(3, 0, "TMPDIR %s %s (cannot run from memory: %s)", tmp_dir, kHint, why);
  error(3, 0, "CORVANE_MEMORY=1: cannot run from memory: %s", why);
  _exit(3);
}

void report_exec_failure(const char *path, int err, const char *tmp_dir, const char *dir,
                         bool kept) {
  // Mounted noexec after the check: the usual cause of "Permission denied".
  char hint[8192] = "";
  if (err == EACCES && tmp_dir != nullptr && dir != nullptr && on_noexec_mount(dir))
    snprintf(hint, sizeof hint, " (TMPDIR %s %s)%s%s%s", tmp_dir, kHint,
             kept ? " (bundle directory kept: " : "", kept ? dir : "", kept ? ")" : "");
  fprintf(stderr, "%s: Failed to execv() %s: %s%s\n", program_invocation_short_name, path,
          strerror(err), hint);
}
