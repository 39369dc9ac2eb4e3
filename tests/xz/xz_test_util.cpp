/*
 * Makes repeatable test data from a seed, compresses it with the system's xz, builds .xz streams
 * by hand, and runs decoders over the results. The stream builders work from the inside out: LZMA2
 * data goes into a block, block sizes go into the index, and the index size goes into the footer.
 * The parts stay separate until join(), so a test can damage one field and leave the rest
 * consistent. Builders that write a CRC32 call xz_crc32, for which the test suites run
 * xz_crc32_init first.
 */
#include "tests/xz/xz_test_util.h"

#include "tests/common/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xztest {

bytes binary_data(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  uint32_t counter = rng();
  for (size_t i = 0; i < size; i += 16) {
    // 16-byte records: a counter, a small enum, a slowly changing value, noise.
    uint8_t rec[16] = {};
    memcpy(rec, &counter, 4);
    counter += 1 + rng() % 3;
    rec[4] = uint8_t(rng() % 4);
    // Changes once per 4096 bytes of output, so 256 records in a row share it.
    rec[8] = uint8_t(i >> 12);
    rec[12] = uint8_t(rng());
    for (size_t k = 0; k < 16 && i + k < size; ++k) out[i + k] = rec[k];
  }
  return out;
}

bytes noise_data(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  for (auto &b : out) b = uint8_t(rng());
  return out;
}

bytes xz_compress(const bytes &data, const std::string &options) {
  // xz checks with CRC64 unless told otherwise; a later --check wins.
  const std::string cmd = "xz -c -T1 --check=crc32 " + options;
  run_result r = sh(cmd, {.input = std::string(data.begin(), data.end())});
  EXPECT_EQ(r.exit_status, 0) << cmd << "\n" << r.err;
  // An empty result signals failure, since even empty input compresses to a stream with a header
  // and footer.
  if (r.exit_status != 0) return {};
  return bytes(r.out.begin(), r.out.end());
}

decode_result decode(const bytes &in, xz_dec_mode mode, uint32_t dict_limit, size_t in_chunk,
                     size_t out_chunk, std::mt19937 *rng, uint32_t flags) {
  decode_result r{XZ_OK, {}, 0, 0};
  xz_dec *dec = xz_dec_init_flags(mode, dict_limit, flags);
  if (dec == nullptr) {
    r.ret = XZ_MEM_ERROR;
    return r;
  }
  bytes window(out_chunk == SIZE_MAX ? 1 << 20 : out_chunk);
  bool stalled = false;
  for (;;) {
    size_t in_n = in.size() - r.input_used, out_n = window.size();
    if (in_chunk < in_n) in_n = in_chunk;
    if (rng != nullptr) {
      // Zero-length windows too, but never after a call without progress.
      size_t lo = stalled ? 1 : 0;
      // Draws from lo to in_n inclusive: with 7 bytes left after a stall, 1 + rng % 7 gives 1 to
      // 7. At the end of the input in_n is 0 and stays 0.
      if (in_n > lo) in_n = lo + (*rng)() % (in_n - lo + 1);
      if (out_n > lo) out_n = lo + (*rng)() % (out_n - lo + 1);
    }
    // Positions restart at 0 in each call, so b.input_pos is the amount consumed by this call and
    // is added to the running total.
    xz_buf b{in.data() + r.input_used, 0, in_n, window.data(), 0, out_n};
    r.ret = xz_dec_run(dec, &b);
    ++r.calls;
    stalled = b.input_pos == 0 && b.output_pos == 0;
    r.input_used += b.input_pos;
    r.out.insert(r.out.end(), window.begin(), window.begin() + long(b.output_pos));
    if (r.ret != XZ_OK) break;
    if (r.calls > 100000000) {
      ADD_FAILURE() << "decoder does not finish";
      break;
    }
  }
  xz_dec_end(dec);
  return r;
}

decode_result decode_one_shot(const bytes &in, size_t out_size) {
  decode_result r{XZ_OK, {}, 1, 0};
  xz_dec *dec = xz_dec_init(XZ_MODE_ONE_SHOT, 0);
  // The spare byte keeps the vector non-empty, so data() points at storage even when out_size is
  // 0; the decoder is told only out_size.
  bytes out(out_size + 1);
  xz_buf b{in.data(), 0, in.size(), out.data(), 0, out_size};
  r.ret = xz_dec_run(dec, &b);
  r.input_used = b.input_pos;
  out.resize(b.output_pos);
  r.out = out;
  xz_dec_end(dec);
  return r;
}

