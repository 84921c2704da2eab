# Installs the build into PREFIX and checks that the plug-in bundle carries the bridge (and not
# the test stub) beside its programs.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Unspecified
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(folder ${PREFIX}/zelvik-ofx.ofx.bundle/Contents/Linux-x86-64)
if(NOT EXISTS ${folder}/libzelvik_ocio_bridge.so OR IS_SYMLINK ${folder}/libzelvik_ocio_bridge.so)
  message(FATAL_ERROR "the installed bundle holds no libzelvik_ocio_bridge.so")
endif()
file(GLOB_RECURSE stubs ${PREFIX}/*stub*)
if(stubs)
  message(FATAL_ERROR "the test stub was installed: ${stubs}")
endif()
file(REMOVE_RECURSE ${PREFIX})
