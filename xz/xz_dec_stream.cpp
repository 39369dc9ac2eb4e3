// The .xz stream decoder: stream header, block headers, block padding and
// check, index and stream footer, around the LZMA2 decoder of each block.
#include <cstdlib>
#include <cstring>

#include "xz/internal.h"

namespace {

// Values follow the order of fields in a stream, and dec_main falls through from one to the next.
// Two places break the line: AT_BLOCK_CHECK goes back to AT_BLOCK_START, and AT_BLOCK_START jumps
// to AT_INDEX on a zero byte. The step is kept in xz_dec, so a call that runs out of input resumes
// where it stopped.
enum xz_dec_step : uint32_t {
  AT_STREAM_HEADER = 0,
  AT_BLOCK_START = 1,
  AT_BLOCK_HEADER = 2,
  AT_BLOCK_DATA = 3,
  AT_BLOCK_PADDING = 4,
  AT_BLOCK_CHECK = 5,
  AT_INDEX = 6,
  AT_INDEX_PADDING = 7,
  AT_INDEX_CRC32 = 8,
  AT_STREAM_FOOTER = 9,
};

enum index_field : uint32_t {
  RECORD_COUNT = 0,
  RECORD_UNPADDED = 1,
  RECORD_UNCOMPRESSED = 2,
};

// A fold over (Unpadded Size, Uncompressed Size) pairs: the blocks as decoded
// and the index records must fold to the same digest.
struct size_digest {
  uint64_t unpadded_total;
  uint64_t uncompressed_total;
  uint32_t digest_crc;
};

}  // namespace

struct xz_dec {
  xz_dec_step step;
  // Shared by the index integers and check_crc32, which must find it at 0 and leaves it at 0.
  uint32_t bit_pos;
  uint64_t vli_value;
  // Start of the bytes in the current input not yet counted or hashed. It is an offset into the
  // caller's buffer, so it means nothing once a call has returned.
  size_t input_mark;
  size_t output_mark;
  // Holds the block's CRC32 first and the index's later; check_crc32 zeroes it in between.
  uint32_t running_crc;
  uint32_t check_id;
  // The checks beyond CRC32 (XZ_DEC_ANY_CHECK), null without them: the
  // block's running CRC64 or SHA-256, and once it ends the check field it
  // must be followed by (check_pos of its bytes compared so far).
  const xz_more_checks *more_checks;
  xz_more_check_state more_state;
  uint8_t check_want[XZ_MORE_CHECK_MAX];
  uint32_t check_pos;
  xz_dec_mode mode;
  uint32_t dict_limit;
  bool stalled_once;
  uint64_t declared_compressed;
  uint64_t declared_uncompressed;
  uint32_t header_size;
  // Counts the LZMA2 bytes, then the padding bytes too, once the block's digest has been taken.
  uint64_t block_compressed;
  uint64_t block_uncompressed;
  uint64_t block_count;
  size_digest block_digest;
  index_field index_step;
  // Index bytes hashed so far, from the leading zero byte through the padding, without the CRC32
  // that follows.
  uint64_t index_size;
  uint64_t index_remaining;
  size_digest index_digest;
  size_t temp_pos;
  size_t temp_size;
  // Fits the largest block header: a size byte of 0xFF gives (255 + 1) * 4 = 1024 bytes.
  uint8_t temp_bytes[1024];
  xz_dec_lzma2 *lzma2;
  // The first failure of a multi-call stream, returned again by every later
  // call until a reset: the stream is over and its state is not to be run on.
  xz_ret failure;
};

