# qv_library(<name> SOURCES ... [DEPS ...])
#   A static library target qv_<name> whose headers are included as "platform/<lib>/x.h" or
#   "internal/<pkg>/x.h" from the source root.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [LABEL unit|netns|interop] [TIMEOUT s])
#   A GoogleTest binary registered with CTest as one test carrying the label.
function(qv_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY QV_TESTS_${ARG_LABEL} ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Instrumented, a namespace or interop test's daemons and peers keep about two cores busy;
  # counting them as one lets ctest -j starve their timers.
  if(QV_SANITIZE AND NOT ARG_LABEL STREQUAL "unit")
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
