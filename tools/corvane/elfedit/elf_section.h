// Attaches a non-loaded section to a 64-bit little-endian ELF file without
// touching any loaded byte: the data, a grown copy of the section-name table
// and a new section header table are appended, and the ELF header is pointed
// at them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/elfedit/bytes.h"

namespace corvane {

// The same in pieces, so that the data can be streamed into a file of
// unknown final size: write header(n), the rest of the ELF file after its
// first 64 bytes, n bytes of data, then tail(n). Small sections known only
// once the data is written (add_after) follow it in tail(n).
class section_appender {
 public:
  // Checks elf as elf_attach_section does; false with err. elf must stay
  // mapped while the appender is used.
  [[nodiscard]] bool open(byte_view elf, const std::string &name, std::string *err);
  // The new first 64 bytes of the file, pointing at the table in tail().
  std::array<uint8_t, 64> header(uint64_t data_size) const;
  // What follows data_size bytes of data: the grown name table, padding to
  // 8 bytes and the section header table with the new entry last.
  std::vector<uint8_t> tail(uint64_t data_size) const;
  // Another section of the same kind, placed after the data, before the
  // name table; called before header() and tail(). False with err when the
  // name is taken.
  [[nodiscard]] bool add_after(const std::string &name, std::vector<uint8_t> bytes,
                               std::string *err);

 private:
  struct extra_section {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  uint64_t extras_size() const;
  size_t names_growth() const;

  byte_view elf_, names_, table_;
  std::string name_;
  std::vector<extra_section> extras_;
  uint16_t shnum_ = 0, shstrndx_ = 0;
};

// Writes into out the file elf with a PROGBITS section name holding data
// (no address, no flags, alignment 1). False with err (elf_open's message
// when that is why) when elf is not a valid 64-bit little-endian ELF file,
// has no section-name table, or already holds a section of that name.
[[nodiscard]] bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                                      std::vector<uint8_t> *out, std::string *err);

}  // namespace corvane
