// The one descriptor guard and the one write-all loop, for the libraries
// and the tools. No exceptions, no allocation: the static launcher may use
// them too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Owns a file descriptor and closes it when it goes out of scope; -1 owns
// nothing. release() gives the descriptor up without closing it.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it owns (keeping errno) and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all n bytes of p to fd, at offset when offset >= 0 (pwrite) or at
// the file position otherwise, going on after EINTR and short writes. True
// when all were written; false with errno set otherwise (EIO when the
// system wrote nothing and gave no error). Bytes already written stay.
[[nodiscard]] inline bool write_all(int fd, const void *p, size_t n, off_t offset = -1) {
  const auto *b = static_cast<const uint8_t *>(p);
  while (n > 0) {
    const ssize_t w = offset >= 0 ? pwrite(fd, b, n, offset) : write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    b += w;
    n -= static_cast<size_t>(w);
    if (offset >= 0) offset += w;
  }
  return true;
}
