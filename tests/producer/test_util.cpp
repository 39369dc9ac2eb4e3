/*
 * Runs external commands for the tests through the shell and turns their exit status and output
 * into a run_result. Argument lists are quoted and joined by run, which passes them to sh, and sh
 * captures both outputs in files of its own temp_dir. Compiling, listing .xz blocks and running a
 * bundle in a chroot are built on run. Environment variables, where set, override the built-in
 * binary and source directories.
 */
#include "tests/producer/test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ptest {

temp_dir::temp_dir() {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place. path_ is set only after it succeeds, so after a
  // failure it stays empty and the destructor removes nothing.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return;
  }
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  if (!path_.empty() && getenv("CORVANE_KEEP_TEST_DIRS") == nullptr)
    (void)!system(("rm -rf " + quote(path_)).c_str());
}

// Wraps s in single quotes for the shell. A quote inside ends the string, adds an escaped quote
// and starts a new string: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

run_result run(const std::vector<std::string> &argv) {
  std::string cmd;
  for (const std::string &a : argv) cmd += quote(a) + " ";
  return sh(cmd);
}

run_result sh(const std::string &command) {
  temp_dir d;
  std::string out = d / "out", err = d / "err";
  // The parentheses make the redirections cover the whole command line, not just its last command.
  // Standard input is empty, so a command that reads it cannot hang on a terminal.
  std::string full = "(" + command + ") >" + quote(out) + " 2>" + quote(err) + " </dev/null";
  int st = system(full.c_str());
  run_result r;
  if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.status = 128 + WTERMSIG(st);
  // The files have to be read before returning, because d deletes them when it goes out of scope.
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

void write_text(const std::string &path, const std::string &text, unsigned mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // The explicit chmod gives the exact mode, whatever the umask is and even if the file existed
  // before.
  chmod(path.c_str(), mode);
}

std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string bin_dir() {
  const char *b = getenv("CORVANE_BIN_DIR");
  return b != nullptr ? b : CORVANE_BIN_DIR;
}

std::string corvane() {
  return bin_dir() + "/corvane";
}

std::string source_dir() {
  const char *s = getenv("CORVANE_SOURCE_DIR");
  return s != nullptr ? s : CORVANE_SOURCE_DIR;
}

void compile(const std::string &compiler, const std::string &source, const std::string &out,
             const std::vector<std::string> &flags) {
  std::string src = out + ".c";
  write_text(src, source);
  std::vector<std::string> argv = {compiler, "-o", out, src};
  // The flags follow the source, so libraries named in them can resolve its symbols.
  argv.insert(argv.end(), flags.begin(), flags.end());
  run_result r = run(argv);
  ASSERT_EQ(r.status, 0) << compiler << " failed: " << r.err;
}

bool can_make_empty_root() {
  return geteuid() == 0;
}

run_result run_in_empty_root(const std::string &bundle, const std::vector<std::string> &args,
                             const std::vector<std::pair<std::string, std::string>> &files) {
  temp_dir d;
  std::string root = d / "root";
  mkdir(root.c_str(), 0755);
  for (const char *sub : {"/tmp", "/proc", "/etc"}) mkdir((root + sub).c_str(), 0755);
  // mkdir's mode is cut down by the umask, so /tmp gets its sticky, world-writable mode
  // separately.
  chmod((root + "/tmp").c_str(), 01777);
  // Built piece by piece: GCC 12 warns falsely on "literal" + string here.
  std::string name(1, '/');
  // For a bare file name rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
  name += bundle.substr(bundle.rfind('/') + 1);
  run_result c = run({"cp", bundle, root + name});
  if (c.status != 0) return c;
  for (const auto &[path, text] : files) write_text(root + path, text);
  // Making the mounts private first keeps the new proc mount from spreading to the host. It
  // vanishes with the namespace, before d is removed.
  std::string inner = "mount --make-rprivate / && mount -t proc proc ";
  inner += quote(root + "/proc");
  inner += " && exec chroot ";
  inner += quote(root);
  inner += ' ';
  inner += quote(name);
  for (const std::string &a : args) {
    inner += ' ';
    inner += quote(a);
  }
  return run({"unshare", "-m", "sh", "-c", inner});
}

std::vector<xz_block> xz_blocks(const std::string &path) {
  std::vector<xz_block> blocks;
  run_result r = run({"xz", "--robot", "-lvv", path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    std::vector<std::string> cols;
    // The bound includes nl, so an empty line still yields one column and cols[0] is valid.
    for (size_t c = at; c <= nl;) {
      size_t tab = r.out.find('\t', c);
      if (tab == std::string::npos || tab > nl) tab = nl;
      cols.push_back(r.out.substr(c, tab - c));
      c = tab + 1;
    }
    at = nl + 1;
    // block, stream, block in stream, block in file, compressed offset,
    // uncompressed offset, total size, uncompressed size, ratio, check,
    // check value, header size, sizes in the header, ...
    if (cols[0] != "block") continue;
    EXPECT_GE(cols.size(), 13u) << r.out;
    // EXPECT_GE does not stop the function, so this keeps cols[7] and cols[12] within range.
    if (cols.size() < 13) break;
    blocks.push_back(xz_block{std::stoull(cols[7]), cols[12]});
  }
  return blocks;
}

}  // namespace ptest
