// In-place lookups on a mapped image, on top of elf_open.
#include <stdio.h>
#include <string.h>

#include "elf/elf.h"
#include "elf/internal.h"

namespace {

// Null data gives an empty view whatever size says.
corvane::byte_view bytes_of(const mapped_file *image) {
  return corvane::byte_view{image->data, image->data == nullptr ? 0 : image->size};
}

// Opens the image for a lookup that hands out pointers into it: the tables
// lie at 8-aligned offsets, so an 8-aligned image keeps them aligned in place.
elf_status open_in_place(const mapped_file *image, elf_file *out, elf_report *report) {
  // Validation comes first, so a corrupt image is reported as such even when it is also
  // misaligned.
  if (elf_status st = elf_open(bytes_of(image), out, report); st != ELF_OK) return st;
  // The Elf64 structs hold 8-byte fields. With a table at offset 64, a base of 0x1000 puts it at
  // 0x1040, which is aligned; a base of 0x1004 would put it at 0x1044, which is not.
  if (reinterpret_cast<uintptr_t>(image->data) % 8 != 0)
    return elf_refuse(report, ELF_IMAGE_MISALIGNED, "ELF image not 8-byte aligned in memory: at %p",
                      static_cast<const void *>(image->data));
  return ELF_OK;
}

// The writable address of bytes inside the image.
uint8_t *in_image(const mapped_file *image, const uint8_t *p) {
  // Views hold const pointers, so the address is rebuilt from the image's own writable base; p
  // must point into that image.
  return image->data + (p - image->data);
}

}  // namespace

bool elf_has_magic(const mapped_file *image) {
  // The size test must precede memcmp, which reads SELFMAG bytes.
  return image->data != nullptr && image->size >= SELFMAG &&
         memcmp(image->data, ELFMAG, SELFMAG) == 0;
}

bool elf_range(const mapped_file *image, uint64_t off, uint64_t len, uint8_t **out) {
  corvane::byte_view b;
  // Null is tested apart because an empty view still grants 0 bytes at offset 0. In an image of
  // 100 bytes, offset 90 with length 10 passes and length 11 fails; length 0 at offset 100 passes
  // and gives the end address.
  if (image->data == nullptr || !bytes_of(image).sub(off, len, &b)) return false;
  *out = in_image(image, b.data);
  return true;
}

elf_status elf_find_proghdr(const mapped_file *image, uint32_t type, Elf64_Phdr **out,
                            elf_report *report) {
  elf_file f;
  // The image is validated anew on each call and nothing is kept, so changes made through an
  // earlier pointer are taken into account.
  if (elf_status st = open_in_place(image, &f, report); st != ELF_OK) return st;
  unsigned i = 0;
  // The index counts whole headers: it is added after the cast, so i = 2 lands 112 bytes into the
  // table.
  if (!elf_find_segment(f, type, &i))
    return elf_refuse(report, ELF_NOT_FOUND, "no program header of type %#x", type);
  *out = reinterpret_cast<Elf64_Phdr *>(in_image(image, f.phdrs.data)) + i;
  return ELF_OK;
}

elf_status elf_find_section(const mapped_file *image, const char *name, Elf64_Shdr **out,
                            elf_report *report) {
  elf_file f;
  // This checks the whole file, so a bad program header table makes a section lookup fail as well.
  if (elf_status st = open_in_place(image, &f, report); st != ELF_OK) return st;
  unsigned i = 0;
  if (!elf_find_section_named(f, name, &i))
    return elf_refuse(report, ELF_NOT_FOUND, "no section named %s", name);
  *out = reinterpret_cast<Elf64_Shdr *>(in_image(image, f.shdrs.data)) + i;
  return ELF_OK;
}

const char *elf_status_name(elf_status status) {
  switch (status) {
    case ELF_OK:
      return "ELF_OK";
    case ELF_NOT_FOUND:
      return "ELF_NOT_FOUND";
    case ELF_BAD_MAGIC:
      return "ELF_BAD_MAGIC";
    case ELF_HEADER_TRUNCATED:
      return "ELF_HEADER_TRUNCATED";
    case ELF_BAD_CLASS:
      return "ELF_BAD_CLASS";
    case ELF_BAD_BYTE_ORDER:
      return "ELF_BAD_BYTE_ORDER";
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
    case ELF_IMAGE_MISALIGNED:
      return "ELF_IMAGE_MISALIGNED";
  }
  // Reached only by a value that is none of the enumerators above.
  return "ELF_??????";
}
