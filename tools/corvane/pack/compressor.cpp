/*
 * Compresses a stream of known total size with liblzma's multithreaded encoder and hands the .xz
 * bytes to a sink. start settles the block size first (the option, then the environment, then a
 * default from the total), because the dictionary and the thread count follow from it. write and
 * finish then point the shared lzma_stream at their input and run state::code, which loops over
 * lzma_code and empties the output buffer. Both fail until start has succeeded.
 */
#include "tools/corvane/pack/internal/compressor.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>

#include "cpu/cpu.h"

namespace corvane {
namespace {

constexpr size_t OUT_PIECE = size_t{1} << 20;

std::string lzma_error(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported check";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(r));
  }
}

// The first character must be a digit because strtoull would also take leading blanks and a sign.
// "512K" gives v 512 and shift 10, so 524288.
bool parse_size(const char *text, uint64_t *out) {
  char *end = nullptr;
  if (text[0] < '0' || text[0] > '9') return false;
  unsigned long long v = strtoull(text, &end, 10);
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10, ++end;
  if (*end == 'M' || *end == 'm') shift = 20, ++end;
  // Shifting the limit down instead of v up avoids an overflow: 256M passes, 257M does not. A
  // number too long for strtoull comes back as its largest value and fails here as well.
  if (*end != 0 || v > (MAX_BLOCK_SIZE >> shift)) return false;
  *out = static_cast<uint64_t>(v) << shift;
  return true;
}

}  // namespace

// With largest at 2 MiB, a total of 20 MiB gives 1 MiB blocks (16 of 2 MiB would need 32 MiB), and
// 5 MiB goes down to 256 KiB, where the halving stops.
uint64_t default_block_size(uint64_t total_in, uint64_t largest) {
  uint64_t block = largest;
  while (block > MIN_DEFAULT_BLOCK && total_in < block * DEFAULT_BLOCKS) block /= 2;
  return block;
}

bool block_size_from_env(uint64_t total_in, uint64_t *out, std::string *err, uint64_t largest) {
  const char *env = getenv("CORVANE_BLOCK_SIZE");
  // An empty variable counts as unset.
  if (env == nullptr || *env == 0) {
    *out = default_block_size(total_in, largest);
    return true;
  }
  uint64_t v = 0;
  if (!parse_size(env, &v) || v < MIN_BLOCK_SIZE || v > MAX_BLOCK_SIZE) {
    *err = std::string("CORVANE_BLOCK_SIZE=") + env + ": not a block size from " +
           std::to_string(MIN_BLOCK_SIZE) + " to " + std::to_string(MAX_BLOCK_SIZE) + " bytes";
    return false;
  }
  *out = v;
  return true;
}

bool block_size_for(const compress_options &opt, uint64_t total_in, uint64_t *out, std::string *err,
                    uint64_t largest) {
  uint64_t block = opt.block_size;
  if (block == 0 && !block_size_from_env(total_in, &block, err, largest)) return false;
  // Needed for a size taken from opt.block_size, which has not been checked until here.
  if (block < MIN_BLOCK_SIZE || block > MAX_BLOCK_SIZE) {
    *err = "block size " + std::to_string(block) + " out of range";
    return false;
  }
  *out = block;
  return true;
}

// filters points into lz and strm.next_out into buf, so the state has to stay at one address; the
// encoder keeps it on the heap.
struct xz_encoder::state {
  lzma_stream strm = LZMA_STREAM_INIT;
  bool started = false;
  lzma_options_lzma lz = {};
  lzma_filter filters[2] = {};
  byte_sink out;
  std::vector<uint8_t> buf;
  uint64_t total_in = 0;
  uint64_t written = 0;
  std::function<void(uint64_t, uint64_t)> progress;

  ~state() {
    if (started) lzma_end(&strm);
  }

  // Runs the encoder until it wants input (action LZMA_RUN) or the stream
  // has ended (LZMA_FINISH), handing every full or final buffer to out.
  bool code(lzma_action action, std::string *err) {
    for (;;) {
      lzma_ret r = lzma_code(&strm, action);
      if (r != LZMA_OK && r != LZMA_STREAM_END) {
        *err = "compression failed: " + lzma_error(r);
        return false;
      }
      bool ended = r == LZMA_STREAM_END;
      // At the end of the stream a partly filled buffer goes out too, but never an empty one.
      // Before that, a partly filled buffer stays for the next call.
      if (strm.avail_out == 0 || (ended && strm.avail_out < buf.size())) {
        size_t n = buf.size() - strm.avail_out;
        if (!succeeded(out(buf.data(), n), err)) return false;
        written += n;
        strm.next_out = buf.data();
        strm.avail_out = buf.size();
      }
      if (progress) {
        uint64_t done_in, done_out;
        lzma_get_progress(&strm, &done_in, &done_out);
        progress(done_in, total_in);
      }
      if (ended) return true;
      // Under LZMA_FINISH avail_in is 0 from the outset, so only the end of the stream may stop
      // the loop there; a return by timeout just goes round again.
      if (action == LZMA_RUN && strm.avail_in == 0) return true;
    }
  }
};

