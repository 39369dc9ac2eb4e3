// The view record parser and the path mapping on arbitrary bytes: the
// first line of paths after the magic is the record, the rest are paths to
// map. Mapped paths are either the path itself or the bundle's copy of a
// normalized path inside a tree; unmapping that copy gives the path back.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "preload/view/view_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char DIR_[] = "/tmp/corvane-FUZZ00";
  const char *text = reinterpret_cast<const char *>(data);
  // The record, then "\n\n", then paths one a line.
  const char *cut = static_cast<const char *>(memmem(text, size, "\n\n", 2));
  size_t record_len = cut != nullptr ? static_cast<size_t>(cut - text) + 1 : size;
  view_table t;
  if (view_table_parse(&t, DIR_, text, record_len) != 0) {
    if (t.n_trees != 0 || t.trees != nullptr) abort();
    return 0;
  }
  for (size_t i = 1; i < t.n_trees; i++)  // sorted, none inside the one before
    if (strncmp(t.trees[i].path, t.trees[i - 1].path, t.trees[i - 1].len) == 0 &&
        t.trees[i].path[t.trees[i - 1].len] == '/')
      abort();
  size_t at = record_len + (cut != nullptr ? 1 : 0);
  while (at < size) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', size - at));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - (text + at)) : size - at;
    std::string path(text + at, strnlen(text + at, n));
    at += n + 1;
    if (path.size() >= VIEW_PATH_MAX) continue;
    char buf[VIEW_PATH_MAX];
    for (const char *base : {static_cast<const char *>(nullptr), "/usr/lib", "/"}) {
      int inside = 0;
      errno = 0;
      const char *r =
          view_map_place(&t, base, base != nullptr && base[1] == '\0', path.c_str(), buf, &inside);
      if (r == nullptr && errno != ENAMETOOLONG) abort();  // the one failure
      if (r == nullptr || r == path.c_str()) continue;
      if (inside) {
        // The bundle's copy of a path inside a tree, as given or normalized.
        char norm[VIEW_PATH_MAX];
        if (strncmp(r, DIR_, sizeof DIR_ - 1) != 0 ||
            view_normalize(r + sizeof DIR_ - 1, norm) == (size_t)-1 ||
            view_classify(&t, norm) != VIEW_INSIDE)
          abort();
      }
      if (r != buf || strlen(r) >= VIEW_PATH_MAX) abort();
      if (strncmp(r, DIR_, sizeof DIR_ - 1) != 0) {
        if (r[0] != '/') abort();  // the host's path, made absolute
        continue;
      }
      std::string copy = r;
      // Unmapped: a path inside a tree, or a directory above one.
      if (view_unmap(&t, copy.data()) == 1 && view_classify(&t, copy.c_str()) == VIEW_HOST) abort();
    }
  }
  view_table_free(&t);
  return 0;
}
