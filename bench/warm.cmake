# exec-floor: a static program that only sets two variables and execs, the
# floor of a warm start (bench/warm.sh runs it).
add_executable(exec-floor ${CMAKE_CURRENT_LIST_DIR}/exec_floor.c)
target_link_options(exec-floor PRIVATE -static)
