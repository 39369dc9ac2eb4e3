#include "tools/corvane/elfedit/elfedit.h"

#include <elf.h>

#include <cstddef>
#include <cstring>

#include "bytes/le.h"
#include "elf/elf.h"
#include "tools/corvane/elfedit/internal/elf_section.h"

namespace corvane {
namespace {

constexpr size_t SHDR = sizeof(Elf64_Shdr);

}  // namespace

result<void> section_appender::open(byte_view elf, const std::string &name) {
  std::string err;
  if (!open_into(elf, name, &err)) return failure{err};
  return {};
}

bool section_appender::open_into(byte_view elf, const std::string &name, std::string *err) {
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

result<void> section_appender::add_after(const std::string &name, std::vector<uint8_t> bytes) {
  std::string err;
  if (!add_after_into(name, std::move(bytes), &err)) return failure{err};
  return {};
}

bool section_appender::add_after_into(const std::string &name, std::vector<uint8_t> bytes,
                                      std::string *err) {
  elf_file f;
  elf_report report;
  unsigned existing = 0;
  bool taken = name == name_ || shnum_ + extras_.size() + 1 >= SHN_LORESERVE - 1;
  for (const extra_section &e : extras_) taken = taken || e.name == name;
  if (taken ||
      (elf_open(elf_, &f, &report) == ELF_OK && elf_find_section_named(f, name, &existing))) {
    *err = "cannot add a second " + name + " section";
    return false;
  }
  extras_.push_back({name, std::move(bytes)});
  return true;
}

uint64_t section_appender::extras_size() const {
  uint64_t n = 0;
  for (const extra_section &e : extras_) n += e.bytes.size();
  return n;
}

// Each name costs its length plus a terminating zero byte, exactly what add_name in tail appends;
// header relies on the two agreeing.
size_t section_appender::names_growth() const {
  size_t n = name_.size() + 1;
  for (const extra_section &e : extras_) n += e.name.size() + 1;
  return n;
}

std::array<uint8_t, 64> section_appender::header(uint64_t data_size) const {
  std::array<uint8_t, 64> h;
  memcpy(h.data(), elf_.data, h.size());
  uint64_t names_end = elf_.size + data_size + extras_size() + names_.size + names_growth();
  // Rounds up to 8 as tail does. With a 1000-byte image, 10 bytes of data, 50 bytes of names and 6
  // of growth, the names end at 1066 and the table starts at 1072. e_shstrndx needs no change,
  // since the name table keeps its index.
  le_store<uint64_t>(h.data() + offsetof(Elf64_Ehdr, e_shoff), (names_end + 7) & ~uint64_t{7});
  le_store<uint16_t>(h.data() + offsetof(Elf64_Ehdr, e_shnum),
                     static_cast<uint16_t>(shnum_ + 1 + extras_.size()));
  return h;
}

std::vector<uint8_t> section_appender::tail(uint64_t data_size) const {
  uint64_t data_off = elf_.size;
  std::vector<uint8_t> o;
  for (const extra_section &e : extras_) o.insert(o.end(), e.bytes.begin(), e.bytes.end());
  uint64_t names_off = data_off + data_size + o.size();
  const size_t names_at = o.size();
  // The old names come first, so the sh_name offsets in the copied headers stay valid.
  o.insert(o.end(), names_.data, names_.data + names_.size);
  auto add_name = [&](const std::string &n) {
    uint32_t at = static_cast<uint32_t>(o.size() - names_at);
    o.insert(o.end(), n.begin(), n.end());
    o.push_back(0);
    return at;
  };
  std::vector<uint32_t> name_at = {add_name(name_)};
  for (const extra_section &e : extras_) name_at.push_back(add_name(e.name));
  uint64_t names_size = o.size() - names_at;
  const uint64_t table_off = (names_off + names_size + 7) & ~uint64_t{7};
  // Positions in o count from the end of the data, while table_off counts from the start of the
  // file.
  o.resize(static_cast<size_t>(table_off - (data_off + data_size)), 0);
  size_t shoff = o.size();
  // Old headers keep their indices because new ones go after them, so references by section number
  // still hold.
  o.insert(o.end(), table_.data, table_.data + table_.size);
  // Fields not stored stay zero, which leaves the section without flags or an address.
  auto add_header = [&](uint32_t name, uint64_t off, uint64_t size) {
    uint8_t sh[SHDR] = {};
    le_store<uint32_t>(sh + offsetof(Elf64_Shdr, sh_name), name);
    le_store<uint32_t>(sh + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
    le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_offset), off);
    le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_size), size);
    le_store<uint64_t>(sh + offsetof(Elf64_Shdr, sh_addralign), 1);
    o.insert(o.end(), sh, sh + SHDR);
  };
  add_header(name_at[0], data_off, data_size);
  // Extras lie back to back: with data ending at 1010, extras of 4 and 6 bytes start at 1010 and
  // 1014.
  uint64_t extra_off = data_off + data_size;
  for (size_t i = 0; i < extras_.size(); ++i) {
    add_header(name_at[i + 1], extra_off, extras_[i].bytes.size());
    extra_off += extras_[i].bytes.size();
  }
  // The name table's header, in the new table, points at the grown copy.
  uint8_t *strhdr = o.data() + shoff + uint64_t{shstrndx_} * SHDR;
  // The pointer is taken after the last insert, because growing o can move its storage.
  le_store<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_offset), names_off);
  le_store<uint64_t>(strhdr + offsetof(Elf64_Shdr, sh_size), names_size);
  return o;
}

bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                        std::vector<uint8_t> *out, std::string *err) {
  section_appender a;
  if (!succeeded(a.open(elf, name), err)) return false;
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
