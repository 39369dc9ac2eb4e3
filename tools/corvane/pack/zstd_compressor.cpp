// ZSTD_STATIC_LINKING_ONLY: the memory budget needs libzstd's estimate of a
// compression context (ZSTD_getCParams, ZSTD_estimateCCtxSize_usingCParams),
// which this libzstd keeps in that section.
#define ZSTD_STATIC_LINKING_ONLY
#include "tools/corvane/pack/internal/zstd_compressor.h"

#include <zstd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "bytes/le.h"
#include "contract/bundle_contract.h"
#include "cpu/cpu.h"

namespace corvane {
namespace {

void put32(std::vector<uint8_t> *v, uint32_t x) {
  uint8_t b[4];
  le_store(b, x);
  v->insert(v->end(), b, b + 4);
}

struct piece {
  std::vector<uint8_t> in, out;
  size_t used = 0;  // bytes of in filled
  size_t result = 0;
  std::thread worker;  // compressing the piece while joinable
};
// The parameters of every frame at a level: zstd's own for the level and
// the frame's size, but for the default level, whose strategy (btopt, the
// cheapest of the optimal parsers) keeps zstd's and whose search is fitted
// to machine code: matches from 3 bytes (instructions and their operands
// repeat in short runs), two candidates deep (one was 1.5% larger for 15%
// less time), and tables of a million entries, which fit a frame
// (docs/performance.md has the measurements).
ZSTD_compressionParameters frame_parameters(int level, uint64_t block) {
  ZSTD_compressionParameters cp = ZSTD_getCParams(level, block, 0);
  if (level == static_cast<int>(ZSTD_DEFAULT_LEVEL)) {
    cp.strategy = ZSTD_btopt;
    cp.chainLog = 20;
    cp.hashLog = 20;
    cp.searchLog = 2;
    cp.minMatch = 3;
    cp.targetLength = 16;
  }
  cp.windowLog = std::min<unsigned>(cp.windowLog, contract::ZSTD_WINDOW_LOG_MAX);
  return cp;
}

}  // namespace

struct zstd_encoder::state {
  bool started = false;
  size_t block = 0;  // the cut: uncompressed bytes per frame
  byte_sink out;
  // One piece and context per thread, taken in turn: the caller fills one
  // while the others compress, so reading the input overlaps compressing.
  std::vector<ZSTD_CCtx *> cctx;
  std::vector<piece> pieces;
  size_t cur = 0;             // the piece being filled
  std::deque<size_t> flight;  // pieces compressing, oldest first
  uint64_t read = 0, total_in = 0, written = 0;
  std::vector<uint32_t> csize, dsize, sums;
  std::function<void(uint64_t, uint64_t)> progress;

  ~state() {
    for (piece &p : pieces)
      if (p.worker.joinable()) p.worker.join();
    for (ZSTD_CCtx *c : cctx) ZSTD_freeCCtx(c);
  }

  // Starts compressing piece i on a thread of its own.
  void launch(size_t i) {
    piece *p = &pieces[i];
    ZSTD_CCtx *c = cctx[i];
    p->worker = std::thread([c, p] {
      p->result = ZSTD_compress2(c, p->out.data(), p->out.size(), p->in.data(), p->used);
    });
    flight.push_back(i);
  }

