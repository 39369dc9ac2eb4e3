// Public interface of the tar reader and extractor: reads a tar stream header
// by header through a pluggable byte source and recreates members on disk.
// Functions return 0 / -1 with errno unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The byte source. close may be null (closing then succeeds). read returns the
// number of bytes placed in buf, 0 at the end of the data, -1 with errno set.
// Headers are always read with read; a regular file's data goes through
// borrow when the source has it, else through read into the handle's piece
// buffer. Both entries advance the same stream.
struct tar_source_ops {
  int (*close)(void *context);
  ssize_t (*read)(void *context, void *buf, size_t len);
  // Optional (may be null): makes up to len bytes of the stream available in place
  // at *out, valid until the next call on the source; returns the count (1..len),
  // 0 at the end of the data, -1 with errno set.
  // Null unless given, so that {close, read} initialisers need no change.
  ssize_t (*borrow)(void *context, const void **out, size_t len) = nullptr;
  // Optional, both or neither: tell gives the stream position (bytes read so
  // far); borrow_within is borrow for the bytes up to position end, which
  // may come out of order: the piece starts at position *at, anywhere from
  // the current position to end, and every byte of that range comes once.
  // A regular file's data goes through them when the source has them, each
  // piece written where it belongs in the file.
  uint64_t (*tell)(void *context) = nullptr;
  ssize_t (*borrow_within)(void *context, uint64_t end, const void **out, uint64_t *at) = nullptr;
};

// One 512-byte header block.
struct tar_header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
  char prefix[155];
  char padding[12];
};
static_assert(sizeof(tar_header) == 512);

struct tar_handle {
  const tar_source_ops *ops;
  void *context;
  tar_header header;
  char *long_name;  // owned; text of the latest GNU long-name record
  char *long_link;  // owned; text of the latest GNU long-link record
  // Not owned. Set by tar_extract_all for the length of the call: hard-link
  // targets name earlier members by their archive path and are resolved
  // against it. Null outside tar_extract_all: targets are then used as stored.
  const char *prefix;
  // Owned; made on first use when the source has no borrow entry: where a
  // regular file's data passes in pieces on its way to the file.
  char *piece;
};

// A new handle over context and ops (neither owned: tar_close calls
// ops->close), or null with errno ENOMEM. options is not used.
tar_handle *tar_new(void *context, const tar_source_ops *ops, int options);
// Calls ops->close (0 when it is null), frees the handle whatever it returns,
// and returns its result.
int tar_close(tar_handle *t);

// Reads the next member's header (and the long-name / long-link records before
// it): 0 header read, 1 end of archive, -1 failure with errno. The member's
// data must have been consumed (tar_extract_file does) before the next call.
int th_read(tar_handle *t);
// The member's path: the long name, or prefix "/" name from the header. Valid
// until the next call on this thread.
const char *th_get_pathname(tar_handle *t);
// The mode field with its file-type bits; when the field has none, those of
// the member's kind (regular file for hard links and unknown kinds).
uint32_t th_get_mode(const tar_handle *t);
// The size field as a signed 32-bit number, never read past the header block.
int th_get_size(const tar_handle *t);
// The member's kind, decided in one place for the reader and the extractor:
// 'd' directory, 'h' hard link, 'l' symbolic link, 'c' character device,
// 'b' block device, 'p' FIFO, '-' regular file, '?' none of these (its
// extraction fails with EINVAL). Only '-' members have data in the stream.
char th_get_kind(const tar_handle *t);

// Extracts every member below prefix until the end of the archive: 0, or -1
// with errno at the first member that fails. Members extracted before it
// stay on disk. A joined path ("%s/%s") of 4096 characters or more is refused
// with ENAMETOOLONG before anything is made for that member.
int tar_extract_all(tar_handle *t, const char *prefix);
// Extracts the member th_read has just read to dest, by its kind, consuming
// its data. A failed write keeps its errno (ENOSPC for a full disk), a failed
// source keeps the source's errno, data that ends early gives EINVAL.
int tar_extract_file(tar_handle *t, const char *dest);
