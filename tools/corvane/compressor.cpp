/*
 * Compresses a buffer held whole in memory with liblzma's multithreaded encoder. The level picks a
 * preset whose dictionary is capped, the dictionary and the input size fix the block size, and the
 * block count then limits the threads. A loop runs the encoder to the end of the stream, doubling
 * the output buffer when it fills and reporting progress if asked.
 */
#include "tools/corvane/compressor.h"

#include <lzma.h>

#include <algorithm>

namespace corvane {
namespace {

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

}  // namespace

bool xz_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                 std::vector<uint8_t> *out, compress_stats *stats, std::string *err) {
  if (opt.level > 6) {
    *err = "compression level " + std::to_string(opt.level) + " out of range 0-6";
    return false;
  }
  lzma_options_lzma lz;
  // Returns true on failure, the reverse of most calls here.
  if (lzma_lzma_preset(&lz, opt.level)) {
    *err = "compression level " + std::to_string(opt.level) + " refused";
    return false;
  }
  lz.dict_size = std::min<uint32_t>(lz.dict_size, MAX_DICT);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};

  // lzma_cputhreads gives 0 when it cannot tell the number of processors, and the divisions below
  // need at least 1.
  uint32_t threads = opt.threads != 0 ? opt.threads : std::max<uint32_t>(1, lzma_cputhreads());
  // Blocks small enough that every thread gets work, but no smaller than
  // 1 MiB (ratio) and no larger than liblzma's usual three dictionaries. Low
  // levels have dictionaries under 1 MiB / 3: the floor holds there too, and
  // std::clamp needs its bounds in order.
  const uint64_t least = uint64_t{1} << 20;
  const uint64_t most = std::max<uint64_t>(least, uint64_t{3} * lz.dict_size);
  // With an 8 MiB dictionary, 100 MiB over 4 threads is 25 MiB each, cut to 24 MiB: 5 blocks, 4
  // threads. 3 MiB over 8 threads is raised to 1 MiB blocks, so only 3 threads are started. Empty
  // input gives 0 blocks, hence the lower bound of 1.
  uint64_t block = std::clamp<uint64_t>((in.size() + threads - 1) / threads, least, most);
  uint64_t blocks = (in.size() + block - 1) / block;
  threads = static_cast<uint32_t>(std::clamp<uint64_t>(blocks, 1, threads));

  lzma_mt mt = {};
  mt.threads = threads;
  mt.block_size = block;
  // With a timeout lzma_code returns now and then, so progress can be shown.
  mt.timeout = opt.progress ? 200 : 0;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC32;
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_stream_encoder_mt(&strm, &mt);
  if (r != LZMA_OK) {
    *err = "cannot start the compressor: " + lzma_error(r);
    return false;
  }
  stats->threads = threads;
  stats->block_size = block;
  stats->dict_size = lz.dict_size;

  out->clear();
  out->resize(std::max<size_t>(in.size() / 2, 1 << 16));
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = out->data();
  strm.avail_out = out->size();
  for (;;) {
    r = lzma_code(&strm, LZMA_FINISH);
    if (strm.avail_out == 0 || r == LZMA_STREAM_END) {
      size_t used = out->size() - strm.avail_out;
      if (r == LZMA_STREAM_END) {
        out->resize(used);
        break;
      }
      out->resize(out->size() * 2);
      // resize may have moved the buffer, so the write position is worked out again from the bytes
      // already used.
      strm.next_out = out->data() + used;
      strm.avail_out = out->size() - used;
    }
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
      lzma_end(&strm);
      *err = "compression failed: " + lzma_error(r);
      return false;
    }
    if (opt.progress) {
      uint64_t done_in, done_out;
      lzma_get_progress(&strm, &done_in, &done_out);
      opt.progress(done_in, in.size());
    }
  }
  lzma_end(&strm);
  if (opt.progress) opt.progress(in.size(), in.size());
  return true;
}

}  // namespace corvane
