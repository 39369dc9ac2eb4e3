// The loader's host lists blanked: whole strings only, every occurrence,
// nothing else in the file touched.
#include <gtest/gtest.h>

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

}  // namespace
