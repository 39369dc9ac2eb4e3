// Public interface of the tar reader and extractor: reads a tar stream header
// by header through a pluggable byte source and recreates members on disk
// below a directory, never outside it. Functions that can fail return a
// tar_status.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum [[nodiscard]] tar_status : int{
    TAR_OK = 0,
    // th_read: the archive has ended (two end-of-archive blocks, or the data
    // ends at a header boundary).
    TAR_END,
    // A system call or the byte source failed: errno says why (ENOSPC for a
    // full disk, the source's own errno for a failed source).
    TAR_SYSTEM,
    TAR_NO_MEMORY,
    // A header fails its checksum.
    TAR_BAD_HEADER,
    // The data ends inside a header, a long-name or long-link record (or
    // right after one), or a member's data.
    TAR_TRUNCATED,
    // A record's size field cannot be a size.
    TAR_BAD_RECORD,
    // A regular file's size field has bit 31 set (2 GiB or more).
    TAR_BAD_SIZE,
    // A member of no kind the extractor knows.
    TAR_UNKNOWN_KIND,
    // A member path or hard-link target of 4096 characters or more.
    TAR_TOO_LONG,
    // The member would be made, or written, outside the directory: its path
    // is absolute or has a ".." component, or a symbolic link stands where a
    // directory on its way should be.
    TAR_OUTSIDE,
    // With confine_links: a symbolic link whose target could lead outside.
    TAR_LINK_OUTSIDE,
    // With refuse_special: a character or block device, or a FIFO.
    TAR_SPECIAL,
};

// A short phrase for status, for messages ("outside the bundle directory").
const char *tar_status_name(tar_status status);

// The rule every extraction applies to a member path, and to a hard link's
// target: relative, and no ".." component ("." and empty ones are skipped).
bool tar_member_path_safe(const char *path);
// Whether a symbolic link's target, read from a link with link_depth
// directories between it and the extraction directory, stays inside that
// directory: relative, its ".." components only leading ones and no more
// than link_depth of them.
bool tar_link_target_confined(const char *target, size_t link_depth);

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

struct tar_dir_chain;

struct tar_handle {
  const tar_source_ops *ops;
  void *context;
  tar_header header;
  char *long_name;  // owned; text of the latest GNU long-name record
  char *long_link;  // owned; text of the latest GNU long-link record
  // Owned; made on first use when the source has no borrow entry: where a
  // regular file's data passes in pieces on its way to the file.
  char *piece;
  // Owned; made on the first extraction: the directories of the latest
  // member's path, kept open for the next member, which is usually beside it.
  tar_dir_chain *dirs;
};

// A new handle over context and ops (neither owned: tar_close calls
// ops->close), or null with errno ENOMEM. options is not used.
tar_handle *tar_new(void *context, const tar_source_ops *ops, int options);
// Calls ops->close (0 when it is null), frees the handle whatever it returns,
// and returns its result.
int tar_close(tar_handle *t);

// Reads the next member's header (and the long-name / long-link records before
// it): TAR_OK, TAR_END, or TAR_SYSTEM (the source failed), TAR_NO_MEMORY,
// TAR_BAD_HEADER, TAR_TRUNCATED, TAR_BAD_RECORD. The member's data must have
// been consumed (tar_extract_file does) before the next call.
tar_status th_read(tar_handle *t);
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
// extraction fails with TAR_UNKNOWN_KIND). Only '-' members have data in the
// stream.
char th_get_kind(const tar_handle *t);

// What an extraction allows beyond the rules it always applies. The default
// keeps links as stored, makes devices and FIFOs and keeps modes exact.
struct tar_extract_options {
  bool confine_links = false;      // refuse links that could lead outside: TAR_LINK_OUTSIDE
  bool refuse_special = false;     // refuse devices and FIFOs: TAR_SPECIAL
  bool drop_special_bits = false;  // set-user-ID, set-group-ID and sticky bits go
  // Directories get read, write and search rights for their owner, so that
  // later members can go in whatever the stored mode.
  bool owner_rwx_dirs = false;
  // The process's umask, when the caller knows it and no default ACL applies
  // below the directory: a new file whose mode it leaves whole is made with
  // that mode at once rather than changed after. -1: unknown.
  int creation_umask = -1;
  // Where a regular file's data may go instead of a file at its place (the
  // launcher's memory files). Before the member's data, open(ctx, path,
  // mode, size) gives a descriptor the data is written to at offsets from 0
  // (the hook's: never closed here), -1 for the file as usual, or -2 with
  // errno to fail the member (TAR_SYSTEM). After the data and its time,
  // done(ctx, dir, leaf, fd, own) is told where it went: the hook's
  // descriptor (own), or the file's, opened for reading and writing and
  // closed after the call; dir and leaf are the member's place. 0, or -1
  // with errno to fail the member. Unset: files only.
  struct regular_hooks {
    int (*open)(void *ctx, const char *path, uint32_t mode, size_t size) = nullptr;
    int (*done)(void *ctx, int dir, const char *leaf, int fd, bool own) = nullptr;
    void *ctx = nullptr;
  } regular;
  // How many directories of a member's path stay open for the next member
  // (at most 32): fewer where descriptors are few, 0 for none.
  size_t kept_dirs = 32;
};

// Extracts the member th_read has just read below the directory dir_fd, at
// the member's own path, consuming its data. Nothing outside dir_fd is
// created, written or changed: the member path and a hard link's target must
// pass tar_member_path_safe (else TAR_OUTSIDE before anything is made), and
// no symbolic link is followed, the ones earlier members made included: a
// link where a directory of the path should be gives TAR_OUTSIDE, a link at
// the member's own place is replaced by a regular file or link, and a
// directory member over a link is refused. Missing directories on the way
// are made with 0777 less the umask. A regular file gets the member's
// modification time (when its field is octal). The directories on the
// member's path (options->kept_dirs of them) stay open in the handle until
// the next member's call (or tar_release_dirs, or tar_close), which starts
// from the ones it shares with it: every call on a
// handle must pass the same directory as dir_fd, and nothing but the
// extraction may rename or remove directories below it meanwhile. A failure
// after a file is opened leaves it behind, empty or partly written; a failed
// write keeps its errno (TAR_SYSTEM), data that ends early gives
// TAR_TRUNCATED. options may be null (the defaults).
tar_status tar_extract_file(tar_handle *t, int dir_fd, const tar_extract_options *options);
// Closes the directories tar_extract_file keeps open in t, as before a
// clean-up that needs the descriptors; the next extraction walks again.
void tar_release_dirs(tar_handle *t);
// th_read and tar_extract_file for every member until the end of the
// archive: TAR_OK, or the status of the first member that fails (members
// extracted before it stay).
tar_status tar_extract_all(tar_handle *t, int dir_fd, const tar_extract_options *options);
