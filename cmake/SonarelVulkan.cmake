# The Vulkan device: whether it is built, and the compute shaders compiled into the libraries.
#
# SONAREL_WITH_VULKAN is on by default where the Vulkan headers (vulkan/vulkan.h) and glslc are
# found. No Vulkan library is linked: the loader is opened at run time, so a build with Vulkan
# still starts, and runs on the CPU, on a machine without it.

find_path(SONAREL_VULKAN_INCLUDE_DIR vulkan/vulkan.h)
find_program(SONAREL_GLSLC glslc)
if(SONAREL_VULKAN_INCLUDE_DIR AND SONAREL_GLSLC)
  set(sonarel_vulkan_found ON)
else()
  set(sonarel_vulkan_found OFF)
endif()
option(SONAREL_WITH_VULKAN "Build the Vulkan compute device (needs vulkan/vulkan.h and glslc)" ${sonarel_vulkan_found})
if(SONAREL_WITH_VULKAN AND NOT sonarel_vulkan_found)
  message(FATAL_ERROR "SONAREL_WITH_VULKAN is on, but the Vulkan headers (vulkan/vulkan.h, libvulkan-dev) "
                      "or glslc were not found")
endif()
if(NOT sonarel_vulkan_found)
  message(STATUS "Vulkan headers (libvulkan-dev) or glslc not found: building without the Vulkan device; "
                 "the model runs on the CPU")
elseif(NOT SONAREL_WITH_VULKAN)
  message(STATUS "SONAREL_WITH_VULKAN is off: building without the Vulkan device; the model runs on the CPU")
endif()

# Where shaders named by a relative path are found; also the include directory of every shader.
set(SONAREL_VULKAN_SHADER_DIR ${PROJECT_SOURCE_DIR}/tessalin/src/vulkan/shaders)

# sonarel_vulkan_shader(FILE <file.comp> [VARIANTS <suffix>:<define>[,<define>...]...] [REGISTRY <registry>])
# Adds a compute shader to a registry (by default the engine's, tessalin_vulkan_shaders, whose
# header is vulkan/shaders/shader_registry.hpp). A relative FILE is found in tessalin/src/vulkan/shaders/.
# Each variant is compiled with its defines (NAME or NAME=VALUE) and named <stem>_<suffix>;
# without VARIANTS the shader is compiled once and named <stem>. For example
#   sonarel_vulkan_shader(FILE linear_rows.comp VARIANTS "f16:WEIGHT_F16" "f32:")
# gives shaders::linear_rows_f16 and shaders::linear_rows_f32.
function(sonarel_vulkan_shader)
  cmake_parse_arguments(S "" "FILE;REGISTRY" "VARIANTS" ${ARGN})
  if(NOT S_FILE)
    message(FATAL_ERROR "sonarel_vulkan_shader: FILE is required")
  endif()
  if(NOT S_REGISTRY)
    set(S_REGISTRY tessalin_vulkan_shaders)
  endif()
  cmake_path(ABSOLUTE_PATH S_FILE BASE_DIRECTORY ${SONAREL_VULKAN_SHADER_DIR} NORMALIZE OUTPUT_VARIABLE file)
  cmake_path(GET file STEM stem)
  if(NOT S_VARIANTS)
    set(S_VARIANTS ":")
    set(plain ON)
  endif()
  foreach(variant IN LISTS S_VARIANTS)
    string(FIND "${variant}" ":" colon)
    if(colon LESS 0)
      message(FATAL_ERROR "sonarel_vulkan_shader(${S_FILE}): variant \"${variant}\" is not <suffix>:<defines>")
    endif()
    string(SUBSTRING "${variant}" 0 ${colon} suffix)
    math(EXPR after "${colon} + 1")
    string(SUBSTRING "${variant}" ${after} -1 defines)
    if(suffix STREQUAL "")
      set(name ${stem})
    else()
      set(name ${stem}_${suffix})
    endif()
    set_property(GLOBAL APPEND PROPERTY SONAREL_VULKAN_SHADERS_${S_REGISTRY} "${name}|${file}|${defines}")
  endforeach()
endfunction()

# sonarel_vulkan_shader_registry(<registry> HEADER <include path> NAMESPACE <namespace>)
# Makes the static library <registry> of every shader added to it so far: each compiled by glslc
# at build time (target environment Vulkan 1.1, optimised) and embedded as SPIR-V words, declared
# in the generated header as `extern const ShaderCode <name>;` in <namespace>.
function(sonarel_vulkan_shader_registry registry)
  cmake_parse_arguments(R "" "HEADER;NAMESPACE" "" ${ARGN})
  get_property(entries GLOBAL PROPERTY SONAREL_VULKAN_SHADERS_${registry})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${registry})
  set(declarations "")
  set(definitions "")
  set(compiled "")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(LENGTH fields field_count)
    set(define_flags "")
    if(field_count GREATER 2)
      list(GET fields 2 defines)
      string(REPLACE "," ";" defines "${defines}")
      foreach(define IN LISTS defines)
        if(NOT define STREQUAL "")
          list(APPEND define_flags "-D${define}")
        endif()
      endforeach()
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "the Vulkan shader ${name} is added to ${registry} twice")
    endif()
    list(APPEND names ${name})
    set(words ${out}/spirv/${name}.inc)
    add_custom_command(OUTPUT ${words}
      COMMAND ${SONAREL_GLSLC} --target-env=vulkan1.1 -O -I ${SONAREL_VULKAN_SHADER_DIR} ${define_flags}
              -mfmt=num -MD -MF ${words}.d -o ${words} ${file}
      DEPENDS ${file}
      DEPFILE ${words}.d
      COMMENT "Compiling the compute shader ${name}"
      VERBATIM)
    list(APPEND compiled ${words})
    string(APPEND declarations "extern const ShaderCode ${name};\n")
    string(APPEND definitions
      "namespace {\nconst std::uint32_t ${name}_words[] = {\n#include \"spirv/${name}.inc\"\n};\n}  // namespace\n"
      "const ShaderCode ${name}{\"${name}\", ${name}_words};\n\n")
  endforeach()
  file(GENERATE OUTPUT ${out}/${R_HEADER} CONTENT
"#pragma once\n\n// Generated by CMake (sonarel_vulkan_shader_registry): the compute shaders of ${registry}.\n\n\
#include \"vulkan/runtime/pipeline.hpp\"\n\nnamespace ${R_NAMESPACE} {\n\nusing tessalin::vulkan::ShaderCode;\n\n\
${declarations}\n}  // namespace ${R_NAMESPACE}\n")
  file(GENERATE OUTPUT ${out}/registry.cpp CONTENT
"// Generated by CMake (sonarel_vulkan_shader_registry): SPIR-V compiled from the shaders at build time.\n\n\
#include <cstdint>\n\n#include \"${R_HEADER}\"\n\nnamespace ${R_NAMESPACE} {\n\n${definitions}}  // namespace ${R_NAMESPACE}\n")
  add_library(${registry} STATIC ${out}/registry.cpp ${compiled})
  set_target_properties(${registry} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${registry} PUBLIC ${out})
  target_link_libraries(${registry} PUBLIC tessalin_vulkan_runtime)
endfunction()
