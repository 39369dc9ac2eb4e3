/*
 * Builds each member by appending to one byte vector: long-text records where needed, a 512-byte
 * header, then the data padded to whole blocks. Every append here is a multiple of 512 bytes, so
 * the next header starts on a block boundary. The add methods check their input before the first
 * append.
 */
#include "tools/corvane/tar_writer.h"

#include <cstdio>
#include <cstring>

namespace corvane {
namespace {

constexpr size_t BLOCK = 512;
constexpr size_t RECORD = 10240;
// The launcher reads sizes as signed 32-bit numbers.
constexpr uint64_t MAX_MEMBER = (uint64_t{1} << 31) - 1;

// An octal number of width - 1 digits and a NUL.
void put_octal(uint8_t *field, size_t width, uint64_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
           static_cast<unsigned long long>(value));
  // With width 8, mode 0644 becomes "0000644" and a NUL. The 12-byte size field has 11 digits,
  // ample for MAX_MEMBER.
  memcpy(field, buf, width - 1);
  field[width - 1] = 0;
}

// Shorter text ends in a NUL because the header starts zeroed; longer text is cut, its full form
// having gone out in a long record.
void put_text(uint8_t *field, size_t width, const std::string &text) {
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace

void tar_writer::header(const std::string &name, unsigned mode, uint64_t size, int64_t mtime,
                        char type, const std::string &link) {
  uint8_t h[BLOCK] = {};
  put_text(h + 0, 100, name);
  put_octal(h + 100, 8, mode & 07777);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, mtime < 0 ? 0 : static_cast<uint64_t>(mtime));
  h[156] = static_cast<uint8_t>(type);
  put_text(h + 157, 100, link);
  memcpy(h + 257, "ustar  ", 8);  // GNU magic and version, NUL-terminated
  // Bytes 345 on stay 0: GNU keeps times there, the launcher a path prefix.
  memset(h + 148, ' ', 8);
  // The checksum is summed with its own field as spaces. It is at most 512 * 255 = 130560, octal
  // 377000, so six digits suffice.
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  char buf[8];
  snprintf(buf, sizeof buf, "%06o", sum);
  memcpy(h + 148, buf, 6);
  h[154] = 0;
  h[155] = ' ';
  out_.insert(out_.end(), h, h + BLOCK);
}

void tar_writer::long_record(char type, const std::string &text) {
  header("././@LongLink", 0644, text.size() + 1, 0, type, "");
  // The extra byte is the text's NUL, which the zero fill supplies: 511 characters take one block,
  // 512 take two.
  size_t padded = (text.size() + 1 + BLOCK - 1) / BLOCK * BLOCK;
  size_t at = out_.size();
  out_.resize(at + padded, 0);
  memcpy(out_.data() + at, text.data(), text.size());
}

bool tar_writer::add_file(const std::string &name, unsigned mode, const void *data, uint64_t size,
                          int64_t mtime, std::string *err) {
  if (name.empty()) {
    *err = "empty member name";
    return false;
  }
  if (size > MAX_MEMBER) {
    *err = name + ": " + std::to_string(size) + " bytes, members must be smaller than 2 GiB";
    return false;
  }
  // A name of 99 bytes still leaves room for a NUL in the 100-byte field. The record must directly
  // precede the header it names.
  if (name.size() > 99) long_record('L', name);
  header(name, mode, size, mtime, '0', "");
  size_t at = out_.size();
  // Resizing may move the buffer, so data must not point into it. An empty file adds no block, and
  // its data may be null.
  out_.resize(at + (size + BLOCK - 1) / BLOCK * BLOCK, 0);
  if (size > 0) memcpy(out_.data() + at, data, size);
  ++members_;
  return true;
}

bool tar_writer::add_directory(const std::string &name, unsigned mode, int64_t mtime,
                               std::string *err) {
  if (name.empty()) {
    *err = "empty member name";
    return false;
  }
  std::string n = name.back() == '/' ? name : name + "/";
  // Tested with the slash added: a 99-character name without one needs a long record.
  if (n.size() > 99) long_record('L', n);
  header(n, mode, 0, mtime, '5', "");
  ++members_;
  return true;
}

bool tar_writer::add_symlink(const std::string &name, const std::string &target, int64_t mtime,
                             std::string *err) {
  if (name.empty() || target.empty()) {
    *err = "empty link name or target";
    return false;
  }
  if (target.size() > 99) long_record('K', target);
  if (name.size() > 99) long_record('L', name);
  header(name, 0777, 0, mtime, '2', target);
  ++members_;
  return true;
}

void tar_writer::finish() {
  // Two zero blocks end the archive, then the total is rounded up: 1536 bytes become 2560, then
  // 10240.
  size_t end = out_.size() + 2 * BLOCK;
  end = (end + RECORD - 1) / RECORD * RECORD;
  out_.resize(end, 0);
}

}  // namespace corvane
