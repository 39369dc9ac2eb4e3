// The ELF reader: one valid image, one mutation per row naming the rule it
// breaks; then the lookups on the valid image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "tests/elf/elf_image.h"

namespace {

using B = elf_image_builder;
using corvane::byte_view;

// The length is b.size, not the size of the backing store, so after truncate() the reader sees a
// shorter file although the cut bytes are still in memory.
byte_view bytes(B &b) {
  return byte_view{b.data(), b.size};
}

// The view shares the builder's storage. Pointers a lookup returns can therefore be compared with
// b.sh(i) and b.ph(i), a later change to b shows through the view, and b has to outlive it. The
// size is copied at the call, so truncate first.
mapped_file view(B &b) {
  return mapped_file{-1, b.size, b.data()};
}

struct open_case {
  const char *rule;
  // Runs on a freshly built image, so a row states its whole difference from the valid file and
  // rows do not build on each other.
  std::function<void(B &)> mutate;
  elf_status status;
  const char *message;  // part of the report; null for ELF_OK
};

const open_case kOpenCases[] = {
    {"valid image", [](B &) {}, ELF_OK, nullptr},
    // Identification.
    {"magic", [](B &b) { b.data()[1] = 'e'; }, ELF_BAD_MAGIC, "not an ELF file"},
    {"fewer bytes than the magic", [](B &b) { b.truncate(3); }, ELF_BAD_MAGIC, "not an ELF file"},
    {"identification cut before e_machine", [](B &b) { b.truncate(10); }, ELF_HEADER_TRUNCATED,
     "ELF header truncated: file size 10 < 20"},
    {"class: a 32-bit file", [](B &b) { b.eh()->e_ident[EI_CLASS] = ELFCLASS32; }, ELF_BAD_CLASS,
     "not a 64-bit ELF file"},
    {"class: none", [](B &b) { b.eh()->e_ident[EI_CLASS] = ELFCLASSNONE; }, ELF_BAD_CLASS,
     "not a 64-bit ELF file"},
    {"byte order: big-endian", [](B &b) { b.eh()->e_ident[EI_DATA] = ELFDATA2MSB; },
     ELF_BAD_BYTE_ORDER, "not a little-endian ELF file"},
    {"file header truncated", [](B &b) { b.truncate(63); }, ELF_HEADER_TRUNCATED,
     "ELF header truncated: file size 63 < 64"},
    // Entry sizes, then extent, then alignment.
    {"program header entry size", [](B &b) { b.eh()->e_phentsize = 32; }, ELF_BAD_PHENTSIZE,
     "ELF file disagrees with program header size: 32 != 56"},
    {"section header entry size", [](B &b) { b.eh()->e_shentsize = 40; }, ELF_BAD_SHENTSIZE,
     "ELF file disagrees with section size: 40 != 64"},
    {"entry size checked before the extent",
     [](B &b) {
       // Breaks two rules at once: the entry size is wrong and the offset is the largest possible.
       // Getting the entry-size status pins the order of the two checks.
       b.eh()->e_shentsize = 40;
       b.eh()->e_shoff = ~uint64_t{0};
     },
     ELF_BAD_SHENTSIZE, "40 != 64"},
    {"empty tables: entry sizes not looked at",
     [](B &b) {
       // An entry size of 0 would fail the comparison with 56 or 64, so success here shows that a
       // count of 0 skips that check.
       b.eh()->e_phnum = 0;
       b.eh()->e_phentsize = 0;
       b.eh()->e_shnum = 0;
       b.eh()->e_shentsize = 0;
     },
     ELF_OK, nullptr},
    {"program table past the end", [](B &b) { b.eh()->e_phoff = b.size - 8; }, ELF_PHDRS_OUTSIDE,
     "Program header table outside of file: offset "},
    {"program count past the end", [](B &b) { b.eh()->e_phnum = 0xffff; }, ELF_PHDRS_OUTSIDE,
     "65535 entries"},
    {"program table offset wraps around", [](B &b) { b.eh()->e_phoff = ~uint64_t{0} - 8; },
     ELF_PHDRS_OUTSIDE, "Program header table outside of file"},
    {"program table misaligned", [](B &b) { b.eh()->e_phoff = 68; }, ELF_PHDRS_MISALIGNED,
     "Program header table misaligned: offset 68"},
    {"section table cut off", [](B &b) { b.truncate(b.size - 1); }, ELF_SHDRS_OUTSIDE,
     "Section header table outside of file"},
    {"section table offset wraps around", [](B &b) { b.eh()->e_shoff = ~uint64_t{0} - 8; },
     ELF_SHDRS_OUTSIDE, "Section header table outside of file"},
    {"section count past the end", [](B &b) { b.eh()->e_shnum = 200; }, ELF_SHDRS_OUTSIDE,
     "200 entries"},
    {"section table misaligned", [](B &b) { b.eh()->e_shoff -= 4; }, ELF_SHDRS_MISALIGNED,
     "Section header table misaligned"},
    // The section-name table and the names.
    {"shstrndx out of range", [](B &b) { b.eh()->e_shstrndx = B::kShnum; }, ELF_BAD_SHSTRNDX,
     "Section name table index out of range: 5 >= 5"},
    {"shstrndx past the table but no sections",
     [](B &b) {
       // Index 9 is not below a count of 0, so a plain range check would refuse this file. With no
       // sections the index is not checked at all.
       b.eh()->e_shnum = 0;
       b.eh()->e_shstrndx = 9;
     },
     ELF_OK, nullptr},
    {"name table past the end", [](B &b) { b.sh(B::kShstrtab)->sh_size = b.size; },
     ELF_SHSTRTAB_OUTSIDE, "Section name table outside of file"},
    {"name table offset wraps around",
     [](B &b) { b.sh(B::kShstrtab)->sh_offset = ~uint64_t{0} - 2; }, ELF_SHSTRTAB_OUTSIDE,
     "Section name table outside of file"},
    {"name table without final NUL", [](B &b) { b.sh(B::kShstrtab)->sh_size = 17; },
     ELF_SHSTRTAB_UNTERMINATED, "Section name table not NUL terminated: size 17"},
    {"name table empty", [](B &b) { b.sh(B::kShstrtab)->sh_size = 0; }, ELF_SHSTRTAB_UNTERMINATED,
     "not NUL terminated: size 0"},
    {"section 0's name outside", [](B &b) { b.sh(B::kNull)->sh_name = 1000; }, ELF_NAME_OUTSIDE,
     "Section 0 name outside of section name table: 1000 >= 46"},
    {"last section's name just past the table", [](B &b) { b.sh(B::kArchive)->sh_name = 46; },
     ELF_NAME_OUTSIDE, "Section 4 name outside of section name table: 46 >= 46"},
    {"no section name table: names not looked at",
     [](B &b) {
       // SHN_UNDEF says the file has no section name table. The offset 1000 is the one refused in
       // the row for section 0 above, so success shows that names go unchecked.
       b.eh()->e_shstrndx = SHN_UNDEF;
       b.sh(B::kNull)->sh_name = 1000;
     },
     ELF_OK, nullptr},
};

TEST(ElfOpen, Table) {
  for (const open_case &c : kOpenCases) {
    SCOPED_TRACE(c.rule);
    B b;
    c.mutate(b);
    elf_file f;
    f.machine = 4242;  // unchanged on failure
    elf_report report;
    // Comparing the names of the statuses makes a failure print words instead of two numbers.
    EXPECT_EQ(elf_status_name(elf_open(bytes(b), &f, &report)), elf_status_name(c.status));
    if (c.status == ELF_OK) {
      // An opened elf_file points at the caller's bytes and holds no copy, so the image must stay
      // alive as long as f is used.
      EXPECT_EQ(f.bytes.data, b.data());
      EXPECT_EQ(f.machine, b.eh()->e_machine);
      // Rows that succeed have a null message, which must not reach the strstr below.
      continue;
    }
    EXPECT_EQ(f.machine, 4242);
    EXPECT_EQ(report.status, c.status);
    EXPECT_NE(strstr(report.text, c.message), nullptr) << report.text;

    // Validated once: both in-place lookups refuse with the same status and
    // report the message of the check that failed.
    mapped_file m = view(b);
    // Both pointers start null so that the checks below can tell that a refused lookup wrote
    // nothing to them.
    Elf64_Shdr *sh = nullptr;
    Elf64_Phdr *ph = nullptr;
    elf_report section_report, segment_report;
    EXPECT_EQ(elf_find_section(&m, ".dynstr", &sh, &section_report), c.status);
    EXPECT_EQ(elf_find_proghdr(&m, PT_INTERP, &ph, &segment_report), c.status);
    EXPECT_EQ(sh, nullptr);
    EXPECT_EQ(ph, nullptr);
    for (const elf_report *r : {&section_report, &segment_report}) {
      EXPECT_EQ(r->status, c.status);
      // The whole text must equal what elf_open reported, which is stricter than the substring the
      // table gives.
      EXPECT_STREQ(r->text, report.text);
    }
  }
}

TEST(ElfOpen, NullReportAndIdentOfOtherClasses) {
  B b;
  b.eh()->e_ident[EI_CLASS] = ELFCLASS32;
  b.eh()->e_machine = EM_ARM;
  elf_file f;
  EXPECT_EQ(elf_open(bytes(b), &f, nullptr), ELF_BAD_CLASS);
  // The identification still reads: the producer skips such objects by it.
  elf_ident id;
  // Works for a 32-bit file because e_type and e_machine follow the 16 bytes of e_ident in both
  // classes. These 20 bytes are also the minimum named in the truncation message for the 10-byte
  // file.
  ASSERT_EQ(elf_read_ident(bytes(b), &id, nullptr), ELF_OK);
  EXPECT_EQ(id.elf_class, ELFCLASS32);
  EXPECT_EQ(id.data, ELFDATA2LSB);
  EXPECT_EQ(id.type, ET_EXEC);
  EXPECT_EQ(id.machine, EM_ARM);
}

TEST(ElfLookup, AccessorsReadTheTables) {
  B b;
  elf_file f;
  ASSERT_EQ(elf_open(bytes(b), &f, nullptr), ELF_OK);
  EXPECT_EQ(f.phnum, B::kPhnum);
  EXPECT_EQ(f.shnum, B::kShnum);
  const Elf64_Phdr interp = elf_segment_at(f, 1);
  EXPECT_EQ(interp.p_type, static_cast<uint32_t>(PT_INTERP));
  // The offset is 64 + 2 * 56 = 176, straight after the two program headers.
  EXPECT_EQ(interp.p_offset, B::kInterpOff);
  EXPECT_EQ(interp.p_filesz, B::kInterpSize);
  const Elf64_Shdr dynstr = elf_section_at(f, B::kDynstr);
  // The interpreter string ends at 176 + 257 = 433, which rounds up to 440 for the dynamic table.
  // Its four 16-byte entries put the string table at 504.
  EXPECT_EQ(dynstr.sh_offset, B::kDynstrOff);
  EXPECT_EQ(dynstr.sh_size, B::kDynstrSize);
  EXPECT_EQ(elf_section_name(f, B::kNull), "");
  EXPECT_EQ(elf_section_name(f, B::kArchive), ".corvane.archive");
}

TEST(ElfLookup, FirstMatchWinsAndNamesAreExact) {
  B b;
  // Both program headers now have type PT_INTERP, so a search for it has to choose between index 0
  // and index 1.
  b.ph(0)->p_type = PT_INTERP;
  b.sh(B::kArchive)->sh_name = b.sh(B::kDynstr)->sh_name;
  elf_file f;
  ASSERT_EQ(elf_open(bytes(b), &f, nullptr), ELF_OK);
  struct row {
    const char *name;
    bool found;
    unsigned index;
  } rows[] = {
      {".dynstr", true, B::kDynstr},  // also section 4's name now: the first wins
      {"", true, B::kNull},           // section 0 takes part
      {".shstrtab", true, B::kShstrtab},
      {".dyn", false, 0},              // a prefix
      {".dynamicx", false, 0},         // longer
      {".DYNAMIC", false, 0},          // case
      {".corvane.archive", false, 0},  // renamed away
  };
  mapped_file m = view(b);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // 99 is no valid index among five sections, so finding it unchanged after a miss proves that
    // the lookup left the output alone.
    unsigned i = 99;
    EXPECT_EQ(elf_find_section_named(f, r.name, &i), r.found);
    EXPECT_EQ(i, r.found ? r.index : 99u);
    Elf64_Shdr *sh = nullptr;
    EXPECT_EQ(elf_find_section(&m, r.name, &sh), r.found ? ELF_OK : ELF_NOT_FOUND);
    // The in-place lookup returns a pointer into the image itself, not to a copy, so a caller can
    // patch the header through it.
    EXPECT_EQ(sh, r.found ? b.sh(static_cast<int>(r.index)) : nullptr);
  }
  unsigned i = 99;
  ASSERT_TRUE(elf_find_segment(f, PT_INTERP, &i));
  EXPECT_EQ(i, 0u);
  EXPECT_FALSE(elf_find_segment(f, PT_DYNAMIC, &i));
  EXPECT_EQ(i, 0u);
  Elf64_Phdr *ph = nullptr;
  elf_report report;
  report.status = ELF_BAD_CLASS;  // left as it was on success
  ASSERT_EQ(elf_find_proghdr(&m, PT_INTERP, &ph, &report), ELF_OK);
  EXPECT_EQ(ph, b.ph(0));
  EXPECT_EQ(report.status, ELF_BAD_CLASS);
  // PT_NOTE is 4, hence the 0x4 in the text. The miss leaves ph at the header found before, so
  // callers must go by the status and not by the pointer.
  EXPECT_EQ(elf_find_proghdr(&m, PT_NOTE, &ph, &report), ELF_NOT_FOUND);
  EXPECT_EQ(ph, b.ph(0));
  EXPECT_EQ(report.status, ELF_NOT_FOUND);
  EXPECT_STREQ(report.text, "no program header of type 0x4");
  Elf64_Shdr *sh = nullptr;
  EXPECT_EQ(elf_find_section(&m, ".dyn", &sh, &report), ELF_NOT_FOUND);
  EXPECT_STREQ(report.text, "no section named .dyn");
}

