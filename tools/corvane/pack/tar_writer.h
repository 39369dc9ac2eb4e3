// Plans a GNU-format tar stream and writes it piece by piece: headers with
// magic "ustar  ", a 0 byte at offset 345 (the launcher's reader takes a path
// prefix from there), GNU long-name and long-link records for long texts, and
// the end-of-archive blocks padded to a 10240-byte record. Headers and small
// data are kept in memory; members added from files are read only while the
// stream is written, a piece at a time, so no member is ever held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/pack/byte_sink.h"

namespace corvane {

class tar_writer {
 public:
  // Each returns false with err when the member cannot be represented (a
  // file of 2 GiB or more, an empty name) or, for add_file_from, the file
  // is no regular file; the stream is then unchanged.
  [[nodiscard]] bool add_file(const std::string &name, unsigned mode, const void *data,
                              uint64_t size, int64_t mtime, std::string *err);
  // A directory member; its name gets a trailing slash.
  [[nodiscard]] bool add_directory(const std::string &name, unsigned mode, int64_t mtime,
                                   std::string *err);
  // A member whose data is path's content, read when the stream is written;
  // the file must keep the size it has now.
  [[nodiscard]] bool add_file_from(const std::string &name, unsigned mode, const std::string &path,
                                   int64_t mtime, std::string *err);
  [[nodiscard]] bool add_symlink(const std::string &name, const std::string &target, int64_t mtime,
                                 std::string *err);
  // Appends the end-of-archive blocks; call once, last.
  void finish();

  // Bytes of the whole stream.
  uint64_t size() const;
  size_t members() const { return members_; }

  // Hands the stream to sink in order, in pieces of at most 1 MiB. False
  // with err when a file cannot be read or no longer has its planned size,
  // or when sink refuses.
  [[nodiscard]] bool write(const byte_sink &sink, std::string *err) const;
  // The whole stream in memory.
  [[nodiscard]] bool bytes(std::vector<uint8_t> *out, std::string *err) const;

 private:
  // File data goes in at offset at of meta_.
  struct file_slot {
    uint64_t at;
    std::string path;
    uint64_t size;
  };

  void header(const std::string &name, unsigned mode, uint64_t size, int64_t mtime, char type,
              const std::string &link);
  void long_record(char type, const std::string &text);
  [[nodiscard]] bool check_file(const std::string &name, uint64_t size, std::string *err) const;

  std::vector<uint8_t> meta_;  // everything but the data of files added from disk
  std::vector<file_slot> files_;
  uint64_t file_bytes_ = 0;
  size_t members_ = 0;
};

}  // namespace corvane
