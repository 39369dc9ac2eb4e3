/*
 * Turns a codec choice into a fresh, unstarted encoder owned by the caller; anything but zstd
 * yields xz.
 */
#include "tools/corvane/pack/pack.h"

#include "tools/corvane/pack/internal/compressor.h"
#include "tools/corvane/pack/internal/zstd_compressor.h"

namespace corvane {

std::unique_ptr<encoder> make_encoder(encoder_codec codec) {
  if (codec == encoder_codec::zstd) return std::make_unique<zstd_encoder>();
  return std::make_unique<xz_encoder>();
}

}  // namespace corvane
