/*
 * Reads what a dynamic linker would need to know from an ELF file's bytes: its interpreter, the
 * libraries it needs, its own name and its search paths. elf_read_info loads the program headers
 * first, because the dynamic section gives its string table as a virtual address, which only the
 * PT_LOAD segments can turn into a file offset. elf_defines_symbol is separate and goes through
 * the section headers instead. Reads go through byte_view, and most failures come back as false
 * with a message in err.
 */
#include "tools/corvane/elf_dynamic.h"

#include <cstring>

namespace corvane {
namespace {

constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
constexpr int64_t DT_NULL = 0, DT_NEEDED = 1, DT_STRTAB = 5, DT_STRSZ = 10, DT_SONAME = 14,
                  DT_RPATH = 15, DT_RUNPATH = 29, DT_FLAGS_1 = 0x6ffffffb;
constexpr uint32_t SHT_DYNSYM = 11;

// The part of a 64-bit program header used here, already decoded, so later code need not care
// about the entry size in the file.
struct phdr {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};

bool read_phdrs(byte_view f, std::vector<phdr> *out, std::string *err) {
  uint64_t phoff;
  uint16_t phentsize, phnum;
  if (!read_le(f, 32, &phoff) || !read_le(f, 54, &phentsize) || !read_le(f, 56, &phnum)) {
    *err = "truncated ELF header";
    return false;
  }
  // No program headers is not an error: the vector stays empty, and the file ends up with no
  // interpreter and no dynamic section.
  if (phnum == 0) return true;
  // 56 is the size of a 64-bit program header. Larger entries are accepted, since the loop steps
  // by phentsize and reads only the fields it knows.
  if (phentsize < 56) {
    *err = "program header entry size " + std::to_string(phentsize) + " too small";
    return false;
  }
  byte_view table;
  if (!f.sub(phoff, uint64_t{phentsize} * phnum, &table)) {
    *err = "program headers at " + std::to_string(phoff) + " outside the file";
    return false;
  }
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t base = uint64_t{i} * phentsize;
    phdr p;
    if (!read_le(table, base, &p.type) || !read_le(table, base + 8, &p.offset) ||
        !read_le(table, base + 16, &p.vaddr) || !read_le(table, base + 32, &p.filesz))
      return false;  // cannot happen: the table was bounds-checked whole
    out->push_back(p);
  }
  return true;
}

// File offset of a virtual address, through the PT_LOAD segments.
bool vaddr_to_offset(const std::vector<phdr> &ph, uint64_t vaddr, uint64_t *out) {
  for (const phdr &p : ph) {
    if (p.type != PT_LOAD) continue;
    // Subtracting after the first test avoids a sum that could overflow. Only bytes present in the
    // file count, so an address in a segment's zero-filled end is not found. With vaddr 0x401000,
    // offset 0x1000 and filesz 0x500, address 0x401200 maps to 0x1200.
    if (vaddr >= p.vaddr && vaddr - p.vaddr < p.filesz) {
      *out = p.offset + (vaddr - p.vaddr);
      return true;
    }
  }
  return false;
}

// Goes over the entries twice: the string table's address and size may stand after the entries
// that use them, so the strings are looked up once the whole table has been read.
bool read_dynamic(byte_view f, const std::vector<phdr> &ph, const phdr &dyn, elf_info *info,
                  std::string *err) {
  byte_view table;
  if (!f.sub(dyn.offset, dyn.filesz, &table)) {
    *err = "dynamic section outside the file";
    return false;
  }
  struct entry {
    int64_t tag;
    uint64_t val;
  };
  std::vector<entry> entries;
  uint64_t strtab = 0, strsz = 0;
  bool have_strtab = false;
  for (uint64_t off = 0; off + 16 <= table.size; off += 16) {
    entry e;
    uint64_t tag;
    if (!read_le(table, off, &tag) || !read_le(table, off + 8, &e.val)) break;
    e.tag = static_cast<int64_t>(tag);
    // DT_NULL ends the table; what follows it in the segment is padding and must not be read as
    // entries.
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
  // The string table is demanded only when some entry names a string, so an object without such
  // entries is accepted even if it has no table.
  for (const entry &e : entries)
    if (e.tag == DT_NEEDED || e.tag == DT_SONAME || e.tag == DT_RPATH || e.tag == DT_RUNPATH)
      need_strings = true;
  if (need_strings) {
    if (!have_strtab || !vaddr_to_offset(ph, strtab, &stroff)) {
      *err = "dynamic string table not found";
      return false;
    }
    // A DT_STRSZ reaching past the file is cut to the file.
    if (stroff >= f.size) {
      *err = "dynamic string table outside the file";
      return false;
    }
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
        if (!read_cstr(strings, e.val, &s)) {
          *err = "dynamic entry " + std::to_string(e.tag) + " names a string outside the table";
          return false;
        }
        // Libraries keep the order of their entries, and a repeated one is stored again. For the
        // other strings the last entry wins, while rpath_count tells how many DT_RPATH entries
        // there were.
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

// Fills a local info and copies it to out only on success, so a failed call leaves out as it was.
// Files of another byte order return with just class and byte order set, and 32-bit ones with type
// and machine as well; both count as success.
bool elf_read_info(byte_view f, elf_info *out, std::string *err) {
  static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
  byte_view ident;
  if (!f.sub(0, 16, &ident) || memcmp(ident.data, magic, 4) != 0) {
    *err = "not an ELF file";
    return false;
  }
  elf_info info;
  info.elf_class = ident.data[4];
  info.data = ident.data[5];
  // Only little-endian objects are read further; others count as foreign.
  if (info.data != 1) {
    *out = info;
    return true;
  }
  if (!read_le(f, 16, &info.type) || !read_le(f, 18, &info.machine)) {
    *err = "truncated ELF header";
    return false;
  }
  if (info.elf_class != 2) {
    *out = info;
    return true;
  }
  std::vector<phdr> ph;
  if (!read_phdrs(f, &ph, err)) return false;
  for (const phdr &p : ph) {
    // Only the first PT_INTERP is used. The string has to end within the segment's bytes.
    if (p.type == PT_INTERP && !info.interp) {
      byte_view b;
      std::string_view s;
      if (!f.sub(p.offset, p.filesz, &b) || !read_cstr(b, 0, &s)) {
        *err = "PT_INTERP outside the file or not terminated";
        return false;
      }
      info.interp = std::string(s);
    }
  }
  for (const phdr &p : ph) {
    if (p.type != PT_DYNAMIC) continue;
    info.has_dynamic = true;
    if (!read_dynamic(f, ph, p, &info, err)) return false;
    break;
  }
  *out = std::move(info);
  return true;
}

// Answers false for a file it cannot read as well as for a missing symbol, so false alone does not
// prove that the file is sound.
bool elf_defines_symbol(byte_view f, const std::string &name) {
  uint64_t shoff;
  uint16_t shentsize, shnum;
  if (!read_le(f, 40, &shoff) || !read_le(f, 58, &shentsize) || !read_le(f, 60, &shnum))
    return false;
  if (shnum == 0 || shentsize < 64) return false;
  byte_view shdrs;
  if (!f.sub(shoff, uint64_t{shentsize} * shnum, &shdrs)) return false;
  for (uint16_t i = 0; i < shnum; ++i) {
    uint64_t base = uint64_t{i} * shentsize;
    uint32_t type, link;
    uint64_t off, size, entsize;
    if (!read_le(shdrs, base + 4, &type) || type != SHT_DYNSYM) continue;
    if (!read_le(shdrs, base + 24, &off) || !read_le(shdrs, base + 32, &size) ||
        !read_le(shdrs, base + 40, &link) || !read_le(shdrs, base + 56, &entsize))
      return false;
    // The minimum of 24, the size of a 64-bit symbol, also keeps the loop below from standing
    // still on an entry size of 0. link is the index of the section with the names and must lie in
    // the table before it is used.
    if (entsize < 24 || link >= shnum) return false;
    uint64_t sbase = uint64_t{link} * shentsize, stroff, strsize;
    if (!read_le(shdrs, sbase + 24, &stroff) || !read_le(shdrs, sbase + 32, &strsize)) return false;
    byte_view syms, strs;
    if (!f.sub(off, size, &syms) || !f.sub(stroff, strsize, &strs)) return false;
    for (uint64_t s = 0; s + entsize <= syms.size; s += entsize) {
      uint32_t st_name;
      uint16_t st_shndx;
      std::string_view sym;
      if (!read_le(syms, s, &st_name) || !read_le(syms, s + 6, &st_shndx)) return false;
      // Section index 0 marks a symbol that the file uses but does not define, so imports are
      // passed over. An entry with an unreadable name is skipped without giving up the search.
      if (st_shndx == 0 || !read_cstr(strs, st_name, &sym)) continue;
      if (sym == name) return true;
    }
  }
  return false;
}

}  // namespace corvane
