#include "tools/corvane/elfedit/elfedit.h"

#include <elf.h>

#include "elf/elf.h"

namespace corvane {
namespace {

constexpr uint64_t DYN = sizeof(Elf64_Dyn);
constexpr uint64_t SYM = sizeof(Elf64_Sym);

// File offset of a virtual address, through the PT_LOAD segments.
bool vaddr_to_offset(const elf_file &f, uint64_t vaddr, uint64_t *out) {
  for (unsigned i = 0; i < f.phnum; ++i) {
    const Elf64_Phdr p = elf_segment_at(f, i);
    if (p.p_type != PT_LOAD) continue;
    // p_filesz rather than the size in memory is the limit, since bytes beyond it are zero-filled
    // at load and have no place in the file. The order of the two tests keeps the subtraction from
    // wrapping.
    if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
      *out = p.p_offset + (vaddr - p.p_vaddr);
      return true;
    }
  }
  return false;
}

bool read_dynamic(const elf_file &ef, const Elf64_Phdr &dyn, elf_info *info, std::string *err) {
  const byte_view f = ef.bytes;
  byte_view table;
  if (!f.sub(dyn.p_offset, dyn.p_filesz, &table)) {
    *err = "dynamic section outside the file";
    return false;
  }
  struct entry {
    int64_t tag;
    uint64_t val;
  };
  // Entries are gathered first and interpreted afterwards, because nothing makes DT_STRTAB come
  // before the entries whose values are offsets into it.
  std::vector<entry> entries;
  uint64_t strtab = 0, strsz = 0;
  bool have_strtab = false;
  // off grows by DYN only after that much was found to remain, so it cannot pass table.size and
  // the subtraction cannot wrap. A leftover shorter than an entry is ignored: 40 bytes hold two
  // entries of 16.
  for (uint64_t off = 0; DYN <= table.size - off; off += DYN) {
    entry e;
    uint64_t tag;
    if (!read_le(table, off + offsetof(Elf64_Dyn, d_tag), &tag) ||
        !read_le(table, off + offsetof(Elf64_Dyn, d_un), &e.val))
      break;
    e.tag = static_cast<int64_t>(tag);
    if (e.tag == DT_NULL) break;
    if (e.tag == DT_STRTAB) {
      strtab = e.val;
      have_strtab = true;
    } else if (e.tag == DT_STRSZ) {
      strsz = e.val;
    }
    entries.push_back(e);
  }
  byte_view strings;
  uint64_t stroff = 0;
  bool need_strings = false;
  for (const entry &e : entries)
    if (e.tag == DT_NEEDED || e.tag == DT_SONAME || e.tag == DT_RPATH || e.tag == DT_RUNPATH)
      need_strings = true;
  if (need_strings) {
    if (!have_strtab || !vaddr_to_offset(ef, strtab, &stroff)) {
      *err = "dynamic string table not found";
      return false;
    }
    // A DT_STRSZ reaching past the file is cut to the file.
    if (stroff >= f.size) {
      *err = "dynamic string table outside the file";
      return false;
    }
    // Cannot wrap, as stroff was just found to be below f.size. With stroff 900 in a file of 1000
    // bytes, a strsz of 500 becomes 100.
    if (strsz > f.size - stroff) strsz = f.size - stroff;
    if (!f.sub(stroff, strsz, &strings)) return false;
  }
  for (const entry &e : entries) {
    std::string_view s;
    switch (e.tag) {
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
        // One string that cannot be read fails the whole call, rather than dropping a library or
        // path from the result unnoticed.
        if (!read_cstr(strings, e.val, &s)) {
          *err = "dynamic entry " + std::to_string(e.tag) + " names a string outside the table";
          return false;
        }
        if (e.tag == DT_NEEDED) info->needed.emplace_back(s);
        if (e.tag == DT_SONAME) info->soname = std::string(s);
        if (e.tag == DT_RPATH) {
          info->rpath = std::string(s);
          ++info->rpath_count;
        }
        if (e.tag == DT_RUNPATH) {
          info->runpath = std::string(s);
          info->runpath_present = true;
        }
        break;
      case DT_FLAGS_1:
        info->flags_1 = e.val;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string elf_machine_name(uint16_t machine) {
  switch (machine) {
    case ELF_MACHINE_X86_64:
      return "x86_64";
    case ELF_MACHINE_AARCH64:
      return "aarch64";
    default:
      return "machine " + std::to_string(machine);
  }
}

namespace {

bool read_info(byte_view f, elf_info *out, std::string *err) {
  elf_report report;
  elf_ident id;
  if (elf_read_ident(f, &id, &report) != ELF_OK) {
    *err = report.text;
    return false;
  }
  elf_info info;
  info.elf_class = id.elf_class;
  info.data = id.data;
  // Only little-endian objects are read further; others count as foreign.
  if (info.data != ELFDATA2LSB) {
    *out = info;
    return true;
  }
  info.type = id.type;
  info.machine = id.machine;
  if (info.elf_class != ELFCLASS64) {
    *out = info;
    return true;
  }
  elf_file ef;
  if (elf_open(f, &ef, &report) != ELF_OK) {
    *err = report.text;
    return false;
  }
  unsigned i = 0;
  if (elf_find_segment(ef, PT_INTERP, &i)) {
    const Elf64_Phdr p = elf_segment_at(ef, i);
    byte_view b;
    std::string_view s;
    if (!f.sub(p.p_offset, p.p_filesz, &b) || !read_cstr(b, 0, &s)) {
      *err = "PT_INTERP outside the file or not terminated";
      return false;
    }
    info.interp = std::string(s);
  }
  if (elf_find_segment(ef, PT_DYNAMIC, &i)) {
    info.has_dynamic = true;
    if (!read_dynamic(ef, elf_segment_at(ef, i), &info, err)) return false;
  }
  *out = std::move(info);
  return true;
}

}  // namespace

result<elf_info> elf_read_info(byte_view f) {
  elf_info info;
  std::string err;
  if (!read_info(f, &info, &err)) return failure{err};
  return info;
}

bool elf_defines_symbol(byte_view f, const std::string &name) {
  elf_file ef;
  // No report is asked for, since the caller learns only yes or no: a file that does not open
  // counts as not defining the symbol.
  if (elf_open(f, &ef, nullptr) != ELF_OK) return false;
  for (unsigned i = 0; i < ef.shnum; ++i) {
    const Elf64_Shdr dynsym = elf_section_at(ef, i);
    if (dynsym.sh_type != SHT_DYNSYM) continue;
    // An entry size of 0 would make the loop below endless, and sh_link is checked because it is
    // used as a section index next.
    if (dynsym.sh_entsize < SYM || dynsym.sh_link >= ef.shnum) return false;
    const Elf64_Shdr strtab = elf_section_at(ef, dynsym.sh_link);
    byte_view syms, strs;
    if (!f.sub(dynsym.sh_offset, dynsym.sh_size, &syms) ||
        !f.sub(strtab.sh_offset, strtab.sh_size, &strs))
      return false;
    // Steps by the file's own entry size, which may be larger than SYM. Comparing with what is
    // left, instead of adding to s, cannot overflow even for a huge sh_entsize.
    for (uint64_t s = 0; dynsym.sh_entsize <= syms.size - s; s += dynsym.sh_entsize) {
      uint32_t st_name;
      uint16_t st_shndx;
      std::string_view sym;
      if (!read_le(syms, s + offsetof(Elf64_Sym, st_name), &st_name) ||
          !read_le(syms, s + offsetof(Elf64_Sym, st_shndx), &st_shndx))
        return false;
      // An undefined symbol is one the file expects from elsewhere, so a match on its name would
      // be a false yes.
      if (st_shndx == SHN_UNDEF || !read_cstr(strs, st_name, &sym)) continue;
      if (sym == name) return true;
    }
  }
  return false;
}

// The names carry their article so that they fit straight into a sentence. They are string
// literals, so the caller has nothing to free.
const char *elf_type_name(uint16_t type) {
  switch (type) {
    case ET_REL:
      return "a relocatable object";
    case ET_EXEC:
      return "an executable";
    case ET_DYN:
      return "a shared object";
    case ET_CORE:
      return "a core file";
    default:
      return "an ELF file of unknown type";
  }
}

nodeflib_edit elf_set_nodeflib(std::string *bytes) {
  const byte_view f{reinterpret_cast<const uint8_t *>(bytes->data()), bytes->size()};
  elf_file ef;
  elf_report report;
  if (elf_open(f, &ef, &report) != ELF_OK) return nodeflib_edit::not_elf;
  unsigned i = 0;
  if (!elf_find_segment(ef, PT_DYNAMIC, &i)) return nodeflib_edit::no_room;
  const Elf64_Phdr dyn = elf_segment_at(ef, i);
  byte_view table;
  if (!f.sub(dyn.p_offset, dyn.p_filesz, &table)) return nodeflib_edit::no_room;
  const uint64_t slots = table.size / DYN;
  auto tag_at = [&](uint64_t k) {
    uint64_t tag = 0;
    return read_le(table, k * DYN + offsetof(Elf64_Dyn, d_tag), &tag) ? static_cast<int64_t>(tag)
                                                                      : int64_t{DT_NULL};
  };
  uint64_t k = 0, flags_at = slots;
  for (; k < slots && tag_at(k) != DT_NULL; ++k)
    if (tag_at(k) == DT_FLAGS_1) flags_at = k;
  uint64_t value = DF_1_NODEFLIB;
  if (flags_at < slots) {
    if (!read_le(table, flags_at * DYN + offsetof(Elf64_Dyn, d_un), &value))
      return nodeflib_edit::no_room;
    value |= DF_1_NODEFLIB;
  } else if (k + 1 < slots && tag_at(k + 1) == DT_NULL) {
    flags_at = k;
  } else {
    return nodeflib_edit::no_room;
  }
  // Little-endian, as elf_open has checked.
  const uint64_t at = dyn.p_offset + flags_at * DYN;
  const uint64_t words[2] = {static_cast<uint64_t>(DT_FLAGS_1), value};
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 8; ++b) (*bytes)[at + 8 * w + b] = static_cast<char>(words[w] >> (8 * b));
  return nodeflib_edit::set;
}

}  // namespace corvane
