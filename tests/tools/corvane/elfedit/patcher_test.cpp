// The loader's host lists blanked: whole strings only, every occurrence,
// nothing else in the file touched. DF_1_NODEFLIB set in place where the
// dynamic segment has room, by patchelf where it has none.
#include <elf.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "contract/bundle_contract.h"
#include "elf/elf.h"

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace {

TEST(SealLoader, BlanksTheWholeNamesOnly) {
  using namespace std::string_literals;
  struct row {
    const char *what;
    std::string in;
    std::string out;
    int sealed;
  } rows[] = {
      {"both names", "\0/etc/ld.so.cache\0x\0/etc/ld.so.preload\0"s,
       "\0\0etc/ld.so.cache\0x\0\0etc/ld.so.preload\0"s, 2},
      {"twice", "\0/etc/ld.so.cache\0/etc/ld.so.cache\0"s,
       "\0\0etc/ld.so.cache\0\0etc/ld.so.cache\0"s, 2},
      {"inside longer strings",
       "\0/usr/etc/ld.so.cache\0use /etc/ld.so.cache\0/etc/ld.so.cache~\0"s,
       "\0/usr/etc/ld.so.cache\0use /etc/ld.so.cache\0/etc/ld.so.cache~\0"s, 0},
      {"neither (another loader)", "\0/etc/ld-musl-x86_64.path\0"s, "\0/etc/ld-musl-x86_64.path\0"s,
       0},
  };
  temp_dir d;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    ptest::write_file(d / "ld.so", w.in, 0755);
    int sealed = -1;
    std::string err;
    ASSERT_TRUE(corvane::take(corvane::seal_loader(d / "ld.so"), &sealed, &err)) << err;
    EXPECT_EQ(sealed, w.sealed);
    EXPECT_EQ(ptest::read_file(d / "ld.so"), w.out);
  }
  int sealed = 0;
  std::string err;
  EXPECT_FALSE(corvane::take(corvane::seal_loader(d / "missing"), &sealed, &err));
  EXPECT_NE(err.find("missing"), std::string::npos) << err;
}

constexpr const char *LIB_C = "int answer(void) { return 42; }\n";
constexpr const char *MAIN_C =
    "#include <stdio.h>\nint answer(void);\nint main(void) { printf(\"%d\\n\", answer()); }\n";