namespace {

// Hashes both running totals together with the previous digest, so the order and the split of
// sizes count as well as the sums, and no list of blocks has to be stored. The last four of the 24
// bytes stay zero; both sides must hash the same layout.
void digest_chain(size_digest *d) {
  uint8_t bytes[24] = {};
  le_store<uint64_t>(bytes, d->unpadded_total);
  le_store<uint64_t>(bytes + 8, d->uncompressed_total);
  le_store<uint32_t>(bytes + 16, d->digest_crc);
  d->digest_crc = xz_crc32(bytes, sizeof(bytes), d->digest_crc);
}

bool digest_equal(const size_digest &a, const size_digest &b) {
  return a.unpadded_total == b.unpadded_total && a.uncompressed_total == b.uncompressed_total &&
         a.digest_crc == b.digest_crc;
}

// Gathers temp_size bytes across as many calls as it takes. With 12 wanted and 5 at hand it copies
// 5 and returns false, and the next call asks for the other 7. On true, temp_pos is back at 0 for
// the next field; the caller sets temp_size beforehand.
bool fill_temp(xz_dec *s, xz_buf *b) {
  size_t n = s->temp_size - s->temp_pos;
  if (b->input_size - b->input_pos < n) n = b->input_size - b->input_pos;
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) memcpy(s->temp_bytes + s->temp_pos, b->input + b->input_pos, n);
  b->input_pos += n;
  s->temp_pos += n;
  if (s->temp_pos < s->temp_size) return false;
  s->temp_pos = 0;
  return true;
}

// Hashes everything consumed since input_mark and moves the mark up, so no byte enters twice. It
// has to run before a call returns for lack of input, since the next call may bring another
// buffer.
void index_update(xz_dec *s, const xz_buf *b) {
  size_t n = b->input_pos - s->input_mark;
  s->index_size += n;
  s->running_crc = xz_crc32(b->input + s->input_mark, n, s->running_crc);
  s->input_mark = b->input_pos;
}

// Compares a stored little-endian CRC32 with running_crc, byte by byte so
// that it can be split across calls.
xz_ret check_crc32(xz_dec *s, xz_buf *b) {
  while (s->bit_pos < 32) {
    if (b->input_pos == b->input_size) return XZ_OK;
    // For 0x11223344 the bytes expected are 0x44, 0x33, 0x22, 0x11, at bit_pos 0, 8, 16 and 24.
    if (b->input[b->input_pos++] != uint8_t(s->running_crc >> s->bit_pos)) return XZ_DATA_ERROR;
    s->bit_pos += 8;
  }
  s->bit_pos = 0;
  s->running_crc = 0;
  return XZ_STREAM_END;
}

// Compares the check field with check_want, resumable like check_crc32.
xz_ret check_wanted(xz_dec *s, xz_buf *b) {
  const uint32_t size = xz_check_size(s->check_id);
  while (s->check_pos < size) {
    if (b->input_pos == b->input_size) return XZ_OK;
    if (b->input[b->input_pos++] != s->check_want[s->check_pos]) return XZ_DATA_ERROR;
    ++s->check_pos;
  }
  return XZ_STREAM_END;
}

// The block's output so far enters its check.
void check_update(xz_dec *s, const uint8_t *p, size_t n) {
  if (s->check_id == XZ_CHECK_CRC32)
    s->running_crc = xz_crc32(p, n, s->running_crc);
  else if (s->check_id != XZ_CHECK_ID_NONE)
    s->more_checks->update(&s->more_state, s->check_id, p, n);
}

// At the block's end: the bytes its check field must hold, for the checks
// compared whole (CRC32 is compared from running_crc).
void check_finish(xz_dec *s) {
  s->check_pos = 0;
  if (s->check_id != XZ_CHECK_ID_NONE && s->check_id != XZ_CHECK_CRC32)
    s->more_checks->finish(&s->more_state, s->check_id, s->check_want);
}

xz_ret parse_block_header(xz_dec *s) {
  // The limit plays no part in one-shot mode, where the output is the window.
  const uint32_t limit = s->mode == XZ_MODE_ONE_SHOT ? UINT32_MAX : s->dict_limit;
  xz_block_header h;
  xz_ret ret = xz_block_header_parse(s->temp_bytes, s->header_size, limit, &h);
  if (ret != XZ_OK) return ret;
  // Each block carries its own LZMA2 properties, so the decoder is reset here, before any of the
  // block's data reaches it.
  ret = xz_dec_lzma2_reset(s->lzma2, h.lzma2_props);
  if (ret != XZ_OK) return ret;
  s->declared_compressed = h.compressed;
  s->declared_uncompressed = h.uncompressed;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->temp_pos = 0;
  return XZ_OK;
}

