// Validation of an ELF64 file, and the accessors that rely on it.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>

#include "elf/elf.h"
#include "elf/internal.h"

using corvane::byte_view;
using corvane::read_le;

namespace {

// Turns the raw bytes of a 64-bit little-endian ELF file into an elf_file whose tables can be
// indexed without further bounds checks. elf_open takes class, byte order, type and machine from
// elf_read_ident, has check_table vet both header tables, then checks the section names. The
// accessors and lookups after it lean on those checks and take only an elf_file that elf_open
// filled. Each refusal leaves through elf_refuse, so status and message are set together.
constexpr uint64_t kPhentsize = sizeof(Elf64_Phdr);  // 56
constexpr uint64_t kShentsize = sizeof(Elf64_Shdr);  // 64
// e_ident, e_type and e_machine: the part every class shares.
constexpr uint64_t kIdentBytes = offsetof(Elf64_Ehdr, e_version);

// A header field of a file whose header elf_open has seen whole.
template <typename T>
T field(byte_view v, uint64_t off) {
  T value = 0;
  // Cannot fail on validated bytes; a zero is harmless if it ever did.
  (void)read_le(v, off, &value);
  return value;
}

// The table of count entries of entsize bytes at off: entry size first, then
// the extent (overflow included), then the alignment.
elf_status check_table(byte_view f, uint64_t off, uint16_t count, uint16_t entsize,
                       uint64_t want_entsize, bool program, byte_view *out, elf_report *report) {
  // With no entries, the offset and entry size are not looked at, so a file without this table
  // passes whatever those fields hold.
  if (count == 0) {
    *out = byte_view{};
    return ELF_OK;
  }
  // The size must match exactly, because the accessors step through the table by kPhentsize or
  // kShentsize and not by the size the file states.
  if (entsize != want_entsize)
    return program ? elf_refuse(report, ELF_BAD_PHENTSIZE,
                                "ELF file disagrees with program header size: %d != %d", entsize,
                                static_cast<int>(want_entsize))
                   : elf_refuse(report, ELF_BAD_SHENTSIZE,
                                "ELF file disagrees with section size: %d != %d", entsize,
                                static_cast<int>(want_entsize));
  // count <= 65535 and entsize <= 64: the product cannot overflow.
  if (!f.sub(off, uint64_t{count} * entsize, out))
    return elf_refuse(report, program ? ELF_PHDRS_OUTSIDE : ELF_SHDRS_OUTSIDE,
                      "%s header table outside of file: offset %" PRIu64
                      ", %d entries, file size %zu",
                      program ? "Program" : "Section", off, count, f.size);
  // This tests the offset within the file, not the address in memory: 64 passes, 68 is refused. In
  // a page-aligned mapping, an entry's address is then a multiple of 8 too.
  if (off % 8 != 0)
    return elf_refuse(report, program ? ELF_PHDRS_MISALIGNED : ELF_SHDRS_MISALIGNED,
                      "%s header table misaligned: offset %" PRIu64,
                      program ? "Program" : "Section", off);
  return ELF_OK;
}

}  // namespace

// Needs just the first 20 bytes, which are laid out alike in 32-bit and 64-bit files, so it also
// answers for files that elf_open refuses. Type and machine are read as little-endian whatever
// EI_DATA says: a big-endian file's type 2 comes out as 512, so check data before relying on them.
// On refusal *out is left alone.
elf_status elf_read_ident(byte_view f, elf_ident *out, elf_report *report) {
  // The size is tested first, so that memcmp never reads past a file shorter than the magic.
  if (f.size < SELFMAG || memcmp(f.data, ELFMAG, SELFMAG) != 0)
    return elf_refuse(report, ELF_BAD_MAGIC, "not an ELF file");
  if (f.size < kIdentBytes)
    return elf_refuse(report, ELF_HEADER_TRUNCATED, "ELF header truncated: file size %zu < %zu",
                      f.size, static_cast<size_t>(kIdentBytes));
  elf_ident id;
  id.elf_class = f.data[EI_CLASS];
  id.data = f.data[EI_DATA];
  id.type = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_type));
  id.machine = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_machine));
  *out = id;
  return ELF_OK;
}

