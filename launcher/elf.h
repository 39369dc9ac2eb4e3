// Whole-file mappings and lookups in 64-bit little-endian ELF images.
//
// Every lookup checks what it reads against the mapped size: a truncated or
// corrupt image gives a status (checked functions) or a fatal report with
// exit status 2 (the launcher's functions), never an access outside the
// mapping. Returned pointers point into the mapping and stay valid until
// unmap_file.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>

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
};

// Opens file_path (read-only, or read-write when read_only is false) and maps
// it whole and shared. On MMAP_OK *out holds a new mapping for unmap_file; on
// failure nothing stays open, *out is unchanged and errno tells why.
[[nodiscard]] mmap_status mmap_file_checked(const char *file_path, bool read_only,
                                            mapped_file **out);
// As mmap_file_checked, but every failure is fatal through error(2, ...);
// never returns null.
mapped_file *mmap_file(const char *file_path, bool read_only);
// Releases the mapping, the descriptor and the record; null does nothing.
void unmap_file(mapped_file *mapping);

// True when the image holds at least the four ELF magic bytes 7F 'E' 'L' 'F'.
// Nothing else is tested.
bool elf_is_valid(const mapped_file *image);

enum elf_status : int {
  ELF_OK = 0,
  ELF_NOT_FOUND,              // a well-formed image without the entry asked for
  ELF_HEADER_TRUNCATED,       // fewer bytes than an ELF64 file header
  ELF_BAD_PHENTSIZE,          // e_phentsize is not 56
  ELF_BAD_SHENTSIZE,          // e_shentsize is not 64
  ELF_PHDRS_OUTSIDE,          // program header table past the end of the file
  ELF_PHDRS_MISALIGNED,       // program header table not 8-byte aligned
  ELF_SHDRS_OUTSIDE,          // section header table past the end of the file
  ELF_SHDRS_MISALIGNED,       // section header table not 8-byte aligned
  ELF_BAD_SHSTRNDX,           // e_shstrndx names no section header
  ELF_SHSTRTAB_OUTSIDE,       // the section-name table lies past the end
  ELF_SHSTRTAB_UNTERMINATED,  // the section-name table does not end in NUL
  ELF_NAME_OUTSIDE,           // an sh_name lies past the section-name table
};

// Short text naming a status ("ELF_OK", ...).
const char *elf_status_name(elf_status status);

// The first program header whose p_type equals type. ELF_OK sets *out;
// ELF_NOT_FOUND and the errors leave it unchanged.
[[nodiscard]] elf_status elf_find_proghdr(const mapped_file *image, uint32_t type,
                                          Elf64_Phdr **out);
// The first section header whose name is exactly name (section 0 included).
// A file without a section-name table (e_shstrndx 0) has no named sections.
[[nodiscard]] elf_status elf_find_section(const mapped_file *image, const char *name,
                                          Elf64_Shdr **out);
// The len bytes at offset off of the image, when they lie wholly inside it.
[[nodiscard]] bool elf_range(const mapped_file *image, uint64_t off, uint64_t len, uint8_t **out);

// Formats the report for a failed lookup (status other than ELF_OK and
// ELF_NOT_FOUND) with the image's values into buf, always NUL-terminated.
void elf_describe(const mapped_file *image, elf_status status, char *buf, size_t len);

// The launcher's lookups: the entry, null when there is none, and a fatal
// report (status 2) for an image that is corrupt.
Elf64_Phdr *elf_get_proghdr_by_type(const mapped_file *image, uint32_t type);
Elf64_Shdr *elf_get_section_by_name(const mapped_file *image, const char *name);

// Rewrites, in place through a writable shared mapping, the PT_INTERP string
// of the ELF file at program_path with interp_path and its DT_RPATH string
// (the last DT_RPATH before DT_NULL) with rpath. Only those bytes change.
// Returns only on success; every failure is fatal (status 2), leaving what was
// already written in the file.
void patch_program(const char *program_path, const char *interp_path, const char *rpath);
