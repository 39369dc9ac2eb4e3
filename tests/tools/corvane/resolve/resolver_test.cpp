// The resolver against small trees of libraries built here with gcc: the
// loader's search order (DT_RPATH inherited by dependents, DT_RUNPATH not),
// $ORIGIN, -L, sysroot default directories and ld.so.conf, DF_1_NODEFLIB,
// decoys of another architecture, missing libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/internal/ld_cache.h"
#include "tools/corvane/resolve/resolve.h"

namespace {

using corvane::resolver;
using corvane::resolver_options;
using ptest::compile;

// Builds a chain of tiny ELF objects, a program that needs libmid, which in turn needs libleaf,
// and checks which copy of each the resolver picks. The suite compiles the libraries once into one
// tree of directories; the tests link programs against them, resolve each with a fresh resolver
// and compare host paths or error text. The same soname exists in several directories, so the
// directory of the answer shows which search rule applied. The last test leaves the resolver aside
// and parses the host's loader cache, whole and cut short.
const char LEAF_C[] = "int leaf(void) { return 1; }\n";
// The call to leaf matters: a linker that defaults to --as-needed keeps the DT_NEEDED entry only
// for a library whose symbol is used. The same holds for mid in the program below.
const char MID_C[] = "int leaf(void);\nint mid(void) { return leaf(); }\n";
const char PROG_C[] = "int mid(void);\nint main(void) { return mid(); }\n";

// The linker copies a library's soname into the DT_NEEDED entry of whatever links to it, so the
// search is for the bare name libleaf.so.1 and not for the path given at link time.
std::string so(const std::string &soname) {
  return "-Wl,-soname," + soname;
}

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by the whole suite, since each compile starts a compiler. The tests put their
    // programs into this same directory, so their file names must differ.
    dir_ = new temp_dir;
    const temp_dir &t = *dir_;
    // mkdir makes no parents, so bin has to come before bin/lib.
    for (const char *d : {"a", "b", "decoy", "bin", "bin/lib", "leafdir", "midrun", "gone"})
      mkdir((t / d).c_str(), 0755);
    compile("gcc", LEAF_C, t / "a/libleaf.so.1", {"-shared", "-fPIC", so("libleaf.so.1")});
    // Directory b has libleaf but no libmid. With b:a as the search path, libmid comes from a and
    // libleaf from b, which shows the path is walked anew for each name.
    compile("gcc", LEAF_C, t / "b/libleaf.so.1", {"-shared", "-fPIC", so("libleaf.so.1")});
    compile("gcc", LEAF_C, t / "leafdir/libleaf.so.1", {"-shared", "-fPIC", so("libleaf.so.1")});
    compile("gcc", LEAF_C, t / "bin/lib/libleaf.so.1", {"-shared", "-fPIC", so("libleaf.so.1")});
    // The same name built for another machine, to be passed over.
    compile("aarch64-linux-gnu-gcc", LEAF_C, t / "decoy/libleaf.so.1",
            {"-shared", "-fPIC", so("libleaf.so.1")});
    compile("aarch64-linux-gnu-gcc", MID_C, t / "decoy/libmid.so.1",
            {"-shared", "-fPIC", so("libmid.so.1")});
    // libmid without search paths of its own, in a and in bin/lib.
    for (const char *d : {"a", "bin/lib"})
      compile("gcc", MID_C, t / (std::string(d) + "/libmid.so.1"),
              {"-shared", "-fPIC", so("libmid.so.1"), "-L" + t / "a", "-l:libleaf.so.1"});
    // libmid whose DT_RUNPATH points at $ORIGIN/../leafdir.
    compile("gcc", MID_C, t / "midrun/libmid.so.1",
            {"-shared", "-fPIC", so("libmid.so.1"), "-L" + t / "a", "-l:libleaf.so.1",
             "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../leafdir"});
    compile("gcc", LEAF_C, t / "gone/libgone.so.1", {"-shared", "-fPIC", so("libgone.so.1")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Builds a program needing libmid.so.1 (and extra libs) with link flags.
  std::string program(const std::string &name, const std::vector<std::string> &flags) {
    // libmid's own need of libleaf must be met at link time too. With -rpath-link the linker finds
    // it without recording a search path in the program, so the paths stored there come from the
    // caller's flags alone.
    std::vector<std::string> f = {"-L" + *dir_ / "a", "-l:libmid.so.1",
                                  "-Wl,-rpath-link," + *dir_ / "a"};
    f.insert(f.end(), flags.begin(), flags.end());
    std::string out = *dir_ / name;
    compile("gcc", PROG_C, out, f);
    return out;
  }

  // Host path of the object resolved under name, or "".
  static std::string where(const resolver &r, const std::string &name) {
    // A negative index means the name was not resolved. The empty string then fails the comparison
    // with a readable message instead of indexing objects() out of range.
    int i = r.find_name(name);
    return i < 0 ? "" : r.host_path(r.objects()[static_cast<size_t>(i)]);
  }

  static temp_dir *dir_;
};

temp_dir *ResolverTest::dir_ = nullptr;

TEST_F(ResolverTest, SearchOrder) {
  const temp_dir &t = *dir_;
  // In a row that expects an error, mid and leaf are not looked at; in the others both are joined
  // to the tree's path.
  struct row {
    const char *what;
    std::vector<std::string> link_flags;
    std::vector<std::string> lib_dirs;
    std::string mid, leaf;  // expected directories (relative to the tree), "" = error
    std::string error;      // expected part of the error
  };
  // Linkers differ in whether -rpath writes DT_RPATH or DT_RUNPATH by default, so each row with a
  // search path names the kind it wants.
  const std::string rp = "-Wl,--disable-new-dtags", run = "-Wl,--enable-new-dtags";
  std::vector<row> rows = {
      {"DT_RPATH serves the program and, inherited, libmid's own needs",
       {rp, "-Wl,-rpath," + t / "a"},
       {},
       "a",
       "a",
       ""},
      {"first directory of DT_RPATH wins",
       {rp, "-Wl,-rpath," + t / "b:" + t / "a"},
       {},
       "a",
       "b",
       ""},
      {"DT_RUNPATH is not inherited: libmid cannot find libleaf",
       {run, "-Wl,-rpath," + t / "a"},
       {},
       "",
       "",
       "cannot find libleaf.so.1 needed by libmid.so.1"},
      {"$ORIGIN is the program's directory",
       {rp, "-Wl,-rpath,$ORIGIN/bin/lib"},
       {},
       "bin/lib",
       "bin/lib",
       ""},
      {"a decoy of another machine earlier in the path is passed over",
       {rp, "-Wl,-rpath," + t / "decoy:" + t / "a"},
       {},
       "a",
       "a",
       ""},
      {"-L directories are searched", {}, {t / "a"}, "a", "a", ""},
      {"DT_RPATH comes before -L", {rp, "-Wl,-rpath," + t / "b"}, {t / "a"}, "a", "b", ""},
      {"-L comes before DT_RUNPATH, which is the program's own",
       {run, "-Wl,-rpath," + t / "bin/lib"},
       {t / "a"},
       "a",
       "a",
       ""},
      {"a library's DT_RUNPATH with $ORIGIN serves its own needs",
       {rp, "-Wl,-rpath," + t / "midrun"},
       {},
       "midrun",
       "leafdir",
       ""},
      {"nothing found", {}, {}, "", "", "cannot find libmid.so.1 needed by"},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The rows get prog0 to prog9, directly in the tree's top directory. That makes $ORIGIN the
    // tree itself, and $ORIGIN/bin/lib the directory bin/lib made above.
    std::string prog = program("prog" + std::to_string(n++), r.link_flags);
    resolver res(resolver_options{"", r.lib_dirs});
    // No default directories: the tree's libraries are nowhere on the host.
    std::string err;
    bool ok = succeeded(res.resolve_program(prog), &err);
    if (r.error.empty()) {
      // Ends the whole test when a row does not resolve, as the paths below would mean nothing; a
      // wrong path is only noted and the next row still runs.
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(where(res, "libmid.so.1"), t / r.mid + "/libmid.so.1");
      EXPECT_EQ(where(res, "libleaf.so.1"), t / r.leaf + "/libleaf.so.1");
      // The C library and the loader come from the host, whose directories may differ, so only
      // their presence is checked.
      EXPECT_GE(res.find_name("libc.so.6"), 0);
      EXPECT_GE(res.find_name("ld-linux-x86-64.so.2"), 0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(r.error), std::string::npos) << err;
    }
  }
}

TEST_F(ResolverTest, MissingLibraryNamesItAndItsRequester) {
  const temp_dir &t = *dir_;
  std::string prog = *dir_ / "needs_gone";
  // main uses nothing of libgone, so --no-as-needed is what keeps the DT_NEEDED entry in the
  // program.
  compile("gcc", "int main(void) { return 0; }\n", prog,
          {"-Wl,--no-as-needed", "-L" + t / "gone", "-l:libgone.so.1"});
  resolver res(resolver_options{});
  std::string err;
  EXPECT_FALSE(succeeded(res.resolve_program(prog), &err));
  // Compared whole: the requester appears by its file name, without the directory.
  EXPECT_EQ(err, "cannot find libgone.so.1 needed by needs_gone");
}

TEST_F(ResolverTest, AddedLibraryBringsItsClosure) {
  const temp_dir &t = *dir_;
  std::string prog = *dir_ / "plain";
  compile("gcc", "int main(void) { return 0; }\n", prog, {});
  resolver res(resolver_options{"", {t / "a"}});
  std::string err;
  ASSERT_TRUE(succeeded(res.resolve_program(prog), &err)) << err;
  EXPECT_LT(res.find_name("libmid.so.1"), 0);
  // Only libmid is named here. libleaf must follow from libmid's DT_NEEDED entry, and both are
  // found in a through the library directory given to the resolver.
  ASSERT_TRUE(succeeded(res.add_library("libmid.so.1"), &err)) << err;
  EXPECT_EQ(where(res, "libleaf.so.1"), t / "a/libleaf.so.1");
  EXPECT_FALSE(succeeded(res.add_library("libnothere.so.9"), &err));
  EXPECT_NE(err.find("libnothere.so.9"), std::string::npos);
}

// A sysroot made of the host's C library, with an absolute loader link and
// test libraries in a default directory and in an ld.so.conf directory.
TEST_F(ResolverTest, SysrootDefaultsConfAndNodeflib) {
  temp_dir s;
  const std::string tri = "lib/x86_64-linux-gnu";
  ASSERT_EQ(sh("mkdir -p " + s / "lib64" + " " + s / tri + " " + s / "opt/lib" + " " +
               s / "etc/ld.so.conf.d")
                .exit_status,
            0);
  // With -L the copies are regular files, whatever links the host has at those names.
  ASSERT_EQ(sh("cp -L /lib/x86_64-linux-gnu/libc.so.6 /lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 " +
               s / tri)
                .exit_status,
            0);
  // The target is absolute, so the kernel would follow it to the host's loader; the resolver has
  // to start again from the sysroot's top instead.
  ASSERT_EQ(symlink(("/" + tri + "/ld-linux-x86-64.so.2").c_str(),
                    (s / "lib64/ld-linux-x86-64.so.2").c_str()),
            0);
  // libmid goes into a default directory and libleaf only into /opt/lib, so finding libleaf
  // depends on the ld.so.conf include below. That include pattern is absolute as well and has to
  // be read inside the sysroot.
  ASSERT_EQ(run({"cp", *dir_ / "a/libmid.so.1", s / tri}).exit_status, 0);
  ASSERT_EQ(run({"cp", *dir_ / "a/libleaf.so.1", s / "opt/lib"}).exit_status, 0);
  ptest::write_file(s / "etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
  ptest::write_file(s / "etc/ld.so.conf.d/opt.conf", "# test\n/opt/lib\n");

  std::string prog = program("sysprog", {});
  resolver res(resolver_options{s.path(), {}});
  std::string err;
  ASSERT_TRUE(succeeded(res.resolve_program(prog), &err)) << err;
  EXPECT_EQ(where(res, "libmid.so.1"), s / tri + "/libmid.so.1");
  EXPECT_EQ(where(res, "libleaf.so.1"), s / "opt/lib/libleaf.so.1");
  EXPECT_EQ(where(res, "libc.so.6"), s / tri + "/libc.so.6");
  int li = res.find_name("ld-linux-x86-64.so.2");
  ASSERT_GE(li, 0);
  EXPECT_TRUE(res.objects()[static_cast<size_t>(li)].is_interp);
  // The absolute link was followed inside the sysroot.
  EXPECT_EQ(res.objects()[static_cast<size_t>(li)].real_path, "/" + tri + "/ld-linux-x86-64.so.2");

  // The flag sets DF_1_NODEFLIB. libmid still lies in the sysroot's default directory, so the
  // failure below can only come from the flag being obeyed.
  std::string nodef = program("nodefprog", {"-Wl,-z,nodefaultlib"});
  resolver res2(resolver_options{s.path(), {}});
  EXPECT_FALSE(succeeded(res2.resolve_program(nodef), &err));
  EXPECT_NE(err.find("cannot find libmid.so.1 needed by nodefprog"), std::string::npos) << err;
}

TEST_F(ResolverTest, ProgramsThatNeedNoBundle) {
  std::string stat_prog = *dir_ / "static";
  compile("gcc", "int main(void) { return 0; }\n", stat_prog, {"-static"});
  resolver res(resolver_options{});
  std::string err;
  EXPECT_FALSE(succeeded(res.resolve_program(stat_prog), &err));
  EXPECT_NE(err.find("statically linked"), std::string::npos) << err;
  resolver res2(resolver_options{});
  // Passes a library where a program is expected; the error must say so.
  EXPECT_FALSE(succeeded(res2.resolve_program(*dir_ / "a/libleaf.so.1"), &err));
  EXPECT_NE(err.find("shared library"), std::string::npos) << err;
}

TEST(LdCache, ParsesTheHostCacheAndRefusesGarbage) {
  corvane::file_map m;
  std::string err;
  ASSERT_TRUE(succeeded(m.open("/etc/ld.so.cache"), &err)) << err;
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_TRUE(corvane::parse_ld_cache(m.view(), &entries));
  // A cache can list one name several times, for instance for other architectures, so one readable
  // entry for libc.so.6 is enough.
  bool libc = false;
  for (const auto &[k, v] : entries)
    if (k == "libc.so.6" && access(v.c_str(), R_OK) == 0) libc = true;
  EXPECT_TRUE(libc);
  // Every cut of the cache is refused or parsed, never read past its end.
  for (size_t cut :
       {size_t{0}, size_t{10}, size_t{47}, size_t{48}, size_t{100}, m.view().size / 2}) {
    SCOPED_TRACE(cut);
    std::vector<std::pair<std::string, std::string>> e;
    // The shortened view keeps the same data pointer, so the parser has nothing but the size to
    // tell it where the input ends.
    bool ok = corvane::parse_ld_cache(corvane::byte_view{m.view().data, cut}, &e);
    EXPECT_FALSE(ok);
  }
}

}  // namespace