TEST(ElfLookup, FilesWithoutNamesHaveNoNamedSections) {
  for (auto mutate :
       {+[](B &b) { b.eh()->e_shstrndx = SHN_UNDEF; }, +[](B &b) { b.eh()->e_shnum = 0; }}) {
    B b;
    mutate(b);
    elf_file f;
    ASSERT_EQ(elf_open(bytes(b), &f, nullptr), ELF_OK);
    unsigned i = 0;
    // The empty name matches section 0 in the full image. Here it must not, since there is either
    // no name table or no section.
    EXPECT_FALSE(elf_find_section_named(f, "", &i));
    EXPECT_FALSE(elf_find_section_named(f, ".dynstr", &i));
    mapped_file m = view(b);
    Elf64_Shdr *sh = nullptr;
    EXPECT_EQ(elf_find_section(&m, ".dynstr", &sh), ELF_NOT_FOUND);
  }
}

TEST(ElfLookup, InPlaceNeedsAnAlignedImage) {
  B b;
  // One extra word makes up for the division rounding down and the other leaves room for the
  // shift. For a size of 20 that gives 4 words, 32 bytes, where 21 are needed.
  std::vector<uint64_t> storage(b.size / 8 + 2);
  // The vector's storage is aligned for uint64_t, so one byte further on is certain to be
  // misaligned.
  uint8_t *shifted = reinterpret_cast<uint8_t *>(storage.data()) + 1;
  memcpy(shifted, b.data(), b.size);
  mapped_file m{-1, b.size, shifted};
  // The bytes are a valid file; only pointers into them would be misaligned.
  elf_file f;
  EXPECT_EQ(elf_open(byte_view{shifted, b.size}, &f, nullptr), ELF_OK);
  Elf64_Shdr *sh = nullptr;
  elf_report report;
  EXPECT_EQ(elf_find_section(&m, ".dynstr", &sh, &report), ELF_IMAGE_MISALIGNED);
  EXPECT_EQ(report.status, ELF_IMAGE_MISALIGNED);
  char want[128];
  // The expected text is made at run time because the address differs between runs.
  snprintf(want, sizeof want, "ELF image not 8-byte aligned in memory: at %p",
           static_cast<void *>(shifted));
  EXPECT_STREQ(report.text, want);
}

