# The producer's ELF dynamic-section reader and resolver on arbitrary bytes.
corvane_fuzzer(fuzz_corvane_elf ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_elf.cpp
               LIBS corvane_producer)
# The archive reader behind corvane list and extract, on arbitrary sections.
corvane_fuzzer(fuzz_corvane_archive ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_archive.cpp
               LIBS corvane_producer)
# The splitter of --trace's ARGS, on arbitrary text.
corvane_fuzzer(fuzz_trace_words ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_trace_words.cpp
               LIBS corvane_trace)
