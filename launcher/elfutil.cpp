// ELF lookups. Each lookup first validates the header fields and the table it
// walks against the mapped size, then reads entries in place.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "launcher/elf.h"
#include "launcher/error.h"

namespace {

constexpr size_t kPhentsize = sizeof(Elf64_Phdr);  // 56
constexpr size_t kShentsize = sizeof(Elf64_Shdr);  // 64

const Elf64_Ehdr *header_of(const mapped_file *image) {
  return reinterpret_cast<const Elf64_Ehdr *>(image->data);
}

bool is_aligned(const uint8_t *p) {
  return reinterpret_cast<uintptr_t>(p) % 8 == 0;
}

// The table of count entries of entsize bytes at off, or a status saying why
// it cannot be read in place.
elf_status table_at(const mapped_file *image, uint64_t off, uint64_t count, uint64_t entsize,
                    elf_status outside, elf_status misaligned, uint8_t **out) {
  // count <= 65535 and entsize <= 64, so the product cannot overflow.
  if (!elf_range(image, off, count * entsize, out)) return outside;
  if (count != 0 && !is_aligned(*out)) return misaligned;
  return ELF_OK;
}

elf_status check_header(const mapped_file *image) {
  if (image->data == nullptr || image->size < sizeof(Elf64_Ehdr)) return ELF_HEADER_TRUNCATED;
  // The mapping (or any allocation) starts aligned; the header is read in place.
  if (!is_aligned(image->data)) return ELF_HEADER_TRUNCATED;
  return ELF_OK;
}

}  // namespace

bool elf_range(const mapped_file *image, uint64_t off, uint64_t len, uint8_t **out) {
  if (image->data == nullptr || len > image->size || off > image->size - len) return false;
  *out = image->data + off;
  return true;
}

bool elf_is_valid(const mapped_file *image) {
  return image->data != nullptr && image->size >= SELFMAG &&
         memcmp(image->data, ELFMAG, SELFMAG) == 0;
}

elf_status elf_find_proghdr(const mapped_file *image, uint32_t type, Elf64_Phdr **out) {
  if (elf_status st = check_header(image); st != ELF_OK) return st;
  const Elf64_Ehdr *eh = header_of(image);
  if (eh->e_phentsize != kPhentsize) return ELF_BAD_PHENTSIZE;
  uint8_t *table = nullptr;
  if (elf_status st = table_at(image, eh->e_phoff, eh->e_phnum, kPhentsize, ELF_PHDRS_OUTSIDE,
                               ELF_PHDRS_MISALIGNED, &table);
      st != ELF_OK)
    return st;
  auto *ph = reinterpret_cast<Elf64_Phdr *>(table);
  for (unsigned i = 0; i < eh->e_phnum; i++) {
    if (ph[i].p_type == type) {
      *out = &ph[i];
      return ELF_OK;
    }
  }
  return ELF_NOT_FOUND;
}

elf_status elf_find_section(const mapped_file *image, const char *name, Elf64_Shdr **out) {
  if (elf_status st = check_header(image); st != ELF_OK) return st;
  const Elf64_Ehdr *eh = header_of(image);
  if (eh->e_shentsize != kShentsize) return ELF_BAD_SHENTSIZE;
  uint8_t *table = nullptr;
  if (elf_status st = table_at(image, eh->e_shoff, eh->e_shnum, kShentsize, ELF_SHDRS_OUTSIDE,
                               ELF_SHDRS_MISALIGNED, &table);
      st != ELF_OK)
    return st;
  auto *sh = reinterpret_cast<Elf64_Shdr *>(table);
  if (eh->e_shnum == 0 || eh->e_shstrndx == SHN_UNDEF) return ELF_NOT_FOUND;
  if (eh->e_shstrndx >= eh->e_shnum) return ELF_BAD_SHSTRNDX;

  const Elf64_Shdr &strsec = sh[eh->e_shstrndx];
  uint8_t *strtab = nullptr;
  if (!elf_range(image, strsec.sh_offset, strsec.sh_size, &strtab)) return ELF_SHSTRTAB_OUTSIDE;
  // A final NUL bounds every name that starts inside the table.
  if (strsec.sh_size == 0 || strtab[strsec.sh_size - 1] != '\0') return ELF_SHSTRTAB_UNTERMINATED;

  for (unsigned i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_name >= strsec.sh_size) return ELF_NAME_OUTSIDE;
    if (strcmp(reinterpret_cast<const char *>(strtab) + sh[i].sh_name, name) == 0) {
      *out = &sh[i];
      return ELF_OK;
    }
  }
  return ELF_NOT_FOUND;
}

