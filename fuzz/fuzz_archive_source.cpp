// The archive source on arbitrary sections: the first byte picks a thread
// count and the read sizes, the rest is the section. Whatever the path, the
// bytes read and the final result must equal the sequential path's.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "xz/xz.h"

namespace {

struct run_result {
  archive_status open;
  std::string bytes;
  std::string failure;
};

// Takes the next len bytes through borrow_within, which may hand them out of
// order, and appends the part that came whole from the start. Aborts when a
// piece falls outside the range or overlaps another, or when the stream
// ended with a hole. The result of the last call: <= 0 when reading stops.
ssize_t take_within(const tar_source_ops *ops, archive_source *src, size_t len, std::string *out) {
  const uint64_t start = ops->tell(src), end = start + len;
  std::string window(len, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  size_t got = 0;
  ssize_t n = 1;
  while (got < len) {
    const void *p = nullptr;
    uint64_t at = 0;
    n = ops->borrow_within(src, end, &p, &at);
    if (n <= 0) break;
    if (at < start || at + static_cast<uint64_t>(n) > end) abort();
    memcpy(&window[at - start], p, static_cast<size_t>(n));
    pieces.emplace_back(at - start, at - start + static_cast<uint64_t>(n));
    got += static_cast<size_t>(n);
  }
  std::sort(pieces.begin(), pieces.end());
  uint64_t whole = 0;
  for (const auto &[from, to] : pieces) {
    if (from < whole) abort();  // a byte handed out twice
    if (from > whole) break;
    whole = to;
  }
  // At the end of the data every byte before it has come.
  if (n == 0 && whole != got) abort();
  out->append(window, 0, static_cast<size_t>(whole));
  return got == len ? 1 : n;
}

run_result run(const uint8_t *data, size_t size, unsigned threads, uint32_t seed) {
  run_result r;
  archive_options opt;
  opt.threads = threads;
  opt.dict_limit = contract::DICT_LIMIT;
  archive_source *src = nullptr;
  r.open = archive_open(data, size, opt, &src);
  if (r.open != ARCHIVE_OK) return r;
  std::mt19937 rng(seed);
  const tar_source_ops *ops = archive_tar_ops(src);
  // Bounded: a hostile stream may declare far more output than it holds.
  while (r.bytes.size() < (size_t{64} << 20)) {
    const size_t want = 1 + rng() % 9000;
    ssize_t n;
    const unsigned how = rng() % 3;
    if (how == 2 && ops->borrow_within != nullptr) {
      // Up to a few blocks, as a member's data would be read (by a source
      // that may hand bytes out of order; the others give them in order).
      n = take_within(ops, src, 1 + rng() % 300000, &r.bytes);
    } else if (how >= 1) {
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
