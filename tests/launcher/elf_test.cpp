// The launcher's fatal lookups, mapping and patching on an in-memory ELF
// image (the reader's own rules are tested in tests/elf): one valid builder,
// one mutation per row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "launcher/elf.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/elf/elf_image.h"

namespace {

using B = elf_image_builder;

// The view borrows the builder's bytes instead of copying them. The builder must therefore outlive
// it, a later change through the builder shows in the view, and lookup results can be compared
// with the builder's own header pointers.
mapped_file view(B &b) {
  return mapped_file{-1, b.size, b.data()};
}

TEST(ElfLookup, FirstOfTwoWins) {
  B b;
  // Header 1 is a PT_INTERP already, so the image now has two and the lookup must stop at the
  // first.
  b.ph(0)->p_type = PT_INTERP;
  // Sharing the name offset gives two sections called .dynstr and leaves none called
  // .corvane.archive, which is why that lookup below returns null.
  b.sh(B::kArchive)->sh_name = b.sh(B::kDynstr)->sh_name;
  mapped_file m = view(b);
  EXPECT_EQ(elf_get_proghdr_by_type(&m, PT_INTERP), b.ph(0));
  EXPECT_EQ(elf_get_section_by_name(&m, ".dynstr"), b.sh(B::kDynstr));
  EXPECT_EQ(elf_get_section_by_name(&m, ".corvane.archive"), nullptr);
  // Section 0's empty name matches only the empty name.
  EXPECT_EQ(elf_get_section_by_name(&m, ""), b.sh(B::kNull));
}

// EXPECT_EXIT runs its statement in a child process, so the exit with status 2 ends only that
// child and the test goes on with the same image.
TEST(ElfLookupDeathTest, CorruptImageIsFatal) {
  B b;
  // 300 entries of 64 bytes need 19200 bytes, more than the image has after the table's offset.
  b.eh()->e_shnum = 300;
  mapped_file m = view(b);
  EXPECT_EXIT(elf_get_section_by_name(&m, ".dynstr"), testing::ExitedWithCode(2),
              "Section header table outside of file: offset [0-9]+, 300 entries");
  // The existing view sees this change too. 32 is the entry size of a 32-bit program header, 56
  // that of a 64-bit one.
  b.eh()->e_phentsize = 32;
  EXPECT_EXIT(elf_get_proghdr_by_type(&m, PT_INTERP), testing::ExitedWithCode(2),
              "ELF file disagrees with program header size: 32 != 56");
  // A 32-bit file is known by its class, before any entry size is read.
  b.eh()->e_ident[EI_CLASS] = ELFCLASS32;
  // The bad e_shnum and e_phentsize are still in place, so getting this message also proves that
  // the class is checked before them.
  EXPECT_EXIT(elf_get_section_by_name(&m, ".dynstr"), testing::ExitedWithCode(2),
              "not a 64-bit ELF file");
}

// Files on disk for mmap_file and patch_program.
class ElfFile : public testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &bytes) {
    std::string path = tmp_ / name;
    write_file(path, bytes);
    return path;
  }
  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  const temp_dir tmp_;
  const std::string dir_ = tmp_.path();
};