TEST(ElfLookup, MagicOnly) {
  B b;
  b.eh()->e_ident[EI_CLASS] = ELFCLASS32;  // not looked at
  mapped_file m = view(b);
  EXPECT_TRUE(elf_has_magic(&m));
  EXPECT_TRUE(elf_is_valid(&m));
  // Shortens the view alone; the four magic bytes are still in memory, so the refusal comes from
  // the size.
  m.size = 3;
  EXPECT_FALSE(elf_has_magic(&m));
  m.size = b.size;
  // Replaces the F of the magic. The view reads the same storage, so m sees the change, and its
  // size was restored first to leave this as the sole reason for refusal.
  b.data()[3] = 'G';
  EXPECT_FALSE(elf_has_magic(&m));
  // With no data at all, the size has to be checked before any byte is read.
  mapped_file none{-1, 0, nullptr};
  EXPECT_FALSE(elf_has_magic(&none));
}

TEST(ElfLookup, RangeRefusesOverflow) {
  B b;
  mapped_file m = view(b);
  uint8_t *p = nullptr;
  EXPECT_TRUE(elf_range(&m, 0, b.size, &p));
  EXPECT_EQ(p, b.data());
  // An empty range that starts exactly at the end is still inside the file.
  EXPECT_TRUE(elf_range(&m, b.size, 0, &p));
  EXPECT_FALSE(elf_range(&m, 1, b.size, &p));
  // Offset plus length wraps around to 1 here, which a check on the plain sum would accept as
  // inside the file. The next line has the same sum with the two values swapped.
  EXPECT_FALSE(elf_range(&m, ~uint64_t{0}, 2, &p));
  EXPECT_FALSE(elf_range(&m, 2, ~uint64_t{0}, &p));
}

}  // namespace
