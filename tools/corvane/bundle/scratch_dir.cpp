#include "tools/corvane/bundle/internal/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/corvane/bundle/internal/leftovers.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

// Not the "corvane-bundle-" of earlier versions: those hold no lock, and a
// sweep would take a live one of theirs for a leftover.
constexpr const char *SCRATCH_PREFIX = "corvane-scratch-";

scratch_dir::~scratch_dir() {
  if (fd_ < 0) return;
  interrupt_set_dir(-1, nullptr);
  empty_flat_dir(fd_);
  rmdir(path_.c_str());
  close(fd_);  // the lock goes with it, once the directory is gone
}

bool scratch_dir::create(const std::string &base, std::string *err) {
  sweep_leftovers(base, SCRATCH_PREFIX);
  std::string tmpl = base + "/" + SCRATCH_PREFIX + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    *err = "cannot create a scratch directory " + tmpl + ": " + strerror(errno);
    return false;
  }
  char *abs = realpath(tmpl.c_str(), nullptr);
  int fd = abs == nullptr ? -1 : open(abs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !hold_as_in_use(fd)) {
    *err = "cannot use the scratch directory " + tmpl + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    free(abs);
    rmdir(tmpl.c_str());
    return false;
  }
  path_ = abs;
  free(abs);
  fd_ = fd;
  interrupt_set_dir(fd_, path_.c_str());
  return true;
}

std::string scratch_dir::file(const std::string &name) const {
  return path_ + "/" + name;
}

}  // namespace corvane
