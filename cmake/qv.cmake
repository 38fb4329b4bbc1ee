# Test code (test binaries and the libraries only tests link) is built for a short compile: without
# optimisation in the test tree, where what it tests stays at -O2 (the largest test sources compile
# in 60-80 % of their -O1 time), at -O1 in the benchmarks' tree, whose helpers build large maps,
# and in the sanitizer tree without UBSan's dynamic-type, null and alignment checks on every call
# and access (they took 40 % of a test source's compile there); ASan and the rest of UBSan stay
# on, and product code keeps all. The sanitizer tree also leaves line tables out of test code (a
# quarter of its compile): a report still names the test's functions, and every product frame
# keeps its file and line.
function(qv_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0> $<$<CONFIG:Release>:-O1>)
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr,null,alignment -g0)
  endif()
  # With the framework's headers precompiled, GCC 12 at -O1/-O2 no longer treats the standard
  # library's inlined string copies as system code and reports them as reads and writes past the
  # short-string buffer: false positives of that version, and the sanitizer build checks bounds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
  endif()
endfunction()

# qv_library(<name> [TEST_CODE] SOURCES ... [DEPS ...])
#   A static library target qv_<name> whose headers are included as "platform/<lib>/x.h" or
#   "internal/<pkg>/x.h" from the source root. TEST_CODE: only tests link it.
function(qv_library name)
  cmake_parse_arguments(ARG "TEST_CODE" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_TEST_CODE)
    qv_test_code(qv_${name})
  endif()
endfunction()

# The test framework's headers, parsed once for every test binary rather than once per source
# (about 2 s of each test source's compile): an executable of its own, so the precompiled header
# is built with the test binaries' code model and flags.
if(NOT TARGET qv_test_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qv_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(qv_test_pch ${CMAKE_BINARY_DIR}/qv_test_pch.cpp)
  target_link_libraries(qv_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(qv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  qv_test_code(qv_test_pch)
endif()

# qv_test_binary(<binary> [DEPS ...])
#   One GoogleTest executable that several qv_test(... BINARY <binary>) share: their sources
#   compile together and link once, and each stays its own CTest test. Besides a folder's tests,
#   the small test programs of a layer share one (platform_tests, internal_tests, program_tests
#   for the programs, fixtures and scripts, demo_tests, app_qt_tests): compiled apart, each
#   source paid the framework's and the standard library's instantiations again (about 2 s).
function(qv_test_binary name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name})
  qv_test_target(${name} "${ARG_DEPS}")
endfunction()

function(qv_test_target target deps)
  target_link_libraries(${target} PRIVATE ${deps} GTest::gmock GTest::gtest GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  qv_test_code(${target})
endfunction()

# The --gtest_filter that selects the suites defined in sources, into out_var; a suite that
# another test of the same binary defines is an error, as is a source list without a suite.
function(qv_test_filter out_var binary test)
  set(patterns "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    file(STRINGS ${abs} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^([A-Z_]+)\\(([A-Za-z0-9_]+),")
        message(FATAL_ERROR "${abs}: no suite name on the line: ${line}")
      endif()
      set(kind ${CMAKE_MATCH_1})
      set(suite ${CMAKE_MATCH_2})
      get_property(owner GLOBAL PROPERTY QV_SUITE_${binary}_${suite})
      if(owner AND NOT owner STREQUAL test)
        message(FATAL_ERROR "${abs}: suite ${suite} is also defined by ${owner} in ${binary}")
      endif()
      set_property(GLOBAL PROPERTY QV_SUITE_${binary}_${suite} ${test})
      # Instances of a parameterised suite are named Prefix/Suite.Test/N, of a typed suite
      # Suite/N.Test or Prefix/Suite/N.Test.
      if(kind STREQUAL "TEST_P")
        list(APPEND patterns "${suite}.*" "*/${suite}.*")
      elseif(kind STREQUAL "TYPED_TEST")
        list(APPEND patterns "${suite}/*")
      elseif(kind STREQUAL "TYPED_TEST_P")
        list(APPEND patterns "*/${suite}/*")
      else()
        list(APPEND patterns "${suite}.*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  if(NOT patterns)
    message(FATAL_ERROR "${test}: no test suite found in ${ARGN}")
  endif()
  string(JOIN ":" filter ${patterns})
  set(${out_var} "--gtest_filter=${filter}" PARENT_SCOPE)
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [LABEL unit|netns|interop] [TIMEOUT s] [BINARY <binary>]
#         [WAITS])
#   A GoogleTest binary registered with CTest as one test carrying the label. With BINARY, the
#   sources and DEPS go into that shared binary (qv_test_binary, made by the first test that
#   names it unless its folder made it) instead, and the test runs it with a filter of the suites
#   its sources define. WAITS: a namespace or interop test that spends its time waiting on
#   protocol timers and peers (measured at 0.1-0.4 of a processor over its run, instrumented
#   too), which counts one processor instead of two.
function(qv_test name)
  cmake_parse_arguments(ARG "WAITS" "LABEL;TIMEOUT;BINARY" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_BINARY)
    if(NOT TARGET ${ARG_BINARY})
      qv_test_binary(${ARG_BINARY})
    endif()
    target_sources(${ARG_BINARY} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${ARG_BINARY} PRIVATE ${ARG_DEPS})
    qv_test_filter(filter ${ARG_BINARY} ${name} ${ARG_SOURCES})
    add_test(NAME ${name} COMMAND ${ARG_BINARY} ${filter})
    set(target ${ARG_BINARY})
  else()
    add_executable(${name} ${ARG_SOURCES})
    qv_test_target(${name} "${ARG_DEPS}")
    add_test(NAME ${name} COMMAND ${name})
    set(target ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_TESTS_${ARG_LABEL} ${target})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # A namespace or interop test's daemons and peers can keep two cores busy at once; counting them
  # as one lets ctest -j starve their timers, instrumented or not.
  if(NOT ARG_LABEL STREQUAL "unit" AND NOT ARG_WAITS)
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
endfunction()

# qv_embed(<out_var> NAMESPACE <ns> FUNCTION <fn> BASE <dir> FILES ...)
#   Generates a source defining `std::span<const qv::EmbeddedFile> <ns>::<fn>()` holding the files
#   (named relative to BASE) and stores its path in out_var; add it to a library's sources.
function(qv_embed out_var)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_embedded.cpp)
  set(abs "")
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(a ${f} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  get_filename_component(base ${ARG_BASE} ABSOLUTE)
  string(REPLACE ";" "|" files_arg "${abs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION}
            -DBASE=${base} "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding files for ${ARG_NAMESPACE}::${ARG_FUNCTION}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
