# corvane_musl: the static launcher's C library, Debian's musl (musl-dev, and
# musl-dev:arm64 for the cross build), made for small static programs: the
# launcher links against it alone, some 60 KB of it, where a static glibc
# brings 760 KB (stdio with locales and wide characters, the dynamic loader
# for NSS and iconv). Everything else in the build keeps glibc.
#
# The launcher's C++ takes libstdc++'s headers (templates and inline code
# only: the launcher needs none of its library) over musl's C headers, and
# is linked with -nostdlib: musl's start files, its libc.a and libgcc.
set(CORVANE_MUSL_TRIPLE ${CORVANE_ARCH}-linux-musl)
find_path(CORVANE_MUSL_INCLUDE stdio.h PATHS /usr/include/${CORVANE_MUSL_TRIPLE}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(CORVANE_MUSL_LIB libc.a PATHS /usr/lib/${CORVANE_MUSL_TRIPLE}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT CORVANE_MUSL_INCLUDE OR NOT CORVANE_MUSL_LIB)
  message(FATAL_ERROR "musl for ${CORVANE_ARCH} not found: run scripts/install-deps.sh (musl-dev)")
endif()

# The compiler's own directories: libstdc++'s headers, its intrinsics and
# freestanding headers, libgcc and the C++ runtime's start files.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE cxx_search RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot ask ${CMAKE_CXX_COMPILER} for its include directories")
endif()
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
       cxx_search "${cxx_search}")
string(REPLACE "\n" ";" cxx_search "${cxx_search}")
set(CORVANE_MUSL_CXX_INCLUDES)
foreach(dir ${cxx_search})
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    get_filename_component(dir "${dir}" REALPATH)
    list(APPEND CORVANE_MUSL_CXX_INCLUDES ${dir})
  endif()
endforeach()
foreach(what include libgcc crtbeginT crtend)
  if(what STREQUAL libgcc)
    set(ask -print-libgcc-file-name)
  elseif(what STREQUAL include)
    set(ask -print-file-name=include)
  else()
    set(ask -print-file-name=${what}.o)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${ask} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${ask}: no such file (${path})")
  endif()
  set(CORVANE_MUSL_GCC_${what} ${path})
endforeach()

# musl carries no kernel headers; the few the launcher includes (struct
# statx) come from the toolchain's, alone in a directory of their own so
# that no glibc header is found by mistake.
find_path(CORVANE_KERNEL_HEADERS linux/stat.h)
find_path(CORVANE_KERNEL_ASM asm/unistd.h PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT CORVANE_KERNEL_HEADERS OR NOT CORVANE_KERNEL_ASM)
  message(FATAL_ERROR "the kernel's headers not found: run scripts/install-deps.sh")
endif()
set(kernel_dir ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${kernel_dir})
file(CREATE_LINK ${CORVANE_KERNEL_HEADERS}/linux ${kernel_dir}/linux SYMBOLIC)
file(CREATE_LINK ${CORVANE_KERNEL_HEADERS}/asm-generic ${kernel_dir}/asm-generic SYMBOLIC)
file(CREATE_LINK ${CORVANE_KERNEL_ASM}/asm ${kernel_dir}/asm SYMBOLIC)

add_library(corvane_musl INTERFACE)
set(cxx_includes)
foreach(dir ${CORVANE_MUSL_CXX_INCLUDES})
  list(APPEND cxx_includes "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${dir}>")
endforeach()
# libstdc++'s configuration headers test glibc's version with
# __GLIBC_PREREQ, which musl does not define.
target_compile_options(corvane_musl INTERFACE -nostdinc ${cxx_includes}
  "SHELL:-isystem ${CORVANE_MUSL_INCLUDE}" "SHELL:-isystem ${CORVANE_MUSL_GCC_include}"
  "SHELL:-isystem ${kernel_dir}" "$<$<COMPILE_LANGUAGE:CXX>:-D__GLIBC_PREREQ(maj,min)=0>")
target_link_options(corvane_musl INTERFACE -nostdlib -static
  ${CORVANE_MUSL_LIB}/crt1.o ${CORVANE_MUSL_LIB}/crti.o ${CORVANE_MUSL_GCC_crtbeginT})
target_link_libraries(corvane_musl INTERFACE -Wl,--start-group ${CORVANE_MUSL_LIB}/libc.a
  ${CORVANE_MUSL_GCC_libgcc} -Wl,--end-group ${CORVANE_MUSL_GCC_crtend} ${CORVANE_MUSL_LIB}/crtn.o)
