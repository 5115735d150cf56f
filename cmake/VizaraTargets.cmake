# Targets are made from the files of a folder, so adding a file needs no edit here.

add_library(vz_warnings INTERFACE)
target_compile_options(vz_warnings INTERFACE -Wall -Wextra -Werror)
# g++ 12 at -O3 reports overlapping copies inside the standard library's string
# concatenation ("x" + text) wherever it inlines it, where none can happen; the
# sanitizer build still catches a real overlap when it runs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vz_warnings INTERFACE -Wno-restrict)
endif()

# A test's time limit; the sanitizers make every test two to four times slower.
if(VIZARA_SANITIZE)
  set(VZ_TEST_TIMEOUT 1800)
else()
  set(VZ_TEST_TIMEOUT 600)
endif()

# vz_library(<name> DIR <folder> [DIRS <more folders...>] [FLAT] DEPS <targets...>
#            [EXCLUDE <subfolders...>])
# The folders are globbed recursively, unless FLAT is given: then only the files directly
# in them count, so that a library of its own can live in a subfolder. EXCLUDE leaves out
# subfolders that form libraries of their own (a program's window classes, which alone
# link Qt).
function(vz_library name)
  cmake_parse_arguments(A "FLAT" "DIR" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir ${A_DIR} ${A_DIRS})
    if(A_FLAT)
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  foreach(sub ${A_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${A_DIR}/${sub}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE vz_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vz_program(<name> DIR <folder> DEPS <targets...>): a program made of the files of a
# folder, built into bin/ of the build tree.
function(vz_program name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vz_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# vz_tests(DIR <folder> LABEL <label> LIBS <targets...> [ENVIRONMENT <NAME=value...>])
# One executable and one CTest test per *_test.cpp; files named *_mp_test.cpp start
# processes of their own and also carry the label "multiprocess".
function(vz_tests)
  cmake_parse_arguments(A "" "DIR;LABEL" "LIBS;ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${A_LABEL}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${A_LIBS} vz_testsupport GTest::gtest GTest::gtest_main vz_warnings)
    add_test(NAME ${target} COMMAND ${target})
    set(labels ${A_LABEL})
    if(base MATCHES "_mp_test$")
      list(APPEND labels multiprocess)
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT ${VZ_TEST_TIMEOUT})
    if(A_ENVIRONMENT)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
    endif()
  endforeach()
endfunction()

# vz_remote_suite(DIR <folder> LABEL <label> LIBS <targets...> TESTS <base names...>)
# A second CTest test per listed test file, label "remote-suite", running the file's
# own executable (made by vz_tests) with VIZARA_REMOTE_SUITE=1, so that its shared
# fixture works through a loopback server. The executable is built once, with
# VIZARA_REMOTE_SUITE_BUILD and the server; without the variable it runs locally.
function(vz_remote_suite)
  cmake_parse_arguments(A "" "DIR;LABEL" "LIBS;TESTS" ${ARGN})
  foreach(base ${A_TESTS})
    set(target ${A_LABEL}_${base})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "vz_remote_suite: no test executable ${target}")
    endif()
    target_compile_definitions(${target} PRIVATE VIZARA_REMOTE_SUITE_BUILD=1)
    target_link_libraries(${target} PRIVATE vz_server)
    add_test(NAME ${target}_remote COMMAND ${target})
    set_tests_properties(${target}_remote PROPERTIES LABELS "remote-suite" TIMEOUT ${VZ_TEST_TIMEOUT}
                         ENVIRONMENT "VIZARA_REMOTE_SUITE=1")
  endforeach()
endfunction()

# vz_fuzzers(DIR <folder> LIBS <targets...>): one libFuzzer executable per *_fuzz.cpp.
function(vz_fuzzers)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_link_libraries(${base} PRIVATE ${A_LIBS} vz_warnings)
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
