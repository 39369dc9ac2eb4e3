// Every function of the bundled C library (x86_64 and arm64) that names a
// file is interposed by libcorvane-view.so or on its list of functions
// left alone, with the reason; docs/view-calls.md says the same. The
// candidates come from the C library itself: its exported symbols, matched
// against the prototypes of its headers whose parameters name a file, so
// that a newer C library's additions show here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

struct unmapped {
  const char *name, *why;
};
const unmapped UNMAPPED[] = {
#define VIEW_UNMAPPED(name, why) {#name, why},
#include "preload/view/view_unmapped.def"
#undef VIEW_UNMAPPED
};

// The headers whose functions a program may call with a path.
const char *const HEADERS[] = {
    "argp.h",         "dirent.h",       "dlfcn.h",     "err.h",         "error.h",
    "fcntl.h",        "fstab.h",        "ftw.h",       "fts.h",         "glob.h",
    "grp.h",          "iconv.h",        "libgen.h",    "libintl.h",     "link.h",
    "locale.h",       "mntent.h",       "mqueue.h",    "netdb.h",       "nl_types.h",
    "pty.h",          "pwd.h",          "regex.h",     "sched.h",       "semaphore.h",
    "shadow.h",       "spawn.h",        "stdio.h",     "stdlib.h",      "string.h",
    "sys/acct.h",     "sys/fanotify.h", "sys/file.h",  "sys/inotify.h", "sys/ipc.h",
    "sys/mman.h",     "sys/mount.h",    "sys/pidfd.h", "sys/quota.h",   "sys/resource.h",
    "sys/sendfile.h", "sys/socket.h",   "sys/stat.h",  "sys/statfs.h",  "sys/statvfs.h",
    "sys/swap.h",     "sys/syscall.h",  "sys/time.h",  "sys/xattr.h",   "syslog.h",
    "termios.h",      "threads.h",      "unistd.h",    "utime.h",       "utmp.h",
    "utmpx.h",        "wchar.h",
};

// Parameter names glibc's headers give a file's path (or a name the call
// looks up as one).
const char PATH_PARAMS[] =
    "file|path|filename|pathname|dir|dirname|from|to|old|new|special_file|special|to_pathname|"
    "from_pathname|template|wtmp_file|wtmpx_file|name|cat_name|fs_name|argv";

// Calls whose path is not a named string parameter: in an argument vector,
// a socket address or a variadic system call.
const char *const EXTRA[] = {"fts_open", "glob", "bind", "connect", "sendto", "sendmsg", "syscall"};

// Names of functions declared in the headers with a path parameter.
std::set<std::string> declared_with_paths() {
  temp_dir d;
  std::string src = "#define _GNU_SOURCE\n";
  for (const char *h : HEADERS) src += std::string("#include <") + h + ">\n";
  write_file(d / "h.c", src);
  run_result r = run({CORVANE_TEST_CC, "-E", "-P", d / "h.c"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string text = r.out;
  for (char &c : text)
    if (c == '\n') c = ' ';
  const std::regex decl(R"(\b(\w+)\s*\((.*)\))");
  const std::regex param(
      std::string(R"(char\s*\*\s*(const\s*)?(\*\s*)?(const\s*)?(__restrict\s*)?__()") +
      PATH_PARAMS + R"()\b)");
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string chunk; std::getline(in, chunk, ';');) {
    size_t ext = chunk.find("extern ");
    if (ext == std::string::npos) continue;
    std::smatch m;
    std::string rest = chunk.substr(ext);
    if (std::regex_search(rest, m, decl) && std::regex_search(m[2].str(), param))
      names.insert(m[1]);
  }
  for (const char *e : EXTRA) names.insert(e);
  return names;
}

// The functions a shared object exports (every version but its private
// ones), without their versions.
std::set<std::string> exported(const std::string &object) {
  run_result r = run({"readelf", "--dyn-syms", "-W", object});
  EXPECT_EQ(r.exit_status, 0) << object << ": " << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    if (w.size() < 8 || (w[3] != "FUNC" && w[3] != "IFUNC") || w[6] == "UND") continue;
    if (w[7].find("GLIBC_PRIVATE") != std::string::npos) continue;
    names.insert(w[7].substr(0, w[7].find('@')));
  }
  return names;
}

// The public function an exported name is a form of: "__open64_2" and
// "_IO_fopen" of open and fopen, "__lxstat64" of lstat, "__realpath_chk"
// of realpath.
std::string base_of(std::string n) {
  n.erase(0, n.find_first_not_of('_'));
  if (n.rfind("IO_", 0) == 0) n.erase(0, 3);
  for (const char *suffix : {"_chk", "_2", "64", "_time64"}) {
    size_t k = std::string(suffix).size();
    if (n.size() > k && n.compare(n.size() - k, k, suffix) == 0) n.erase(n.size() - k);
  }
  if (n.size() > 1 && n.size() > 2 && (n[0] == 'x' || n[1] == 'x') &&
      (n.find("stat") != std::string::npos || n.find("mknod") != std::string::npos))
    n.erase(n[0] == 'x' ? 0 : 1, 1);
  return n;
}

