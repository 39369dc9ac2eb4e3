# corvane_zstd_decoder: libzstd's decoder alone, built for the static
# launcher from Debian's source of the installed libzstd-dev (Debian's
# patches applied; scripts/install-deps.sh unpacks it): no compressor, no
# dictionary builder, no decoders of the pre-1.0 formats, no tracing hooks.
# The producer and the tests keep Debian's built library (corvane_libzstd).
set(CORVANE_ZSTD_SOURCE /usr/local/src/corvane/zstd CACHE PATH
    "Debian's libzstd source tree, as scripts/install-deps.sh unpacks it")
set(zstd_lib ${CORVANE_ZSTD_SOURCE}/lib)
if(NOT EXISTS ${zstd_lib}/zstd.h OR NOT EXISTS ${zstd_lib}/decompress/zstd_decompress.c)
  message(FATAL_ERROR "libzstd's source not in ${CORVANE_ZSTD_SOURCE}: run scripts/install-deps.sh")
endif()
set(zstd_sources
  ${zstd_lib}/common/entropy_common.c ${zstd_lib}/common/error_private.c
  ${zstd_lib}/common/fse_decompress.c ${zstd_lib}/common/xxhash.c ${zstd_lib}/common/zstd_common.c
  ${zstd_lib}/decompress/huf_decompress.c ${zstd_lib}/decompress/zstd_ddict.c
  ${zstd_lib}/decompress/zstd_decompress.c ${zstd_lib}/decompress/zstd_decompress_block.c)
set(zstd_asm)
if(CORVANE_ARCH STREQUAL "x86_64")
  # The Huffman decoder's loops in assembly, as in Debian's library.
  enable_language(ASM)
  list(APPEND zstd_sources ${zstd_lib}/decompress/huf_decompress_amd64.S)
endif()
add_library(corvane_zstd_decoder STATIC ${zstd_sources})
target_compile_definitions(corvane_zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0
                           XXH_NAMESPACE=ZSTD_)
# Not our code: built as its authors write it, without our warnings.
target_compile_options(corvane_zstd_decoder PRIVATE -w)
target_include_directories(corvane_zstd_decoder SYSTEM PUBLIC ${zstd_lib})
target_compile_options(corvane_zstd_decoder PRIVATE $<TARGET_PROPERTY:corvane_musl,INTERFACE_COMPILE_OPTIONS>)
