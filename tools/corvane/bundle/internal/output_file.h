// The bundle being written: never a partial file at the output's name, and
// nothing left beside it. The bytes go to an unnamed file in the output's
// directory (O_TMPFILE) that is given a name only once complete and then
// renamed over the output; where the file system has no unnamed files, to
// a named temporary beside the output, removed on failure, by the signal
// handlers (interrupt_set_file), or by a later run after a SIGKILL
// (leftovers.h).
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// True when output may be written: it does not exist, or it is a regular
// file (links followed). False with err naming what it is otherwise: a
// bundle never replaces a device node, a FIFO or a directory.
[[nodiscard]] bool check_output(const std::string &output, std::string *err);

class output_file {
 public:
  output_file() = default;
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  // Without commit, whatever was written is dropped.
  ~output_file();

  // Checks output, sweeps what killed runs left beside it and opens the
  // file to write. allow_unnamed false forces the named temporary (for
  // tests of that path). False with err.
  [[nodiscard]] bool create(const std::string &output, std::string *err, bool allow_unnamed = true);
  [[nodiscard]] bool write(const uint8_t *data, size_t n, std::string *err);
  // Flushes, puts head over the file's first bytes, makes it mode 0755 and
  // puts it in place of output, which is checked again first. False with
  // err; output is then as it was.
  [[nodiscard]] bool commit(const uint8_t *head, size_t n, std::string *err);
  // Whether the bytes go to an unnamed file.
  bool unnamed() const { return unnamed_; }

 private:
  bool fail(std::string *err);
  bool flush(std::string *err);
  bool write_all(const uint8_t *p, size_t n, std::string *err);
  bool link_unnamed(std::string *err);

  std::string output_, tmp_;  // tmp_: the temporary's name, while it has one
  int fd_ = -1;
  bool unnamed_ = false;
  std::vector<uint8_t> buf_;
};

}  // namespace corvane
