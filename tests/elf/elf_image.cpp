/*
 * Lays out a small 64-bit little-endian ELF executable in memory, with a dynamic section, string
 * tables and an archive section. Offsets come first, each from the end of the part before it,
 * because the buffer can be sized only once the section headers have their place. Then the headers
 * and contents are filled in.
 */
#include "tests/elf/elf_image.h"

#include <cstring>

void elf_image_builder::build() {
  // The length is given because the string holds NULs; the names start at 1, 10, 18 and 28, the
  // values passed to section() below.
  const std::string shstr = std::string("\0.dynamic\0.dynstr\0.shstrtab\0.corvane.archive\0", 46);
  shstrtab_off = kDynstrOff + kDynstrSize;
  shstrtab_size = shstr.size();
  archive_off = shstrtab_off + shstrtab_size;
  const uint64_t archive_size = 16;
  // Rounds up to a multiple of 8, so 100 becomes 104.
  shoff = (archive_off + archive_size + 7) / 8 * 8;
  size = shoff + kShnum * sizeof(Elf64_Shdr);
  // Zero-filled, so the interpreter path and the run of 'r' below end in a NUL without writing
  // one.
  storage.assign((size + 7) / 8, 0);
  uint8_t *d = data();

  Elf64_Ehdr *e = eh();
  memcpy(e->e_ident, ELFMAG, SELFMAG);
  e->e_ident[EI_CLASS] = ELFCLASS64;
  e->e_ident[EI_DATA] = ELFDATA2LSB;
  e->e_ident[EI_VERSION] = EV_CURRENT;
  e->e_type = ET_EXEC;
  e->e_version = EV_CURRENT;
  e->e_phoff = kPhoff;
  e->e_shoff = shoff;
  e->e_ehsize = sizeof(Elf64_Ehdr);
  e->e_phentsize = sizeof(Elf64_Phdr);
  e->e_phnum = kPhnum;
  e->e_shentsize = sizeof(Elf64_Shdr);
  e->e_shnum = kShnum;
  e->e_shstrndx = kShstrtab;

  ph(0)->p_type = PT_LOAD;
  ph(1)->p_type = PT_INTERP;
  ph(1)->p_offset = kInterpOff;
  ph(1)->p_filesz = kInterpSize;
  memset(d + kInterpOff, 'i', kInterpSize - 1);

  dyn(0)->d_tag = DT_STRSZ;
  dyn(0)->d_un.d_val = kDynstrSize;
  dyn(1)->d_tag = DT_RPATH;
  dyn(1)->d_un.d_val = kRpathOff;
  dyn(2)->d_tag = DT_NULL;
  dyn(3)->d_tag = DT_NULL;
  memset(dynstr() + kRpathOff, 'r', 256);
  memcpy(dynstr() + kRpathOff + 257, "other", 6);

  memcpy(d + shstrtab_off, shstr.data(), shstr.size());
  memcpy(d + archive_off, "archive-bytes-16", archive_size);

  auto section = [&](int i, uint32_t name, uint64_t off, uint64_t sz) {
    sh(i)->sh_name = name;
    sh(i)->sh_type = SHT_PROGBITS;
    sh(i)->sh_offset = off;
    sh(i)->sh_size = sz;
  };
  sh(kNull)->sh_type = SHT_NULL;
  section(kDynamic, 1, kDynOff, kDynCount * sizeof(Elf64_Dyn));
  section(kDynstr, 10, kDynstrOff, kDynstrSize);
  section(kShstrtab, 18, shstrtab_off, shstrtab_size);
  section(kArchive, 28, archive_off, archive_size);
}
