// Directory helpers of the extractor and our strlcpy.
#include <libgen.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tar/internal.h"

using namespace tar_internal;

size_t corvane::strlcpy(char *dst, const char *src, size_t size) {
  const size_t len = strlen(src);
  if (size != 0) {
    const size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

int mkdirs_for(const char *path) {
  char *copy = strdup(path);
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // dirname may return a pointer into the copy or a static ".".
  const int rc = mkdirhier(dirname(copy));
  const int saved = errno;
  free(copy);
  errno = saved;
  return rc;
}

int mkdirhier(const char *path) {
  char buf[kPathMax];
  if (corvane::strlcpy(buf, path, sizeof(buf)) >= sizeof(buf)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  bool created = false;
  // Each leading part ends where a non-empty component ends; cutting the copy
  // there keeps a leading "/" and lets repeated or trailing slashes pass.
  for (size_t i = 0; buf[i] != '\0'; i++) {
    if (buf[i] == '/') continue;
    if (buf[i + 1] != '/' && buf[i + 1] != '\0') continue;
    const char saved = buf[i + 1];
    buf[i + 1] = '\0';
    const int rc = mkdir(buf, 0777);
    buf[i + 1] = saved;
    if (rc == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return created ? 0 : 1;
}