// mmap_file ends the process on failure, while mmap_file_checked returns a code and leaves the out
// pointer alone. Both are driven through the same kinds of bad path.
TEST_F(ElfFile, MapFailures) {
  std::string empty = write("empty", "");
  // The open succeeds here. It is mmap that rejects a length of zero with EINVAL, hence "Invalid
  // argument" in the text.
  EXPECT_EXIT(mmap_file(empty.c_str(), true), testing::ExitedWithCode(2),
              "Failed to mmap .*/empty: Invalid argument");
  EXPECT_EXIT(mmap_file((dir_ + "/missing").c_str(), true), testing::ExitedWithCode(2),
              "Failed to open .*/missing: No such file or directory");
  // Starts null so that the checks after the failing calls can tell that none of them stored a
  // mapping.
  mapped_file *m = nullptr;
  EXPECT_EQ(mmap_file_checked((dir_ + "/missing").c_str(), true, &m), MMAP_OPEN_FAILED);
  // The return code only says that the open failed; errno has to survive the call to tell the
  // reason.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(m, nullptr);
  // A FIFO is refused at once, never waited on; so is a directory.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(mmap_file_checked((dir_ + "/fifo").c_str(), true, &m), MMAP_NOT_REGULAR);
  EXPECT_EQ(mmap_file_checked(dir_.c_str(), true, &m), MMAP_NOT_REGULAR);
  EXPECT_EQ(m, nullptr);
  EXPECT_EXIT(mmap_file((dir_ + "/fifo").c_str(), true), testing::ExitedWithCode(2),
              "Failed to map .*/fifo: not a regular file");

  std::string ro = write("ro", "data");
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  m = mmap_file(ro.c_str(), true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, 4u);
  EXPECT_EQ(memcmp(m->data, "data", 4), 0);
  unmap_file(m);
  // Root passes over permission bits, so opening the 0444 file for writing would succeed and there
  // would be no failure to expect.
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
  // 256 characters are the longest string that fits, as the placeholder's 257th byte is needed for
  // the NUL.
  const std::string interp(256, 'I'), rpath(256, 'R');
  patch_program(path.c_str(), interp.c_str(), "/short/rpath");
  std::string after = read_file(path);
  ASSERT_EQ(after.size(), b.size);
  // Building the string from a char pointer stops at the first NUL, so this compares the path as a
  // C string reader would see it.
  EXPECT_EQ(std::string(after.c_str() + B::kInterpOff), interp);
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 1), "/short/rpath");
  // "/short/rpath" takes 12 characters and a NUL, 13 bytes; the other 256 - 13 = 243 placeholder
  // bytes must still be there.
  EXPECT_EQ(after.substr(B::kDynstrOff + 1 + 13, 243), std::string(243, 'r'));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // An unchanged inode shows that the file was written in place and not replaced by a new one.
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode, before.st_mode);

  // Exactly 256 characters fit; after the new NUL the old bytes stay, and the
  // rest of the file is untouched.
  path = write("prog", b.bytes());
  patch_program(path.c_str(), "/i", rpath.c_str());
  after = read_file(path);
  EXPECT_EQ(std::string(after.c_str() + B::kInterpOff), "/i");
  // "/i" and its NUL take 3 bytes, which leaves 253 of the 256 placeholder characters.
  EXPECT_EQ(after.substr(B::kInterpOff + 3, 253), std::string(253, 'i'));
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 1), rpath);
  std::string expected = b.bytes();
  // Puts the old bytes back over both strings so that the whole file can be compared. The byte
  // after the search path is not put back, so the comparison also covers its closing NUL.
  after.replace(B::kInterpOff, 257, expected.substr(B::kInterpOff, 257));
  after.replace(B::kDynstrOff + 1, 256, expected.substr(B::kDynstrOff + 1, 256));
  EXPECT_EQ(after, expected);
}

TEST_F(ElfFile, LaterRpathWinsEarlierKept) {
  B b;
  b.dyn(0)->d_tag = DT_RPATH;
  // Offset 258 is just past the long placeholder: it starts at 1, and 1 + 256 characters + NUL =
  // 258.
  b.dyn(0)->d_un.d_val = 258;  // "other"
  b.dyn(1)->d_un.d_val = 1;
  std::swap(*b.dyn(0), *b.dyn(1));  // "other" is now the later one
  std::string path = write("prog", b.bytes());
  patch_program(path.c_str(), "/x", "abc");
  std::string after = read_file(path);
  EXPECT_EQ(std::string(after.c_str() + B::kDynstrOff + 258), "abc");
  EXPECT_EQ(after.substr(B::kDynstrOff + 1, 256), std::string(256, 'r'));
}

// One row of the failure table: a change to a valid image, the two strings to patch in, and the
// report expected.
struct patch_case {
  const char *rule;
  std::function<void(B &)> mutate;
  const char *interp;
  const char *rpath;
  const char *message;  // regex of the fatal report
};

// One character more than fits. It must be defined above the table, whose rows take its c_str()
// while they are being initialised.
const std::string k257(257, 'x');

// Each row breaks one rule of an otherwise valid image. A .dynstr size of all ones would make
// offset plus size wrap around, so the range check has to cope with that. Cutting .dynstr to 200
// bytes hides the NUL of a 256-character string that starts at offset 1.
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
       // An early NUL with none in the last byte: looking for just any NUL in the segment would
       // wrongly accept this, so the last byte has to be the one tested.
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
       // Moves DT_RPATH to entry 3. Entry 2 was the closing DT_NULL and gets another tag, so that
       // the scan is stopped by the section's size and not by a terminator.
       std::swap(*b.dyn(1), *b.dyn(3));
       b.dyn(2)->d_tag = DT_STRSZ;
       // 63 bytes hold three whole 16-byte entries and 15 bytes of the fourth; 63 / 16 = 3, so
       // entry 3 must not be read.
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
    // Every row starts from a fresh image and rewrites the file, because a failing patch may
    // already have changed the file on disk.
    B b;
    c.mutate(b);
    std::string path = write("prog", b.bytes());
    EXPECT_EXIT(patch_program(path.c_str(), c.interp, c.rpath), testing::ExitedWithCode(2),
                c.message);
  }
}

// Pins the order of the work: the interpreter is written before DT_RPATH is looked up, so a
// failure there leaves a half-patched file. The write happens in the child process, but it reaches
// the file, where the parent can read it.
TEST_F(ElfFile, RpathFailureLeavesNewInterp) {
  B b;
  b.dyn(1)->d_tag = DT_RUNPATH;
  std::string path = write("prog", b.bytes());
  EXPECT_EXIT(patch_program(path.c_str(), "/new/interp", "/r"), testing::ExitedWithCode(2),
              "Couldn't find DT_RPATH tag");
  EXPECT_EQ(std::string(read_file(path).c_str() + B::kInterpOff), "/new/interp");
}

}  // namespace
