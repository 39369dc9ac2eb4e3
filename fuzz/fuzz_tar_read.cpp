// The header reader on arbitrary bytes: every call ends, every failure is one
// of the reader's errno values, every text it hands out is terminated, and
// the way the source hands out its bytes (whole, short reads, borrowed pieces
// of random sizes for the data) changes nothing of what is read.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_tar_source.h"
#include "tar/internal.h"

namespace {

// Touches every byte of a piece, so a piece that is not what it claims to be
// is a report.
int touch(void *arg, const char *p, size_t n) {
  auto *sum = static_cast<uint64_t *>(arg);
  for (size_t i = 0; i < n; i++) *sum = *sum * 31 + static_cast<unsigned char>(p[i]);
  return 0;
}

// Reads every header of data and consumes each member's data the way the
// extractor does; returns what it saw, call by call.
std::string read_all(const uint8_t *data, size_t size, fuzz_shape shape) {
  fuzz_source src = fuzz_source_over(data, size, shape);
  tar_handle *t = tar_new(&src, &src.ops, 0);
  if (t == nullptr) abort();
  std::string seen;
  for (;;) {
    errno = 0;
    const tar_status r = th_read(t);
    if (r == TAR_END) break;
    if (r != TAR_OK) {
      // The source fails only when its copy cannot be made: every other
      // failure is the data's.
      if (r == TAR_SYSTEM ? errno != ENOMEM
                          : r != TAR_BAD_HEADER && r != TAR_TRUNCATED && r != TAR_BAD_RECORD &&
                                r != TAR_NO_MEMORY)
        abort();
      seen += std::string("fail ") + tar_status_name(r);
      break;
    }
    // strlen walks every text to its end: a missing terminator is a report.
    const char *path = th_get_pathname(t);
    const size_t len = strlen(path);
    if (t->long_name == nullptr && len > 256) abort();
    if (t->long_link != nullptr) (void)strlen(t->long_link);
    seen += path;
    seen += ' ';
    seen += std::to_string(th_get_mode(t)) + ' ' + th_get_kind(t) + '\n';
    if (th_get_kind(t) != '-') continue;
    const int member_size = th_get_size(t);
    if (member_size < 0) continue;
    // The data and its padding, as the extractor consumes them.
    const size_t padded = (static_cast<size_t>(member_size) + 511) / 512 * 512;
    uint64_t sum = 0;
    errno = 0;
    if (const tar_status c = tar_internal::consume(t, padded, touch, &sum); c != TAR_OK) {
      if (c != TAR_TRUNCATED && !(c == TAR_SYSTEM && errno == ENOMEM)) abort();
      seen += "short data";
      break;
    }
    seen += "data " + std::to_string(sum) + '\n';
  }
  tar_close(t);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string whole = read_all(data, size, fuzz_shape::whole);
  const fuzz_shape shape = fuzz_shape_of(size);
  if (shape != fuzz_shape::whole && read_all(data, size, shape) != whole) abort();
  return 0;
}
