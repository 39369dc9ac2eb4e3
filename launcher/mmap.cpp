// The launcher's mapping: every failure is fatal.
#include <errno.h>

#include "launcher/elf.h"
#include "launcher/error.h"

// Maps a file through mmap_file_checked and returns the mapping, or turns the failure status into
// an error call with status 2 and a message for that cause.
mapped_file *mmap_file(const char *file_path, bool read_only) {
  mapped_file *m = nullptr;
  switch (mmap_file_checked(file_path, read_only, &m)) {
    case MMAP_OK:
      return m;
    case MMAP_ALLOC_FAILED:
      error(2, 0, "Failed to allocate map structure");
      break;
    case MMAP_OPEN_FAILED:
      // errno must still be as mmap_file_checked left it, so no other call may come in between.
      error(2, errno, "Failed to open %s", file_path);
      break;
    case MMAP_STAT_FAILED:
      error(2, errno, "Failed to stat %s", file_path);
      break;
    case MMAP_MAP_FAILED:
      error(2, errno, "Failed to mmap %s", file_path);
      break;
    case MMAP_NOT_REGULAR:
      error(2, 0, "Failed to map %s: not a regular file", file_path);
      break;
  }
  // Catches a status that no case above names.
  error(2, 0, "Failed to map %s", file_path);
  return nullptr;
}
