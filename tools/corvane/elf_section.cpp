#include "tools/corvane/elf_section.h"

#include <cstring>

namespace corvane {
namespace {

constexpr size_t SHDR = 64;
constexpr uint32_t SHT_PROGBITS = 1;

template <typename T>
void put_le(uint8_t *p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct sections {
  uint64_t shoff;
  uint16_t shnum, shstrndx;
  byte_view table, names;
  uint64_t names_off;
};

bool read_sections(byte_view f, sections *s, std::string *err) {
  static const uint8_t ident[6] = {0x7f, 'E', 'L', 'F', 2, 1};
  uint16_t shentsize;
  if (f.size < 64 || memcmp(f.data, ident, 6) != 0) {
    *err = "not a 64-bit little-endian ELF file";
    return false;
  }
  if (!read_le(f, 40, &s->shoff) || !read_le(f, 58, &shentsize) || !read_le(f, 60, &s->shnum) ||
      !read_le(f, 62, &s->shstrndx))
    return false;
  if (s->shnum == 0 || shentsize != SHDR || s->shstrndx >= s->shnum || s->shnum >= 0xff00) {
    *err = "no usable section header table (" + std::to_string(s->shnum) + " entries of " +
           std::to_string(shentsize) + " bytes)";
    return false;
  }
  if (!f.sub(s->shoff, uint64_t{s->shnum} * SHDR, &s->table)) {
    *err = "section header table outside the file";
    return false;
  }
  uint64_t size;
  if (!read_le(s->table, uint64_t{s->shstrndx} * SHDR + 24, &s->names_off) ||
      !read_le(s->table, uint64_t{s->shstrndx} * SHDR + 32, &size) ||
      !f.sub(s->names_off, size, &s->names)) {
    *err = "section name table outside the file";
    return false;
  }
  return true;
}

bool find_in(byte_view f, const sections &s, const std::string &name, byte_view *out) {
  for (uint16_t i = 0; i < s.shnum; ++i) {
    uint32_t name_off;
    std::string_view n;
    if (!read_le(s.table, uint64_t{i} * SHDR, &name_off) || !read_cstr(s.names, name_off, &n) ||
        n != name)
      continue;
    uint64_t off, size;
    if (!read_le(s.table, uint64_t{i} * SHDR + 24, &off) ||
        !read_le(s.table, uint64_t{i} * SHDR + 32, &size))
      return false;
    return f.sub(off, size, out);
  }
  return false;
}

}  // namespace

bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                        std::vector<uint8_t> *out, std::string *err) {
  sections s;
  if (!read_sections(elf, &s, err)) return false;
  byte_view existing;
  if (find_in(elf, s, name, &existing)) {
    *err = "it already holds a " + name + " section";
    return false;
  }
  std::vector<uint8_t> o(elf.data, elf.data + elf.size);
  uint64_t data_off = o.size();
  o.insert(o.end(), data.data, data.data + data.size);
  uint64_t names_off = o.size();
  uint32_t new_name = static_cast<uint32_t>(s.names.size);
  o.insert(o.end(), s.names.data, s.names.data + s.names.size);
  o.insert(o.end(), name.begin(), name.end());
  o.push_back(0);
  uint64_t names_size = o.size() - names_off;
  o.resize((o.size() + 7) & ~size_t{7}, 0);
  uint64_t shoff = o.size();
  o.insert(o.end(), s.table.data, s.table.data + s.table.size);
  uint8_t sh[SHDR] = {};
  put_le<uint32_t>(sh + 0, new_name);
  put_le<uint32_t>(sh + 4, SHT_PROGBITS);
  put_le<uint64_t>(sh + 24, data_off);
  put_le<uint64_t>(sh + 32, data.size);
  put_le<uint64_t>(sh + 48, 1);
  o.insert(o.end(), sh, sh + SHDR);
  // The name table's header, in the new table, points at the grown copy.
  uint8_t *strhdr = o.data() + shoff + uint64_t{s.shstrndx} * SHDR;
  put_le<uint64_t>(strhdr + 24, names_off);
  put_le<uint64_t>(strhdr + 32, names_size);
  put_le<uint64_t>(o.data() + 40, shoff);
  put_le<uint16_t>(o.data() + 60, static_cast<uint16_t>(s.shnum + 1));
  *out = std::move(o);
  return true;
}

}  // namespace corvane
