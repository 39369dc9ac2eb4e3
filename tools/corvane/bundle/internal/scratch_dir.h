// The private directory where `corvane bundle` keeps the patched copies of
// the program and its libraries, in TMPDIR (or /tmp). It leaves no trace:
// removed with what it holds when the run ends, by the signal handlers when
// SIGINT, SIGTERM or SIGHUP end it, and, after a SIGKILL, by the next run
// (see leftovers.h).
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <string>

namespace corvane {

class scratch_dir {
 public:
  scratch_dir() = default;
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir();

  // Sweeps the scratch directories killed runs left in base (TMPDIR, or
  // /tmp), then makes a new one there (absolute path, so that no path
  // handed to patchelf can read as an option). False with err; nothing is
  // left then.
  [[nodiscard]] bool create(const std::string &base, std::string *err);
  // The path of a new file name in it.
  std::string file(const std::string &name) const;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace corvane
