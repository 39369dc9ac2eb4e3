/*
 * Adds a section to an ELF file by appending, so the existing bytes keep their offsets.
 * section_appender::open checks the file and keeps what the other two need; header then gives the
 * changed first 64 bytes, and tail what follows the data. The finished file is header, the rest of
 * the original, the data, tail. header and tail work out the same layout separately, so both must
 * be given the size of the data actually written.
 */
#include "tools/corvane/elf_section.h"

#include <cstring>

namespace corvane {
namespace {

constexpr size_t SHDR = 64;
constexpr uint32_t SHT_PROGBITS = 1;

template <typename T>
void put_le(uint8_t *p, T v) {
  // Writes the lowest byte first by shifting, so the result does not depend on the host's byte
  // order or on p's alignment.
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
  // The table is copied and indexed in 64-byte steps, so no other entry size will do. The upper
  // limit on shnum also keeps shnum_ + 1 within 16 bits in header.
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

bool section_appender::open(byte_view elf, const std::string &name, std::string *err) {
  sections s;
  if (!read_sections(elf, &s, err)) return false;
  byte_view existing;
  if (find_in(elf, s, name, &existing)) {
    *err = "it already holds a " + name + " section";
    return false;
  }
  // elf_, names_ and table_ point into the caller's bytes, which must therefore outlive the calls
  // to header and tail.
  elf_ = elf;
  names_ = s.names;
  table_ = s.table;
  name_ = name;
  shnum_ = s.shnum;
  shstrndx_ = s.shstrndx;
  return true;
}

std::array<uint8_t, 64> section_appender::header(uint64_t data_size) const {
  std::array<uint8_t, 64> h;
  memcpy(h.data(), elf_.data, h.size());
  // Must agree with the padding in tail. For a file of 1000 bytes, 100 of data, 50 of names and a
  // 4-letter name, the names end at 1155, and the section table goes to the next multiple of 8,
  // 1160.
  uint64_t names_end = elf_.size + data_size + names_.size + name_.size() + 1;
  put_le<uint64_t>(h.data() + 40, (names_end + 7) & ~uint64_t{7});
  put_le<uint16_t>(h.data() + 60, static_cast<uint16_t>(shnum_ + 1));
  return h;
}

std::vector<uint8_t> section_appender::tail(uint64_t data_size) const {
  uint64_t data_off = elf_.size;
  uint64_t names_off = data_off + data_size;
  std::vector<uint8_t> o(names_.data, names_.data + names_.size);
  // The new name starts where the old table ended, so the name offsets in the existing headers
  // stay valid in the copy.
  uint32_t new_name = static_cast<uint32_t>(names_.size);
  o.insert(o.end(), name_.begin(), name_.end());
  o.push_back(0);
  uint64_t names_size = o.size();
  // Pads up to an aligned file offset, not an aligned length: with names_off 1100 and 55 bytes of
  // names, o grows to 60, which puts the table at 1160.
  o.resize(static_cast<size_t>(((names_off + o.size() + 7) & ~uint64_t{7}) - names_off), 0);
  size_t shoff = o.size();
  o.insert(o.end(), table_.data, table_.data + table_.size);
  uint8_t sh[SHDR] = {};
  put_le<uint32_t>(sh + 0, new_name);
  put_le<uint32_t>(sh + 4, SHT_PROGBITS);
  put_le<uint64_t>(sh + 24, data_off);
  put_le<uint64_t>(sh + 32, data_size);
  put_le<uint64_t>(sh + 48, 1);
  // Goes last, so existing section indexes, including shstrndx_ and the links between sections,
  // still hold.
  o.insert(o.end(), sh, sh + SHDR);
  // The name table's header, in the new table, points at the grown copy.
  uint8_t *strhdr = o.data() + shoff + uint64_t{shstrndx_} * SHDR;
  put_le<uint64_t>(strhdr + 24, names_off);
  put_le<uint64_t>(strhdr + 32, names_size);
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
  // Skips the original's first 64 bytes, which h replaces; open has checked that there are that
  // many.
  o.insert(o.end(), elf.data + h.size(), elf.data + elf.size);
  o.insert(o.end(), data.data, data.data + data.size);
  o.insert(o.end(), t.begin(), t.end());
  *out = std::move(o);
  return true;
}

}  // namespace corvane
