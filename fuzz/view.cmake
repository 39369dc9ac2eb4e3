corvane_fuzzer(fuzz_view_table ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_view_table.cpp LIBS corvane_view_table)
