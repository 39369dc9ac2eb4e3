// `corvane info` and `corvane verify`: what a bundle holds, and whether its
// archive is whole, read without writing anything. The file is not trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// One block of an .xz archive, as its index records it.
struct bundle_block {
  uint64_t offset = 0;        // of its header, from the start of the stream
  uint64_t unpadded = 0;      // header, data and check, without the padding
  uint64_t uncompressed = 0;  // bytes it decodes to
};

struct bundle_facts {
  bool is_bundle = false;  // an ELF file with a .corvane.archive section
  std::string arch;        // of the launcher's ELF header
  std::string program;     // the archive path .corvane.prog names
  std::string codec;       // "xz" or "none"
  std::string check;       // the .xz check type
  uint64_t archive_bytes = 0;
  std::vector<bundle_block> blocks;
  uint64_t members = 0;
  uint64_t uncompressed = 0;  // the tar stream's size
};

// Reads what `info` shows. False with one line in err when the file cannot
// be read, is not a bundle (facts->is_bundle false) or its archive cannot be
// read to the end (the facts gathered so far are kept).
[[nodiscard]] bool inspect_bundle(const std::string &path, bundle_facts *facts, std::string *err);

// Decodes the whole archive, checking every member header, every block's
// check value, the index and the footer. False with the first fault in err.
[[nodiscard]] bool verify_bundle(const std::string &path, bundle_facts *facts, std::string *err);

// A size for people: "12.5 MiB", "3.0 KiB", "17 B".
std::string human_size(uint64_t n);

// The commands: arguments after the command's name; the exit status.
int info_command(const std::vector<std::string> &args);
int verify_command(const std::vector<std::string> &args);

}  // namespace corvane