  // Waits for the oldest piece in flight and writes its frame: frames go
  // out in the order of their input whatever the threads' speeds.
  bool retire(std::string *err) {
    piece &p = pieces[flight.front()];
    flight.pop_front();
    p.worker.join();
    if (ZSTD_isError(p.result)) {
      *err = std::string("compression failed: ") + ZSTD_getErrorName(p.result);
      return false;
    }
    if (!succeeded(out(p.out.data(), p.result), err)) return false;
    written += p.result;
    csize.push_back(static_cast<uint32_t>(p.result));
    dsize.push_back(static_cast<uint32_t>(p.used));
    // The frame's own checksum, the low 32 bits of its content's XXH64.
    sums.push_back(le_load<uint32_t>(p.out.data() + p.result - 4));
    read += p.used;
    p.used = 0;
    if (progress) progress(read, total_in);
    return true;
  }
};

zstd_encoder::zstd_encoder() : s_(new state) {}
zstd_encoder::~zstd_encoder() = default;

uint64_t zstd_encoder::written() const {
  return s_->written;
}

result<void> zstd_encoder::start(const compress_options &opt, uint64_t total_in, byte_sink out,
                                 compress_stats *stats) {
  std::string err;
  state &s = *s_;
  if (s.started) {
    return failure{"the compressor is already started"};
  }
  if (opt.level < ZSTD_MIN_LEVEL || opt.level > ZSTD_MAX_LEVEL) {
    return failure{"zstd compression level " + std::to_string(opt.level) + " out of range " +
                   std::to_string(ZSTD_MIN_LEVEL) + "-" + std::to_string(ZSTD_MAX_LEVEL)};
  }
  uint64_t block = 0;
  if (!block_size_for(opt, total_in, &block, &err, ZSTD_FRAME_SIZE)) return failure{err};
  const int level = static_cast<int>(opt.level);
  const ZSTD_compressionParameters cp = frame_parameters(level, block);
  const bool fitted = level == static_cast<int>(ZSTD_DEFAULT_LEVEL);
  // A thread holds its context, its piece and the piece's frame.
  const uint64_t per_thread =
      ZSTD_estimateCCtxSize_usingCParams(cp) + block + ZSTD_compressBound(block);
  const uint64_t blocks = std::max<uint64_t>(1, (total_in + block - 1) / block);
  const uint64_t cpus = cpu_usable_count();
  uint64_t threads = std::min(blocks, opt.threads != 0 ? uint64_t{opt.threads} : cpus);
  if (opt.threads == 0)
    while (threads > 1 && threads * per_thread > opt.memory_budget) --threads;

  for (uint64_t i = 0; i < threads; i++) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    if (c == nullptr) {
      return failure{"cannot start the compressor: out of memory"};
    }
    s.cctx.push_back(c);
    // Every frame is made alone, with the same parameters, whichever thread
    // makes it: that keeps the bytes the same for any thread count.
    const size_t r[] = {
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level),
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(cp.windowLog)),
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1),
        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1),
        // zstd's levels choose the rest themselves, from each frame's size.
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_strategy, cp.strategy) : 0,
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, static_cast<int>(cp.chainLog)) : 0,
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, static_cast<int>(cp.hashLog)) : 0,
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_searchLog, static_cast<int>(cp.searchLog)) : 0,
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_minMatch, static_cast<int>(cp.minMatch)) : 0,
        fitted ? ZSTD_CCtx_setParameter(c, ZSTD_c_targetLength, static_cast<int>(cp.targetLength))
               : 0,
    };
    for (size_t e : r) {
      if (ZSTD_isError(e)) {
        return failure{std::string("cannot start the compressor: ") + ZSTD_getErrorName(e)};
      }
    }
  }
  s.pieces.resize(threads);
  // Pieces start at the input's size when it is smaller than a block.
  const size_t piece_in = static_cast<size_t>(std::min(block, std::max<uint64_t>(total_in, 1)));
  for (piece &p : s.pieces) {
    p.in.resize(piece_in);
    p.out.resize(ZSTD_compressBound(piece_in));
  }
  s.started = true;
  s.block = block;
  s.out = std::move(out);
  s.total_in = total_in;
  s.progress = opt.progress;
  stats->threads = static_cast<uint32_t>(threads);
  stats->block_size = block;
  stats->dict_size = 1u << cp.windowLog;
  stats->memory = threads * per_thread;
  return {};
}

result<void> zstd_encoder::write(const uint8_t *data, size_t size) {
  std::string err;
  state &s = *s_;
  if (!s.started) {
    return failure{"the compressor is not started"};
  }
  while (size > 0) {
    piece &p = s.pieces[s.cur];
    // The piece's last frame is written before the piece takes more.
    if (p.worker.joinable() && !s.retire(&err)) return failure{err};
    if (p.used == p.in.size()) {
      // More input than total_in said: pieces grow to the block size.
      p.in.resize(s.block);
      p.out.resize(ZSTD_compressBound(s.block));
    }
    const size_t n = std::min(size, p.in.size() - p.used);
    std::copy(data, data + n, p.in.begin() + static_cast<ptrdiff_t>(p.used));
    p.used += n;
    data += n;
    size -= n;
    if (p.used == s.block) {
      s.launch(s.cur);
      s.cur = (s.cur + 1) % s.pieces.size();
    }
  }
  return {};
}

result<void> zstd_encoder::finish() {
  std::string err;
  state &s = *s_;
  if (!s.started) {
    return failure{"the compressor is not started"};
  }
  // The piece being filled, if it holds anything (or the input was empty:
  // the archive still has one frame).
  piece &last = s.pieces[s.cur];
  if (last.worker.joinable() && !s.retire(&err)) return failure{err};
  if (last.used > 0 || (s.csize.empty() && s.flight.empty())) s.launch(s.cur);
  while (!s.flight.empty())
    if (!s.retire(&err)) return failure{err};
  // Entries of three numbers: the sizes and the checksum.
  static_assert(contract::ZSTD_SEEK_ENTRY_CHECKSUM == 3 * sizeof(uint32_t));
  std::vector<uint8_t> table;
  put32(&table, contract::ZSTD_SKIPPABLE_MAGIC);
  put32(&table, 0);  // the frame size, set below
  for (size_t i = 0; i < s.csize.size(); i++) {
    put32(&table, s.csize[i]);
    put32(&table, s.dsize[i]);
    put32(&table, s.sums[i]);
  }
  put32(&table, static_cast<uint32_t>(s.csize.size()));
  table.push_back(contract::ZSTD_SEEK_CHECKSUM_FLAG);
  put32(&table, contract::ZSTD_SEEKABLE_MAGIC);
  const auto body = static_cast<uint32_t>(table.size() - contract::ZSTD_SEEK_HEADER);
  le_store(table.data() + 4, body);
  if (auto r = s.out(table.data(), table.size()); !r) return r;
  s.written += table.size();
  if (s.progress) s.progress(s.total_in, s.total_in);
  return {};
}

bool zstd_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                   std::vector<uint8_t> *out, compress_stats *stats, std::string *err) {
  return compress_whole<zstd_encoder>(in, opt, out, stats, err);
}

}  // namespace corvane
