corvane_fuzzer(fuzz_view_table ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_view_table.cpp LIBS corvane_view_redirection)
corvane_fuzzer(fuzz_view_record ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_view_record.cpp LIBS corvane_view_record)
