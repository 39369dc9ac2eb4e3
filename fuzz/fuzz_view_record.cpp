// The view record's reader on arbitrary bytes: it ends, every line it
// returns lies inside the text and holds a path the reader promised (absolute,
// no NUL, no "." or ".." component, short enough), and once it refuses a
// line it keeps refusing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "contract/view_record.h"

namespace {

bool plain(const char *p, size_t n) {
  if (n == 0 || n >= CORVANE_VIEW_PATH_MAX || p[0] != '/' || memchr(p, '\0', n) != nullptr)
    return false;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && p[j] != '/') j++;
    const size_t len = j - i - 1;
    if ((len == 1 && p[i + 1] == '.') || (len == 2 && p[i + 1] == '.' && p[i + 2] == '.'))
      return false;
    i = j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  view_record_reader r;
  view_record_status s = view_record_open(&r, text, size);
  view_record_line l;
  size_t lines = 0;
  while (s == VIEW_RECORD_OK) {
    s = view_record_next(&r, &l);
    if (s != VIEW_RECORD_OK) break;
    if (++lines > size) abort();  // every line takes at least one byte
    if (l.kind == VIEW_LINE_LOCALES) {
      if (l.path != nullptr) abort();
      continue;
    }
    if (l.path < text || l.path_len > size ||
        l.path - text > static_cast<ptrdiff_t>(size - l.path_len))
      abort();
    if (!plain(l.path, l.path_len)) abort();
  }
  if (s == VIEW_RECORD_BAD_PATH || s == VIEW_RECORD_BAD_LINE) {
    const view_record_status again = view_record_next(&r, &l);
    if (again != s) abort();
  }
  return 0;
}
