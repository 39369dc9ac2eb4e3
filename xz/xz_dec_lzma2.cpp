// The LZMA2 chunk decoder: chunk headers, resets, uncompressed chunks, the
// dictionary memory, the hand-over of a chunk's input to the symbol loop and
// draining decoded bytes into the caller's output.
#include <cstdlib>
#include <cstring>

#include "xz/internal.h"

namespace {

void dict_clear(dict_window *d, const xz_buf *b) {
  if (d->mode == XZ_MODE_ONE_SHOT) {
    // The caller's output is the window: it starts where output stands now.
    d->buffer = b->output + b->output_pos;
    d->end = b->output_size - b->output_pos;
  }
  d->flush_start = 0;
  d->pos = 0;
  d->filled = 0;
  d->write_limit = 0;
}

size_t dict_drain(dict_window *d, xz_buf *b) {
  size_t n = d->pos - d->flush_start;
  if (d->mode != XZ_MODE_ONE_SHOT) {
    if (d->pos == d->end) d->pos = 0;
    if (n > 0) memcpy(b->output + b->output_pos, d->buffer + d->flush_start, n);
  }
  d->flush_start = d->pos;
  b->output_pos += n;
  return n;
}

// Copies up to left bytes of an uncompressed chunk; returns what is left.
uint32_t dict_copy_stored(dict_window *d, xz_buf *b, uint32_t left) {
  while (left > 0 && b->input_pos < b->input_size && b->output_pos < b->output_size) {
    size_t n = b->input_size - b->input_pos;
    if (b->output_size - b->output_pos < n) n = b->output_size - b->output_pos;
    if (d->end - d->pos < n) n = d->end - d->pos;
    if (left < n) n = left;
    left -= uint32_t(n);
    const uint8_t *src = b->input + b->input_pos;
    memcpy(d->buffer + d->pos, src, n);
    d->pos += n;
    if (d->pos > d->filled) d->filled = d->pos;
    if (d->mode != XZ_MODE_ONE_SHOT) {
      if (d->pos == d->end) d->pos = 0;
      memcpy(b->output + b->output_pos, src, n);
    }
    d->flush_start = d->pos;
    b->output_pos += n;
    b->input_pos += n;
  }
  return left;
}

bool lzma_parse_props(xz_dec_lzma2 *s, uint8_t byte) {
  if (byte > (4 * 5 + 4) * 9 + 8) return false;
  uint32_t p = byte;
  uint32_t pb = p / 45;
  p -= pb * 45;
  uint32_t lp = p / 9;
  uint32_t lc = p - lp * 9;
  if (lc + lp > 4) return false;
  s->lzma.pb_mask = (1u << pb) - 1;
  s->lzma.lp_mask = (1u << lp) - 1;
  s->lzma.lc = lc;
  lzma_reset_model(s);
  return true;
}

// Hands the chunk's compressed bytes to the symbol loop so that it never reads
// past them or past the input window, though it starts a symbol without
// testing for the end of its buffer: where fewer than LZMA_IN_MARGIN bytes
// remain, they are staged in stage_buf behind a zero fill. False on corrupt
// data.
bool lzma2_decode_input(xz_dec_lzma2 *s, xz_buf *b) {
  range_decoder &r = s->rc;
  uint32_t &left = s->chunk.compressed_left;
  size_t in_avail = b->input_size - b->input_pos;

  if (s->stage_len > 0 || left == 0) {
    // The tail of the input or of the chunk goes through stage_buf, so the
    // symbol loop keeps its margin without reading past what it was given.
    uint32_t stage = s->stage_len;
    size_t t = LZMA_STAGE_FILL - stage;
    if (left - stage < t) t = left - stage;
    if (in_avail < t) t = in_avail;
    if (t > 0) memcpy(s->stage_buf + stage, b->input + b->input_pos, t);
    size_t staged = stage + t;
    if (staged == left) {
      memset(s->stage_buf + staged, 0, LZMA_STAGE_SIZE - staged);
      r.read_limit = staged;
    } else if (staged < LZMA_IN_MARGIN) {
      s->stage_len = uint32_t(staged);
      b->input_pos += t;
      return true;
    } else {
      r.read_limit = staged - LZMA_IN_MARGIN;
    }
    r.read_buf = s->stage_buf;
    r.read_pos = 0;
    if (!lzma_main(s)) return false;
    // Anything read beyond the staged bytes came from the zero fill, past
    // the end of the chunk.
    if (r.read_pos > staged) return false;
    left -= uint32_t(r.read_pos);
    if (r.read_pos < stage) {
      s->stage_len = uint32_t(stage - r.read_pos);
      memmove(s->stage_buf, s->stage_buf + r.read_pos, s->stage_len);
      return true;
    }
    b->input_pos += r.read_pos - stage;
    s->stage_len = 0;
    in_avail = b->input_size - b->input_pos;
  }

  if (in_avail >= LZMA_IN_MARGIN) {
    r.read_buf = b->input;
    r.read_pos = b->input_pos;
    if (in_avail >= size_t(left) + LZMA_IN_MARGIN)
      r.read_limit = b->input_pos + left;
    else
      r.read_limit = b->input_size - LZMA_IN_MARGIN;
    if (!lzma_main(s)) return false;
    size_t used = r.read_pos - b->input_pos;
    if (used > left) return false;
    left -= uint32_t(used);
    b->input_pos = r.read_pos;
    in_avail = b->input_size - b->input_pos;
  }

  if (in_avail < LZMA_IN_MARGIN) {
    size_t t = in_avail < left ? in_avail : left;
    if (t > 0) memcpy(s->stage_buf, b->input + b->input_pos, t);
    s->stage_len = uint32_t(t);
    b->input_pos += t;
  }
  return true;
}

}  // namespace

