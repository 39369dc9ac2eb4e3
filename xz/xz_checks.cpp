// The checks beyond the launcher's CRC32, for the stream decoder of
// xz_dec_init_flags: CRC64 and SHA-256. Reached only through that function,
// so a program that never calls it (the launcher) links none of this.
#include "hash/sha256.h"
#include "xz/internal.h"

namespace {

void reset(xz_more_check_state *st) {
  st->crc64 = 0;
  sha256_init(&st->sha256);
}

void update(xz_more_check_state *st, uint32_t check_id, const uint8_t *p, size_t n) {
  if (check_id == XZ_CHECK_ID_CRC64)
    st->crc64 = xz_crc64(p, n, st->crc64);
  else
    sha256_update(&st->sha256, p, n);
}

void finish(xz_more_check_state *st, uint32_t check_id, uint8_t out[XZ_MORE_CHECK_MAX]) {
  if (check_id == XZ_CHECK_ID_CRC64)
    le_store<uint64_t>(out, st->crc64);
  else
    sha256_final(&st->sha256, out);
  reset(st);
}

const xz_more_checks MORE_CHECKS = {reset, update, finish};

}  // namespace

xz_dec *xz_dec_init_flags(xz_dec_mode mode, uint32_t dict_limit, uint32_t flags) {
  return xz_dec_create(mode, dict_limit, flags & XZ_DEC_ANY_CHECK ? &MORE_CHECKS : nullptr);
}
