#include "launcher/entry_objects.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = 4096;

// A growing heap buffer of text.
struct text_buf {
  char **data;
  size_t *len;
  size_t cap;
  bool append(const char *s, size_t n) {
    if (*len + n > cap) {
      size_t want = cap != 0 ? cap : 4096;
      while (want < *len + n) want *= 2;
      char *grown = static_cast<char *>(realloc(*data, want));
      if (grown == nullptr) return false;
      *data = grown;
      cap = want;
    }
    memcpy(*data + *len, s, n);
    *len += n;
    return true;
  }
};

// Whether the regular file name in dir starts with the ELF magic; *st
// gets its status.
bool is_elf(int dir, const char *name, struct stat *st) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4];
  const bool elf = fstat(fd, st) == 0 && S_ISREG(st->st_mode) &&
                   read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                   memcmp(magic,
                          "\x7f"
                          "ELF",
                          4) == 0;
  close(fd);
  return elf;
}

}  // namespace

bool entry_objects_list(int dir_fd, char **text, size_t *len) {
  text_buf out{text, len, *len};
  // The directories still to walk, as paths relative to dir_fd ("" for
  // itself), one heap string each: a walk by name holds one directory open
  // at a time, whatever the depth.
  char **queue = nullptr;
  size_t n_queue = 0, cap_queue = 0, next = 0;
  bool ok = true;
  auto push = [&](const char *rel) {
    if (n_queue == cap_queue) {
      cap_queue = cap_queue != 0 ? 2 * cap_queue : 16;
      auto **grown = static_cast<char **>(realloc(queue, cap_queue * sizeof *queue));
      if (grown == nullptr) return false;
      queue = grown;
    }
    queue[n_queue] = strdup(rel);
    return queue[n_queue++] != nullptr;
  };
  ok = push("");
  for (; ok && next < n_queue; next++) {
    const char *rel = queue[next];
    const int fd =
        openat(dir_fd, *rel != '\0' ? rel : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      ok = false;
      break;
    }
    while (const dirent *e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char path[kPathMax];
      const int n = snprintf(path, sizeof path, "%s%s%s", rel, *rel != '\0' ? "/" : "", e->d_name);
      // A name the line cannot hold is left unrecorded.
      if (n < 0 || static_cast<size_t>(n) >= sizeof path || strchr(e->d_name, '\n') != nullptr)
        continue;
      unsigned char type = e->d_type;
      struct stat st;
      if (type == DT_UNKNOWN) {
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (!push(path)) {
          ok = false;
          break;
        }
      } else if (type == DT_REG && is_elf(dirfd(dir), e->d_name, &st)) {
        char line[kPathMax + 96];
        const int m = snprintf(line, sizeof line, "elf %" PRIu64 " %" PRId64 " %ld %s\n",
                               static_cast<uint64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, path);
        if (m < 0 || static_cast<size_t>(m) >= sizeof line ||
            !out.append(line, static_cast<size_t>(m))) {
          ok = false;
          break;
        }
      }
    }
    const int saved = errno;
    closedir(dir);
    errno = saved;
  }
  for (size_t i = 0; i < n_queue; i++) free(queue[i]);
  free(queue);
  if (!ok && errno == 0) errno = ENOMEM;
  return ok;
}

bool entry_objects_check(int dir_fd, const char *list, size_t len, char *why, size_t cap) {
  const char *end = list + len;
  for (const char *p = list; p < end;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    char line[kPathMax + 96];
    const size_t n = static_cast<size_t>(nl - p);
    if (n >= sizeof line) {
      snprintf(why, cap, "its stamp has a line of %zu bytes", n);
      return false;
    }
    memcpy(line, p, n);
    line[n] = '\0';
    p = nl + 1;
    uint64_t size = 0;
    int64_t sec = 0;
    long nsec = 0;
    int path_at = 0;
    if (sscanf(line, "elf %" SCNu64 " %" SCNd64 " %ld %n", &size, &sec, &nsec, &path_at) != 3 ||
        path_at == 0 || line[path_at] == '\0') {
      snprintf(why, cap, "its stamp has a line that is not an object's");
      return false;
    }
    const char *path = line + path_at;
    struct stat st;
    const char *fault = nullptr;
    if (fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
      fault = errno == ENOENT ? "is missing" : strerror(errno);
    else if (!S_ISREG(st.st_mode))
      fault = "is no longer a regular file";
    else if (st.st_size == 0)
      fault = "is empty";
    else if (static_cast<uint64_t>(st.st_size) != size)
      fault = "has changed size";
    else if (st.st_mtim.tv_sec != sec || st.st_mtim.tv_nsec != nsec)
      fault = "has changed";
    if (fault != nullptr) {
      snprintf(why, cap, "%s %s", path, fault);
      return false;
    }
  }
  return true;
}
