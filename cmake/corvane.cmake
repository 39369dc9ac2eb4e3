# Helpers shared by the areas of the build.

# corvane_shipped_cxx_flags: the C++ flags of everything that ships (the
# static launcher, the libraries and the tools), set here once: no
# exceptions, no RTTI. Tests
# and benchmarks keep the language whole (GoogleTest needs exceptions).
add_library(corvane_shipped_cxx_flags INTERFACE)
target_compile_options(corvane_shipped_cxx_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# corvane_library(NAME SOURCES...): a static library whose public header
# directories are the repository root and base/, so code includes "xz/xz.h",
# "tar/tar.h" and the base library's "posix/fd.h".
# The libraries go into the static launcher: they take the shipped flags.
function(corvane_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES CORVANE_LIBRARY ON)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/base)
  target_link_libraries(${name} PRIVATE corvane_shipped_cxx_flags)
  # Coverage feedback for the fuzzers must come from the libraries themselves.
  if(CORVANE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# corvane_gtest(NAME SOURCES... [LIBS libs...] [TIMEOUT seconds] [SLOW regex...]):
# a GoogleTest executable whose every case is a CTest entry of its own,
# "NAME.Suite.Case" (so `ctest -R Case` runs one and `ctest -j` spreads a big
# binary's cases), labelled NAME, and slow too when its name matches a SLOW
# regex. TIMEOUT is each case's (default 600 s). The cases are listed when
# ctest runs (PRE_TEST: a cross build's binaries then run under qemu-user,
# never during the build). Tests find the repository and the build tree
# through CORVANE_SOURCE_DIR / CORVANE_BIN_DIR.
include(GoogleTest)
function(corvane_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;SLOW" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_gtest_main)
  # Apart from the programs in bin/, which are what a user runs.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    CORVANE_ARCH="${CORVANE_ARCH}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_LIST ${name}_cases
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES)
  # Read by ctest after the cases are listed: their properties, set here
  # where a list (the environment, the labels) needs no escaping.
  set(env "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
          "CORVANE_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" "CORVANE_ARCH=${CORVANE_ARCH}")
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE ${props} "foreach(t IN LISTS ${name}_cases)
  set(labels ${name})
  foreach(re IN ITEMS ${T_SLOW})
    if(t MATCHES \"^${name}\\\\.\${re}\")
      list(APPEND labels slow)
      break()
    endif()
  endforeach()
  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\" LABELS \"\${labels}\"
                       TIMEOUT ${T_TIMEOUT})
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# corvane_fuzzer(NAME SOURCES... [LIBS libs...]): a libFuzzer target.
function(corvane_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# corvane_library_sources(OUT targets...): the sources, as absolute paths, of
# the given corvane libraries and of every corvane library they link, each
# once; for a program that builds them again with other flags (the launcher
# on musl). Libraries not made by corvane_library (libzstd, threads) are left
# to the caller.
function(corvane_library_sources out)
  set(todo ${ARGN})
  set(seen)
  set(sources)
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(made_here ${t} CORVANE_LIBRARY)
    if(NOT made_here)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(files ${t} SOURCES)
    foreach(f ${files})
      if(NOT IS_ABSOLUTE ${f})
        set(f ${dir}/${f})
      endif()
      list(APPEND sources ${f})
    endforeach()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
