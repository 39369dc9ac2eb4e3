#include "tools/corvane/elf_section.h"

#include <elf.h>

#include <cstddef>

#include "elf/elf.h"

namespace corvane {
namespace {

constexpr size_t SHDR = sizeof(Elf64_Shdr);

template <typename T>
void put_le(uint8_t *p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                        std::vector<uint8_t> *out, std::string *err) {
  elf_file f;
  elf_report report;
  if (elf_open(elf, &f, &report) != ELF_OK) {
    *err = report.text;
    return false;
  }
  // One more entry must still fit e_shnum without extended numbering.
  if (f.shnum == 0 || f.shstrndx == SHN_UNDEF || f.shnum >= SHN_LORESERVE - 1) {
    *err = "no usable section header table (" + std::to_string(f.shnum) +
           " entries, name table index " + std::to_string(f.shstrndx) + ")";
    return false;
  }
  unsigned existing = 0;
  if (elf_find_section_named(f, name, &existing)) {
    *err = "it already holds a " + name + " section";
    return false;
  }
  std::vector<uint8_t> o(elf.data, elf.data + elf.size);
  uint64_t data_off = o.size();
  o.insert(o.end(), data.data, data.data + data.size);
  uint64_t names_off = o.size();
  uint32_t new_name = static_cast<uint32_t>(f.names.size);
  o.insert(o.end(), f.names.data, f.names.data + f.names.size);
  o.insert(o.end(), name.begin(), name.end());
  o.push_back(0);
  uint64_t names_size = o.size() - names_off;
  o.resize((o.size() + 7) & ~size_t{7}, 0);
  uint64_t shoff = o.size();
  o.insert(o.end(), f.shdrs.data, f.shdrs.data + f.shdrs.size);
  uint8_t sh[SHDR] = {};
  put_le<uint32_t>(sh + offsetof(Elf64_Shdr, sh_name), new_name);
  put_le<uint32_t>(sh + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
  put_le<uint64_t>(sh + offsetof(Elf64_Shdr, sh_offset), data_off);
  put_le<uint64_t>(sh + offsetof(Elf64_Shdr, sh_size), data.size);
  put_le<uint64_t>(sh + offsetof(Elf64_Shdr, sh_addralign), 1);
  o.insert(o.end(), sh, sh + SHDR);
  // The name table's header, in the new table, points at the grown copy.
  uint8_t *strhdr = o.data() + shoff + uint64_t{f.shstrndx} * SHDR;
  put_le<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_offset), names_off);
  put_le<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_size), names_size);
  put_le<uint64_t>(o.data() + offsetof(Elf64_Ehdr, e_shoff), shoff);
  put_le<uint16_t>(o.data() + offsetof(Elf64_Ehdr, e_shnum), static_cast<uint16_t>(f.shnum + 1));
  *out = std::move(o);
  return true;
}

}  // namespace corvane
