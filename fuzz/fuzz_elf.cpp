// The ELF reader and its lookups on arbitrary bytes: every result must lie
// inside the image, and every failure must be described.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "contract/bundle_contract.h"
#include "elf/elf.h"

namespace {

void check_inside(const mapped_file &m, const void *p, size_t len) {
  auto *b = static_cast<const uint8_t *>(p);
  if (b < m.data || len > m.size || static_cast<size_t>(b - m.data) > m.size - len) abort();
}

// The reader on the bytes as given (not necessarily aligned): a refusal
// carries its message; an opened file's names and lookups stay inside it.
void open_and_walk(const uint8_t *data, size_t size) {
  elf_file f;
  elf_report report;
  elf_status st = elf_open(corvane::byte_view{data, size}, &f, &report);
  if (st != ELF_OK) {
    if (report.status != st || strlen(report.text) == 0) abort();
    return;
  }
  mapped_file whole{-1, size, const_cast<uint8_t *>(data)};
  for (unsigned i = 0; i < f.shnum; i++) {
    std::string_view name = elf_section_name(f, i);
    if (!name.empty()) check_inside(whole, name.data(), name.size() + 1);
    unsigned first = ~0u;
    if (f.names.size != 0 && (!elf_find_section_named(f, name, &first) || first > i)) abort();
    (void)elf_section_at(f, i);
  }
  for (unsigned i = 0; i < f.phnum; i++) {
    unsigned first = ~0u;
    if (!elf_find_segment(f, elf_segment_at(f, i).p_type, &first) || first > i) abort();
  }
}

// A refusal's report names the status and says why.
void check_report(const elf_report &report, elf_status st) {
  if (report.status != st || strlen(report.text) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An aligned copy, as a mapping would be.
  std::vector<uint64_t> storage(size / 8 + 1);
  memcpy(storage.data(), data, size);
  mapped_file m{-1, size, reinterpret_cast<uint8_t *>(storage.data())};
  if (size == 0) m.data = nullptr;

  open_and_walk(data, size);
  (void)elf_has_magic(&m);
  for (uint32_t type : {PT_INTERP, PT_LOAD, PT_DYNAMIC}) {
    Elf64_Phdr *ph = nullptr;
    elf_report report;
    elf_status st = elf_find_proghdr(&m, type, &ph, &report);
    if (st == ELF_OK) {
      check_inside(m, ph, sizeof *ph);
      if (ph->p_type != type) abort();
    } else if (ph != nullptr) {
      abort();
    } else {
      check_report(report, st);
    }
  }
  for (const char *name : {contract::ARCHIVE_SECTION, ".dynamic", ".dynstr", ""}) {
    Elf64_Shdr *sh = nullptr;
    elf_report report;
    elf_status st = elf_find_section(&m, name, &sh, &report);
    if (st == ELF_OK) {
      check_inside(m, sh, sizeof *sh);
      uint8_t *bytes = nullptr;
      if (elf_range(&m, sh->sh_offset, sh->sh_size, &bytes)) check_inside(m, bytes, sh->sh_size);
    } else if (sh != nullptr) {
      abort();
    } else {
      check_report(report, st);
    }
  }
  return 0;
}
