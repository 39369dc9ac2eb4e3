// The one reader of 64-bit little-endian ELF files, shared by the launcher
// and the producer, and whole-file mappings to read them from.
//
// elf_open validates, once, everything the lookups rely on: the
// identification (magic, 64-bit class, little-endian byte order), the file
// header, the program header table, the section header table and the
// section-name table with every section's name. Its failure report carries
// the values concerned. The accessors and lookups then read only inside what
// elf_open covered. Nothing here is fatal and nothing reports through the
// launcher's error(): the launcher's fatal wrappers live in launcher/elf.h.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytes/cursor.h"

enum elf_status : int {
  ELF_OK = 0,
  ELF_NOT_FOUND,              // a well-formed image without the entry asked for
  ELF_BAD_MAGIC,              // no 7F 'E' 'L' 'F' at the start
  ELF_HEADER_TRUNCATED,       // fewer bytes than the header needs
  ELF_BAD_CLASS,              // not ELFCLASS64
  ELF_BAD_BYTE_ORDER,         // not ELFDATA2LSB
  ELF_BAD_PHENTSIZE,          // program headers present, e_phentsize is not 56
  ELF_BAD_SHENTSIZE,          // section headers present, e_shentsize is not 64
  ELF_PHDRS_OUTSIDE,          // program header table past the end of the file
  ELF_PHDRS_MISALIGNED,       // program header table not 8-byte aligned
  ELF_SHDRS_OUTSIDE,          // section header table past the end of the file
  ELF_SHDRS_MISALIGNED,       // section header table not 8-byte aligned
  ELF_BAD_SHSTRNDX,           // e_shstrndx names no section header
  ELF_SHSTRTAB_OUTSIDE,       // the section-name table lies past the end
  ELF_SHSTRTAB_UNTERMINATED,  // the section-name table does not end in NUL
  ELF_NAME_OUTSIDE,           // an sh_name lies past the section-name table
  ELF_IMAGE_MISALIGNED,       // a mapped image not 8-byte aligned in memory
};

// Short text naming a status ("ELF_OK", ...).
const char *elf_status_name(elf_status status);

// Why elf_open, elf_read_ident or a lookup refused a file: the status and a
// one-line message built where the check failed, with the values concerned.
struct elf_report {
  elf_status status = ELF_OK;
  char text[192] = "";
};

// The identification and the two header fields that every ELF class keeps
// at the same place.
struct elf_ident {
  uint8_t elf_class = 0;  // ELFCLASS32, ELFCLASS64
  uint8_t data = 0;       // ELFDATA2LSB, ELFDATA2MSB
  uint16_t type = 0;      // e_type, read little-endian
  uint16_t machine = 0;   // e_machine, read little-endian
};

// Reads the identification of any ELF file. ELF_OK fills *out; otherwise
// (ELF_BAD_MAGIC, ELF_HEADER_TRUNCATED) *out is unchanged and report, when
// not null, says why.
[[nodiscard]] elf_status elf_read_ident(corvane::byte_view bytes, elf_ident *out,
                                        elf_report *report);

// A validated ELF64 file. The views point into the bytes given to elf_open
// and live as long as they do.
struct elf_file {
  corvane::byte_view bytes;  // the whole file
  uint16_t type = 0;
  uint16_t machine = 0;
  uint16_t phnum = 0;
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;     // SHN_UNDEF when the file has no section names
  corvane::byte_view phdrs;  // phnum entries of sizeof(Elf64_Phdr), at an 8-aligned offset
  corvane::byte_view shdrs;  // shnum entries of sizeof(Elf64_Shdr), at an 8-aligned offset
  corvane::byte_view names;  // the section-name table, ending in NUL; empty when none
};

// Validates bytes as a 64-bit little-endian ELF file. ELF_OK fills *out;
// any other status leaves *out unchanged and fills report (when not null).
// An empty table's entry size is not looked at; a file without a
// section-name table (e_shstrndx SHN_UNDEF, or no sections) has no names.
[[nodiscard]] elf_status elf_open(corvane::byte_view bytes, elf_file *out, elf_report *report);

// Program header i (< phnum) and section header i (< shnum) of an opened
// file, by value.
Elf64_Phdr elf_segment_at(const elf_file &file, unsigned i);
Elf64_Shdr elf_section_at(const elf_file &file, unsigned i);
// The name of section i (< shnum); empty when the file has no names.
std::string_view elf_section_name(const elf_file &file, unsigned i);
// The first program header of type, or the first section named exactly
// name (section 0 included): true with *out_index set, else false and
// *out_index unchanged.
[[nodiscard]] bool elf_find_segment(const elf_file &file, uint32_t type, unsigned *out_index);
[[nodiscard]] bool elf_find_section_named(const elf_file &file, std::string_view name,
                                          unsigned *out_index);

// Whole-file mappings.

struct mapped_file {
  int32_t descriptor;  // -1 when none is open
  uint64_t size;       // file size at mapping time; also the mapping's length
  uint8_t *data;       // first byte of the file; null when not mapped
};

// Which step of mapping failed; the errno of that step is kept.
enum mmap_status : int {
  MMAP_OK = 0,
  MMAP_ALLOC_FAILED,
  MMAP_OPEN_FAILED,
  MMAP_STAT_FAILED,
  MMAP_MAP_FAILED,
  MMAP_NOT_REGULAR,  // a directory, FIFO, device or socket (errno EINVAL)
};

// Opens file_path (read-only, or read-write when read_only is false; never
// blocking on a FIFO) and maps it whole and shared if it is a regular file.
// On MMAP_OK *out holds a new mapping for unmap_file; on failure nothing
// stays open, *out is unchanged and errno tells why.
[[nodiscard]] mmap_status mmap_file_checked(const char *file_path, bool read_only,
                                            mapped_file **out);
// Releases the mapping, the descriptor and the record; null does nothing.
void unmap_file(mapped_file *mapping);

// In-place lookups on a mapped image (or any 8-byte aligned buffer described
// as one). Each opens the image with elf_open first; returned pointers point
// into the image and stay valid until unmap_file. A report, when not null,
// gets the status and the message of the check that failed, built there
// with its values (elf_open's for a corrupt image); on ELF_OK it is left
// as it was.

// True when the image starts with the four ELF magic bytes 7F 'E' 'L' 'F'.
// Nothing else is tested: elf_open checks the rest.
bool elf_has_magic(const mapped_file *image);
// The older name of elf_has_magic.
inline bool elf_is_valid(const mapped_file *image) {
  return elf_has_magic(image);
}

// The first program header whose p_type equals type. ELF_OK sets *out;
// ELF_NOT_FOUND and the errors leave it unchanged.
[[nodiscard]] elf_status elf_find_proghdr(const mapped_file *image, uint32_t type, Elf64_Phdr **out,
                                          elf_report *report = nullptr);
// The first section header whose name is exactly name (section 0 included).
// A file without a section-name table (e_shstrndx 0) has no named sections.
[[nodiscard]] elf_status elf_find_section(const mapped_file *image, const char *name,
                                          Elf64_Shdr **out, elf_report *report = nullptr);
// The len bytes at offset off of the image, when they lie wholly inside it.
[[nodiscard]] bool elf_range(const mapped_file *image, uint64_t off, uint64_t len, uint8_t **out);
