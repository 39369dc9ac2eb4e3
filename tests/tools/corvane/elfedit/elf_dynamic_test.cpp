// The ELF reader on real objects and on damaged copies of them: every cut
// and every mutated header field gives a result or a refusal, never a read
// outside the bytes.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace {

using corvane::byte_view;
using corvane::elf_info;

// The string and its NUL occur in the bytes read.
bool inside(byte_view v, const std::string &s) {
  return memmem(v.data, v.size, s.c_str(), s.size() + 1) != nullptr;
}

// What a reading of v may give: a refusal that says why, or strings that all
// come from v (several entries may share one, so no total size is implied).
void expect_honest(byte_view v, const char *symbol) {
  elf_info info;
  std::string err;
  if (corvane::take(corvane::elf_read_info(v), &info, &err)) {
    for (const std::string &n : info.needed) EXPECT_TRUE(inside(v, n)) << n;
    for (const auto *s : {&info.interp, &info.rpath, &info.runpath, &info.soname}) {
      if (s->has_value()) {
        EXPECT_TRUE(inside(v, **s)) << **s;
      }
    }
  } else {
    EXPECT_FALSE(err.empty());
  }
  if (corvane::elf_defines_symbol(v, symbol)) {
    EXPECT_TRUE(inside(v, symbol));
  }
}

TEST(ElfDynamic, ReadsWhatReadelfShows) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "p",
                 {"-Wl,--disable-new-dtags", "-Wl,-rpath,/x:$ORIGIN/y", "-Wl,-z,nodefaultlib"});
  ptest::compile(
      "aarch64-linux-gnu-gcc",
      "#include <string.h>\nsize_t f(const char *s) { return strlen(s); }\n", d / "lib.so",
      {"-shared", "-fPIC", "-Wl,-soname,libq.so.3", "-Wl,--enable-new-dtags", "-Wl,-rpath,/r"});
  struct row {
    std::string file;
    uint16_t machine;
    bool interp;
    std::vector<std::string> needed;
    std::string rpath, runpath, soname;
    bool nodeflib;
  } rows[] = {
      {d / "p", corvane::ELF_MACHINE_X86_64, true, {"libc.so.6"}, "/x:$ORIGIN/y", "", "", true},
      {d / "lib.so",
       corvane::ELF_MACHINE_AARCH64,
       false,
       {"libc.so.6"},
       "",
       "/r",
       "libq.so.3",
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    corvane::file_map m;
    std::string err;
    ASSERT_TRUE(succeeded(m.open(r.file), &err)) << err;
    elf_info info;
    ASSERT_TRUE(corvane::take(corvane::elf_read_info(m.view()), &info, &err)) << err;
    EXPECT_EQ(info.elf_class, 2);
    EXPECT_EQ(info.machine, r.machine);
    EXPECT_EQ(info.interp.has_value(), r.interp);
    EXPECT_EQ(info.needed, r.needed);
    EXPECT_EQ(info.rpath.value_or(""), r.rpath);
    EXPECT_EQ(info.runpath.value_or(""), r.runpath);
    EXPECT_EQ(info.soname.value_or(""), r.soname);
    EXPECT_EQ(info.nodeflib(), r.nodeflib);
  }
}

TEST(ElfDynamic, FindsTheNameServiceEntryOfTheCLibrary) {
  corvane::file_map m;
  std::string err;
  ASSERT_TRUE(succeeded(m.open("/lib/x86_64-linux-gnu/libc.so.6"), &err)) << err;
  EXPECT_TRUE(corvane::elf_defines_symbol(m.view(), "__nss_configure_lookup"));
  EXPECT_FALSE(corvane::elf_defines_symbol(m.view(), "no_such_symbol_here"));
  corvane::file_map z;
  ASSERT_TRUE(succeeded(z.open("/lib/x86_64-linux-gnu/libz.so.1"), &err)) << err;
  // libz uses memcpy but does not define it.
  EXPECT_FALSE(corvane::elf_defines_symbol(z.view(), "memcpy"));
}

TEST(ElfDynamic, DamagedCopiesNeverReadOutside) {
  corvane::file_map m;
  std::string err;
  ASSERT_TRUE(succeeded(m.open("/usr/bin/sqlite3"), &err)) << err;
  // Only the first pages matter to the reader; cut and mutate those.
  size_t n = std::min<size_t>(m.view().size, 64 * 1024);
  std::vector<uint8_t> base(m.view().data, m.view().data + m.view().size);
  std::mt19937 rng(7);
  for (size_t cut = 0; cut < n; cut += 97) {
    // Heap copies of exactly cut bytes, so ASan catches any overread.
    std::vector<uint8_t> part(base.begin(), base.begin() + static_cast<long>(cut));
    const byte_view v{part.data(), part.size()};
    expect_honest(v, "sqlite3_open");
    // The section header table sits at the end: every cut copy is refused.
    elf_info info;
    EXPECT_FALSE(corvane::take(corvane::elf_read_info(v), &info, &err)) << cut;
  }
  // Header fields that locate tables: offsets, counts, entry sizes.
  const size_t fields[] = {32, 33, 38, 40, 54, 56, 58, 60, 62};
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> copy = base;
    copy[fields[rng() % std::size(fields)]] = static_cast<uint8_t>(rng());
    // And a byte somewhere in the program headers or dynamic section.
    copy[64 + rng() % 4096] = static_cast<uint8_t>(rng());
    expect_honest(byte_view{copy.data(), copy.size()}, "sqlite3_open");
  }
  // The untouched file: both readers succeed, on strings of the file.
  elf_info whole;
  ASSERT_TRUE(corvane::take(corvane::elf_read_info(m.view()), &whole, &err)) << err;
  EXPECT_FALSE(whole.needed.empty());
  expect_honest(m.view(), "sqlite3_open");
  std::vector<uint8_t> text = {'#', '!', '/', 'b'};
  elf_info info;
  EXPECT_FALSE(
      corvane::take(corvane::elf_read_info(byte_view{text.data(), text.size()}), &info, &err));
  EXPECT_EQ(err, "not an ELF file");
}

// Three DT_NEEDED entries sharing one 300-byte string in a 558-byte file:
// valid, though the entries' lengths add up to more than the file.
TEST(ElfDynamic, EntriesMayShareOneString) {
  corvane::file_map m;
  std::string err;
  ASSERT_TRUE(succeeded(m.open(std::string(CORVANE_SOURCE_DIR) +
                               "/fuzz/corpus/fuzz_corvane_elf/three_needed_one_string"),
                        &err))
      << err;
  ASSERT_EQ(m.view().size, 558u);
  elf_info info;
  ASSERT_TRUE(corvane::take(corvane::elf_read_info(m.view()), &info, &err)) << err;
  EXPECT_EQ(info.needed, std::vector<std::string>(3, std::string(300, 'a')));
  expect_honest(m.view(), "x");
}

}  // namespace
