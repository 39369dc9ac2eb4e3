// The header reader on arbitrary bytes: every call ends, every failure is one
// of the reader's errno values, every text it hands out is terminated.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_tar_source.h"
#include "tar/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_source src = fuzz_source_over(data, size);
  tar_handle *t = tar_new(&src, &src.ops, 0);
  if (t == nullptr) return 0;
  for (;;) {
    errno = 0;
    const int r = th_read(t);
    if (r == 1) break;
    if (r == -1) {
      if (errno != EINVAL && errno != E2BIG && errno != ENOMEM) abort();
      break;
    }
    if (r != 0) abort();
    // strlen walks every text to its end: a missing terminator is a report.
    const size_t len = strlen(th_get_pathname(t));
    if (t->long_name == nullptr && len > 256) abort();
    if (t->long_link != nullptr) (void)strlen(t->long_link);
    (void)th_get_mode(t);
    // Skip a regular file's data the way the extractor consumes it.
    const int member_size = th_get_size(t);
    if (member_size > 0) {
      char block[512];
      for (size_t left = (static_cast<size_t>(member_size) + 511) / 512; left > 0; left--) {
        if (tar_block_read(t, block) != 512) break;
      }
    }
  }
  tar_close(t);
  return 0;
}
