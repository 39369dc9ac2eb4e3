// What the files of the tar library share, and the steps below the public
// interface (reachable for the library's tests).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tar/tar.h"

namespace tar_internal {

constexpr size_t kBlockSize = 512;
constexpr size_t kPathMax = 4096;
// The handle's piece buffer: large enough that write calls stay few, small
// enough that memory stays bounded whatever the member's size.
constexpr size_t kPieceSize = 256 * 1024;

// File-type bits of a mode, as <sys/stat.h> defines them on Linux.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeFifo = 0010000;
constexpr uint32_t kTypeChar = 0020000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeBlock = 0060000;
constexpr uint32_t kTypeReg = 0100000;
constexpr uint32_t kTypeLink = 0120000;

enum class member_kind : char {
  dir = 'd',
  hardlink = 'h',
  symlink = 'l',
  chardev = 'c',
  blockdev = 'b',
  fifo = 'p',
  regular = '-',
  unknown = '?',
};

// The one decision of a member's kind, from the type flag, the mode field's
// type bits and, for flag NUL, a trailing "/" on the name; the first rule
// that matches wins: flag 5, type bits or NUL with "/" - directory; flag 1 -
// hard link; flag 2 or bits - symbolic link; flag 3 or bits - character
// device; flag 4 or bits - block device; flag 6 or bits - FIFO; flag NUL, 0,
// 7, or regular bits - regular file; otherwise unknown.
member_kind kind_of(const tar_header &h);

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

// Makes the handle's piece buffer unless the source lends its bytes or the
// buffer is there: TAR_OK or TAR_NO_MEMORY.
tar_status make_piece(tar_handle *t);

// Consumes exactly len bytes of the stream, handing each piece to sink
// (which returns 0, or -1 with errno to stop): through the source's borrow
// entry when it has one, else through read into the handle's piece buffer.
// TAR_OK; TAR_SYSTEM with the sink's or the source's errno; TAR_NO_MEMORY
// when the piece buffer cannot be made; TAR_TRUNCATED when the data ends
// early.
tar_status consume(tar_handle *t, size_t len, int (*sink)(void *arg, const char *p, size_t n),
                   void *arg);

// The link target: long_link when present, else the linkname field's text,
// copied into out (101 bytes) so that it is terminated.
const char *link_target(const tar_handle *t, char (&out)[101]);

// Closes the directories of the handle's chain and frees it (null is fine).
void free_dir_chain(tar_dir_chain *c);

}  // namespace tar_internal

// Reads one 512-byte block into buf. Returns 512, a short count when the data
// ends inside the block, 0 at the end of the data, -1 with errno from the
// source. Short reads of the source are retried until the block is full.
ssize_t tar_block_read(tar_handle *t, void *buf);
// TAR_OK header accepted; TAR_END end of archive; TAR_SYSTEM the source
// failed; TAR_BAD_HEADER bad checksum; TAR_TRUNCATED the stream ended inside
// a block.
tar_status th_read_internal(tar_handle *t);
// The header's sums with the checksum field counted as spaces, its bytes
// taken unsigned and signed.
int th_crc_calc(const tar_handle *t);
int th_signed_crc_calc(const tar_handle *t);
// The octal number at text, read the way sscanf "%o" reads it; 0 when there
// are no digits. text must end with a byte that is no digit, sign or space
// (a NUL does). Header fields are converted with header_number instead.
int oct_to_int(const char *text);
