// The archive source on arbitrary sections: the first byte picks a thread
// count and the read sizes, the rest is the section. Whatever the path, the
// bytes read and the final result must equal the sequential path's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "xz/xz.h"

namespace {

struct run_result {
  archive_status open;
  std::string bytes;
  std::string failure;
};

run_result run(const uint8_t *data, size_t size, unsigned threads, uint32_t seed) {
  run_result r;
  archive_options opt;
  opt.threads = threads;
  opt.dict_limit = contract::DICT_LIMIT;
  archive_source *src = nullptr;
  r.open = archive_open(data, size, opt, &src);
  if (r.open != ARCHIVE_OK) return r;
  std::mt19937 rng(seed);
  const tar_source_ops *ops = archive_tar_ops();
  // Bounded: a hostile stream may declare far more output than it holds.
  while (r.bytes.size() < (size_t{64} << 20)) {
    const size_t want = 1 + rng() % 9000;
    ssize_t n;
    if (rng() & 1) {
      const void *p = nullptr;
      n = ops->borrow(src, &p, want);
      if (n > 0) r.bytes.append(static_cast<const char *>(p), static_cast<size_t>(n));
    } else {
      std::string buf(want, '\0');
      n = ops->read(src, buf.data(), want);
      if (n > 0) r.bytes.append(buf.data(), static_cast<size_t>(n));
    }
    if (n <= 0) break;
  }
  if (archive_finish(src) != ARCHIVE_OK) r.failure = archive_failure_name(src);
  archive_close(src);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xz_crc32_init();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const unsigned threads = 2 + data[0] % 7;
  const uint32_t seed = data[0];
  run_result par = run(data + 1, size - 1, threads, seed);
  run_result seq = run(data + 1, size - 1, 1, seed ^ 0x5a5a);
  if (par.open != seq.open) abort();
  // Both paths stop at the first failure, each having delivered a prefix of
  // the stream's bytes (the parallel one whole verified blocks, the
  // sequential one all but the failed read's bytes).
  if (par.failure != seq.failure) abort();
  if (seq.failure.empty() && par.bytes != seq.bytes) abort();
  const size_t common = par.bytes.size() < seq.bytes.size() ? par.bytes.size() : seq.bytes.size();
  if (par.bytes.compare(0, common, seq.bytes, 0, common) != 0) abort();
  return 0;
}
