# fuzz_archive_source: the archive source's parallel path against its
# sequential one, with random thread counts and read sizes.
corvane_fuzzer(fuzz_archive_source ${CMAKE_CURRENT_LIST_DIR}/fuzz_archive_source.cpp
               LIBS corvane_archive)
# fuzz_archive_structure: the blocks and frames corvane info reads, and the
# search for a damaged frame.
corvane_fuzzer(fuzz_archive_structure ${CMAKE_CURRENT_LIST_DIR}/fuzz_archive_structure.cpp
               LIBS corvane_archive)
