// A small, valid ELF64 image built in memory, for table-driven tests of the
// lookups and of patching: each test row mutates one field of it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

struct elf_image_builder {
  // Offsets of the parts, fixed by build().
  static constexpr uint64_t kPhoff = 64;
  static constexpr int kPhnum = 2;  // PT_LOAD, PT_INTERP
  static constexpr uint64_t kInterpOff = kPhoff + kPhnum * sizeof(Elf64_Phdr);
  static constexpr uint64_t kInterpSize = 257;  // 256 'i' and a NUL
  static constexpr uint64_t kDynOff = (kInterpOff + kInterpSize + 7) / 8 * 8;
  static constexpr int kDynCount = 4;
  static constexpr uint64_t kDynstrOff = kDynOff + kDynCount * sizeof(Elf64_Dyn);
  // "\0" + 256 'r' + "\0" + "other\0"
  static constexpr uint64_t kRpathOff = 1;
  static constexpr uint64_t kDynstrSize = 1 + 256 + 1 + 6;
  enum : int { kNull, kDynamic, kDynstr, kShstrtab, kArchive, kShnum };

  std::vector<uint64_t> storage;  // 8-byte aligned backing store
  uint64_t size = 0;
  uint64_t shstrtab_off = 0, shstrtab_size = 0, archive_off = 0, shoff = 0;

  elf_image_builder() { build(); }
  void build();

  uint8_t *data() { return reinterpret_cast<uint8_t *>(storage.data()); }
  Elf64_Ehdr *eh() { return reinterpret_cast<Elf64_Ehdr *>(data()); }
  Elf64_Phdr *ph(int i) { return reinterpret_cast<Elf64_Phdr *>(data() + eh()->e_phoff) + i; }
  Elf64_Shdr *sh(int i) { return reinterpret_cast<Elf64_Shdr *>(data() + shoff) + i; }
  Elf64_Dyn *dyn(int i) { return reinterpret_cast<Elf64_Dyn *>(data() + kDynOff) + i; }
  char *dynstr() { return reinterpret_cast<char *>(data() + kDynstrOff); }
  // Keeps the first n bytes.
  void truncate(uint64_t n) { size = n; }
  std::string bytes() const {
    return std::string(reinterpret_cast<const char *>(storage.data()), size);
  }
};
