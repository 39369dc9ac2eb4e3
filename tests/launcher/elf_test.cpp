// Lookups and patching on an in-memory ELF image: one valid builder, one
// mutation per row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "launcher/elf.h"
#include "tests/launcher/elf_image.h"

namespace {

using B = elf_image_builder;

mapped_file view(B &b) {
  return mapped_file{-1, b.size, b.data()};
}

struct lookup_case {
  const char *rule;
  std::function<void(B &)> mutate;
  elf_status section;   // elf_find_section(".dynstr")
  elf_status proghdr;   // elf_find_proghdr(PT_INTERP)
  const char *message;  // elf_describe of the first failing status, or null
};

const lookup_case kLookupCases[] = {
    {"valid image", [](B &) {}, ELF_OK, ELF_OK, nullptr},
    {"shorter than a file header", [](B &b) { b.truncate(63); }, ELF_HEADER_TRUNCATED,
     ELF_HEADER_TRUNCATED, "ELF header truncated: file size 63 < 64"},
    {"32-bit program header size", [](B &b) { b.eh()->e_phentsize = 32; }, ELF_OK,
     ELF_BAD_PHENTSIZE, "ELF file disagrees with program header size: 32 != 56"},
    {"32-bit section header size", [](B &b) { b.eh()->e_shentsize = 40; }, ELF_BAD_SHENTSIZE,
     ELF_OK, "ELF file disagrees with section size: 40 != 64"},
    {"section table cut off", [](B &b) { b.truncate(b.size - 1); }, ELF_SHDRS_OUTSIDE, ELF_OK,
     "Section header table outside of file"},
    {"section table offset wraps around", [](B &b) { b.eh()->e_shoff = ~uint64_t{0} - 8; },
     ELF_SHDRS_OUTSIDE, ELF_OK, nullptr},
    {"section count past the end", [](B &b) { b.eh()->e_shnum = 200; }, ELF_SHDRS_OUTSIDE, ELF_OK,
     nullptr},
    {"section table misaligned", [](B &b) { b.eh()->e_shoff -= 4; }, ELF_SHDRS_MISALIGNED, ELF_OK,
     "Section header table misaligned"},
    {"program table past the end", [](B &b) { b.eh()->e_phoff = b.size - 8; }, ELF_OK,
     ELF_PHDRS_OUTSIDE, "Program header table outside of file"},
    {"program count past the end", [](B &b) { b.eh()->e_phnum = 0xffff; }, ELF_OK,
     ELF_PHDRS_OUTSIDE, nullptr},
    {"program table misaligned", [](B &b) { b.eh()->e_phoff = 68; }, ELF_OK, ELF_PHDRS_MISALIGNED,
     nullptr},
    {"no program headers", [](B &b) { b.eh()->e_phnum = 0; }, ELF_OK, ELF_NOT_FOUND, nullptr},
    {"no sections", [](B &b) { b.eh()->e_shnum = 0; }, ELF_NOT_FOUND, ELF_OK, nullptr},
    {"no section name table", [](B &b) { b.eh()->e_shstrndx = SHN_UNDEF; }, ELF_NOT_FOUND, ELF_OK,
     nullptr},
    {"name table index out of range", [](B &b) { b.eh()->e_shstrndx = B::kShnum; },
     ELF_BAD_SHSTRNDX, ELF_OK, "Section name table index out of range: 5 >= 5"},
    {"name table past the end", [](B &b) { b.sh(B::kShstrtab)->sh_size = b.size; },
     ELF_SHSTRTAB_OUTSIDE, ELF_OK, "Section name table outside of file"},
    {"name table without final NUL",
     [](B &b) {
       b.sh(B::kShstrtab)->sh_size = 17; /* ends inside ".dynstr" */
     },
     ELF_SHSTRTAB_UNTERMINATED, ELF_OK, "Section name table not NUL terminated"},
    {"sh_name past the name table", [](B &b) { b.sh(B::kNull)->sh_name = 1000; }, ELF_NAME_OUTSIDE,
     ELF_OK, "Section 0 name outside of section name table: 1000 >= 46"},
    {"prefix of the name does not match", [](B &b) { b.data()[b.shstrtab_off + 17] = 'x'; },
     ELF_NOT_FOUND, ELF_OK, nullptr},
    {"name differs in case", [](B &b) { b.data()[b.shstrtab_off + 11] = 'D'; }, ELF_NOT_FOUND,
     ELF_OK, nullptr},
    {"PT_INTERP type changed", [](B &b) { b.ph(1)->p_type = PT_NOTE; }, ELF_OK, ELF_NOT_FOUND,
     nullptr},
};

TEST(ElfLookup, Table) {
  for (const lookup_case &c : kLookupCases) {
    SCOPED_TRACE(c.rule);
    B b;
    c.mutate(b);
    mapped_file m = view(b);
    Elf64_Shdr *sh = nullptr;
    Elf64_Phdr *ph = nullptr;
    EXPECT_EQ(elf_status_name(elf_find_section(&m, ".dynstr", &sh)), elf_status_name(c.section));
    EXPECT_EQ(elf_status_name(elf_find_proghdr(&m, PT_INTERP, &ph)), elf_status_name(c.proghdr));
    EXPECT_EQ(sh, c.section == ELF_OK ? b.sh(B::kDynstr) : nullptr);
    EXPECT_EQ(ph, c.proghdr == ELF_OK ? b.ph(1) : nullptr);
    if (c.message != nullptr) {
      elf_status st = c.section != ELF_OK && c.section != ELF_NOT_FOUND ? c.section : c.proghdr;
      char text[256];
      elf_describe(&m, st, text, sizeof text);
      EXPECT_NE(strstr(text, c.message), nullptr) << text;
    }
  }
}

TEST(ElfLookup, FirstOfTwoWins) {
  B b;
  b.ph(0)->p_type = PT_INTERP;
  b.sh(B::kArchive)->sh_name = b.sh(B::kDynstr)->sh_name;
  mapped_file m = view(b);
  EXPECT_EQ(elf_get_proghdr_by_type(&m, PT_INTERP), b.ph(0));
  EXPECT_EQ(elf_get_section_by_name(&m, ".dynstr"), b.sh(B::kDynstr));
  EXPECT_EQ(elf_get_section_by_name(&m, ".corvane.archive"), nullptr);
  // Section 0's empty name matches only the empty name.
  EXPECT_EQ(elf_get_section_by_name(&m, ""), b.sh(B::kNull));
}

TEST(ElfLookup, MagicOnly) {
  B b;
  mapped_file m = view(b);
  EXPECT_TRUE(elf_is_valid(&m));
  m.size = 3;
  EXPECT_FALSE(elf_is_valid(&m));
  m.size = b.size;
  b.data()[3] = 'G';
  EXPECT_FALSE(elf_is_valid(&m));
}

TEST(ElfLookup, RangeRefusesOverflow) {
  B b;
  mapped_file m = view(b);
  uint8_t *p = nullptr;
  EXPECT_TRUE(elf_range(&m, 0, b.size, &p));
  EXPECT_TRUE(elf_range(&m, b.size, 0, &p));
  EXPECT_FALSE(elf_range(&m, 1, b.size, &p));
  EXPECT_FALSE(elf_range(&m, ~uint64_t{0}, 2, &p));
  EXPECT_FALSE(elf_range(&m, 2, ~uint64_t{0}, &p));
}

TEST(ElfLookupDeathTest, CorruptImageIsFatal) {
  B b;
  b.eh()->e_shnum = 300;
  mapped_file m = view(b);
  EXPECT_EXIT(elf_get_section_by_name(&m, ".dynstr"), testing::ExitedWithCode(2),
              "Section header table outside of file: offset [0-9]+, 300 entries");
  b.eh()->e_phentsize = 32;
  EXPECT_EXIT(elf_get_proghdr_by_type(&m, PT_INTERP), testing::ExitedWithCode(2),
              "ELF file disagrees with program header size: 32 != 56");
}

// Files on disk for mmap_file and patch_program.
class ElfFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-elf-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string write(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(ElfFile, MapFailures) {
  std::string empty = write("empty", "");
  EXPECT_EXIT(mmap_file(empty.c_str(), true), testing::ExitedWithCode(2),
              "Failed to mmap .*/empty: Invalid argument");
  EXPECT_EXIT(mmap_file((dir_ + "/missing").c_str(), true), testing::ExitedWithCode(2),
              "Failed to open .*/missing: No such file or directory");
  mapped_file *m = nullptr;
  EXPECT_EQ(mmap_file_checked((dir_ + "/missing").c_str(), true, &m), MMAP_OPEN_FAILED);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(m, nullptr);

  std::string ro = write("ro", "data");
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  m = mmap_file(ro.c_str(), true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, 4u);
  EXPECT_EQ(memcmp(m->data, "data", 4), 0);
  unmap_file(m);
  if (geteuid() != 0) {
    EXPECT_EXIT(mmap_file(ro.c_str(), false), testing::ExitedWithCode(2),
                "Failed to open .*/ro: Permission denied");
  }
}

TEST_F(ElfFile, PatchWritesBothStringsInPlace) {
  B b;
  std::string path = write("prog", b.bytes());
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string interp(256, 'I'), rpath(256, 'R');
  patch_program(path.c_str(), interp.c_str(), "/short/rpath");
  std::string after = read(path);
  ASSERT_EQ(after.size(), b.size);
  EXPECT_EQ(std::string(after.c_str() + B::kInterpOff), interp);
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 1), "/short/rpath");
  EXPECT_EQ(after.substr(B::kDynstrOff + 1 + 13, 243), std::string(243, 'r'));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode, before.st_mode);

  // Exactly 256 characters fit; after the new NUL the old bytes stay, and the
  // rest of the file is untouched.
  path = write("prog", b.bytes());
  patch_program(path.c_str(), "/i", rpath.c_str());
  after = read(path);
  EXPECT_EQ(std::string(after.c_str() + B::kInterpOff), "/i");
  EXPECT_EQ(after.substr(B::kInterpOff + 3, 253), std::string(253, 'i'));
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 1), rpath);
  std::string expected = b.bytes();
  after.replace(B::kInterpOff, 257, expected.substr(B::kInterpOff, 257));
  after.replace(B::kDynstrOff + 1, 256, expected.substr(B::kDynstrOff + 1, 256));
  EXPECT_EQ(after, expected);
}

