// Attaches a non-loaded section to a 64-bit little-endian ELF file without
// touching any loaded byte: the data, a grown copy of the section-name table
// and a new section header table are appended, and the ELF header is pointed
// at them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/bytes.h"

namespace corvane {

// Writes into out the file elf with a PROGBITS section name holding data
// (no address, no flags, alignment 1). False with err (elf_open's message
// when that is why) when elf is not a valid 64-bit little-endian ELF file,
// has no section-name table, or already holds a section of that name.
[[nodiscard]] bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                                      std::vector<uint8_t> *out, std::string *err);

}  // namespace corvane
