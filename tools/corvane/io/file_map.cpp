/*
 * Reads a regular file through a private read-only mapping, or writes a buffer out to a file. A
 * mapping outlives its descriptor, which is therefore closed at once, leaving the destructor only
 * the unmapping.
 */
#include "tools/corvane/io/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/fd.h"

namespace corvane {

file_map::~file_map() {
  if (addr_ != nullptr) munmap(addr_, length_);
}

result<void> file_map::open(const std::string &path) {
  result<opened_input> in = open_input(path, input_kind::regular);
  if (!in) return failure{in.message(), in.reason()};
  // mmap rejects a length of 0, so an empty file succeeds with an empty view and no mapping.
  if (in->st.st_size == 0) {
    close(in->fd);
    view_ = byte_view{};
    return {};
  }
  const size_t size = static_cast<size_t>(in->st.st_size);
  void *addr = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in->fd, 0);
  // Saved because close may change errno.
  int saved = errno;
  close(in->fd);
  if (addr == MAP_FAILED) return failure{path + ": " + strerror(saved), strerror(saved)};
  addr_ = addr;
  length_ = size;
  view_ = byte_view{static_cast<const uint8_t *>(addr), length_};
  return {};
}

result<std::string> read_file(const std::string &path) {
  file_map m;
  if (result<void> r = m.open(path); !r) return failure{r.message()};
  return std::string(reinterpret_cast<const char *>(m.view().data), m.view().size);
}

result<void> write_file(const std::string &path, const void *data, size_t size, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure{path + ": " + strerror(errno)};
  if (!write_all(fd, data, size)) {
    const int saved = errno;
    close(fd);
    return failure{path + ": " + strerror(saved)};
  }
  // The mode given to open is cut by the umask and ignored for an existing file. fchmod sets it
  // exactly: 0755 under umask 077 is created as 0700 and ends as 0755.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) return failure{path + ": " + strerror(errno)};
  return {};
}

}  // namespace corvane
