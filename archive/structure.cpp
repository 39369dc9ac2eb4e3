// The structure of an archive, for corvane info and verify: the .xz index,
// or a walk over the zstd frames' headers. Nothing is decoded here; the
// walk only finds where each frame ends.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <cstring>

#include "archive/internal.h"
#include "contract/bundle_contract.h"
#include "xz/xz.h"

using namespace archive_internal;

namespace {

// Skippable frames carry any of sixteen magic numbers; the seek table one of them.
constexpr uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
constexpr size_t SKIPPABLE_HEADER = contract::ZSTD_SEEK_HEADER;  // magic and frame size

archive_status read_xz(const uint8_t *data, size_t size, archive_structure *out) {
  xz_stream_layout layout;
  const xz_ret r = xz_stream_layout_read(data, size, &layout);
  if (r != XZ_OK) {
    out->failure = xz_ret_name(r);
    out->uncompressed_known = false;
    return ARCHIVE_DECODE_FAILED;
  }
  out->check = layout.check_id == 1 ? "CRC32" : "none";
  out->uncompressed = layout.uncompressed_size;
  // The count is bounded by the index, which lies inside the section.
  const auto n = static_cast<size_t>(layout.block_count);
  auto *records = static_cast<xz_block_record *>(malloc((n ? n : 1) * sizeof(xz_block_record)));
  auto *units = static_cast<archive_unit *>(calloc(n ? n : 1, sizeof(archive_unit)));
  if (records == nullptr || units == nullptr) {
    free(records);
    free(units);
    return ARCHIVE_NO_MEMORY;
  }
  xz_stream_blocks(data, &layout, records);
  for (size_t i = 0; i < n; i++)
    units[i] = {records[i].offset, records[i].unpadded_size, records[i].size,
                records[i].uncompressed_size, true};
  free(records);
  out->units = units;
  out->unit_count = n;
  return ARCHIVE_OK;
}

// Checks the seek-table frame at data[at, size) against the frames, as the
// archive source does before it reads anything.
void check_seek_table(const uint8_t *data, size_t size, size_t at, archive_structure *out) {
  out->seek_table_offset = at;
  out->seek_table = ARCHIVE_SEEK_TABLE_DAMAGED;
  const uint64_t body = le_load<uint32_t>(data + at + 4);
  if (body != size - at - SKIPPABLE_HEADER) {
    out->failure = "its frame size disagrees with the end of the archive";
    return;
  }
  if (size - at < SKIPPABLE_HEADER + contract::ZSTD_SEEK_FOOTER ||
      le_load<uint32_t>(data + size - 4) != contract::ZSTD_SEEKABLE_MAGIC) {
    out->failure = "its footer has no seekable magic";
    return;
  }
  zstd_plan *plan = nullptr;
  const int rc = zstd_plan_frames(data, size, &plan);
  if (rc != 0) {
    out->failure = zstd_failure_name(rc);
    return;
  }
  if (plan == nullptr) {  // out of memory: the table could not be held against the frames
    out->failure = "it could not be checked: out of memory";
    return;
  }
  zstd_plan_free(plan);
  out->seek_table = ARCHIVE_SEEK_TABLE_OK;
}

// Room for one more unit in out->units; false when memory runs out.
bool grow(archive_structure *out, size_t *room) {
  if (out->unit_count < *room) return true;
  const size_t want = *room == 0 ? 64 : *room * 2;
  auto *units = static_cast<archive_unit *>(realloc(out->units, want * sizeof(archive_unit)));
  if (units == nullptr) return false;
  out->units = units;
  *room = want;
  return true;
}

archive_status read_zstd(const uint8_t *data, size_t size, archive_structure *out) {
  size_t room = 0, with_checksum = 0;
  size_t pos = 0;
  archive_status st = ARCHIVE_OK;
  while (pos < size) {
    const size_t avail = size - pos;
    const uint8_t *f = data + pos;
    if (avail < 4) {
      out->failure = zstd_failure_name(ZSTD_FAIL_TRUNCATED);
      st = ARCHIVE_DECODE_FAILED;
      break;
    }
    const uint32_t magic = le_load<uint32_t>(f);
    if ((magic & SKIPPABLE_MASK) == (contract::ZSTD_SKIPPABLE_MAGIC & SKIPPABLE_MASK)) {
      if (avail < SKIPPABLE_HEADER) {
        out->failure = zstd_failure_name(ZSTD_FAIL_TRUNCATED);
        st = ARCHIVE_DECODE_FAILED;
        break;
      }
      // The seek table is the last frame; a frame of its magic is taken for
      // it, so that damage to its footer or size is named as the table's.
      if (magic == contract::ZSTD_SKIPPABLE_MAGIC) {
        const uint64_t body = le_load<uint32_t>(f + 4);
        if (body >= avail - SKIPPABLE_HEADER) {
          check_seek_table(data, size, pos, out);
          break;
        }
      }
      const uint64_t body = le_load<uint32_t>(f + 4);
      if (body > avail - SKIPPABLE_HEADER) {
        out->failure = zstd_failure_name(ZSTD_FAIL_TRUNCATED);
        st = ARCHIVE_DECODE_FAILED;
        break;
      }
      pos += SKIPPABLE_HEADER + static_cast<size_t>(body);
      continue;
    }
    ZSTD_frameHeader h;
    const size_t hr = ZSTD_getFrameHeader(&h, f, avail);
    int fail = 0;
    if (ZSTD_isError(hr)) {
      fail = zstd_failure(hr);
    } else if (hr != 0) {
      fail = ZSTD_FAIL_TRUNCATED;
    } else if ((fail = zstd_check_frame_start(f, avail)) == 0) {
      const size_t csize = ZSTD_findFrameCompressedSize(f, avail);
      if (ZSTD_isError(csize)) {
        fail = zstd_failure(csize);
      } else if (!grow(out, &room)) {
        st = ARCHIVE_NO_MEMORY;
        break;
      } else {
        archive_unit &u = out->units[out->unit_count++];
        u.offset = pos;
        u.compressed = u.span = csize;
        u.uncompressed_known = h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
        u.uncompressed = u.uncompressed_known ? h.frameContentSize : 0;
        if (!u.uncompressed_known) out->uncompressed_known = false;
        out->uncompressed += u.uncompressed;
        with_checksum += h.checksumFlag ? 1 : 0;
        pos += csize;
      }
    }
    if (fail != 0) {
      out->failure = zstd_failure_name(fail);
      st = ARCHIVE_DECODE_FAILED;
      break;
    }
  }
  if (st != ARCHIVE_OK) out->failure_offset = pos;
  const size_t n = out->unit_count;
  out->check = with_checksum == 0 ? "none" : with_checksum == n ? "XXH64" : "some frames";
  if (st != ARCHIVE_OK) out->uncompressed_known = false;
  return st;
}

}  // namespace

