// Shared helpers of the producer's tests: scratch directories, running
// commands, building small ELF objects with the compilers.
#pragma once

#include <string>
#include <vector>

namespace ptest {

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A fresh directory under TMPDIR, removed with its contents on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string quote(const std::string &s);
// Runs argv (no shell), capturing both outputs.
run_result run(const std::vector<std::string> &argv);
// Runs a shell command line.
run_result sh(const std::string &command);

void write_text(const std::string &path, const std::string &text, unsigned mode = 0644);
std::string read_text(const std::string &path);
bool exists(const std::string &path);

// The corvane executable and the build's bin directory.
std::string bin_dir();
std::string corvane();
std::string source_dir();

// Compiles C source text with compiler into out; extra flags are passed
// through. Fails the current test on error.
void compile(const std::string &compiler, const std::string &source, const std::string &out,
             const std::vector<std::string> &flags);

// Runs a bundle as the only program of an empty root: a private mount
// namespace and a chroot holding the bundle, /tmp, /proc and the given
// files (path inside the root, content). Needs root.
run_result run_in_empty_root(const std::string &bundle, const std::vector<std::string> &args,
                             const std::vector<std::pair<std::string, std::string>> &files);
bool can_make_empty_root();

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
