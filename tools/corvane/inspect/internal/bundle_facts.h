// What `corvane info` and `corvane verify` gather about a bundle, and the
// two readings that gather it. The file is not trusted.
#pragma once

#ifndef CORVANE_INSIDE_INSPECT
#error "private to tools/corvane/inspect: include tools/corvane/inspect/inspect.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// One block of an .xz archive or one frame of a zstd archive, as the
// archive library reads the index or the frame headers.
struct bundle_block {
  uint64_t offset = 0;        // of its header, from the start of the archive
  uint64_t compressed = 0;    // .xz: header, data and check, without the padding
  uint64_t span = 0;          // up to the next one (.xz: with the padding)
  uint64_t uncompressed = 0;  // bytes it decodes to (0 when a frame does not say)
};

struct bundle_facts {
  bool is_bundle = false;  // an ELF file with a .corvane.archive section
  std::string arch;        // of the launcher's ELF header
  std::string program;     // the archive path .corvane.prog names
  std::string codec;       // "xz", "zstd" or "none"
  std::string check;       // the blocks' or frames' check ("" for none)
  std::string unit;        // "block" (.xz, raw) or "frame" (zstd)
  uint64_t archive_bytes = 0;
  std::vector<bundle_block> blocks;  // blocks or frames
  // zstd only: "whole", "none" or "damaged", and what is wrong with it.
  std::string seek_table;
  std::string seek_table_fault;
  uint64_t members = 0;
  uint64_t uncompressed = 0;  // the tar stream's size
  // Whether it runs from the per-user cache: "no", "yes" or "damaged" (a
  // record the launcher would not use, cache_fault saying why).
  std::string cache = "no";
  std::string cache_key, cache_digest, cache_entry, cache_fault;
  // The words stored with --args, in order; args_fault says why a record
  // that is there cannot be read ("" when it can, or there is none).
  std::vector<std::string> args;
  std::string args_fault;
};

// Reads what `info` shows. False with one line in err when the file cannot
// be read, is not a bundle (facts->is_bundle false) or its archive cannot be
// read to the end (the facts gathered so far are kept).
[[nodiscard]] bool inspect_bundle(const std::string &path, bundle_facts *facts, std::string *err);

// Decodes the whole archive, checking every member header, every block's or
// frame's check value, the .xz index and footer or the zstd seek table.
// False with the first fault in err.
[[nodiscard]] bool verify_bundle(const std::string &path, bundle_facts *facts, std::string *err);

}  // namespace corvane