// The offset and slot count of the dynamic segment of the object in bytes.
void dynamic_of(const std::string &bytes, size_t *off, size_t *slots) {
  const corvane::byte_view v{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
  elf_file ef;
  elf_report report;
  ASSERT_EQ(elf_open(v, &ef, &report), ELF_OK) << report.text;
  unsigned i = 0;
  ASSERT_TRUE(elf_find_segment(ef, PT_DYNAMIC, &i));
  const Elf64_Phdr p = elf_segment_at(ef, i);
  *off = p.p_offset;
  *slots = p.p_filesz / sizeof(Elf64_Dyn);
}

// Slots from the first DT_NULL on become DT_DEBUG: every one but the last
// (no spare DT_NULL left to take), or only the one after the terminator
// (taking the terminator would leave the array unended).
std::string without_spare_slots(std::string bytes, bool all) {
  size_t off = 0, slots = 0;
  dynamic_of(bytes, &off, &slots);
  auto *d = reinterpret_cast<Elf64_Dyn *>(bytes.data() + off);
  size_t k = 0;
  while (k < slots && d[k].d_tag != DT_NULL) ++k;
  if (all)
    for (; k + 1 < slots; ++k) d[k] = Elf64_Dyn{DT_DEBUG, {0}};
  else if (k + 1 < slots)
    d[k + 1] = Elf64_Dyn{DT_DEBUG, {0}};
  return bytes;
}

TEST(SetNodeflib, InPlaceWhereThereIsRoomElsePatchelf) {
  temp_dir d;
  ptest::compile("gcc", LIB_C, d / "plain.so", {"-shared", "-fPIC", "-Wl,-soname,libanswer.so"});
  ptest::compile("gcc", LIB_C, d / "nodelete.so",
                 {"-shared", "-fPIC", "-Wl,-soname,libanswer.so", "-Wl,-z,nodelete"});
  const std::string plain = ptest::read_file(d / "plain.so");
  struct row {
    const char *what;
    std::string in;
    corvane::nodeflib_edit edit;
    uint64_t flags_1;  // after isolate_library
  } rows[] = {
      {"no DT_FLAGS_1: a spare DT_NULL taken", plain, corvane::nodeflib_edit::set, DF_1_NODEFLIB},
      {"DT_FLAGS_1 present: its other bits kept", ptest::read_file(d / "nodelete.so"),
       corvane::nodeflib_edit::set, DF_1_NODEFLIB | DF_1_NODELETE},
      {"no spare slot: patchelf's turn", without_spare_slots(plain, true),
       corvane::nodeflib_edit::no_room, DF_1_NODEFLIB},
      {"no DT_NULL after the terminator", without_spare_slots(plain, false),
       corvane::nodeflib_edit::no_room, 0},
      {"not ELF", "#!/bin/sh\n", corvane::nodeflib_edit::not_elf, 0},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::string bytes = w.in;
    ASSERT_EQ(corvane::elf_set_nodeflib(&bytes), w.edit);
    ASSERT_EQ(bytes.size(), w.in.size());
    if (w.edit != corvane::nodeflib_edit::set) {
      EXPECT_EQ(bytes, w.in);  // untouched where it cannot be done
    } else {
      // Only one dynamic entry changed.
      size_t off = 0, slots = 0, first = bytes.size(), last = 0;
      dynamic_of(w.in, &off, &slots);
      for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != w.in[i]) first = std::min(first, i), last = i;
      ASSERT_LT(first, bytes.size());
      EXPECT_GE(first, off);
      const size_t entry = off + (first - off) / sizeof(Elf64_Dyn) * sizeof(Elf64_Dyn);
      EXPECT_LT(last, entry + sizeof(Elf64_Dyn));
      EXPECT_LT(last, off + slots * sizeof(Elf64_Dyn));
    }
    if (w.flags_1 == 0) continue;
    // Through isolate_library, in place or by patchelf: the flag is read
    // back, nothing else the reader sees moved, and the loader still takes
    // the library.
    const std::string dir = d / ("run" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ptest::write_file(dir + "/libanswer.so", w.in, 0755);
    std::string err;
    ASSERT_TRUE(corvane::succeeded(corvane::isolate_library(dir + "/libanswer.so", false), &err))
        << err;
    corvane::elf_info before, after;
    const std::string out = ptest::read_file(dir + "/libanswer.so");
    const corvane::byte_view in_view{reinterpret_cast<const uint8_t *>(w.in.data()), w.in.size()};
    const corvane::byte_view out_view{reinterpret_cast<const uint8_t *>(out.data()), out.size()};
    ASSERT_TRUE(corvane::take(corvane::elf_read_info(in_view), &before, &err)) << err;
    ASSERT_TRUE(corvane::take(corvane::elf_read_info(out_view), &after, &err)) << err;
    EXPECT_EQ(after.flags_1, w.flags_1);
    EXPECT_EQ(after.needed, before.needed);
    EXPECT_EQ(after.soname, before.soname);
    EXPECT_FALSE(after.rpath || after.runpath_present);
    ptest::compile("gcc", MAIN_C, dir + "/main", {"-L" + dir, "-lanswer"});
    const run_result r = run({dir + "/main"}, {.env = {"LD_LIBRARY_PATH=" + dir}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
  }
}

// The program's placeholders and its first needed names, in the order
// asked, whether that order lets patchelf add them in one call (sorted) or
// not.
TEST(PatchProgram, PlaceholdersAndFirstNamesInTheOrderAsked) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "prog", {});
  const std::vector<std::vector<std::string>> rows = {
      {}, {"libcorvane-nss.so"}, {"liba.so", "libb.so"}, {"libb.so", "liba.so"}};
  int n = 0;
  for (const auto &first : rows) {
    SCOPED_TRACE(testing::PrintToString(first));
    const std::string file = d / ("prog" + std::to_string(n++));
    ptest::write_file(file, ptest::read_file(d / "prog"), 0755);
    std::string err;
    ASSERT_TRUE(corvane::succeeded(corvane::patch_program_file(file, first), &err)) << err;
    const std::string out = ptest::read_file(file);
    corvane::elf_info info;
    ASSERT_TRUE(corvane::take(
        corvane::elf_read_info({reinterpret_cast<const uint8_t *>(out.data()), out.size()}), &info,
        &err))
        << err;
    EXPECT_EQ(info.interp, std::string(contract::PLACEHOLDER_LEN, 'i'));
    EXPECT_EQ(info.rpath, std::string(contract::PLACEHOLDER_LEN, 'r'));
    EXPECT_TRUE(info.nodeflib());
    ASSERT_GE(info.needed.size(), first.size() + 1);  // and the C library
    EXPECT_EQ(std::vector<std::string>(info.needed.begin(), info.needed.begin() + first.size()),
              first);
    EXPECT_EQ(info.needed.back(), "libc.so.6");
  }
}

}  // namespace