TEST_F(ElfFile, LaterRpathWinsEarlierKept) {
  B b;
  b.dyn(0)->d_tag = DT_RPATH;
  b.dyn(0)->d_un.d_val = 258;  // "other"
  b.dyn(1)->d_un.d_val = 1;
  std::swap(*b.dyn(0), *b.dyn(1));  // "other" is now the later one
  std::string path = write("prog", b.bytes());
  patch_program(path.c_str(), "/x", "abc");
  std::string after = read(path);
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 258), "abc");
  EXPECT_EQ(after.substr(B::kDynstrOff + 1, 256), std::string(256, 'r'));
}

struct patch_case {
  const char *rule;
  std::function<void(B &)> mutate;
  const char *interp;
  const char *rpath;
  const char *message;  // regex of the fatal report
};

const std::string k257(257, 'x');

const patch_case kPatchCases[] = {
    {"not ELF", [](B &b) { b.data()[0] = 'X'; }, "/i", "/r", "Invalid ELF header"},
    {"no PT_INTERP", [](B &b) { b.ph(1)->p_type = PT_NULL; }, "/i", "/r",
     "Failed to find PT_INTERP header"},
    {"PT_INTERP past the end of the file", [](B &b) { b.ph(1)->p_filesz = 1u << 30; }, "/i", "/r",
     "INTERP outside of file: offset 176, size 1073741824"},
    {"PT_INTERP empty", [](B &b) { b.ph(1)->p_filesz = 0; }, "/i", "/r",
     "Current INTERP not NUL terminated"},
    {"PT_INTERP ends without NUL though one is earlier",
     [](B &b) {
       b.data()[B::kInterpOff + 10] = 0;
       b.data()[B::kInterpOff + 256] = 'i';
     },
     "/i", "/r", "Current INTERP not NUL terminated"},
    {"interpreter path of 257", [](B &) {}, k257.c_str(), "/r", "Current INTERP too small"},
    {"no .dynamic", [](B &b) { b.sh(B::kDynamic)->sh_name = 0; }, "/i", "/r",
     "Failed to find .dynamic section"},
    {"no .dynstr", [](B &b) { b.sh(B::kDynstr)->sh_name = 0; }, "/i", "/r",
     "Failed to find .dynstr section"},
    {".dynamic past the end", [](B &b) { b.sh(B::kDynamic)->sh_offset = b.size; }, "/i", "/r",
     "Section .dynamic outside of file"},
    {".dynstr past the end", [](B &b) { b.sh(B::kDynstr)->sh_size = ~uint64_t{0}; }, "/i", "/r",
     "Section .dynstr outside of file"},
    {"DT_RPATH after DT_NULL", [](B &b) { std::swap(*b.dyn(1), *b.dyn(2)); }, "/i", "/r",
     "Couldn't find DT_RPATH tag"},
    {"only DT_RUNPATH", [](B &b) { b.dyn(1)->d_tag = DT_RUNPATH; }, "/i", "/r",
     "Couldn't find DT_RPATH tag"},
    {"DT_RPATH in a trailing partial entry",
     [](B &b) {
       std::swap(*b.dyn(1), *b.dyn(3));
       b.dyn(2)->d_tag = DT_STRSZ;
       b.sh(B::kDynamic)->sh_size = 3 * 16 + 15;
     },
     "/i", "/r", "Couldn't find DT_RPATH tag"},
    {"DT_RPATH value equal to .dynstr size", [](B &b) { b.dyn(1)->d_un.d_val = B::kDynstrSize; },
     "/i", "/r", "RPATH outside of dynamic strtab!"},
    {"DT_RPATH string runs to the end of .dynstr", [](B &b) { b.sh(B::kDynstr)->sh_size = 200; },
     "/i", "/r", "Current RPATH not NUL terminated"},
    {"search path of 257", [](B &) {}, "/i", k257.c_str(), "Current RPATH too small"},
};

TEST_F(ElfFile, PatchFailuresAreFatal) {
  for (const patch_case &c : kPatchCases) {
    SCOPED_TRACE(c.rule);
    B b;
    c.mutate(b);
    std::string path = write("prog", b.bytes());
    EXPECT_EXIT(patch_program(path.c_str(), c.interp, c.rpath), testing::ExitedWithCode(2),
                c.message);
  }
}

TEST_F(ElfFile, RpathFailureLeavesNewInterp) {
  B b;
  b.dyn(1)->d_tag = DT_RUNPATH;
  std::string path = write("prog", b.bytes());
  EXPECT_EXIT(patch_program(path.c_str(), "/new/interp", "/r"), testing::ExitedWithCode(2),
              "Couldn't find DT_RPATH tag");
  EXPECT_EQ(std::string(read(path).c_str() + B::kInterpOff), "/new/interp");
}

}  // namespace