xz_dec_lzma2 *xz_dec_lzma2_create(xz_dec_mode mode, uint32_t dict_limit) {
  auto *s = static_cast<xz_dec_lzma2 *>(calloc(1, sizeof(xz_dec_lzma2)));
  if (s == nullptr) return nullptr;
  s->dict.mode = mode;
  s->dict.dict_limit = dict_limit;
  if (mode == XZ_MODE_FIXED_DICT) {
    s->dict.buffer = static_cast<uint8_t *>(malloc(dict_limit > 0 ? dict_limit : 1));
    if (s->dict.buffer == nullptr) {
      free(s);
      return nullptr;
    }
  }
  return s;
}

xz_ret xz_dec_lzma2_reset(xz_dec_lzma2 *s, uint8_t props) {
  if (props > LZMA2_PROPS_MAX) return XZ_OPTIONS_ERROR;
  dict_window &d = s->dict;
  const uint32_t dict_size = lzma2_dict_size(props);
  if (d.mode != XZ_MODE_ONE_SHOT) {
    if (dict_size > d.dict_limit) return XZ_MEMLIMIT_ERROR;
    if (d.mode == XZ_MODE_DICT_ON_DEMAND && dict_size > d.buffer_size) {
      // The new buffer first, so that a failure keeps the one held.
      auto *buffer = static_cast<uint8_t *>(malloc(dict_size));
      if (buffer == nullptr) return XZ_MEM_ERROR;
      free(d.buffer);
      d.buffer = buffer;
      d.buffer_size = dict_size;
    }
    d.end = dict_size;
  }
  d.dict_size = dict_size;
  s->lzma.pending_len = 0;
  s->chunk.phase = CHUNK_CONTROL;
  s->chunk.must_reset_dict = true;
  s->stage_len = 0;
  return XZ_OK;
}

void xz_dec_lzma2_end(xz_dec_lzma2 *s) {
  if (s == nullptr) return;
  if (s->dict.mode != XZ_MODE_ONE_SHOT) free(s->dict.buffer);
  free(s);
}

xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_buf *b) {
  lzma2_chunk_state &c = s->chunk;
  if (c.phase == CHUNK_FAILED) return XZ_DATA_ERROR;
  while (b->input_pos < b->input_size || c.phase == CHUNK_LZMA) {
    switch (c.phase) {
      case CHUNK_CONTROL: {
        uint8_t ctl = b->input[b->input_pos++];
        if (ctl == 0x00) return XZ_STREAM_END;
        if (ctl >= 0xE0 || ctl == 0x01) {
          c.must_set_props = true;
          c.must_reset_dict = false;
          dict_clear(&s->dict, b);
        } else if (c.must_reset_dict) {
          goto fail;
        }
        if (ctl >= 0x80) {
          c.uncompressed_left = uint32_t(ctl & 0x1F) << 16;
          c.phase = CHUNK_USIZE_HI;
          if (ctl >= 0xC0) {
            c.must_set_props = false;
            c.next_phase = CHUNK_PROPS;
          } else if (c.must_set_props) {
            goto fail;
          } else {
            c.next_phase = CHUNK_RC_INIT;
            if (ctl >= 0xA0) lzma_reset_model(s);
          }
        } else {
          if (ctl > 0x02) goto fail;
          c.phase = CHUNK_CSIZE_HI;
          c.next_phase = CHUNK_COPY;
        }
        break;
      }
      case CHUNK_USIZE_HI:
        c.uncompressed_left += uint32_t(b->input[b->input_pos++]) << 8;
        c.phase = CHUNK_USIZE_LO;
        break;
      case CHUNK_USIZE_LO:
        c.uncompressed_left += uint32_t(b->input[b->input_pos++]) + 1;
        c.phase = CHUNK_CSIZE_HI;
        break;
      case CHUNK_CSIZE_HI:
        c.compressed_left = uint32_t(b->input[b->input_pos++]) << 8;
        c.phase = CHUNK_CSIZE_LO;
        break;
      case CHUNK_CSIZE_LO:
        c.compressed_left += uint32_t(b->input[b->input_pos++]) + 1;
        c.phase = c.next_phase;
        break;
      case CHUNK_PROPS:
        if (!lzma_parse_props(s, b->input[b->input_pos++])) goto fail;
        c.phase = CHUNK_RC_INIT;
        [[fallthrough]];
      case CHUNK_RC_INIT:
        if (c.compressed_left < RC_INIT_BYTES) goto fail;
        if (!rc_take_init_bytes(&s->rc, b)) return XZ_OK;
        c.compressed_left -= RC_INIT_BYTES;
        c.phase = CHUNK_LZMA;
        [[fallthrough]];
      case CHUNK_LZMA: {
        size_t room = b->output_size - b->output_pos;
        dict_set_write_limit(&s->dict, room < c.uncompressed_left ? room : c.uncompressed_left);
        if (!lzma2_decode_input(s, b)) goto fail;
        c.uncompressed_left -= uint32_t(dict_drain(&s->dict, b));
        if (c.uncompressed_left == 0) {
          // The chunk must end exactly where its sizes say.
          if (c.compressed_left > 0 || s->lzma.pending_len > 0 || s->rc.code != 0) goto fail;
          rc_restart(&s->rc);
          c.phase = CHUNK_CONTROL;
        } else if (b->output_pos == b->output_size ||
                   (b->input_pos == b->input_size && s->stage_len < c.compressed_left)) {
          return XZ_OK;
        }
        break;
      }
      case CHUNK_COPY:
        c.compressed_left = dict_copy_stored(&s->dict, b, c.compressed_left);
        if (c.compressed_left > 0) return XZ_OK;
        c.phase = CHUNK_CONTROL;
        break;
      default:
        goto fail;
    }
  }
  return XZ_OK;

fail:
  c.phase = CHUNK_FAILED;
  return XZ_DATA_ERROR;
}
