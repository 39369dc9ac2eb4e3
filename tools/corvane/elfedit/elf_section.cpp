#include "tools/corvane/elfedit/elf_section.h"

#include <elf.h>

#include <cstddef>
#include <cstring>

#include "bytes/le.h"
#include "elf/elf.h"

namespace corvane {
namespace {

constexpr size_t SHDR = sizeof(Elf64_Shdr);

}  // namespace

bool section_appender::open(byte_view elf, const std::string &name, std::string *err) {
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
  elf_ = elf;
  names_ = f.names;
  table_ = f.shdrs;
  name_ = name;
  shnum_ = f.shnum;
  shstrndx_ = f.shstrndx;
  return true;
}

std::array<uint8_t, 64> section_appender::header(uint64_t data_size) const {
  std::array<uint8_t, 64> h;
  memcpy(h.data(), elf_.data, h.size());
  uint64_t names_end = elf_.size + data_size + names_.size + name_.size() + 1;
  le_store<uint64_t>(h.data() + offsetof(Elf64_Ehdr, e_shoff), (names_end + 7) & ~uint64_t{7});
  le_store<uint16_t>(h.data() + offsetof(Elf64_Ehdr, e_shnum), static_cast<uint16_t>(shnum_ + 1));
  return h;
}

std::vector<uint8_t> section_appender::tail(uint64_t data_size) const {
  uint64_t data_off = elf_.size;
  uint64_t names_off = data_off + data_size;
  std::vector<uint8_t> o(names_.data, names_.data + names_.size);
  uint32_t new_name = static_cast<uint32_t>(names_.size);
  o.insert(o.end(), name_.begin(), name_.end());
  o.push_back(0);
  uint64_t names_size = o.size();
  o.resize(static_cast<size_t>(((names_off + o.size() + 7) & ~uint64_t{7}) - names_off), 0);
  size_t shoff = o.size();
  o.insert(o.end(), table_.data, table_.data + table_.size);
  uint8_t sh[SHDR] = {};
  le_store<uint32_t>(sh + offsetof(Elf64_Shdr, sh_name), new_name);
  le_store<uint32_t>(sh + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
  le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_offset), data_off);
  le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_size), data_size);
  le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_addralign), 1);
  o.insert(o.end(), sh, sh + SHDR);
  // The name table's header, in the new table, points at the grown copy.
  uint8_t *strhdr = o.data() + shoff + uint64_t{shstrndx_} * SHDR;
  le_store<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_offset), names_off);
  le_store<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_size), names_size);
  return o;
}

bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                        std::vector<uint8_t> *out, std::string *err) {
  section_appender a;
  if (!a.open(elf, name, err)) return false;
  std::array<uint8_t, 64> h = a.header(data.size);
  std::vector<uint8_t> t = a.tail(data.size);
  std::vector<uint8_t> o;
  o.reserve(elf.size + data.size + t.size());
  o.insert(o.end(), h.begin(), h.end());
  o.insert(o.end(), elf.data + h.size(), elf.data + elf.size);
  o.insert(o.end(), data.data, data.data + data.size);
  o.insert(o.end(), t.begin(), t.end());
  *out = std::move(o);
  return true;
}

}  // namespace corvane
