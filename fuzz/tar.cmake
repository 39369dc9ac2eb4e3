corvane_fuzzer(fuzz_tar_read ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tar_read.cpp LIBS corvane_tar)
corvane_fuzzer(fuzz_tar_extract ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tar_extract.cpp LIBS corvane_tar)
