// The launcher's fatal ELF lookups and the in-place patch of the program's
// loader path and search path.
#include <inttypes.h>
#include <string.h>

#include "launcher/elf.h"
#include "launcher/error.h"

Elf64_Phdr *elf_get_proghdr_by_type(const mapped_file *image, uint32_t type) {
  Elf64_Phdr *ph = nullptr;
  elf_report report;
  elf_status st = elf_find_proghdr(image, type, &ph, &report);
  if (st == ELF_OK) return ph;
  if (st == ELF_NOT_FOUND) return nullptr;
  error(2, 0, "%s", report.text);
  // Reached only in the compiler's view: error is not declared noreturn, but with status 2 it has
  // already called exit.
  return nullptr;
}

Elf64_Shdr *elf_get_section_by_name(const mapped_file *image, const char *name) {
  Elf64_Shdr *sh = nullptr;
  elf_report report;
  elf_status st = elf_find_section(image, name, &sh, &report);
  if (st == ELF_OK) return sh;
  if (st == ELF_NOT_FOUND) return nullptr;
  error(2, 0, "%s", report.text);
  return nullptr;
}

namespace {

// Copies eight bytes in host byte order, so p may have any alignment, but the image must share the
// host's endianness.
uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Overwrites the string inside its existing segment and leaves p_filesz alone. After a shorter
// path, old bytes remain behind the new NUL, and the segment's last byte is still NUL.
void patch_interp(mapped_file *image, const char *interp_path) {
  Elf64_Phdr *ph = elf_get_proghdr_by_type(image, PT_INTERP);
  if (ph == nullptr) error(2, 0, "Failed to find PT_INTERP header");
  uint8_t *bytes = nullptr;
  if (!elf_range(image, ph->p_offset, ph->p_filesz, &bytes))
    error(2, 0, "INTERP outside of file: offset %" PRIu64 ", size %" PRIu64 ", file size %" PRIu64,
          ph->p_offset, ph->p_filesz, image->size);
  // The zero test comes first because p_filesz - 1 would wrap for an empty segment, both in this
  // index and in the length check below.
  if (ph->p_filesz == 0 || bytes[ph->p_filesz - 1] != '\0')
    error(2, 0, "Current INTERP not NUL terminated");
  size_t n = strlen(interp_path);
  // One byte is kept for the NUL: a p_filesz of 28 accepts up to 27 characters, and the copy then
  // writes all 28 bytes.
  if (n > ph->p_filesz - 1) error(2, 0, "Current INTERP too small");
  memcpy(bytes, interp_path, n + 1);
}

// The bytes of the section called name, checked against the file.
uint8_t *section_bytes(mapped_file *image, const Elf64_Shdr *sh, const char *name) {
  uint8_t *bytes = nullptr;
  if (!elf_range(image, sh->sh_offset, sh->sh_size, &bytes))
    error(2, 0,
          "Section %s outside of file: offset %" PRIu64 ", size %" PRIu64 ", file size %" PRIu64,
          name, sh->sh_offset, sh->sh_size, image->size);
  return bytes;
}

void patch_rpath(mapped_file *image, const char *rpath) {
  Elf64_Shdr *dynamic = elf_get_section_by_name(image, ".dynamic");
  if (dynamic == nullptr) error(2, 0, "Failed to find .dynamic section");
  Elf64_Shdr *dynstr = elf_get_section_by_name(image, ".dynstr");
  if (dynstr == nullptr) error(2, 0, "Failed to find .dynstr section");
  const uint8_t *dyn = section_bytes(image, dynamic, ".dynamic");
  uint8_t *str = section_bytes(image, dynstr, ".dynstr");

  // Entries are read by copy: nothing promises .dynamic is 8-byte aligned.
  bool found = false;
  uint64_t offset = 0;
  // The division drops a partial entry at the end: with 16-byte entries, a 40-byte section gives
  // 2, so both loads below stay inside the section.
  const uint64_t count = dynamic->sh_size / sizeof(Elf64_Dyn);
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t *entry = dyn + i * sizeof(Elf64_Dyn);
    int64_t tag = static_cast<int64_t>(load_u64(entry));
    if (tag == DT_NULL) break;
    if (tag == DT_RPATH) {
      found = true;
      offset = load_u64(entry + 8);
    }
  }
  if (!found) error(2, 0, "Couldn't find DT_RPATH tag");
  // Must precede the subtraction below, which would wrap for a larger offset; past this check room
  // is at least 1.
  if (offset >= dynstr->sh_size) error(2, 0, "RPATH outside of dynamic strtab!");
  char *current = reinterpret_cast<char *>(str + offset);
  const size_t room = dynstr->sh_size - offset;
  const size_t current_len = strnlen(current, room);
  if (current_len == room) error(2, 0, "Current RPATH not NUL terminated");
  size_t n = strlen(rpath);
  // The limit is the old string's length, not room, because the bytes after its NUL may belong to
  // other strings. With 20 characters there, a 12-character rpath writes 13 bytes and leaves 8 old
  // ones.
  if (n > current_len) error(2, 0, "Current RPATH too small");
  memcpy(current, rpath, n + 1);
}

}  // namespace

void patch_program(const char *program_path, const char *interp_path, const char *rpath) {
  mapped_file *image = mmap_file(program_path, false);
  // Checked before either patch, so a file without the ELF magic is left unwritten.
  if (!elf_has_magic(image)) error(2, 0, "Invalid ELF header");
  patch_interp(image, interp_path);
  patch_rpath(image, rpath);
  unmap_file(image);
}
