# The test fixture zelvik_installed_bundle: installs the build into PREFIX as a user does
# (`cmake --install`), for the tests that run the installed bundle.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Unspecified
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()
string(REGEX MATCH "Carried [^\n]*" carried "${output}")
message(STATUS "Installed ${PREFIX}/zelvik-ofx.ofx.bundle; ${carried}")
