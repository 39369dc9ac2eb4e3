// What the files of the tar library share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tar/tar.h"

namespace tar_internal {

constexpr size_t kBlockSize = 512;
constexpr size_t kPathMax = 4096;

// File-type bits of a mode, as <sys/stat.h> defines them on Linux.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeFifo = 0010000;
constexpr uint32_t kTypeChar = 0020000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeBlock = 0060000;
constexpr uint32_t kTypeReg = 0100000;
constexpr uint32_t kTypeLink = 0120000;

// sscanf "%o" semantics over at most avail bytes of text: skips white space,
// takes one sign and octal digits, stops at the first other byte or after
// avail bytes. 0 when there are no digits.
int oct_to_int_n(const char *text, size_t avail);

// The number in one header field, which may run on into later fields but never
// past the end of the block.
int header_number(const tar_header &h, const char *field);

// The name field's text (at most 100 bytes) ends in "/".
bool name_has_trailing_slash(const tar_header &h);

// Fills buf with up to len bytes from the source, retrying short reads.
// Returns the count (less than len only at the end of the data) or -1.
ssize_t read_full(tar_handle *t, void *buf, size_t len);

// The link target: long_link when present, else the linkname field's text,
// copied into out (101 bytes) so that it is terminated.
const char *link_target(const tar_handle *t, char (&out)[101]);

}  // namespace tar_internal
