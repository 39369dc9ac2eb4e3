// Shared helpers of the producer's tests: the build's paths, files, building
// small ELF objects with the compilers. Scratch directories, running commands
// and the empty root come from tests/common.
#pragma once

#include <string>
#include <vector>

#include "tests/common/empty_root.h"
#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace ptest {

// The kit's file helpers, under the names these tests use.
using ::read_file;
using ::write_file;
inline bool exists(const std::string &path) {
  return path_exists(path);
}

// The corvane executable and the build's bin directory.
std::string bin_dir();
std::string corvane();
std::string source_dir();

// Whether the launcher at path is static: the sanitizer build's is not, and
// an empty root has no loader for it.
bool launcher_is_static(const std::string &path);

// Compiles C source text with compiler into out; extra flags are passed
// through. Fails the current test on error.
void compile(const std::string &compiler, const std::string &source, const std::string &out,
             const std::vector<std::string> &flags);

// One block of an .xz file as `xz --robot -lvv` lists it: its uncompressed
// size and which sizes its header declares ("cu": both).
struct xz_block {
  uint64_t uncompressed = 0;
  std::string sizes_in_header;
};
// The blocks of the .xz file at path; fails the current test when xz cannot
// list them.
std::vector<xz_block> xz_blocks(const std::string &path);

}  // namespace ptest
