# GoogleTest is built from Debian's source package (/usr/src/googletest) so the
# same code serves native, cross and sanitizer builds alike.
set(CORVANE_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
# GoogleTest's own code is not ours to keep warning-free.
set(_corvane_saved_opts "${CMAKE_CXX_FLAGS}")
add_subdirectory(${CORVANE_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -w -Wno-error)
  endif()
endforeach()
add_library(corvane_gtest_main INTERFACE)
target_link_libraries(corvane_gtest_main INTERFACE gtest_main gtest)