const char *elf_status_name(elf_status status) {
  switch (status) {
    case ELF_OK:
      return "ELF_OK";
    case ELF_NOT_FOUND:
      return "ELF_NOT_FOUND";
    case ELF_HEADER_TRUNCATED:
      return "ELF_HEADER_TRUNCATED";
    case ELF_BAD_PHENTSIZE:
      return "ELF_BAD_PHENTSIZE";
    case ELF_BAD_SHENTSIZE:
      return "ELF_BAD_SHENTSIZE";
    case ELF_PHDRS_OUTSIDE:
      return "ELF_PHDRS_OUTSIDE";
    case ELF_PHDRS_MISALIGNED:
      return "ELF_PHDRS_MISALIGNED";
    case ELF_SHDRS_OUTSIDE:
      return "ELF_SHDRS_OUTSIDE";
    case ELF_SHDRS_MISALIGNED:
      return "ELF_SHDRS_MISALIGNED";
    case ELF_BAD_SHSTRNDX:
      return "ELF_BAD_SHSTRNDX";
    case ELF_SHSTRTAB_OUTSIDE:
      return "ELF_SHSTRTAB_OUTSIDE";
    case ELF_SHSTRTAB_UNTERMINATED:
      return "ELF_SHSTRTAB_UNTERMINATED";
    case ELF_NAME_OUTSIDE:
      return "ELF_NAME_OUTSIDE";
  }
  return "ELF_??????";
}

void elf_describe(const mapped_file *image, elf_status status, char *buf, size_t len) {
  if (len == 0) return;
  if (status == ELF_OK || status == ELF_NOT_FOUND || status == ELF_HEADER_TRUNCATED) {
    if (status == ELF_HEADER_TRUNCATED)
      snprintf(buf, len, "ELF header truncated: file size %" PRIu64 " < %zu", image->size,
               sizeof(Elf64_Ehdr));
    else
      snprintf(buf, len, "%s", elf_status_name(status));
    return;
  }
  // Every other status was found after check_header accepted the header.
  const Elf64_Ehdr *eh = header_of(image);
  const uint64_t size = image->size;
  const Elf64_Shdr *sh = nullptr;
  if (status >= ELF_BAD_SHSTRNDX)
    sh = reinterpret_cast<const Elf64_Shdr *>(image->data + eh->e_shoff);
  switch (status) {
    case ELF_BAD_PHENTSIZE:
      snprintf(buf, len, "ELF file disagrees with program header size: %d != %zd", eh->e_phentsize,
               static_cast<ssize_t>(kPhentsize));
      break;
    case ELF_BAD_SHENTSIZE:
      snprintf(buf, len, "ELF file disagrees with section size: %d != %zd", eh->e_shentsize,
               static_cast<ssize_t>(kShentsize));
      break;
    case ELF_PHDRS_OUTSIDE:
      snprintf(buf, len,
               "Program header table outside of file: offset %" PRIu64
               ", %d entries, file size %" PRIu64,
               eh->e_phoff, eh->e_phnum, size);
      break;
    case ELF_PHDRS_MISALIGNED:
      snprintf(buf, len, "Program header table misaligned: offset %" PRIu64, eh->e_phoff);
      break;
    case ELF_SHDRS_OUTSIDE:
      snprintf(buf, len,
               "Section header table outside of file: offset %" PRIu64
               ", %d entries, file size %" PRIu64,
               eh->e_shoff, eh->e_shnum, size);
      break;
    case ELF_SHDRS_MISALIGNED:
      snprintf(buf, len, "Section header table misaligned: offset %" PRIu64, eh->e_shoff);
      break;
    case ELF_BAD_SHSTRNDX:
      snprintf(buf, len, "Section name table index out of range: %d >= %d", eh->e_shstrndx,
               eh->e_shnum);
      break;
    case ELF_SHSTRTAB_OUTSIDE:
      snprintf(buf, len,
               "Section name table outside of file: offset %" PRIu64 ", size %" PRIu64
               ", file size %" PRIu64,
               sh[eh->e_shstrndx].sh_offset, sh[eh->e_shstrndx].sh_size, size);
      break;
    case ELF_SHSTRTAB_UNTERMINATED:
      snprintf(buf, len, "Section name table not NUL terminated: size %" PRIu64,
               sh[eh->e_shstrndx].sh_size);
      break;
    case ELF_NAME_OUTSIDE: {
      const uint64_t strsize = sh[eh->e_shstrndx].sh_size;
      unsigned i = 0;
      while (i + 1u < eh->e_shnum && sh[i].sh_name < strsize) i++;
      snprintf(buf, len, "Section %u name outside of section name table: %u >= %" PRIu64, i,
               sh[i].sh_name, strsize);
      break;
    }
    default:
      snprintf(buf, len, "%s", elf_status_name(status));
      break;
  }
}

