// What the resolver and the bundle writer need to know of an ELF object: its
// class and machine, its loader, and its dynamic section (DT_NEEDED,
// DT_RPATH, DT_RUNPATH, DT_SONAME, DF_1_NODEFLIB). Reads 64-bit
// little-endian objects in full; of anything else only the identification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/corvane/elfedit/bytes.h"

namespace corvane {

enum : uint16_t { ELF_MACHINE_X86_64 = 62, ELF_MACHINE_AARCH64 = 183 };

struct elf_info {
  uint8_t elf_class = 0;  // 1: 32-bit, 2: 64-bit
  uint8_t data = 0;       // 1: little-endian, 2: big-endian
  uint16_t type = 0;      // ET_EXEC 2, ET_DYN 3
  uint16_t machine = 0;
  bool has_dynamic = false;            // PT_DYNAMIC present
  std::optional<std::string> interp;   // PT_INTERP text
  std::vector<std::string> needed;     // DT_NEEDED, in order
  std::optional<std::string> rpath;    // DT_RPATH (the last one)
  std::optional<std::string> runpath;  // DT_RUNPATH (the last one)
  std::optional<std::string> soname;   // DT_SONAME
  uint64_t flags_1 = 0;                // DT_FLAGS_1
  bool runpath_present = false;        // any DT_RUNPATH entry
  int rpath_count = 0;                 // DT_RPATH entries

  bool same_target(const elf_info &o) const {
    return elf_class == o.elf_class && data == o.data && machine == o.machine;
  }
  bool nodeflib() const { return (flags_1 & 0x800) != 0; }
};

// Reads the identification and, for 64-bit little-endian objects, the
// program headers and the dynamic section. False with err when the bytes are
// not an ELF object, when a 64-bit little-endian one fails elf_open (header,
// tables, section names) or when a string lies outside its table; out is
// then unchanged.
[[nodiscard]] bool elf_read_info(byte_view file, elf_info *out, std::string *err);

// True when the object's dynamic symbol table defines name (a symbol with a
// section index, any version). False when it does not or cannot be read.
bool elf_defines_symbol(byte_view file, const std::string &name);

// "an executable", "a shared object", "a relocatable object" ... for messages.
const char *elf_type_name(uint16_t type);

// "x86_64", "aarch64" or a number for machines the project has no launcher
// for.
std::string elf_machine_name(uint16_t machine);

}  // namespace corvane