archive_status archive_read_structure(const uint8_t *section, size_t size, archive_structure *out) {
  *out = archive_structure{};
  archive_codec codec;
  if (archive_recognise(section, size, &codec) != ARCHIVE_OK) return ARCHIVE_NOT_ARCHIVE;
  out->codec = codec;
  switch (codec) {
    case ARCHIVE_XZ:
      return read_xz(section, size, out);
    case ARCHIVE_ZSTD:
      return read_zstd(section, size, out);
    case ARCHIVE_RAW:
      out->uncompressed = size;
      return ARCHIVE_OK;
  }
  return ARCHIVE_NOT_ARCHIVE;
}

void archive_structure_free(archive_structure *s) {
  free(s->units);
  s->units = nullptr;
  s->unit_count = 0;
}

bool archive_first_damaged_frame(const uint8_t *section, const archive_structure *s,
                                 size_t *out_index) {
  if (s->codec != ARCHIVE_ZSTD || s->unit_count == 0) return false;
  ZSTD_DCtx *d = ZSTD_createDCtx();
  // Only the output window is needed: what a frame decodes to is dropped.
  constexpr size_t OUT = size_t{1} << 17;
  auto *out = static_cast<uint8_t *>(malloc(OUT));
  bool found = false;
  if (d != nullptr && out != nullptr &&
      !ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax,
                                           static_cast<int>(contract::ZSTD_WINDOW_LOG_MAX)))) {
    for (size_t i = 0; i < s->unit_count && !found; i++) {
      const archive_unit &u = s->units[i];
      (void)ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
      ZSTD_inBuffer in = {section + u.offset, static_cast<size_t>(u.compressed), 0};
      uint64_t produced = 0;
      size_t r = 1;
      while (r != 0) {
        ZSTD_outBuffer o = {out, OUT, 0};
        r = ZSTD_decompressStream(d, &o, &in);
        produced += o.pos;
        if (ZSTD_isError(r) || (r != 0 && in.pos == in.size && o.pos == 0)) break;
      }
      if (r != 0 || (u.uncompressed_known && produced != u.uncompressed)) {
        *out_index = i;
        found = true;
      }
    }
  }
  free(out);
  ZSTD_freeDCtx(d);
  return found;
}
