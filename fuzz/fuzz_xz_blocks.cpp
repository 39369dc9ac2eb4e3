// libFuzzer target over the block-level readers: the layout from the footer
// and the index, the block records, every block decoded on its own (in
// stream order or reversed, one decoder reused), and agreement with the
// stream decoder on the same bytes. The first input byte picks the order and
// the dictionary limit; the rest is the stream.
//
// Agreement: every block whole => the stream decoder ends with the same bytes
// at the end of the input; block k the first to fail with E => the stream
// decoder fails with E, except where the two legitimately differ:
//  - block k declares no sizes: the block decoder leaves it to the stream
//    decoder (XZ_OPTIONS_ERROR), which may well take it;
//  - block k's header sizes disagree with its record: the block decoder
//    refuses at once, the stream decoder only at the index, so a later
//    block's failure may come first (it still fails);
//  - block k starts with a zero byte or a header longer than its record: the
//    stream decoder reads other bytes there (an index, the next block);
//  - the stream decoder runs out of memory.
// And a stream the stream decoder takes whole, to the last byte, has a layout.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xz/internal.h"
#include "xz/xz.h"

namespace {

constexpr uint64_t kMaxOut = 4u << 20;  // bounds the work per input

struct outcome {
  xz_ret ret;
  size_t used;
  std::vector<uint8_t> out;
};

outcome run_stream(const uint8_t *in, size_t size, uint32_t dict_limit) {
  outcome o{XZ_OK, 0, {}};
  xz_dec *dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, dict_limit);
  if (dec == nullptr) abort();
  std::vector<uint8_t> window(64u << 10);
  for (size_t calls = 0;; ++calls) {
    xz_buf b{in, o.used, size, window.data(), 0, window.size()};
    o.ret = xz_dec_run(dec, &b);
    o.used = b.input_pos;
    o.out.insert(o.out.end(), window.begin(), window.begin() + long(b.output_pos));
    if (o.ret != XZ_OK || o.out.size() > 2 * kMaxOut) break;
    if (calls > size + 2 * kMaxOut + 16) abort();  // no progress rule broken
  }
  xz_dec_end(dec);
  return o;
}

uint32_t header_bytes(const uint8_t *blk) {
  return (uint32_t(blk[0]) + 1) * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = (xz_crc32_init(), true);
  (void)init;
  if (size < 1) return 0;
  const bool reverse = data[0] & 1;
  const uint32_t dict_limit = 1u << (12 + (data[0] >> 1) % 9);  // 4 KiB to 1 MiB
  ++data;
  --size;

  xz_stream_layout lay;
  memset(&lay, 0x5A, sizeof(lay));
  const xz_stream_layout before = lay;
  xz_ret lret = xz_stream_layout_read(data, size, &lay);
  if (lret != XZ_OK) {
    if (memcmp(&lay, &before, sizeof(lay)) != 0) abort();
    if (lret != XZ_FORMAT_ERROR && lret != XZ_OPTIONS_ERROR && lret != XZ_DATA_ERROR) abort();
    outcome seq = run_stream(data, size, dict_limit);
    if (seq.ret == XZ_STREAM_END && seq.used == size) abort();
    return 0;
  }

  // What the layout promises.
  if (lay.check_id > 1 || lay.stream_size != size || lay.block_count > size / 12 ||
      lay.index_offset >= size || lay.max_block_uncompressed > lay.uncompressed_size)
    abort();
  std::vector<xz_block_record> recs(lay.block_count);
  xz_stream_blocks(data, &lay, recs.data());
  uint64_t at = 12, total = 0;
  for (const auto &r : recs) {
    if (r.offset != at || r.size == 0 || r.size % 4 != 0 || r.unpadded_size > r.size ||
        r.size - r.unpadded_size > 3 || r.uncompressed_size > lay.max_block_uncompressed)
      abort();
    at += r.size;
    total += r.uncompressed_size;
  }
  if (at != lay.index_offset || total != lay.uncompressed_size) abort();
  if (lay.uncompressed_size > kMaxOut) return 0;

  // Every block on its own, each into its place, with a guard byte behind.
  std::vector<uint8_t> out(size_t(lay.uncompressed_size) + 1, 0xA5);
  std::vector<size_t> place(recs.size() + 1, 0);
  for (size_t k = 0; k < recs.size(); ++k)
    place[k + 1] = place[k] + size_t(recs[k].uncompressed_size);
  xz_block_dec *bd = xz_block_dec_init(dict_limit);
  if (bd == nullptr) abort();
  size_t first = recs.size();
  xz_ret first_ret = XZ_STREAM_END;
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t k = reverse ? recs.size() - 1 - i : i;
    xz_ret r = xz_block_decode(bd, data, &lay, &recs[k], out.data() + place[k]);
    if (r == XZ_OK || r == XZ_BUF_ERROR || r == XZ_MEM_ERROR || r == XZ_UNSUPPORTED_CHECK) abort();
    if (r != XZ_STREAM_END && k < first) {
      first = k;
      first_ret = r;
    }
    if (out.back() != 0xA5) abort();  // written past the last block's output
  }
  xz_block_dec_end(bd);

  outcome seq = run_stream(data, size, dict_limit);
  if (first == recs.size()) {
    out.pop_back();
    if (seq.ret != XZ_STREAM_END || seq.used != size || seq.out != out) abort();
    return 0;
  }
  if (seq.ret == XZ_MEM_ERROR) return 0;
  const xz_block_record &r = recs[first];
  const uint8_t *blk = data + r.offset;
  if (blk[0] == 0x00 || header_bytes(blk) > r.size) return 0;
  xz_block_header h;
  if (xz_block_header_parse(blk, header_bytes(blk), UINT32_MAX, &h) == XZ_OK) {
    if (first_ret == XZ_OPTIONS_ERROR &&
        (h.compressed == XZ_SIZE_UNDECLARED || h.uncompressed == XZ_SIZE_UNDECLARED))
      return 0;
    const uint64_t unpadded = header_bytes(blk) + h.compressed + (lay.check_id ? 4 : 0);
    if (first_ret == XZ_DATA_ERROR &&
        (unpadded != r.unpadded_size || h.uncompressed != r.uncompressed_size)) {
      if (seq.ret == XZ_STREAM_END || seq.ret == XZ_OK) abort();
      return 0;
    }
  }
  if (seq.ret != first_ret) abort();
  return 0;
}
