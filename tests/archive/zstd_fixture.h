// zstd archives for tests, made with libzstd: independent frames, one per
// piece of the input, and a seek table at the end, with switches for every
// part, so that tests can make the layouts and the damage they need.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zstdtest {

struct frames_options {
  size_t piece = 1 << 20;  // uncompressed bytes per frame (the last one shorter)
  int level = 3;
  int window_log = 0;        // 0: libzstd's choice for the level and piece
  bool checksum = true;      // content checksums in the frames
  bool content_size = true;  // content sizes in the frame headers
  bool seek_table = true;
  bool table_checksums = true;
};

// Where the parts of an archive lie.
struct frames_layout {
  std::vector<size_t> offsets;  // each frame's start, then the table's
  size_t table = 0;             // the seek table frame's start (the data's end)
};

std::string seekable(const std::string &data, const frames_options &o = {},
                     frames_layout *layout = nullptr);

// The seek table for frames of the given compressed and decompressed sizes
// and checksums, as a skippable frame.
std::string seek_table(const std::vector<uint32_t> &csize, const std::vector<uint32_t> &dsize,
                       const std::vector<uint32_t> *checksums);

}  // namespace zstdtest
