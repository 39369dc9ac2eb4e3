// The walk is by path strings, from "/" down: that is sound because each
// component is examined only once every directory above it has passed,
// and a passed directory can be changed by root and the trusted user alone.
#include "launcher/trusted_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on one lookup

trusted_status examine(const char *component, uid_t uid, trusted_report *out, struct stat *st) {
  if (lstat(component, st) != 0) {
    out->sys_errno = errno;
    return TRUSTED_SYSTEM;
  }
  out->owner = st->st_uid;
  out->mode = st->st_mode;
  if (st->st_uid != 0 && st->st_uid != uid) return TRUSTED_OTHER_OWNER;
  if (S_ISLNK(st->st_mode)) return TRUSTED_OK;
  if (!S_ISDIR(st->st_mode)) return TRUSTED_NOT_DIR;
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st->st_mode & S_ISVTX) == 0)
    return TRUSTED_WRITABLE;
  return TRUSTED_OK;
}

}  // namespace

trusted_status check_trusted_dir(const char *path, uid_t uid, trusted_report *out) {
  trusted_report local;
  if (out == nullptr) out = &local;
  out->component[0] = '\0';
  out->sys_errno = 0;
  out->owner = 0;
  out->mode = 0;
  if (path == nullptr || path[0] != '/') return TRUSTED_NOT_ABSOLUTE;

  // done: the directories passed so far, links resolved ("" stands for "/");
  // rest: what is still to walk, a link's target spliced in front of it.
  char done[sizeof out->component];
  char rest[sizeof out->component];
  size_t done_len = 0;
  done[0] = '\0';
  if (strlen(path) >= sizeof rest) return TRUSTED_TOO_LONG;
  strcpy(rest, path);

  struct stat st;
  strcpy(out->component, "/");
  if (trusted_status s = examine("/", uid, out, &st); s != TRUSTED_OK) return s;

  int links = 0;
  const char *p = rest;
  for (;;) {
    while (*p == '/') p++;
    if (*p == '\0') return TRUSTED_OK;
    const char *end = strchrnul(p, '/');
    const size_t len = static_cast<size_t>(end - p);
    if (len == 1 && p[0] == '.') {
      p = end;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      // The parent of a passed directory was passed before it.
      while (done_len > 0 && done[done_len - 1] != '/') done_len--;
      if (done_len > 0) done_len--;
      done[done_len] = '\0';
      p = end;
      continue;
    }
    if (done_len + 1 + len >= sizeof out->component) return TRUSTED_TOO_LONG;
    memcpy(out->component, done, done_len);
    out->component[done_len] = '/';
    memcpy(out->component + done_len + 1, p, len);
    out->component[done_len + 1 + len] = '\0';
    if (trusted_status s = examine(out->component, uid, out, &st); s != TRUSTED_OK) return s;

    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return TRUSTED_LOOP;
      char target[sizeof rest];
      const ssize_t n = readlink(out->component, target, sizeof target);
      if (n < 0) {
        out->sys_errno = errno;
        return TRUSTED_SYSTEM;
      }
      const size_t tail = strlen(end);
      if (static_cast<size_t>(n) + tail >= sizeof rest) return TRUSTED_TOO_LONG;
      // end points into rest: the tail moves first, then the target goes
      // in front of it.
      memmove(rest + n, end, tail + 1);
      memcpy(rest, target, static_cast<size_t>(n));
      if (n > 0 && target[0] == '/') {
        done_len = 0;
        done[0] = '\0';
      }
      p = rest;
      continue;
    }
    done_len += 1 + len;
    memcpy(done, out->component, done_len + 1);
    p = end;
  }
}

const char *trusted_status_name(trusted_status status) {
  switch (status) {
    case TRUSTED_OK:
      return "trusted";
    case TRUSTED_NOT_ABSOLUTE:
      return "not an absolute path";
    case TRUSTED_NOT_DIR:
      return "not a directory";
    case TRUSTED_OTHER_OWNER:
      return "owned by another user";
    case TRUSTED_WRITABLE:
      return "writable by group or others and not sticky";
    case TRUSTED_LOOP:
      return "one link too many (a loop?)";
    case TRUSTED_TOO_LONG:
      return "too long";
    case TRUSTED_SYSTEM:
      return "not accessible";
  }
  return "unknown status";
}
