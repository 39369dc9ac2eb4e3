// The rules every extraction applies to member paths and, when asked, to
// link targets; and the names of the statuses.
#include <cstring>

#include "tar/internal.h"

namespace {

// Calls f(component, length) for each component of path that is neither
// empty nor "."; stops early when f returns false.
template <typename F>
bool each_component(const char *path, F f) {
  for (const char *p = path; *p != '\0';) {
    const char *end = strchrnul(p, '/');
    const auto len = static_cast<size_t>(end - p);
    if (len != 0 && !(len == 1 && p[0] == '.') && !f(p, len)) return false;
    p = *end == '\0' ? end : end + 1;
  }
  return true;
}

bool is_dot_dot(const char *p, size_t len) {
  return len == 2 && p[0] == '.' && p[1] == '.';
}

}  // namespace

bool tar_member_path_safe(const char *path) {
  if (path[0] == '/') return false;
  return each_component(path, [](const char *p, size_t len) { return !is_dot_dot(p, len); });
}

bool tar_link_target_confined(const char *target, size_t link_depth) {
  if (target[0] == '\0' || target[0] == '/') return false;
  // Leading ".." climb real directories (the extractor never makes a path
  // through a link); after the first other component a ".." could climb out
  // of a directory that is a link.
  size_t ups = 0;
  bool descended = false;
  return each_component(target, [&](const char *p, size_t len) {
    if (!is_dot_dot(p, len)) {
      descended = true;
      return true;
    }
    return !descended && ++ups <= link_depth;
  });
}

const char *tar_status_name(tar_status status) {
  switch (status) {
    case TAR_OK:
      return "no error";
    case TAR_END:
      return "end of archive";
    case TAR_SYSTEM:
      return "system error";
    case TAR_NO_MEMORY:
      return "out of memory";
    case TAR_BAD_HEADER:
      return "bad tar header";
    case TAR_TRUNCATED:
      return "the archive ends early";
    case TAR_BAD_RECORD:
      return "bad long-name or long-link record";
    case TAR_BAD_SIZE:
      return "member of 2 GiB or more";
    case TAR_UNKNOWN_KIND:
      return "member of no known kind";
    case TAR_TOO_LONG:
      return "path too long";
    case TAR_OUTSIDE:
      return "outside the directory";
    case TAR_LINK_OUTSIDE:
      return "link target outside the directory";
    case TAR_SPECIAL:
      return "device nodes and FIFOs are not extracted";
  }
  return "unknown tar status";
}
