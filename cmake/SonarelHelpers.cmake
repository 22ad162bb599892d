# Small helpers shared by every folder of the tree.

# sonarel_add_test(NAME <name> LABELS <label>... SOURCES <file>... [LIBS <target>...] [ENV <VAR=value>...]
#                  [PROPERTIES <ctest property> <value>...])
# Builds one GoogleTest binary and registers it with CTest as one test under the given labels.
# The binary runs all its cases in one process: a process that loads the tensor library spends
# about a second in the dynamic loader before its first case, which per case would cost more
# than most cases themselves. A failure's output names the failing cases.
function(sonarel_add_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    SONAREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SONAREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
  if(T_ENV)
    # Quoted whole: a list of several variables stays one property value.
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# sonarel_add_subdirectory_if_present(<dir>): lets a folder be added before it has content.
function(sonarel_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# sonarel_use_torch_pch(<target>): compiles <target> with the shared precompiled torch header.
function(sonarel_use_torch_pch target)
  target_link_libraries(${target} PRIVATE ${TORCH_LIBRARIES})
  target_precompile_headers(${target} REUSE_FROM tessalin_torch_pch)
endfunction()

# sonarel_link_optional_dnnl(<target> <definition>): where oneDNN's development package is
# installed, links <target> to it and defines <definition> for its sources.
function(sonarel_link_optional_dnnl target definition)
  find_path(SONAREL_DNNL_INCLUDE dnnl.hpp)
  find_library(SONAREL_DNNL_LIBRARY dnnl)
  if(SONAREL_DNNL_INCLUDE AND SONAREL_DNNL_LIBRARY)
    target_compile_definitions(${target} PRIVATE ${definition})
    target_link_libraries(${target} PRIVATE ${SONAREL_DNNL_LIBRARY})
  endif()
endfunction()