void put_le32(bytes &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Seven bits per byte, lowest first, with bit 7 set on all but the last: 300 becomes AC 02, and 0
// is the single byte 00.
void put_vli(bytes &v, uint64_t x) {
  while (x >= 0x80) {
    v.push_back(uint8_t(x | 0x80));
    x >>= 7;
  }
  v.push_back(uint8_t(x));
}

bytes stream_header(uint8_t check, uint8_t flags0) {
  bytes h = {0xFD, '7', 'z', 'X', 'Z', 0x00, flags0, check};
  // Covers only the two flags bytes, so a header built with unusual flags still has a matching
  // CRC32.
  put_le32(h, xz_crc32(h.data() + 6, 2, 0));
  return h;
}

bytes with_crc32(bytes header) {
  uint32_t crc = xz_crc32(header.data(), header.size(), 0);
  put_le32(header, crc);
  return header;
}

// A negative size means the field is left out and its flag bit stays clear.
bytes block_header(uint8_t prop, int64_t csize, int64_t usize) {
  bytes h = {0x00, uint8_t((csize >= 0 ? 0x40 : 0) | (usize >= 0 ? 0x80 : 0))};
  if (csize >= 0) put_vli(h, uint64_t(csize));
  if (usize >= 0) put_vli(h, uint64_t(usize));
  h.insert(h.end(), {0x21, 0x01, prop});
  while ((h.size() + 4) % 4 != 0) h.push_back(0);
  // Counts the CRC32 that is still to be added: 5 bytes padded to 8, plus 4, is 12, stored as 12 /
  // 4 - 1 = 2. It must be set before with_crc32 runs over it.
  h[0] = uint8_t((h.size() + 4) / 4 - 1);
  return with_crc32(h);
}

bytes block(const bytes &header, const bytes &lzma2, const bytes &data, uint8_t check) {
  bytes b = header;
  b.insert(b.end(), lzma2.begin(), lzma2.end());
  while (b.size() % 4 != 0) b.push_back(0);
  // Taken over the uncompressed data, after the padding.
  if (check == 1) put_le32(b, xz_crc32(data.data(), data.size(), 0));
  return b;
}

bytes index_bytes(const std::vector<index_record> &records) {
  bytes ix = {0x00};
  put_vli(ix, records.size());
  for (const auto &r : records) {
    put_vli(ix, r.unpadded);
    put_vli(ix, r.uncompressed);
  }
  while (ix.size() % 4 != 0) ix.push_back(0);
  return with_crc32(ix);
}

bytes stream_footer(uint32_t index_size, uint8_t check) {
  bytes f;
  // Holds the place of the CRC32, which is filled in once bytes 4 to 9 exist.
  put_le32(f, 0);
  put_le32(f, index_size / 4 - 1);
  f.push_back(0);
  f.push_back(check);
  f.push_back('Y');
  f.push_back('Z');
  uint32_t crc = xz_crc32(f.data() + 4, 6, 0);
  for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(crc >> (8 * i));
  return f;
}

// 70000 bytes become 01 FF FF with 65536 bytes, 02 11 6F with 4464, then the end byte 00. Empty
// data gives the end byte alone.
bytes lzma2_stored(const bytes &data) {
  bytes out;
  for (size_t off = 0; off < data.size(); off += 65536) {
    size_t n = data.size() - off < 65536 ? data.size() - off : 65536;
    out.push_back(off == 0 ? 0x01 : 0x02);
    out.push_back(uint8_t((n - 1) >> 8));
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), data.begin() + long(off), data.begin() + long(off + n));
  }
  out.push_back(0x00);
  return out;
}

bytes stream_parts::join() const {
  bytes s = header;
  for (const auto &b : blocks) s.insert(s.end(), b.begin(), b.end());
  s.insert(s.end(), index.begin(), index.end());
  s.insert(s.end(), footer.begin(), footer.end());
  return s;
}

stream_parts stored_stream(const std::vector<bytes> &datas, uint8_t check) {
  stream_parts p;
  p.header = stream_header(check);
  std::vector<index_record> records;
  for (const auto &d : datas) {
    bytes h = block_header();
    bytes l = lzma2_stored(d);
    p.blocks.push_back(block(h, l, d, check));
    // The unpadded size leaves out block padding: 2997 bytes of data give 12 + 3001 + 4 = 3017,
    // though the block occupies 3020.
    records.push_back({h.size() + l.size() + (check == 1 ? 4 : 0), d.size()});
  }
  p.index = index_bytes(records);
  p.footer = stream_footer(uint32_t(p.index.size()), check);
  return p;
}

// The check and index describe data, whatever lzma2 really decodes to, so the caller must pass the
// output it expects.
bytes wrap_lzma2(const bytes &lzma2, const bytes &data, uint8_t prop) {
  bytes h = block_header(prop);
  stream_parts p;
  p.header = stream_header(1);
  p.blocks.push_back(block(h, lzma2, data, 1));
  p.index = index_bytes({{h.size() + lzma2.size() + 4, data.size()}});
  p.footer = stream_footer(uint32_t(p.index.size()), 1);
  return p.join();
}

blocks_result decode_blocks(const bytes &in, uint32_t dict_limit, bool reverse) {
  blocks_result r{};
  r.layout_ret = xz_stream_layout_read(in.data(), in.size(), &r.layout);
  // Stays XZ_STREAM_END if the layout cannot be read, so look at layout_ret first.
  r.block_ret = XZ_STREAM_END;
  if (r.layout_ret != XZ_OK) return r;
  const size_t n = size_t(r.layout.block_count);
  r.first_failed = n;
  r.records.resize(n);
  xz_stream_blocks(in.data(), &r.layout, r.records.data());
  // Running sums give each block its own place in the output, whatever the order of decoding:
  // sizes 100 and 50 give 0, 100, 150.
  std::vector<size_t> at(n + 1, 0);
  for (size_t k = 0; k < n; ++k) at[k + 1] = at[k] + size_t(r.records[k].uncompressed_size);
  r.out.assign(at[n], 0);
  xz_block_dec *dec = xz_block_dec_init(dict_limit);
  if (dec == nullptr) {
    ADD_FAILURE() << "xz_block_dec_init";
    return r;
  }
  for (size_t i = 0; i < n; ++i) {
    size_t k = reverse ? n - 1 - i : i;
    xz_ret ret = xz_block_decode(dec, in.data(), &r.layout, &r.records[k], r.out.data() + at[k]);
    // Keeps the failure with the lowest block number in either direction: in reverse, a failure in
    // block 3 is replaced by a later one in block 1.
    if (ret != XZ_STREAM_END && k < r.first_failed) {
      r.first_failed = k;
      r.block_ret = ret;
    }
  }
  xz_block_dec_end(dec);
  return r;
}

}  // namespace xztest
