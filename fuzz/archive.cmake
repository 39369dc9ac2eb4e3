# fuzz_archive_source: the archive source's parallel path against its
# sequential one, with random thread counts and read sizes.
corvane_fuzzer(fuzz_archive_source ${CMAKE_CURRENT_LIST_DIR}/fuzz_archive_source.cpp
               LIBS corvane_archive)
