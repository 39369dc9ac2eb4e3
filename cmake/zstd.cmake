# corvane_libzstd: Debian's static libzstd (not code of ours): the launcher
# links it statically, and so does everything else for one library across
# builds.
# The cross build takes the arm64 package's copy from its multiarch
# directory, outside the toolchain's root.
if(CMAKE_CROSSCOMPILING)
  find_library(CORVANE_ZSTD_LIBRARY NAMES libzstd.a
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/aarch64-linux-gnu
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_library(CORVANE_ZSTD_LIBRARY NAMES libzstd.a zstd)
endif()
find_path(CORVANE_ZSTD_INCLUDE zstd.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT CORVANE_ZSTD_LIBRARY OR NOT CORVANE_ZSTD_INCLUDE)
  message(FATAL_ERROR "libzstd not found: run scripts/install-deps.sh (libzstd-dev)")
endif()
add_library(corvane_libzstd INTERFACE)
target_link_libraries(corvane_libzstd INTERFACE ${CORVANE_ZSTD_LIBRARY})
target_include_directories(corvane_libzstd SYSTEM INTERFACE ${CORVANE_ZSTD_INCLUDE})
