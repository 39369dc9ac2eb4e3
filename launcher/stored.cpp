// The stored executables of a bundle (git's helpers, a plugin host): the
// record lists them, and each is patched like the program, so that it runs
// under the bundled loader and libraries with its own file as
// /proc/self/exe.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "contract/bundle_contract.h"
#include "contract/view_record.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "launcher/memory.h"

namespace {

// The record whole, or null when the bundle has none.
char *read_record(const char *path, size_t *out_len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    error(2, errno, "Failed to open %s", path);
  }
  size_t cap = 4096, len = 0;
  auto *text = static_cast<char *>(malloc(cap + 1));
  for (;;) {
    if (text == nullptr) error(2, 0, "Failed to allocate %zu bytes for %s", cap, path);
    if (len == cap) {
      cap *= 2;
      text = static_cast<char *>(realloc(text, cap + 1));
      continue;
    }
    ssize_t n = read(fd, text + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error(2, errno, "Failed to read %s", path);
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  text[len] = '\0';
  *out_len = len;
  return text;
}

}  // namespace

void patch_stored_programs(const char *dir, const char *interp_path, const char *rpath) {
  char *record_path = path_join(dir, contract::VIEW_RECORD);
  size_t len = 0;
  char *text = read_record(record_path, &len);
  free(record_path);
  if (text == nullptr) return;
  char *bundle = realpath(dir, nullptr);
  if (bundle == nullptr) error(2, errno, "Failed to get realpath for %s", dir);
  const size_t bundle_len = strlen(bundle);
  // A record that does not read whole is refused before anything is
  // patched: a damaged one must not leave some programs patched.
  view_record_reader r;
  view_record_line l;
  view_record_status s = view_record_open(&r, text, len);
  while (s == VIEW_RECORD_OK) s = view_record_next(&r, &l);
  if (s != VIEW_RECORD_END)
    error(2, 0, "Invalid %s in %s: %s", contract::VIEW_RECORD, dir, view_record_status_name(s));
  (void)view_record_open(&r, text, len);
  while (view_record_next(&r, &l) == VIEW_RECORD_OK) {
    if (l.kind != VIEW_LINE_EXEC) continue;
    // The reader checked the path: absolute, no "." or "..", no NUL.
    char *p = strndup(l.path, l.path_len);
    if (p == nullptr) error(2, 0, "Failed to allocate path string");
    char *joined = path_join(dir, p + 1);
    char *real = memory_realpath(joined);
    if (real == nullptr) error(2, errno, "Failed to get realpath for %s", joined);
    if (strncmp(real, bundle, bundle_len) != 0 || real[bundle_len] != '/')
      error(2, 0, "Stored program %s is outside of bundle directory %s", real, bundle);
    patch_program(real, interp_path, rpath);
    free(real);
    free(joined);
    free(p);
  }
  free(bundle);
  free(text);
}
