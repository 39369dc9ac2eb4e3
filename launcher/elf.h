// The launcher's ELF calls: the reader and mappings of elf/elf.h, and the
// fatal wrappers over them that report through error() with exit status 2.
#pragma once

#include "elf/elf.h"

// As mmap_file_checked, but every failure is fatal through error(2, ...);
// never returns null.
mapped_file *mmap_file(const char *file_path, bool read_only);

// The entry, null when there is none, and a fatal report (status 2) carrying
// elf_open's message for an image that is corrupt.
Elf64_Phdr *elf_get_proghdr_by_type(const mapped_file *image, uint32_t type);
Elf64_Shdr *elf_get_section_by_name(const mapped_file *image, const char *name);

// Rewrites, in place through a writable shared mapping, the PT_INTERP string
// of the ELF file at program_path with interp_path and its DT_RPATH string
// (the last DT_RPATH before DT_NULL) with rpath. Only those bytes change.
// Returns only on success; every failure is fatal (status 2), leaving what was
// already written in the file.
void patch_program(const char *program_path, const char *interp_path, const char *rpath);
