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

bool file_map::open(const std::string &path, std::string *err, std::string *why) {
  int fd = -1;
  struct stat st;
  if (!open_input(path, input_kind::regular, &fd, &st, err, why)) return false;
  if (st.st_size == 0) {
    close(fd);
    view_ = byte_view{};
    return true;
  }
  void *addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int saved = errno;
  close(fd);
  if (addr == MAP_FAILED) {
    *err = path + ": " + strerror(saved);
    if (why != nullptr) *why = strerror(saved);
    return false;
  }
  addr_ = addr;
  length_ = static_cast<size_t>(st.st_size);
  view_ = byte_view{static_cast<const uint8_t *>(addr), length_};
  return true;
}

bool read_file(const std::string &path, std::string *out, std::string *err) {
  file_map m;
  if (!m.open(path, err)) return false;
  out->assign(reinterpret_cast<const char *>(m.view().data), m.view().size);
  return true;
}

bool write_file(const std::string &path, const void *data, size_t size, unsigned mode,
                std::string *err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  if (!write_all(fd, data, size)) {
    *err = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace corvane
