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
};

tar_handle *tar_new(void *context, const tar_source_ops *ops, int options);
int tar_close(tar_handle *t);
ssize_t tar_block_read(tar_handle *t, void *buf);

int th_read_internal(tar_handle *t);
int th_read(tar_handle *t);  // 0 header read, 1 end of archive, -1 failure
int th_crc_calc(const tar_handle *t);
int th_signed_crc_calc(const tar_handle *t);
int oct_to_int(const char *text);
const char *th_get_pathname(tar_handle *t);
uint32_t th_get_mode(const tar_handle *t);

int tar_extract_all(tar_handle *t, const char *prefix);
int tar_extract_file(tar_handle *t, const char *dest);
