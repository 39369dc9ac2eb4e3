# fuzz_xz_dec: xz_dec_run over every mode with random window cuts.
corvane_fuzzer(fuzz_xz_dec ${CMAKE_CURRENT_LIST_DIR}/fuzz_xz_dec.cpp LIBS corvane_xz)
# fuzz_xz_blocks: layout, block records and block decoding against xz_dec_run.
corvane_fuzzer(fuzz_xz_blocks ${CMAKE_CURRENT_LIST_DIR}/fuzz_xz_blocks.cpp LIBS corvane_xz)