xz_ret parse_stream_footer(xz_dec *s) {
  // index_size leaves out the CRC32, so the two terms cancel: an index of 8 bytes is stored as (8
  // + 4) / 4 - 1 = 2, which is 8 / 4.
  uint32_t backward;
  uint8_t flags[2];
  xz_ret ret = xz_stream_footer_parse(s->temp_bytes, &backward, flags);
  if (ret != XZ_OK) return ret;
  // Backward Size is the index size with its CRC32, over 4, minus 1.
  if (backward != s->index_size / 4) return XZ_DATA_ERROR;
  if (flags[0] != 0 || flags[1] != s->check_id) return XZ_DATA_ERROR;
  return XZ_STREAM_END;
}

xz_ret dec_block_data(xz_dec *s, xz_buf *b) {
  s->input_mark = b->input_pos;
  s->output_mark = b->output_pos;
  xz_ret ret = xz_dec_lzma2_run(s->lzma2, b);
  s->block_compressed += b->input_pos - s->input_mark;
  s->block_uncompressed += b->output_pos - s->output_mark;
  // Tested before ret is looked at, so a block that outgrows its header fails at once instead of
  // at its end. An undeclared size must compare above any real count to pass here.
  if (s->block_compressed > s->declared_compressed ||
      s->block_uncompressed > s->declared_uncompressed)
    return XZ_DATA_ERROR;
  // Done even when the block is unfinished: the caller may take this output away before the next
  // call.
  check_update(s, b->output + s->output_mark, b->output_pos - s->output_mark);
  if (ret != XZ_STREAM_END) return ret;
  check_finish(s);
  if (s->declared_compressed != XZ_SIZE_UNDECLARED && s->declared_compressed != s->block_compressed)
    return XZ_DATA_ERROR;
  if (s->declared_uncompressed != XZ_SIZE_UNDECLARED &&
      s->declared_uncompressed != s->block_uncompressed)
    return XZ_DATA_ERROR;
  // Unpadded Size is header, data and check without padding, so it must be added before
  // AT_BLOCK_PADDING raises block_compressed. A 12-byte header, 101 bytes of data and a CRC32 add
  // 117.
  size_digest &d = s->block_digest;
  d.unpadded_total += s->header_size + s->block_compressed + xz_check_size(s->check_id);
  d.uncompressed_total += s->block_uncompressed;
  digest_chain(&d);
  ++s->block_count;
  return XZ_STREAM_END;
}

xz_ret dec_index(xz_dec *s, xz_buf *b) {
  // The test comes last because index_remaining is still 0 until the count has been read. An index
  // of no records ends right after its count.
  do {
    xz_ret ret = xz_vli_decode(&s->vli_value, &s->bit_pos, b->input, &b->input_pos, b->input_size);
    if (ret != XZ_STREAM_END) {
      // A partly read integer stays in vli_value and bit_pos; its bytes must be hashed now. Bytes
      // of completed integers wait for a later index_update.
      index_update(s, b);
      return ret;
    }
    switch (s->index_step) {
      case RECORD_COUNT:
        s->index_remaining = s->vli_value;
        // Checked before any record is read, which also bounds the loop by the number of blocks
        // decoded.
        if (s->index_remaining != s->block_count) return XZ_DATA_ERROR;
        s->index_step = RECORD_UNPADDED;
        break;
      case RECORD_UNPADDED:
        s->index_digest.unpadded_total += s->vli_value;
        s->index_step = RECORD_UNCOMPRESSED;
        break;
      case RECORD_UNCOMPRESSED:
        s->index_digest.uncompressed_total += s->vli_value;
        digest_chain(&s->index_digest);
        --s->index_remaining;
        s->index_step = RECORD_UNPADDED;
        break;
      default:
        return XZ_DATA_ERROR;  // cannot happen
    }
  } while (s->index_remaining != 0);
  return XZ_STREAM_END;
}

