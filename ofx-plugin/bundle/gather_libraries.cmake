# Run by `cmake --install` once every component has put its files into the plug-in bundle:
# copies each library that a program, the plug-in, the colour bridge or the software Vulkan
# driver needs beyond the base set (base_libraries.cmake) into Contents/Linux-x86-64/lib, and
# gives the copies a run path relative to themselves, so that the bundle finds them wherever it
# is copied to. The bundle's own files carry their run paths from the build ($ORIGIN/lib,
# $ORIGIN/../lib for the driver).
#
# Expects ZELVIK_BUNDLE (the installed bundle's folder) and ZELVIK_PATCHELF (the program).
include(${CMAKE_CURRENT_LIST_DIR}/base_libraries.cmake)

file(REAL_PATH ${ZELVIK_BUNDLE} ZELVIK_BUNDLE)
set(arch ${ZELVIK_BUNDLE}/Contents/Linux-x86-64)
set(lib_dir ${arch}/lib)
set(executables "")
foreach(program ZelvikStudio ZelvikStudioWorker)
  if(EXISTS ${arch}/${program})
    list(APPEND executables ${arch}/${program})
  endif()
endforeach()
set(libraries "")
foreach(library libzelvik_ocio_bridge.so lvp/libvulkan_lvp.so)
  if(EXISTS ${arch}/${library})
    list(APPEND libraries ${arch}/${library})
  endif()
endforeach()
file(MAKE_DIRECTORY ${lib_dir})

# The driver names its libraries without a run path; it finds the carried copies through one.
if(EXISTS ${arch}/lvp/libvulkan_lvp.so)
  execute_process(COMMAND ${ZELVIK_PATCHELF} --set-rpath "\$ORIGIN/../lib" ${arch}/lvp/libvulkan_lvp.so
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "patchelf failed on the Vulkan driver")
  endif()
endif()

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${executables}
  LIBRARIES ${libraries}
  MODULES ${arch}/zelvik-ofx.ofx
  PRE_EXCLUDE_REGEXES ${ZELVIK_BUNDLE_BASE_LIBRARIES}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting)
list(SORT resolved)
if(unresolved)
  message(FATAL_ERROR "the bundle's files need libraries that are not found: ${unresolved}")
endif()

set(carried 0)
set(carried_bytes 0)
set(names "")
foreach(path IN LISTS resolved)
  # The bundle's own files (the bridge beside the editor) stay where they are.
  string(FIND "${path}" "${ZELVIK_BUNDLE}/" inside)
  if(inside EQUAL 0)
    continue()
  endif()
  # Under the name the files ask for (the resolved path is that name, often a link); the same
  # library may be found both under /lib and /usr/lib.
  get_filename_component(name ${path} NAME)
  if(name IN_LIST names)
    continue()
  endif()
  list(APPEND names ${name})
  # A copy from an earlier install stays while the system's file is not newer.
  file(REAL_PATH ${path} real)
  if(NOT EXISTS ${lib_dir}/${name} OR ${real} IS_NEWER_THAN ${lib_dir}/${name})
    file(COPY_FILE ${real} ${lib_dir}/${name})
    file(CHMOD ${lib_dir}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND ${ZELVIK_PATCHELF} --set-rpath "\$ORIGIN" ${lib_dir}/${name}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      file(REMOVE ${lib_dir}/${name})
      message(FATAL_ERROR "patchelf failed on ${name}")
    endif()
  endif()
  file(SIZE ${lib_dir}/${name} bytes)
  math(EXPR carried_bytes "${carried_bytes} + ${bytes}")
  math(EXPR carried "${carried} + 1")
endforeach()
# Copies that no file needs any more go.
file(GLOB present LIST_DIRECTORIES false RELATIVE ${lib_dir} ${lib_dir}/*)
foreach(name IN LISTS present)
  if(NOT name IN_LIST names)
    file(REMOVE ${lib_dir}/${name})
  endif()
endforeach()
math(EXPR carried_mib "${carried_bytes} / 1048576")
message(STATUS "Carried ${carried} libraries (${carried_mib} MiB) in ${lib_dir}")
