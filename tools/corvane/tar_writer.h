// Writes a GNU-format tar stream in memory: headers with magic "ustar  ",
// a 0 byte at offset 345 (the launcher's reader takes a path prefix from
// there), GNU long-name and long-link records for long texts, and the
// end-of-archive blocks padded to a 10240-byte record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

class tar_writer {
 public:
  // Each returns false with err when the member cannot be represented (a
  // file of 2 GiB or more, an empty name); the stream is then unchanged.
  [[nodiscard]] bool add_file(const std::string &name, unsigned mode, const void *data,
                              uint64_t size, int64_t mtime, std::string *err);
  // A directory member; its name gets a trailing slash.
  [[nodiscard]] bool add_directory(const std::string &name, unsigned mode, int64_t mtime,
                                   std::string *err);
  [[nodiscard]] bool add_symlink(const std::string &name, const std::string &target, int64_t mtime,
                                 std::string *err);
  // Appends the end-of-archive blocks; call once, last.
  void finish();

  const std::vector<uint8_t> &bytes() const { return out_; }
  std::vector<uint8_t> &bytes() { return out_; }
  size_t members() const { return members_; }

 private:
  void header(const std::string &name, unsigned mode, uint64_t size, int64_t mtime, char type,
              const std::string &link);
  void long_record(char type, const std::string &text);

  std::vector<uint8_t> out_;
  size_t members_ = 0;
};

}  // namespace corvane
