// The ELF lookups on arbitrary bytes: every result must lie inside the image,
// and every failure must be describable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "launcher/elf.h"

namespace {

void check_inside(const mapped_file &m, const void *p, size_t len) {
  auto *b = static_cast<const uint8_t *>(p);
  if (b < m.data || len > m.size || static_cast<size_t>(b - m.data) > m.size - len) abort();
}

void describe(const mapped_file &m, elf_status st) {
  char text[256];
  elf_describe(&m, st, text, sizeof text);
  if (strlen(text) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An aligned copy, as a mapping would be.
  std::vector<uint64_t> storage(size / 8 + 1);
  memcpy(storage.data(), data, size);
  mapped_file m{-1, size, reinterpret_cast<uint8_t *>(storage.data())};
  if (size == 0) m.data = nullptr;

  (void)elf_is_valid(&m);
  for (uint32_t type : {PT_INTERP, PT_LOAD, PT_DYNAMIC}) {
    Elf64_Phdr *ph = nullptr;
    elf_status st = elf_find_proghdr(&m, type, &ph);
    if (st == ELF_OK) {
      check_inside(m, ph, sizeof *ph);
      if (ph->p_type != type) abort();
    } else if (ph != nullptr) {
      abort();
    } else {
      describe(m, st);
    }
  }
  for (const char *name : {".corvane.archive", ".dynamic", ".dynstr", ""}) {
    Elf64_Shdr *sh = nullptr;
    elf_status st = elf_find_section(&m, name, &sh);
    if (st == ELF_OK) {
      check_inside(m, sh, sizeof *sh);
      uint8_t *bytes = nullptr;
      if (elf_range(&m, sh->sh_offset, sh->sh_size, &bytes)) check_inside(m, bytes, sh->sh_size);
    } else if (sh != nullptr) {
      abort();
    } else {
      describe(m, st);
    }
  }
  return 0;
}
