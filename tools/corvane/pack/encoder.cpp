#include "tools/corvane/pack/encoder.h"

#include "tools/corvane/pack/compressor.h"
#include "tools/corvane/pack/zstd_compressor.h"

namespace corvane {

std::unique_ptr<encoder> make_encoder(encoder_codec codec) {
  if (codec == encoder_codec::zstd) return std::make_unique<zstd_encoder>();
  return std::make_unique<xz_encoder>();
}

}  // namespace corvane