// The step loop; XZ_STREAM_END from a helper means "step done, go on".
xz_ret dec_main(xz_dec *s, xz_buf *b) {
  xz_ret ret;
  for (;;) {
    switch (s->step) {
      case AT_STREAM_HEADER:
        if (!fill_temp(s, b)) return XZ_OK;
        s->step = AT_BLOCK_START;
        ret = xz_stream_header_parse(s->temp_bytes, &s->check_id, s->more_checks != nullptr);
        if (ret != XZ_OK) return ret;
        [[fallthrough]];
      case AT_BLOCK_START:
        if (b->input_pos == b->input_size) return XZ_OK;
        if (b->input[b->input_pos] == 0x00) {
          // The mark is set on the zero byte itself, which belongs to the index's size and CRC32.
          s->input_mark = b->input_pos++;
          s->step = AT_INDEX;
          break;
        }
        // The size byte stays in the input: it is the header's first byte.
        s->header_size = (uint32_t(b->input[b->input_pos]) + 1) * 4;
        s->temp_pos = 0;
        s->temp_size = s->header_size;
        s->step = AT_BLOCK_HEADER;
        [[fallthrough]];
      case AT_BLOCK_HEADER:
        if (!fill_temp(s, b)) return XZ_OK;
        ret = parse_block_header(s);
        if (ret != XZ_OK) return ret;
        s->step = AT_BLOCK_DATA;
        [[fallthrough]];
      case AT_BLOCK_DATA:
        ret = dec_block_data(s, b);
        if (ret != XZ_STREAM_END) return ret;
        s->step = AT_BLOCK_PADDING;
        [[fallthrough]];
      case AT_BLOCK_PADDING:
        // The header is a multiple of four bytes, so aligning the data aligns the block: 101 bytes
        // of data take three zero bytes.
        while (s->block_compressed & 3) {
          if (b->input_pos == b->input_size) return XZ_OK;
          if (b->input[b->input_pos++] != 0) return XZ_DATA_ERROR;
          ++s->block_compressed;
        }
        s->step = AT_BLOCK_CHECK;
        [[fallthrough]];
      case AT_BLOCK_CHECK:
        if (s->check_id == XZ_CHECK_CRC32) {
          ret = check_crc32(s, b);
          if (ret != XZ_STREAM_END) return ret;
        } else if (s->check_id != XZ_CHECK_ID_NONE) {
          ret = check_wanted(s, b);
          if (ret != XZ_STREAM_END) return ret;
        }
        s->step = AT_BLOCK_START;
        break;
      case AT_INDEX:
        ret = dec_index(s, b);
        if (ret != XZ_STREAM_END) return ret;
        s->step = AT_INDEX_PADDING;
        [[fallthrough]];
      case AT_INDEX_PADDING:
        // Adds the bytes consumed but not yet hashed: with 6 since the mark and index_size 0, two
        // zero bytes follow.
        while ((s->index_size + (b->input_pos - s->input_mark)) & 3) {
          if (b->input_pos == b->input_size) {
            index_update(s, b);
            return XZ_OK;
          }
          if (b->input[b->input_pos++] != 0) return XZ_DATA_ERROR;
        }
        // Must come before check_crc32: the padding is covered by the CRC32, while the stored
        // CRC32 itself is not.
        index_update(s, b);
        if (!digest_equal(s->block_digest, s->index_digest)) return XZ_DATA_ERROR;
        s->step = AT_INDEX_CRC32;
        [[fallthrough]];
      case AT_INDEX_CRC32:
        ret = check_crc32(s, b);
        if (ret != XZ_STREAM_END) return ret;
        s->temp_size = XZ_STREAM_FOOTER_SIZE;
        s->step = AT_STREAM_FOOTER;
        [[fallthrough]];
      case AT_STREAM_FOOTER:
        if (!fill_temp(s, b)) return XZ_OK;
        return parse_stream_footer(s);
      default:
        return XZ_DATA_ERROR;  // cannot happen
    }
  }
}

}  // namespace

