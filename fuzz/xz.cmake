# fuzz_xz_dec: xz_dec_run over every mode with random window cuts.
corvane_fuzzer(fuzz_xz_dec ${CMAKE_CURRENT_LIST_DIR}/fuzz_xz_dec.cpp LIBS corvane_xz)
