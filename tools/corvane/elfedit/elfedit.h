// ELF editing, the layer above the producer's base (tools/corvane/io/io.h,
// which it includes, since every layer above reads ELF files through it):
// what the layers above need to know of an ELF object, attaching a section
// to one, and patching a program and its libraries through patchelf.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes/cursor.h"
#include "tools/corvane/io/io.h"

namespace corvane {

// ---- What the resolver and the bundle writer need to know of an ELF
// object: its class and machine, its loader, and its dynamic section
// (DT_NEEDED, DT_RPATH, DT_RUNPATH, DT_SONAME, DF_1_NODEFLIB). Reads 64-bit
// little-endian objects in full; of anything else only the identification.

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
// program headers and the dynamic section. A failure when the bytes are not
// an ELF object, when a 64-bit little-endian one fails elf_open (header,
// tables, section names) or when a string lies outside its table.
result<elf_info> elf_read_info(byte_view file);

// True when the object's dynamic symbol table defines name (a symbol with a
// section index, any version). False when it does not or cannot be read.
bool elf_defines_symbol(byte_view file, const std::string &name);

// "an executable", "a shared object", "a relocatable object" ... for messages.
const char *elf_type_name(uint16_t type);

// "x86_64", "aarch64" or a number for machines the project has no launcher
// for.
std::string elf_machine_name(uint16_t machine);

// ---- Attaching a non-loaded section to a 64-bit little-endian ELF file
// without touching any loaded byte: the data, a grown copy of the
// section-name table and a new section header table are appended, and the
// ELF header is pointed at them.

// In pieces, so that the data can be streamed into a file of unknown final
// size: write header(n), the rest of the ELF file after its first 64 bytes,
// n bytes of data, then tail(n). Small sections known only once the data is
// written (add_after) follow it in tail(n).
class section_appender {
 public:
  // A failure (elf_open's message when that is why) when elf is not a
  // valid 64-bit little-endian ELF file, has no section-name table, or
  // already holds a section of that name. elf must stay mapped while the
  // appender is used.
  result<void> open(byte_view elf, const std::string &name);
  // The new first 64 bytes of the file, pointing at the table in tail().
  std::array<uint8_t, 64> header(uint64_t data_size) const;
  // What follows data_size bytes of data: the grown name table, padding to
  // 8 bytes and the section header table with the new entry last.
  std::vector<uint8_t> tail(uint64_t data_size) const;
  // Another section of the same kind, placed after the data, before the
  // name table; called before header() and tail(). A failure when the
  // name is taken.
  result<void> add_after(const std::string &name, std::vector<uint8_t> bytes);

 private:
  struct extra_section {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  bool open_into(byte_view elf, const std::string &name, std::string *err);
  bool add_after_into(const std::string &name, std::vector<uint8_t> bytes, std::string *err);
  uint64_t extras_size() const;
  size_t names_growth() const;

  byte_view elf_, names_, table_;
  std::string name_;
  std::vector<extra_section> extras_;
  uint16_t shnum_ = 0, shstrndx_ = 0;
};

// ---- Patching through patchelf: gives a copy of the program the
// placeholders the launcher rewrites at run time, and strips bundled
// libraries of their own search paths and sets their DF_1_NODEFLIB; every
// result is read back and checked.

// Patches file in place: PT_INTERP of 256 'i', DT_RPATH of 256 'r' and no
// DT_RUNPATH, DF_1_NODEFLIB, and the names of first_needed, in that order,
// as its first DT_NEEDED entries. A failure when patchelf fails or the result does not
// hold what was asked.
result<void> patch_program_file(const std::string &file,
                                const std::vector<std::string> &first_needed);

// Replaces DT_NEEDED entries in place, each pair's first by its second.
// A failure when patchelf fails or an entry is not as asked after.
result<void> replace_needed(const std::string &file,
                            const std::vector<std::pair<std::string, std::string>> &renames);

// Makes a copy of a glibc loader blind to the host's library lists: its
// cache file ("/etc/ld.so.cache", which DF_1_NODEFLIB does not stop for
// directories other than the default ones) and "/etc/ld.so.preload". Each
// name, where it stands as a whole string, becomes the empty path, which
// open() refuses everywhere. Its value counts the names changed (0 for a
// loader that has neither, such as musl's).
result<int> seal_loader(const std::string &file);

// Sets DF_1_NODEFLIB in the bytes of a 64-bit little-endian ELF object
// without moving anything: in its DT_FLAGS_1, or, where it has none, in the
// first DT_NULL entry when another DT_NULL follows it in the dynamic
// segment (the link editor leaves a few spare ones) to end the array. Only
// those 16 bytes change; on no_room and not_elf nothing does.
enum class nodeflib_edit { set, no_room, not_elf };
[[nodiscard]] nodeflib_edit elf_set_nodeflib(std::string *bytes);

// Sets DF_1_NODEFLIB on a library in place, and first removes its search
// paths when strip is set: what it asks for at run time is then looked up
// through the program's search path only, never in the loader's default
// directories.
result<void> isolate_library(const std::string &file, bool strip);

}  // namespace corvane