namespace {

[[noreturn]] void fail(const mapped_file *image, elf_status status) {
  char text[256];
  elf_describe(image, status, text, sizeof text);
  error(2, 0, "%s", text);
  __builtin_unreachable();
}

}  // namespace

Elf64_Phdr *elf_get_proghdr_by_type(const mapped_file *image, uint32_t type) {
  Elf64_Phdr *ph = nullptr;
  elf_status st = elf_find_proghdr(image, type, &ph);
  if (st == ELF_OK) return ph;
  if (st == ELF_NOT_FOUND) return nullptr;
  fail(image, st);
}

Elf64_Shdr *elf_get_section_by_name(const mapped_file *image, const char *name) {
  Elf64_Shdr *sh = nullptr;
  elf_status st = elf_find_section(image, name, &sh);
  if (st == ELF_OK) return sh;
  if (st == ELF_NOT_FOUND) return nullptr;
  fail(image, st);
}

namespace {

uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void patch_interp(mapped_file *image, const char *interp_path) {
  Elf64_Phdr *ph = elf_get_proghdr_by_type(image, PT_INTERP);
  if (ph == nullptr) error(2, 0, "Failed to find PT_INTERP header");
  uint8_t *bytes = nullptr;
  if (!elf_range(image, ph->p_offset, ph->p_filesz, &bytes))
    error(2, 0, "INTERP outside of file: offset %" PRIu64 ", size %" PRIu64 ", file size %" PRIu64,
          ph->p_offset, ph->p_filesz, image->size);
  if (ph->p_filesz == 0 || bytes[ph->p_filesz - 1] != '\0')
    error(2, 0, "Current INTERP not NUL terminated");
  size_t n = strlen(interp_path);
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
  if (offset >= dynstr->sh_size) error(2, 0, "RPATH outside of dynamic strtab!");
  char *current = reinterpret_cast<char *>(str + offset);
  const void *end = memchr(current, '\0', dynstr->sh_size - offset);
  if (end == nullptr) error(2, 0, "Current RPATH not NUL terminated");
  size_t current_len = static_cast<size_t>(static_cast<const char *>(end) - current);
  size_t n = strlen(rpath);
  if (n > current_len) error(2, 0, "Current RPATH too small");
  memcpy(current, rpath, n + 1);
}

}  // namespace

void patch_program(const char *program_path, const char *interp_path, const char *rpath) {
  mapped_file *image = mmap_file(program_path, false);
  if (!elf_is_valid(image)) error(2, 0, "Invalid ELF header");
  patch_interp(image, interp_path);
  patch_rpath(image, rpath);
  unmap_file(image);
}
