# The *_internal targets: these fuzzers reach a layer's private headers.
# The producer's ELF dynamic-section reader and loader-cache parser on
# arbitrary bytes.
corvane_fuzzer(fuzz_corvane_elf ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_elf.cpp
               LIBS corvane_resolve_internal)
# The archive reader behind corvane list and extract, on arbitrary sections
# (attached with the section writer's one-call form).
corvane_fuzzer(fuzz_corvane_archive ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_archive.cpp
               LIBS corvane_inspect corvane_elfedit_internal)
# The splitter of --trace's ARGS, on arbitrary text.
corvane_fuzzer(fuzz_trace_words ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_trace_words.cpp
               LIBS corvane_trace_internal)
