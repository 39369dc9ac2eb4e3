/*
 * Finds the build's directories and runs outside tools for the tests: compilers to make ELF files,
 * readelf and xz to inspect files. Directories come from the environment when set there, else from
 * macros fixed at compile time. A failing compiler or xz run is reported as a failure of the
 * current test.
 */
#include "tests/tools/corvane/test_util.h"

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

bool launcher_is_static(const std::string &path) {
  return run({"readelf", "-l", path}).out.find("INTERP") == std::string::npos;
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
  write_file(src, source);
  // The source precedes the flags because a linker that drops unneeded libraries keeps a -l
  // library only if earlier input uses it.
  std::vector<std::string> argv = {compiler, "-o", out, src};
  argv.insert(argv.end(), flags.begin(), flags.end());
  run_result r = run(argv);
  ASSERT_EQ(r.exit_status, 0) << compiler << " failed: " << r.err;
}

std::vector<xz_block> xz_blocks(const std::string &path) {
  std::vector<xz_block> blocks;
  run_result r = run({"xz", "--robot", "-lvv", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    std::vector<std::string> cols;
    // The bound is inclusive so that an empty last column, or an empty line, still gives a string;
    // cols[0] therefore exists for every line.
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
    if (cols.size() < 13) break;
    blocks.push_back(xz_block{std::stoull(cols[7]), cols[12]});
  }
  return blocks;
}

}  // namespace ptest