std::string arm64_libc() {
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  std::string sysroot =
      env != nullptr ? env : std::string(CORVANE_SOURCE_DIR) + "/build/sysroot-aarch64";
  run_result r =
      run({"bash", std::string(CORVANE_SOURCE_DIR) + "/scripts/arm64-sysroot.sh", sysroot});
  EXPECT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
  return sysroot + "/lib/aarch64-linux-gnu/libc.so.6";
}

std::string host_libc() {
  run_result r = run({CORVANE_TEST_CC, "-print-file-name=libc.so.6"});
  std::string p = r.out.substr(0, r.out.find('\n'));
  return p;
}

std::string arm64_view() {
  std::string lib = CORVANE_VIEW_LIB;
  std::string build = lib.substr(0, lib.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  return build + "/aarch64/lib/libcorvane-view.so";
}

TEST(ViewAudit, EveryPathCallIsMappedOrListed) {
  const std::set<std::string> declared = declared_with_paths();
  ASSERT_GT(declared.count("open"), 0u);  // the headers were read
  ASSERT_GT(declared.count("renameat2"), 0u);
  std::map<std::string, std::string> listed;
  for (const unmapped &u : UNMAPPED) {
    EXPECT_TRUE(listed.emplace(u.name, u.why).second) << u.name << " is listed twice";
    EXPECT_GT(std::string(u.why).size(), 8u) << u.name << " is listed without a reason";
  }
  struct arch {
    const char *name;
    std::string libc, view;
  } arches[] = {{"x86_64", host_libc(), CORVANE_VIEW_LIB}, {"arm64", arm64_libc(), arm64_view()}};
  for (const arch &a : arches) {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(path_exists(a.libc)) << a.libc;
    ASSERT_TRUE(path_exists(a.view)) << a.view << " (make builds it)";
    const std::set<std::string> libc = exported(a.libc), view = exported(a.view);
    ASSERT_GT(libc.count("openat"), 0u);
    size_t candidates = 0;
    for (const std::string &s : libc) {
      if (declared.count(s) == 0 && declared.count(base_of(s)) == 0) continue;
      candidates++;
      const bool mapped = view.count(s) > 0, on_list = listed.count(s) > 0;
      EXPECT_TRUE(mapped || on_list)
          << s << " takes a path: interpose it, or list it with the reason in "
          << "preload/view/view_unmapped.def";
      EXPECT_FALSE(mapped && on_list) << s << " is interposed, yet listed as not";
    }
    EXPECT_GT(candidates, 150u);
    // What the view interposes is the C library's (no misspelt wrapper).
    for (const std::string &s : view)
      EXPECT_GT(libc.count(s), 0u) << s << " is not the C library's";
  }
  // Every listed name is the C library's.
  const std::set<std::string> x86 = exported(host_libc()), arm = exported(arm64_libc());
  for (const auto &[name, why] : listed)
    EXPECT_TRUE(x86.count(name) > 0 || arm.count(name) > 0)
        << name << " is listed but not exported";
}

// docs/view-calls.md: the interposed functions, then the listed ones with
// their reasons, as the code has them.
std::string expected_doc() {
  std::set<std::string> view = exported(CORVANE_VIEW_LIB);
  std::string doc =
      "# The calls the view maps\n\n"
      "Made from the code by the test `view_audit_test` (it prints this file when\n"
      "the two differ; `CORVANE_WRITE_DOCS=1` writes it): what\n"
      "`libcorvane-view.so` interposes, and the functions\n"
      "of the C library that name a file which it leaves alone, with the reason\n"
      "(`preload/view/view_unmapped.def`).\n\n"
      "## Interposed\n\n";
  std::string line;
  for (const std::string &s : view) {
    std::string word = "`" + s + "`";
    if (!line.empty() && line.size() + 1 + word.size() > 76) {
      doc += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  doc += line + "\n\n## Left alone\n\n| function | why |\n|---|---|\n";
  for (const unmapped &u : UNMAPPED) doc += "| `" + std::string(u.name) + "` | " + u.why + " |\n";
  return doc;
}

TEST(ViewAudit, TheDocsListWhatTheCodeDoes) {
  const std::string path = std::string(CORVANE_SOURCE_DIR) + "/docs/view-calls.md";
  const std::string want = expected_doc();
  // CORVANE_WRITE_DOCS=1 writes it, after a change to what is interposed.
  if (getenv("CORVANE_WRITE_DOCS") != nullptr) write_file(path, want);
  EXPECT_EQ(read_file(path), want) << path << " should read:\n" << want;
}

}  // namespace
