/*
 * Opens an input and checks that it is of the wanted kind before handing it over. The type is read
 * from the open descriptor, not from the path, so it belongs to the very file the caller will
 * read. A failure carries the reason twice: behind the path, and alone.
 */
#include "tools/corvane/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

const char *file_kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

result<opened_input> open_input(const std::string &path, input_kind kind) {
  std::string reason;
  auto fail = [&](int fd) {
    if (fd >= 0) close(fd);
    return failure{path + ": " + reason, reason};
  };
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (kind == input_kind::directory ? O_DIRECTORY : 0);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    struct stat st;
    // ENOTDIR also arises when a parent is a file: for "a.txt/x" stat fails too, and the system's
    // text is used.
    if (errno == ENOTDIR && kind == input_kind::directory && stat(path.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode))
      reason = std::string("not a directory (") + file_kind_name(st.st_mode) + ")";
    else
      reason = errno == ELOOP ? "a link loop" : strerror(errno);
    return fail(-1);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reason = strerror(errno);
    return fail(fd);
  }
  const bool fits = kind == input_kind::directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!fits) {
    reason =
        std::string(kind == input_kind::directory ? "not a directory (" : "not a regular file (") +
        file_kind_name(st.st_mode) + ")";
    return fail(fd);
  }
  // Reads of a regular file or directory never block; the flag is kept off
  // anyway, so that nothing downstream sees EAGAIN.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    reason = strerror(errno);
    return fail(fd);
  }
  // The caller now owns the descriptor and must close it.
  return opened_input{fd, st};
}

std::string not_a_file_reason(const std::string &path, int saved_errno) {
  struct stat st;
  if (saved_errno == ELOOP) return "a link loop";
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::string("not a regular file (") + file_kind_name(st.st_mode) + ")";
  // stat may have changed errno, hence the value saved by the caller.
  return strerror(saved_errno);
}

}  // namespace corvane
