// A whole file mapped read-only, released on destruction.
#pragma once

#include <string>

#include "tools/corvane/elfedit/bytes.h"

namespace corvane {

class file_map {
 public:
  file_map() = default;
  file_map(const file_map &) = delete;
  file_map &operator=(const file_map &) = delete;
  ~file_map();

  // Maps path, a regular file (opened without blocking, see open_input); on
  // failure returns false with err naming the path and the reason (and the
  // reason alone in *why, as open_input gives it), and the object stays
  // empty.
  [[nodiscard]] bool open(const std::string &path, std::string *err, std::string *why = nullptr);
  byte_view view() const { return view_; }

 private:
  void *addr_ = nullptr;
  size_t length_ = 0;
  byte_view view_;
};

// Reads a whole file; false with err on failure.
[[nodiscard]] bool read_file(const std::string &path, std::string *out, std::string *err);
// Writes data to path (created or truncated, mode given); false with err.
[[nodiscard]] bool write_file(const std::string &path, const void *data, size_t size, unsigned mode,
                              std::string *err);

}  // namespace corvane
