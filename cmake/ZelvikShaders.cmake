# Built-in shaders: GLSL (Vulkan dialect, #version 460) compiled to SPIR-V by glslc at build
# time and embedded in the program, so a shader that does not compile breaks the build.
#
#   zelvik_embed_shaders(<target>
#     NAMESPACE <c++ namespace>        e.g. zelvik::core::render
#     FUNCTION <name>                  generated function and header name
#     BASE_DIR <dir>                   keys are source paths relative to this folder ...
#     [GENERATED_DIR <dir>]            ... or, for sources under it, to this one
#     [KEY_PREFIX <text>] [KEY_SUFFIX <text>]   ... without extension, wrapped in these
#     [VARIANTS <suffix>|<NAME>=<value>[|<NAME>=<value>...]...]
#     SOURCES <file>...)
#
# Each source names its entry points in comment lines
#   // zelvik-entry: <name> <vertex|fragment|compute>
# and wraps each entry's `void main()` in `#ifdef ZELVIK_ENTRY_<name>`. Every entry is
# compiled separately with that macro defined. `#include "file"` works relative to the
# including file, and included files are tracked as dependencies. Code that includes "<FUNCTION>.hpp" gets
#   std::span<const zelvik::gpu::EmbeddedShader> <NAMESPACE>::<FUNCTION>();
# whose modules go to zelvik::gpu::shader_module_descriptor.
#
# With VARIANTS every source is compiled once more per variant, under the key
# <KEY_PREFIX><stem><suffix><KEY_SUFFIX>, with ZELVIK_VARIANT and the variant's macros defined:
# `:i2_d0|ZELVIK_IRIS_CROSSINGS=2|ZELVIK_DIRT_MAP=0` gives `<stem>:i2_d0`. The plain key is the
# build without any of them.

find_program(ZELVIK_GLSLC glslc REQUIRED)

function(zelvik_embed_shaders target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;BASE_DIR;GENERATED_DIR;KEY_PREFIX;KEY_SUFFIX"
                        "SOURCES;VARIANTS" ${ARGN})
  foreach(required NAMESPACE FUNCTION BASE_DIR SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "zelvik_embed_shaders(${target}): ${required} is required")
    endif()
  endforeach()
  get_filename_component(base_dir "${ARG_BASE_DIR}" ABSOLUTE)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/zelvik_shaders")
  set(spv_dir "${gen_dir}/${ARG_FUNCTION}")

  set(arrays "")
  set(tables "")
  set(rows "")
  set(outputs "")
  set(index 0)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    set(generated FALSE)
    if(ARG_GENERATED_DIR)
      set(generated_dir "${ARG_GENERATED_DIR}")
      cmake_path(IS_PREFIX generated_dir "${abs}" NORMALIZE generated)
    endif()
    if(generated)
      # Written by the configure step itself, which reruns when its generator changes.
      file(RELATIVE_PATH rel "${generated_dir}" "${abs}")
    else()
      file(RELATIVE_PATH rel "${base_dir}" "${abs}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
    endif()
    string(REGEX REPLACE "\\.[^./]*$" "" stem "${rel}")
    file(STRINGS "${abs}" entry_lines REGEX "^//[ \t]*zelvik-entry:")
    if(NOT entry_lines)
      message(FATAL_ERROR "${src}: no '// zelvik-entry: <name> <stage>' line")
    endif()
    # The plain build first (empty variant), then one per variant.
    foreach(variant IN ITEMS "" ${ARG_VARIANTS})
      set(suffix "")
      set(defines "")
      if(NOT variant STREQUAL "")
        if(NOT variant MATCHES "^([^|]+)((\\|[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_]*)+)$")
          message(FATAL_ERROR "zelvik_embed_shaders(${target}): malformed variant '${variant}'")
        endif()
        set(suffix "${CMAKE_MATCH_1}")
        string(SUBSTRING "${CMAKE_MATCH_2}" 1 -1 macros)
        string(REPLACE "|" ";" macro_list "${macros}")
        set(defines "-DZELVIK_VARIANT")
        foreach(macro IN LISTS macro_list)
          list(APPEND defines "-D${macro}")
        endforeach()
      endif()
      set(key "${ARG_KEY_PREFIX}${stem}${suffix}${ARG_KEY_SUFFIX}")
      set(entries "")
      foreach(line IN LISTS entry_lines)
        if(NOT line MATCHES "zelvik-entry:[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+(vertex|fragment|compute)")
          message(FATAL_ERROR "${src}: malformed entry line '${line}'")
        endif()
        set(name "${CMAKE_MATCH_1}")
        set(stage "${CMAKE_MATCH_2}")
        if(stage STREQUAL "vertex")
          set(glslc_stage vert)
          set(cxx_stage Vertex)
        elseif(stage STREQUAL "fragment")
          set(glslc_stage frag)
          set(cxx_stage Fragment)
        else()
          set(glslc_stage comp)
          set(cxx_stage Compute)
        endif()
        string(MAKE_C_IDENTIFIER "${stem}${suffix}_${name}" ident)
        set(out "${spv_dir}/${ident}.spv.inc")
        add_custom_command(
          OUTPUT "${out}"
          COMMAND "${CMAKE_COMMAND}" -E make_directory "${spv_dir}"
          COMMAND "${ZELVIK_GLSLC}" --target-env=vulkan1.3 -fshader-stage=${glslc_stage}
                  "-DZELVIK_ENTRY_${name}" ${defines} -O -mfmt=num -MD -MF "${out}.d" -o "${out}" "${abs}"
          DEPENDS "${abs}"
          DEPFILE "${out}.d"
          COMMENT "Compiling shader ${key} (${name})"
          VERBATIM)
        list(APPEND outputs "${out}")
        string(APPEND arrays "constexpr uint32_t k_${ident}[] = {\n#include \"${out}\"\n};\n")
        string(APPEND entries "    {\"${name}\", zelvik::gpu::ShaderStage::${cxx_stage}, k_${ident}},\n")
      endforeach()
      string(APPEND tables "constexpr zelvik::gpu::SpirvEntry k_entries_${index}[] = {\n${entries}};\n")
      string(APPEND rows "    {\"${key}\", k_entries_${index}},\n")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()

  set(header "${gen_dir}/${ARG_FUNCTION}.hpp")
  set(source "${gen_dir}/${ARG_FUNCTION}.cpp")
  file(CONFIGURE OUTPUT "${header}" CONTENT "// Generated by zelvik_embed_shaders; do not edit.
#pragma once
#include <span>
#include \"platform/gpu/shader.hpp\"
namespace ${ARG_NAMESPACE} {
std::span<const zelvik::gpu::EmbeddedShader> ${ARG_FUNCTION}();
}
")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Generated by zelvik_embed_shaders; do not edit.
#include \"${ARG_FUNCTION}.hpp\"
#include <cstdint>
namespace {
${arrays}
${tables}
constexpr zelvik::gpu::EmbeddedShader k_shaders[] = {
${rows}};
}  // namespace
namespace ${ARG_NAMESPACE} {
std::span<const zelvik::gpu::EmbeddedShader> ${ARG_FUNCTION}() { return k_shaders; }
}
")
  target_sources(${target} PRIVATE "${source}" ${outputs})
  target_include_directories(${target} PUBLIC "${gen_dir}")
endfunction()
