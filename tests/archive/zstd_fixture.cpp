/*
 * Compresses the input piece by piece into independent zstd frames, noting each frame's offset,
 * sizes and checksum, then appends a seek table built from those notes. One context serves all
 * frames: its parameters persist from call to call, yet each ZSTD_compress2 call writes a complete
 * frame.
 */
#include "tests/archive/zstd_fixture.h"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>

#include "bytes/le.h"

namespace zstdtest {
namespace {

void put32(std::string &s, uint32_t v) {
  uint8_t b[4];
  le_store(b, v);
  s.append(reinterpret_cast<const char *>(b), 4);
}

uint32_t get32(const std::string &s, size_t at) {
  return le_load<uint32_t>(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

}  // namespace

std::string seek_table(const std::vector<uint32_t> &csize, const std::vector<uint32_t> &dsize,
                       const std::vector<uint32_t> *checksums) {
  std::string body;
  for (size_t i = 0; i < csize.size(); i++) {
    put32(body, csize[i]);
    put32(body, dsize[i]);
    if (checksums != nullptr) put32(body, (*checksums)[i]);
  }
  // The footer takes 9 bytes: the frame count, a descriptor byte whose top bit says that entries
  // carry checksums (12 bytes each instead of 8), and the closing magic number.
  put32(body, static_cast<uint32_t>(csize.size()));
  body += static_cast<char>(checksums != nullptr ? 0x80 : 0);
  put32(body, 0x8F92EAB1);
  std::string frame;
  put32(frame, 0x184D2A5E);
  put32(frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

std::string seekable(const std::string &data, const frames_options &o, frames_layout *layout) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o.level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, o.content_size ? 1 : 0);
  if (o.window_log != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, o.window_log);
  std::string out;
  std::vector<uint32_t> csize, dsize, sums;
  frames_layout l;
  size_t pos = 0;
  // The body runs before the test, so empty input still gives one frame. With 700000 bytes and a
  // piece of 300000, the frames hold 300000, 300000 and 100000.
  do {
    const size_t n = data.size() - pos < o.piece ? data.size() - pos : o.piece;
    std::string frame(ZSTD_compressBound(n), '\0');
    const size_t r = ZSTD_compress2(c, frame.data(), frame.size(), data.data() + pos, n);
    if (ZSTD_isError(r)) abort();
    frame.resize(r);
    l.offsets.push_back(out.size());
    csize.push_back(static_cast<uint32_t>(r));
    dsize.push_back(static_cast<uint32_t>(n));
    // A frame's content checksum is its last four bytes; without one, 0 keeps sums in step with
    // the sizes.
    sums.push_back(o.checksum ? get32(frame, r - 4) : 0);
    out += frame;
    pos += n;
  } while (pos < data.size());
  ZSTD_freeCCtx(c);
  l.table = out.size();
  l.offsets.push_back(out.size());
  if (o.seek_table) out += seek_table(csize, dsize, o.table_checksums ? &sums : nullptr);
  if (layout != nullptr) *layout = l;
  return out;
}

}  // namespace zstdtest
