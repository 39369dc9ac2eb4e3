# The producer's ELF dynamic-section reader and resolver on arbitrary bytes;
# its sources are compiled in so that they carry the fuzzer's coverage.
set(_corvane_src ${CMAKE_SOURCE_DIR}/tools/corvane)
corvane_fuzzer(fuzz_corvane_elf ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_elf.cpp
               ${_corvane_src}/elf_dynamic.cpp ${_corvane_src}/resolver.cpp
               ${_corvane_src}/file_map.cpp ${_corvane_src}/rooted_path.cpp)
target_include_directories(fuzz_corvane_elf PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fuzz_corvane_elf PRIVATE -fno-exceptions -fno-rtti)
# The archive reader behind corvane list and extract, on arbitrary sections.
corvane_fuzzer(fuzz_corvane_archive ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corvane_archive.cpp
               LIBS corvane_producer)
