# xz-bench: corvane's xz decoder against liblzma (bench/xz-decode.sh runs it).
find_package(LibLZMA REQUIRED)
add_executable(xz-bench ${CMAKE_CURRENT_LIST_DIR}/xz_bench.cpp)
target_link_libraries(xz-bench PRIVATE corvane_xz LibLZMA::LibLZMA)
