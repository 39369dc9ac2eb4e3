corvane_fuzzer(fuzz_elf ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_elf.cpp LIBS corvane_elf)
