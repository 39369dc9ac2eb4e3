// What the archive source tests share: a tar made by GNU tar from generated
// files, archives made of it by the stock tools, and an extraction through
// the archive source that records everything a test compares.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "tests/common/generated.h"
#include "tests/tar/test_util.h"

namespace sourcetest {

// A tar of a few files, one spanning many blocks or frames, made by GNU tar.
std::string make_tar(const temp_dir &dir);

// What program (xz, zstd) makes of tar with flags, as the stock tool writes it.
std::string tool(const temp_dir &dir, const std::string &program, const std::string &flags,
                 const std::string &tar);

struct outcome {
  archive_status open = ARCHIVE_OK;
  int extract = 0;      // tar_extract_all's result
  std::string failure;  // the decoder failure name after finish, "" when sound
  archive_layout layout;
  tartest::Tree tree;
};

// Extracts section with the given thread count into a fresh directory.
outcome extract(const std::string &section, unsigned threads);

// Creates and joins a thread, so that what a runtime starts with the
// process's first thread (ThreadSanitizer's own) is there before a test
// counts threads: in a case run as a process of its own nothing else has.
void start_runtime_threads();

}  // namespace sourcetest
