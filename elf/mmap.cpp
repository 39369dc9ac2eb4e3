// Whole-file mappings: the record, the descriptor and the shared mapping.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf/elf.h"

namespace {

// Releases what was taken so far, keeping the errno of the step that failed.
mmap_status give_up(mapped_file *m, mmap_status status) {
  int saved = errno;
  unmap_file(m);
  errno = saved;
  return status;
}

}  // namespace

mmap_status mmap_file_checked(const char *file_path, bool read_only, mapped_file **out) {
  auto *m = static_cast<mapped_file *>(malloc(sizeof(mapped_file)));
  if (m == nullptr) {
    errno = ENOMEM;
    return MMAP_ALLOC_FAILED;
  }
  m->descriptor = -1;
  m->size = 0;
  m->data = nullptr;

  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; a regular file reads the same either way.
  m->descriptor = open(file_path, (read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK);
  if (m->descriptor < 0) return give_up(m, MMAP_OPEN_FAILED);
  struct stat st;
  if (fstat(m->descriptor, &st) != 0) return give_up(m, MMAP_STAT_FAILED);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return give_up(m, MMAP_NOT_REGULAR);
  }
  m->size = static_cast<uint64_t>(st.st_size);
  int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void *data = mmap(nullptr, m->size, prot, MAP_SHARED, m->descriptor, 0);
  if (data == MAP_FAILED) return give_up(m, MMAP_MAP_FAILED);
  m->data = static_cast<uint8_t *>(data);
  *out = m;
  return MMAP_OK;
}

void unmap_file(mapped_file *mapping) {
  if (mapping == nullptr) return;
  if (mapping->data != nullptr) {
    munmap(mapping->data, mapping->size);
    mapping->data = nullptr;
  }
  if (mapping->descriptor != -1) close(mapping->descriptor);
  free(mapping);
}
