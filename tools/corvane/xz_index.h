// The block table of a .xz stream, read from its header, footer and index
// without decoding anything: where each block lies and how large it is
// packed and unpacked. The bytes are not trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/bytes.h"

namespace corvane {

struct xz_block {
  uint64_t offset = 0;        // of its header, from the start of the stream
  uint64_t unpadded = 0;      // header, data and check, without the padding
  uint64_t uncompressed = 0;  // bytes it decodes to
};

struct xz_layout {
  unsigned check = 0;  // check type: 0 none, 1 CRC32, 4 CRC64, 10 SHA-256
  std::vector<xz_block> blocks;
  uint64_t index_offset = 0;  // where the index starts
  uint64_t stream_size = 0;   // header to footer, both included
};

// Reads one stream that fills the view to its end (trailing stream padding
// of zero bytes aside). False with err naming the first field that is wrong.
[[nodiscard]] bool xz_read_layout(byte_view stream, xz_layout *out, std::string *err);

// "none", "CRC32", "CRC64", "SHA-256" or the number.
std::string xz_check_name(unsigned check);

}  // namespace corvane
