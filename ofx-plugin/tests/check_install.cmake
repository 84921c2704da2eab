# Checks the layout of the installed plug-in bundle BUNDLE: the plug-in, its programs, the
# presets folder, the software Vulkan driver beside a manifest that names it relative to
# itself, and the libraries the bundle carries.
set(arch ${BUNDLE}/Contents/Linux-x86-64)
foreach(path zelvik-ofx.ofx ZelvikStudioWorker ZelvikStudio libzelvik_ocio_bridge.so lvp/lvp-icd.json
             lvp/libvulkan_lvp.so)
  if(NOT EXISTS ${arch}/${path} OR IS_DIRECTORY ${arch}/${path} OR IS_SYMLINK ${arch}/${path})
    message(FATAL_ERROR "missing Contents/Linux-x86-64/${path} in the installed bundle")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${BUNDLE}/Contents/Resources/presets)
  message(FATAL_ERROR "missing Contents/Resources/presets in the installed bundle")
endif()
file(READ ${arch}/lvp/lvp-icd.json manifest)
string(JSON library GET "${manifest}" ICD library_path)
if(NOT library STREQUAL "./libvulkan_lvp.so")
  message(FATAL_ERROR "the driver manifest names ${library}, not the driver beside it")
endif()
file(GLOB carried LIST_DIRECTORIES false ${arch}/lib/*.so*)
if(NOT carried)
  message(FATAL_ERROR "the installed bundle carries no libraries in Contents/Linux-x86-64/lib")
endif()
