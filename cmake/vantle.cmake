# Helpers every module uses: one static library per module folder, one test
# executable per module (labelled for CTest), libFuzzer targets in the Fuzz build.

set(VANTLE_FUZZ OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Fuzz")
  set(VANTLE_FUZZ ON)
  set(VANTLE_BUILD_TESTS OFF)
  set(VANTLE_BUILD_BENCH OFF)
endif()

add_library(vantle_options INTERFACE)
target_compile_options(vantle_options INTERFACE -Wall -Wextra)
target_include_directories(vantle_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(vantle_options INTERFACE VANTLE_VERSION="${PROJECT_VERSION}")

set(_san "")
if(VANTLE_FUZZ)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_compile_options(vantle_options INTERFACE -O1 -g -fno-omit-frame-pointer
                         -fsanitize=fuzzer-no-link ${_san})
  target_link_options(vantle_options INTERFACE ${_san})
elseif(VANTLE_TSAN)
  set(_san -fsanitize=thread)
  # Line tables only: a report still names file and line, and full debug information at
  # -O1 (variable tracking) costs about a quarter of the TSan build's compile time.
  target_compile_options(vantle_options INTERFACE -O1 -g1 ${_san})
  target_link_options(vantle_options INTERFACE ${_san})
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # -O0 with line tables only: the sanitized build is what CI compiles from scratch on
  # two cores, and optimisation plus full debug info more than doubles its compile time.
  target_compile_options(vantle_options INTERFACE -O0 -g1 -fno-omit-frame-pointer ${_san})
  target_link_options(vantle_options INTERFACE ${_san})
endif()

# lld links the sanitized test programs about four times faster than the default
# linker, and links are a fifth of a clean Debug build. g++ builds only: the Fuzz
# build's clang keeps its default.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VANTLE_HAVE_LLD)
  if(VANTLE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Thin archives in the test builds: a module's library only points at its objects, so
# the sanitized objects (tens of MB each) are not copied a second time. The programs
# linked from them are the same.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Unity builds: each module's sources compile as one or a few translation units, so
# the standard library, fmt, GoogleTest and sanitizer code are parsed and generated
# once per module instead of once per file. A clean Debug build takes about 45 % less
# CPU time than per-file compilation with shared precompiled headers, which on top of
# unity builds saved no user time and cost system time. Names at namespace scope in a
# module's files (anonymous namespaces included) must therefore be distinct.
option(VANTLE_UNITY "Compile each module's sources together (unity builds)" ON)
set(VANTLE_UNITY_BATCH 16 CACHE STRING "Source files per unity translation unit")
if(VANTLE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns about a class with a member of a file-local type when the class is not in
  # the main file; in a unity build no source is, so the warning says nothing there.
  target_compile_options(vantle_options INTERFACE -Wno-subobject-linkage)
endif()

function(_vantle_unity target)
  if(VANTLE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTLE_UNITY_BATCH})
  endif()
endfunction()

# Shared precompiled headers: the standard library, fmt and (for tests) GoogleTest are
# compiled once per build into two headers that every module and every test reuses,
# instead of being parsed again in each of the few hundred unity translation units.
# A header gets a place here only when a large share of the tree includes it; a heavy
# header that a few modules use (Boost.Beast, nlohmann-json, protobuf) stays out of
# widely included headers instead. g++ only (the Fuzz build's clang keeps plain
# includes); every target that reuses one must have the same compile flags and
# definitions as its owner, which vantle_options and fmt give them.
option(VANTLE_PCH "Reuse shared precompiled headers in every module and test" ON)
set(VANTLE_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
    <thread> <unordered_map> <utility> <vector> <fmt/format.h>)
set(_vantle_pch OFF)
if(VANTLE_PCH AND NOT VANTLE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_vantle_pch ON)
endif()

# The owners of the two shared headers, made on first use (GoogleTest is found after
# this file is read).
function(_vantle_pch_owner owner)
  if(TARGET ${owner})
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/${owner}.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// Owner of a shared precompiled header.\n")
  endif()
  # The owner is compiled as its users are (-fPIC for shared modules, the default -fpie
  # for test programs), else g++ refuses the header and parses everything again.
  set(_kind STATIC)
  if(owner STREQUAL "vantle_pch_lib")
    set(_kind ${_vantle_lib_kind})
  endif()
  add_library(${owner} ${_kind} ${_src})
  # No per-target <name>_EXPORTS macro: it would differ between owner and users.
  set_target_properties(${owner} PROPERTIES DEFINE_SYMBOL "")
  set_target_properties(${owner} PROPERTIES EXCLUDE_FROM_ALL ON)
  target_link_libraries(${owner} PRIVATE vantle_options fmt::fmt)
  if(owner STREQUAL "vantle_pch_test")
    target_link_libraries(${owner} PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(${owner} PRIVATE ${VANTLE_PCH_HEADERS} <gtest/gtest.h>)
  else()
    target_precompile_headers(${owner} PRIVATE ${VANTLE_PCH_HEADERS})
  endif()
endfunction()

function(_vantle_pch target owner)
  if(_vantle_pch)
    _vantle_pch_owner(${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# Shared module libraries in the sanitized test builds: every test program linked the
# whole sanitized stack statically, so the programs held the same ASan/UBSan code and
# data many times over (about 80 MB each, over 10 GB a build) and each link copied it
# again. As shared objects each module is on disk once and a test's link is small. The
# Release build keeps static libraries, so the programs users run are unchanged.
set(_vantle_shared_default OFF)
if((CMAKE_BUILD_TYPE STREQUAL "Debug" OR VANTLE_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_vantle_shared_default ON)
endif()
option(VANTLE_SHARED_LIBS "Build module libraries as shared objects (sanitized test builds)"
       ${_vantle_shared_default})
set(_vantle_lib_kind STATIC)
if(VANTLE_SHARED_LIBS)
  set(_vantle_lib_kind SHARED)
endif()

# vantle_module(<target> SOURCES ... [DEPS ...] [PCH ...])
function(vantle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} ${_vantle_lib_kind} ${M_SOURCES})
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  target_link_libraries(${name} PUBLIC vantle_options ${M_DEPS})
  if(M_PCH)
    target_precompile_headers(${name} PRIVATE ${M_PCH})
  else()
    target_link_libraries(${name} PUBLIC fmt::fmt)
    _vantle_pch(${name} vantle_pch_lib)
  endif()
  _vantle_unity(${name})
endfunction()

# vantle_test(<target> SOURCES ... [DEPS ...] [LABELS unit|net|gui|slow ...] [TIMEOUT s])
# One GoogleTest executable, registered as one CTest test run from its source folder.
function(vantle_test name)
  if(NOT VANTLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vantle_options ${T_DEPS} fmt::fmt GTest::gmock GTest::gtest_main)
  _vantle_pch(${name} vantle_pch_test)
  _vantle_unity(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# vantle_fuzzer(<target> SOURCES ... [DEPS ...]): built only in the Fuzz configuration.
# The name ends in "_fuzzer": that is how scripts/fuzz finds every target.
function(vantle_fuzzer name)
  if(NOT name MATCHES "_fuzzer$")
    message(FATAL_ERROR "fuzz target ${name}: the name must end in _fuzzer")
  endif()
  if(NOT VANTLE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE vantle_options ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VANTLE_FUZZERS ${name})
endfunction()

# vantle_bench(<target> SOURCES ... [DEPS ...]): Google Benchmark programs.
function(vantle_bench name)
  if(NOT VANTLE_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE vantle_options ${B_DEPS} benchmark::benchmark)
endfunction()