// Builds the result in a local and copies it to *out only once every check has passed, so a
// refused file leaves *out as it was. The result refers to the bytes of f and does not own them;
// they must outlive it.
elf_status elf_open(byte_view f, elf_file *out, elf_report *report) {
  elf_ident id;
  if (elf_status st = elf_read_ident(f, &id, report); st != ELF_OK) return st;
  // Class comes before the full header size: a 32-bit header has 52 bytes, so a tiny 32-bit file
  // would otherwise be reported as truncated.
  if (id.elf_class != ELFCLASS64) return elf_refuse(report, ELF_BAD_CLASS, "not a 64-bit ELF file");
  if (id.data != ELFDATA2LSB)
    return elf_refuse(report, ELF_BAD_BYTE_ORDER, "not a little-endian ELF file");
  if (f.size < sizeof(Elf64_Ehdr))
    return elf_refuse(report, ELF_HEADER_TRUNCATED, "ELF header truncated: file size %zu < %zu",
                      f.size, sizeof(Elf64_Ehdr));

  elf_file e;
  e.bytes = f;
  e.type = id.type;
  e.machine = id.machine;
  const auto phoff = field<uint64_t>(f, offsetof(Elf64_Ehdr, e_phoff));
  const auto shoff = field<uint64_t>(f, offsetof(Elf64_Ehdr, e_shoff));
  const auto phentsize = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_phentsize));
  const auto shentsize = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_shentsize));
  e.phnum = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_phnum));
  e.shnum = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_shnum));
  if (elf_status st = check_table(f, phoff, e.phnum, phentsize, kPhentsize, true, &e.phdrs, report);
      st != ELF_OK)
    return st;
  if (elf_status st =
          check_table(f, shoff, e.shnum, shentsize, kShentsize, false, &e.shdrs, report);
      st != ELF_OK)
    return st;

  const auto shstrndx = field<uint16_t>(f, offsetof(Elf64_Ehdr, e_shstrndx));
  // Index 0 (SHN_UNDEF) means the file has no section name table, which is accepted.
  if (e.shnum != 0 && shstrndx != SHN_UNDEF) {
    if (shstrndx >= e.shnum)
      return elf_refuse(report, ELF_BAD_SHSTRNDX, "Section name table index out of range: %d >= %d",
                        shstrndx, e.shnum);
    e.shstrndx = shstrndx;
    // Works on the half-built e because elf_section_at needs only e.shdrs, set by check_table
    // above, and the index was just checked against e.shnum.
    const Elf64_Shdr strsec = elf_section_at(e, shstrndx);
    if (!f.sub(strsec.sh_offset, strsec.sh_size, &e.names))
      return elf_refuse(report, ELF_SHSTRTAB_OUTSIDE,
                        "Section name table outside of file: offset %" PRIu64 ", size %" PRIu64
                        ", file size %zu",
                        strsec.sh_offset, strsec.sh_size, f.size);
    // A final NUL bounds every name that starts inside the table.
    if (e.names.size == 0 || e.names.data[e.names.size - 1] != '\0')
      return elf_refuse(report, ELF_SHSTRTAB_UNTERMINATED,
                        "Section name table not NUL terminated: size %" PRIu64, strsec.sh_size);
    // With the last byte known to be NUL, a start inside the table is enough: in an 11-byte table,
    // offset 10 gives an empty name and 11 is refused.
    for (unsigned i = 0; i < e.shnum; i++) {
      const auto name = field<uint32_t>(e.shdrs, i * kShentsize + offsetof(Elf64_Shdr, sh_name));
      if (name >= e.names.size)
        return elf_refuse(report, ELF_NAME_OUTSIDE,
                          "Section %u name outside of section name table: %u >= %zu", i, name,
                          e.names.size);
    }
  }
  *out = e;
  return ELF_OK;
}

// The caller keeps i below e.phnum; it is not checked here. Entry 2 starts at 2 * 56 = 112, so its
// p_offset is read at 120. Reading field by field into a copy also works when the file's bytes are
// not aligned in memory.
Elf64_Phdr elf_segment_at(const elf_file &e, unsigned i) {
  const uint64_t base = uint64_t{i} * kPhentsize;
  Elf64_Phdr p{};
  p.p_type = field<uint32_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_type));
  p.p_flags = field<uint32_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_flags));
  p.p_offset = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_offset));
  p.p_vaddr = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_vaddr));
  p.p_paddr = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_paddr));
  p.p_filesz = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_filesz));
  p.p_memsz = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_memsz));
  p.p_align = field<uint64_t>(e.phdrs, base + offsetof(Elf64_Phdr, p_align));
  return p;
}

// As with segments, i must be below e.shnum. elf_open calls this before its result is complete, so
// it may use nothing of e but shdrs.
Elf64_Shdr elf_section_at(const elf_file &e, unsigned i) {
  const uint64_t base = uint64_t{i} * kShentsize;
  Elf64_Shdr s{};
  s.sh_name = field<uint32_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_name));
  s.sh_type = field<uint32_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_type));
  s.sh_flags = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_flags));
  s.sh_addr = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_addr));
  s.sh_offset = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_offset));
  s.sh_size = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_size));
  s.sh_link = field<uint32_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_link));
  s.sh_info = field<uint32_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_info));
  s.sh_addralign = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_addralign));
  s.sh_entsize = field<uint64_t>(e.shdrs, base + offsetof(Elf64_Shdr, sh_entsize));
  return s;
}

// The view points into the file's bytes and lives no longer than they do. An empty result means
// either that there is no name table or that the section's own name is empty.
std::string_view elf_section_name(const elf_file &e, unsigned i) {
  std::string_view name;
  if (e.names.size == 0) return name;
  // No member offset is added, since sh_name is the first member of the entry.
  const auto off = field<uint32_t>(e.shdrs, uint64_t{i} * kShentsize);
  // elf_open saw every sh_name inside a table that ends in NUL.
  (void)corvane::read_cstr(e.names, off, &name);
  return name;
}

// The lowest index wins when several segments share the type. When none matches, *out_index is not
// written.
bool elf_find_segment(const elf_file &e, uint32_t type, unsigned *out_index) {
  for (unsigned i = 0; i < e.phnum; i++) {
    if (field<uint32_t>(e.phdrs, uint64_t{i} * kPhentsize) == type) {
      *out_index = i;
      return true;
    }
  }
  return false;
}

bool elf_find_section_named(const elf_file &e, std::string_view name, unsigned *out_index) {
  // Without a name table every section's name reads as empty, so a search for "" would wrongly
  // match section 0.
  if (e.names.size == 0) return false;
  for (unsigned i = 0; i < e.shnum; i++) {
    if (elf_section_name(e, i) == name) {
      *out_index = i;
      return true;
    }
  }
  return false;
}

elf_status elf_refuse(elf_report *report, elf_status status, const char *format, ...) {
  if (report != nullptr) {
    report->status = status;
    va_list args;
    va_start(args, format);
    // A message longer than report->text is cut to fit and still ends in NUL.
    vsnprintf(report->text, sizeof report->text, format, args);
    va_end(args);
  }
  return status;
}
