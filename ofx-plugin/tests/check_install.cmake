# Installs the build into PREFIX and checks the plug-in bundle's layout. With HOST (the host
# program) it also renders a small frame of the built-in preset through the installed bundle,
# as scripts/run does at full size.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Unspecified
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(bundle ${PREFIX}/zelvik-ofx.ofx.bundle)
foreach(path Contents/Linux-x86-64/zelvik-ofx.ofx Contents/Linux-x86-64/lvp/lvp-icd.json)
  if(NOT EXISTS ${bundle}/${path} OR IS_DIRECTORY ${bundle}/${path})
    message(FATAL_ERROR "missing ${path} in the installed bundle")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${bundle}/Contents/Resources/presets)
  message(FATAL_ERROR "missing Contents/Resources/presets in the installed bundle")
endif()
file(READ ${bundle}/Contents/Linux-x86-64/lvp/lvp-icd.json manifest)
string(JSON library GET "${manifest}" ICD library_path)
if(NOT library MATCHES "libvulkan_lvp\\.so")
  message(FATAL_ERROR "the driver manifest names ${library}")
endif()
if(DEFINED HOST)
  if(NOT EXISTS ${bundle}/Contents/Linux-x86-64/ZelvikStudioWorker)
    message(FATAL_ERROR "the installed bundle holds no worker")
  endif()
  if(NOT EXISTS ${bundle}/Contents/Linux-x86-64/ZelvikStudio)
    message(FATAL_ERROR "the installed bundle holds no editor")
  endif()
  # The programs find their libraries from a copy of the bundle elsewhere, with no library path.
  file(REMOVE_RECURSE ${PREFIX}/moved)
  file(COPY ${bundle} DESTINATION ${PREFIX}/moved)
  foreach(program ZelvikStudio ZelvikStudioWorker)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                            ldd ${PREFIX}/moved/zelvik-ofx.ofx.bundle/Contents/Linux-x86-64/${program}
                    RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
    if(NOT result EQUAL 0 OR listing MATCHES "not found")
      message(FATAL_ERROR "the installed ${program} does not find its libraries:\n${listing}")
    endif()
  endforeach()
  execute_process(
    COMMAND ${HOST} render ${bundle} --output ${PREFIX}/frame.exr --preview ${PREFIX}/frame.png
            --project-size 32,18 --param renderEngine=2 --param light0.cursorXY=0.7,0.65
            --param overwriteGhostCount=1 --param ghostCount=4
            --param overwriteRenderQuality=1 --param renderQuality=0
    RESULT_VARIABLE result OUTPUT_VARIABLE summary ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "render failed (${result}): ${summary} ${errors}")
  endif()
  foreach(file frame.exr frame.png)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "the render wrote no ${file}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${PREFIX})
