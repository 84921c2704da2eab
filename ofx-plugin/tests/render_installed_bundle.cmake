# Installs the build into PREFIX and renders a small frame of the built-in preset through the
# installed bundle with the host program, as scripts/run does at full size.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Unspecified
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(bundle ${PREFIX}/zelvik-ofx.ofx.bundle)
if(NOT EXISTS ${bundle}/Contents/Linux-x86-64/ZelvikStudioWorker)
  message(FATAL_ERROR "the installed bundle holds no worker")
endif()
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
file(REMOVE_RECURSE ${PREFIX})
