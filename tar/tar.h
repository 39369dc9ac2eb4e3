// Public interface of the tar reader and extractor: reads a tar stream header
// by header through a pluggable byte source and recreates members on disk.
// Functions return 0 / -1 with errno unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The byte source. close may be null (closing then succeeds). read returns the
// number of bytes placed in buf, 0 at the end of the data, -1 with errno set.
struct tar_source_ops {
  int (*close)(void *context);
  ssize_t (*read)(void *context, void *buf, size_t len);
  ssize_t (*borrow)(void *context, const void **out, size_t len);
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
  int options;
  tar_header header;
  char *long_name;  // owned; text of the latest GNU long-name record
  char *long_link;  // owned; text of the latest GNU long-link record
  // Not owned. Set by tar_extract_all for the length of the call: hard-link
  // targets name earlier members by their archive path and are resolved
  // against it. Null outside tar_extract_all: targets are then used as stored.
  const char *prefix;
};

tar_handle *tar_new(void *context, const tar_source_ops *ops, int options);
int tar_close(tar_handle *t);
// Reads one 512-byte block into buf. Returns 512, a short count when the data
// ends inside the block, 0 at the end of the data, -1 with errno from the
// source. Short reads of the source are retried until the block is full.
ssize_t tar_block_read(tar_handle *t, void *buf);

int th_read_internal(tar_handle *t);
int th_read(tar_handle *t);  // 0 header read, 1 end of archive, -1 failure
int th_crc_calc(const tar_handle *t);
int th_signed_crc_calc(const tar_handle *t);
// The octal number at text, read the way sscanf "%o" reads it; 0 when there
// are no digits. text must end with a byte that is no digit, sign or space
// (a NUL does). Header fields are converted with a variant bounded by the
// header block.
int oct_to_int(const char *text);
const char *th_get_pathname(tar_handle *t);
uint32_t th_get_mode(const tar_handle *t);
// The size field as a signed 32-bit number, converted like oct_to_int but never
// past the header block: use it rather than oct_to_int(t->header.size).
int th_get_size(const tar_handle *t);

// Extracts every member below prefix (the member path joined with "%s/%s",
// cut to 4095 characters) until the end of the archive: 0, or -1 with errno
// at the first member that fails. Members extracted before it stay on disk.
int tar_extract_all(tar_handle *t, const char *prefix);
// The kind of the member th_read has just read, as tar_extract_file decides
// it: 'd' directory, 'h' hard link, 'l' symbolic link, 'c' character device,
// 'b' block device, 'p' FIFO, '-' regular file, '?' none of these (its
// extraction fails with EINVAL). Only '-' members have data in the stream.
char th_get_kind(const tar_handle *t);
// Extracts the member th_read has just read to dest, by its kind.
int tar_extract_file(tar_handle *t, const char *dest);

// The extractors of one kind each, reached through tar_extract_file. Each
// creates the missing parents of dest first. tar_extract_dir returns 0 when
// it created dest, 1 when something was there and only got its mode set.
int tar_extract_dir(tar_handle *t, const char *dest);
int tar_extract_regfile(tar_handle *t, const char *dest);  // consumes the data
int tar_extract_hardlink(tar_handle *t, const char *dest);
int tar_extract_symlink(tar_handle *t, const char *dest);
int tar_extract_chardev(tar_handle *t, const char *dest);
int tar_extract_blockdev(tar_handle *t, const char *dest);
int tar_extract_fifo(tar_handle *t, const char *dest);

// Creates every missing directory leading to path (mkdirhier: and path
// itself) with mode 0777 less the umask. 1 when all existed, 0 when one was
// created, -1 with errno (ENAMETOOLONG for 4096 characters or more).
int mkdirs_for(const char *path);
int mkdirhier(const char *path);

// glibc 2.38 and later declare a global ::strlcpy in <string.h>; ours lives in
// this namespace so the two never clash, and callers name it corvane::strlcpy.
namespace corvane {
// Copies at most size - 1 characters of src and terminates dst when size is
// not 0. Returns strlen(src): a result >= size means dst was cut.
size_t strlcpy(char *dst, const char *src, size_t size);
}  // namespace corvane