xz_dec *xz_dec_init(xz_dec_mode mode, uint32_t dict_limit) {
  return xz_dec_create(mode, dict_limit, nullptr);
}

xz_dec *xz_dec_create(xz_dec_mode mode, uint32_t dict_limit, const xz_more_checks *more) {
  auto *s = static_cast<xz_dec *>(malloc(sizeof(xz_dec)));
  if (s == nullptr) return nullptr;
  s->mode = mode;
  s->more_checks = more;
  s->dict_limit = dict_limit;
  s->lzma2 = xz_dec_lzma2_create(mode, dict_limit);
  if (s->lzma2 == nullptr) {
    free(s);
    return nullptr;
  }
  // malloc leaves the fields unset, and the reset reads more_checks, so that must be assigned
  // first.
  xz_dec_reset(s);
  return s;
}

// Keeps the mode, limit, checks and LZMA2 decoder, which is itself reset at each block header.
// check_id, header_size and the declared sizes are filled in while parsing, before they are read.
void xz_dec_reset(xz_dec *s) {
  s->step = AT_STREAM_HEADER;
  s->stalled_once = false;
  s->bit_pos = 0;
  s->vli_value = 0;
  s->running_crc = 0;
  if (s->more_checks != nullptr) s->more_checks->reset(&s->more_state);
  s->check_pos = 0;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->block_count = 0;
  s->block_digest = size_digest{};
  s->index_step = RECORD_COUNT;
  s->index_size = 0;
  s->index_remaining = 0;
  s->index_digest = size_digest{};
  s->temp_pos = 0;
  s->temp_size = XZ_STREAM_HEADER_SIZE;
  s->failure = XZ_OK;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b) {
  if (s->mode == XZ_MODE_ONE_SHOT) xz_dec_reset(s);
  if (s->failure != XZ_OK) return s->failure;
  const size_t in_start = b->input_pos;
  const size_t out_start = b->output_pos;
  s->input_mark = b->input_pos;

  xz_ret ret = dec_main(s, b);

  if (s->mode == XZ_MODE_ONE_SHOT) {
    // XZ_OK would mean "call again", which one-shot mode does not offer. With all input used the
    // stream is cut short; with input left over, the output was too small.
    if (ret == XZ_OK) ret = b->input_pos == b->input_size ? XZ_DATA_ERROR : XZ_BUF_ERROR;
    if (ret != XZ_STREAM_END) {
      // Only the positions go back; bytes already written to the output stay there.
      b->input_pos = in_start;
      b->output_pos = out_start;
    }
    return ret;
  }
  // The first call without progress still returns XZ_OK, and a second in a row returns
  // XZ_BUF_ERROR. Any progress in between clears the flag.
  if (ret == XZ_OK && b->input_pos == in_start && b->output_pos == out_start) {
    if (s->stalled_once) ret = XZ_BUF_ERROR;
    s->stalled_once = true;
  } else {
    s->stalled_once = false;
  }
  // XZ_BUF_ERROR is kept as well, so after two stalls more input does not help without a reset.
  if (ret != XZ_OK && ret != XZ_STREAM_END) s->failure = ret;
  return ret;
}

void xz_dec_end(xz_dec *s) {
  if (s == nullptr) return;
  xz_dec_lzma2_end(s->lzma2);
  free(s);
}

const char *xz_ret_name(int ret) {
  // Indexed by the numeric value of xz_ret, so the order must match the enum.
  static const char *const names[] = {
      "XZ_OK",
      "XZ_STREAM_END",
      "XZ_UNSUPPORTED_CHECK",
      "XZ_MEM_ERROR",
      "XZ_MEMLIMIT_ERROR",
      "XZ_FORMAT_ERROR",
      "XZ_OPTIONS_ERROR",
      "XZ_DATA_ERROR",
      "XZ_BUF_ERROR",
  };
  if (ret < 0 || ret >= int(sizeof(names) / sizeof(names[0]))) return "XZ_??????";
  return names[ret];
}