xz_encoder::xz_encoder() : s_(new state) {}
xz_encoder::~xz_encoder() = default;

uint64_t xz_encoder::written() const {
  return s_->written;
}

result<void> xz_encoder::start(const compress_options &opt, uint64_t total_in, byte_sink out,
                               compress_stats *stats) {
  std::string err;
  state &s = *s_;
  if (s.started) {
    return failure{"the compressor is already started"};
  }
  if (opt.level > 6) {
    return failure{"compression level " + std::to_string(opt.level) + " out of range 0-6"};
  }
  // lzma_lzma_preset returns true when it refuses the level.
  if (lzma_lzma_preset(&s.lz, opt.level)) {
    return failure{"compression level " + std::to_string(opt.level) + " refused"};
  }
  uint64_t block = 0;
  if (!block_size_for(opt, total_in, &block, &err)) return failure{err};
  // No match reaches outside its block, so a dictionary beyond the block
  // size buys nothing and costs memory in every encoder thread and decoder.
  s.lz.dict_size = static_cast<uint32_t>(std::min<uint64_t>(
      {s.lz.dict_size, MAX_DICT, std::max<uint64_t>(block, LZMA_DICT_SIZE_MIN)}));
  s.filters[0] = {LZMA_FILTER_LZMA2, &s.lz};
  // This entry ends the filter chain for liblzma.
  s.filters[1] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_mt mt = {};
  mt.block_size = block;
  mt.filters = s.filters;
  mt.check = LZMA_CHECK_CRC32;
  // With a timeout lzma_code returns now and then, so progress can be shown;
  // it changes when bytes come out, never which.
  mt.timeout = opt.progress ? 200 : 0;
  // Threads beyond the block count would idle, and their buffers count
  // against the budget.
  uint64_t blocks = std::max<uint64_t>(1, (total_in + block - 1) / block);
  uint32_t want = opt.threads != 0 ? opt.threads : cpu_usable_count();
  // 5 MiB in 256 KiB blocks is 20 blocks: 64 wanted threads become 20, and 8 stay 8.
  mt.threads = static_cast<uint32_t>(std::clamp<uint64_t>(blocks, 1, want));
  // Only the default count shrinks to fit the budget; a count the user gave is kept. One thread is
  // the floor, even if it needs more than the budget.
  if (opt.threads == 0)
    while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > opt.memory_budget) --mt.threads;

  lzma_ret r = lzma_stream_encoder_mt(&s.strm, &mt);
  if (r != LZMA_OK) {
    return failure{"cannot start the compressor: " + lzma_error(r)};
  }
  // Set only once liblzma has accepted, so after a refused start write and finish still fail and
  // the destructor leaves strm alone.
  s.started = true;
  s.out = std::move(out);
  s.buf.resize(OUT_PIECE);
  s.strm.next_out = s.buf.data();
  s.strm.avail_out = s.buf.size();
  s.total_in = total_in;
  s.progress = opt.progress;
  stats->threads = mt.threads;
  stats->block_size = block;
  stats->dict_size = s.lz.dict_size;
  stats->memory = lzma_stream_encoder_mt_memusage(&mt);
  return {};
}

result<void> xz_encoder::write(const uint8_t *data, size_t size) {
  std::string err;
  state &s = *s_;
  if (!s.started) {
    return failure{"the compressor is not started"};
  }
  // code returns success only when all of this is consumed, so an empty write is harmless and strm
  // holds no unread input between calls.
  s.strm.next_in = data;
  s.strm.avail_in = size;
  if (!s.code(LZMA_RUN, &err)) return failure{err};
  return {};
}

result<void> xz_encoder::finish() {
  std::string err;
  state &s = *s_;
  if (!s.started) {
    return failure{"the compressor is not started"};
  }
  s.strm.next_in = nullptr;
  s.strm.avail_in = 0;
  if (!s.code(LZMA_FINISH, &err)) return failure{err};
  // Closes the progress at the full total, whatever the encoder's last reading was.
  if (s.progress) s.progress(s.total_in, s.total_in);
  return {};
}

bool xz_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                 std::vector<uint8_t> *out, compress_stats *stats, std::string *err) {
  return compress_whole<xz_encoder>(in, opt, out, stats, err);
}

}  // namespace corvane
