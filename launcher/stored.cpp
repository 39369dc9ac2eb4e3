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

// A listed path must name a file below the bundle directory: absolute,
// without "." or ".." components.
bool plain_path(const char *p, size_t n) {
  if (n < 2 || p[0] != '/' || memchr(p, '\0', n) != nullptr) return false;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && p[j] != '/') j++;
    size_t len = j - i - 1;
    if (len == 0 || (len == 1 && p[i + 1] == '.') ||
        (len == 2 && p[i + 1] == '.' && p[i + 2] == '.'))
      return false;
    i = j;
  }
  return true;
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
  static const char EXEC[] = "exec ";
  for (size_t i = 0; i < len;) {
    char *line = text + i;
    char *nl = static_cast<char *>(memchr(line, '\n', len - i));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : len - i;
    i += n + 1;
    if (n <= sizeof EXEC - 1 || memcmp(line, EXEC, sizeof EXEC - 1) != 0) continue;
    char *p = line + sizeof EXEC - 1;
    size_t pn = n - (sizeof EXEC - 1);
    if (!plain_path(p, pn)) error(2, 0, "Invalid stored program path in %s", contract::VIEW_RECORD);
    p[pn] = '\0';
    char *joined = path_join(dir, p + 1);
    char *real = memory_realpath(joined);
    if (real == nullptr) error(2, errno, "Failed to get realpath for %s", joined);
    if (strncmp(real, bundle, bundle_len) != 0 || real[bundle_len] != '/')
      error(2, 0, "Stored program %s is outside of bundle directory %s", real, bundle);
    patch_program(real, interp_path, rpath);
    free(real);
    free(joined);
  }
  free(bundle);
  free(text);
}
