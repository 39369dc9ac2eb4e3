// libFuzzer target over xz_dec_run: the input is split into a control
// prefix (mode, window sizes, seed, whether every check is verified) and
// the stream. Every mode runs; the multi-call modes are driven through
// random windows, zero-length ones included, and must agree with a run in
// one call. With XZ_DEC_ANY_CHECK (CRC64, SHA-256) whatever decodes without
// it decodes the same with it.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "xz/xz.h"

namespace {

struct outcome {
  xz_ret ret;
  std::vector<uint8_t> out;
};

constexpr size_t kMaxOut = 1u << 20;  // bounds the work per input
constexpr size_t kBigWindow = 64u << 10;

outcome run_multi(xz_dec_mode mode, uint32_t flags, const uint8_t *in, size_t size, uint32_t seed,
                  size_t in_max, size_t out_max) {
  outcome o{XZ_OK, {}};
  xz_dec *dec = xz_dec_init_flags(mode, 1u << 20, flags);
  if (dec == nullptr) abort();
  std::minstd_rand rng(seed);
  std::vector<uint8_t> window(out_max);
  size_t used = 0;
  bool stalled = false;
  for (size_t calls = 0;; ++calls) {
    size_t lo = stalled ? 1 : 0;
    // Seed 0 stands for whole windows.
    size_t in_n = seed ? lo + rng() % (in_max - lo + 1) : in_max;
    size_t out_n = seed ? lo + rng() % (out_max - lo + 1) : out_max;
    if (in_n > size - used) in_n = size - used;
    xz_buf b{in + used, 0, in_n, window.data(), 0, out_n};
    o.ret = xz_dec_run(dec, &b);
    if (b.input_pos > in_n || b.output_pos > out_n) abort();
    stalled = b.input_pos == 0 && b.output_pos == 0;
    used += b.input_pos;
    o.out.insert(o.out.end(), window.begin(), window.begin() + long(b.output_pos));
    if (o.ret != XZ_OK || o.out.size() > kMaxOut) break;
    // Two calls in a row without progress end in XZ_BUF_ERROR, so the loop
    // is bounded by the input and output sizes; this guards against a hang.
    if (calls > 4 * (size + kMaxOut) + 16) abort();
  }
  xz_dec_end(dec);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = (xz_crc32_init(), true);
  (void)init;
  if (size < 4) return 0;
  const uint32_t seed = data[0] | uint32_t(data[1]) << 8;
  const size_t in_max = 1 + data[2] % 64, out_max = 1 + size_t(data[3]) * 37;
  // The bit the window size leaves.
  const uint32_t flags = data[2] & 0x80 ? XZ_DEC_ANY_CHECK : 0;
  data += 4;
  size -= 4;

  outcome whole =
      run_multi(XZ_MODE_DICT_ON_DEMAND, flags, data, size, 0, size ? size : 1, kBigWindow);
  outcome cut = run_multi(seed & 1 ? XZ_MODE_FIXED_DICT : XZ_MODE_DICT_ON_DEMAND, flags, data, size,
                          seed, in_max, out_max);
  if (flags != 0) {
    // The flag only widens what is taken.
    outcome plain =
        run_multi(XZ_MODE_DICT_ON_DEMAND, 0, data, size, 0, size ? size : 1, kBigWindow);
    if (plain.ret == XZ_STREAM_END && (whole.ret != XZ_STREAM_END || whole.out != plain.out))
      abort();
  }
  // Cutting the windows changes nothing but where a truncation is noticed:
  // the same bytes, and no other failure than the one-call run's. (Where the
  // input ends just after a corrupt symbol, a run cut to small output windows
  // may stop for want of input before it decodes that symbol.)
  if (whole.out.size() < kMaxOut && cut.out.size() < kMaxOut) {
    if (cut.ret != whole.ret && cut.ret != XZ_BUF_ERROR && whole.ret != XZ_BUF_ERROR) abort();
    size_t n = whole.out.size() < cut.out.size() ? whole.out.size() : cut.out.size();
    if (n > 0 && memcmp(whole.out.data(), cut.out.data(), n) != 0) abort();
    if (whole.ret == XZ_STREAM_END && (cut.ret != XZ_STREAM_END || cut.out != whole.out)) abort();
  }

  // One-shot into a bounded window: it never returns XZ_OK, and agrees with
  // the multi-call run when the stream fits.
  xz_dec *one = xz_dec_init_flags(XZ_MODE_ONE_SHOT, 0, flags);
  if (one == nullptr) abort();
  size_t room = whole.ret == XZ_STREAM_END ? whole.out.size() : 65536;
  std::vector<uint8_t> out(room + 1);
  xz_buf b{data, 0, size, out.data(), 0, room};
  xz_ret r = xz_dec_run(one, &b);
  if (r == XZ_OK) abort();
  if (r != XZ_STREAM_END && (b.input_pos != 0 || b.output_pos != 0)) abort();
  if (whole.ret == XZ_STREAM_END &&
      (r != XZ_STREAM_END || (room > 0 && memcmp(out.data(), whole.out.data(), room) != 0)))
    abort();
  xz_dec_end(one);
  return 0;
}
