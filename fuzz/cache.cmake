corvane_fuzzer(fuzz_cache_record ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cache_record.cpp LIBS corvane_cache)
