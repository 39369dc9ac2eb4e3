// Keeps libzstd's decoders of the pre-1.0 zstd formats (v0.5 to v0.7) out
// of the static launcher, about 90 KB: Debian builds libzstd with them, and
// its frame decoder refers to them for frames of those formats' magic
// numbers. The launcher never hands libzstd such a frame: the parallel path
// checks every frame's magic against the seek table first, the sequential
// one reads each frame's header with ZSTD_getFrameHeader, which refuses
// them ("Unknown frame descriptor"). Should one ever get through, stopping
// here is safer than decoding with half a library.
#include <cstdlib>

#define CORVANE_NO_LEGACY(name)         \
  extern "C" [[noreturn]] void name() { \
    abort();                            \
  }

CORVANE_NO_LEGACY(ZBUFFv05_createDCtx)
CORVANE_NO_LEGACY(ZBUFFv05_decompressContinue)
CORVANE_NO_LEGACY(ZBUFFv05_decompressInitDictionary)
CORVANE_NO_LEGACY(ZBUFFv05_freeDCtx)
CORVANE_NO_LEGACY(ZBUFFv06_createDCtx)
CORVANE_NO_LEGACY(ZBUFFv06_decompressContinue)
CORVANE_NO_LEGACY(ZBUFFv06_decompressInitDictionary)
CORVANE_NO_LEGACY(ZBUFFv06_freeDCtx)
CORVANE_NO_LEGACY(ZBUFFv07_createDCtx)
CORVANE_NO_LEGACY(ZBUFFv07_decompressContinue)
CORVANE_NO_LEGACY(ZBUFFv07_decompressInitDictionary)
CORVANE_NO_LEGACY(ZBUFFv07_freeDCtx)
CORVANE_NO_LEGACY(ZSTDv05_createDCtx)
CORVANE_NO_LEGACY(ZSTDv05_decompress_usingDict)
CORVANE_NO_LEGACY(ZSTDv05_findFrameSizeInfoLegacy)
CORVANE_NO_LEGACY(ZSTDv05_freeDCtx)
CORVANE_NO_LEGACY(ZSTDv05_getFrameParams)
CORVANE_NO_LEGACY(ZSTDv06_createDCtx)
CORVANE_NO_LEGACY(ZSTDv06_decompress_usingDict)
CORVANE_NO_LEGACY(ZSTDv06_findFrameSizeInfoLegacy)
CORVANE_NO_LEGACY(ZSTDv06_freeDCtx)
CORVANE_NO_LEGACY(ZSTDv06_getFrameParams)
CORVANE_NO_LEGACY(ZSTDv07_createDCtx)
CORVANE_NO_LEGACY(ZSTDv07_decompress_usingDict)
CORVANE_NO_LEGACY(ZSTDv07_findFrameSizeInfoLegacy)
CORVANE_NO_LEGACY(ZSTDv07_freeDCtx)
CORVANE_NO_LEGACY(ZSTDv07_getFrameParams)
