# The road of scripts/run at a small size, on a copy of the installed bundle in a folder of its
# own and in a clean environment (no library path, a fresh home, XDG folders and log folder):
# the test host program HOST renders a frame through the copy's plug-in and worker with each
# engine.
#
#   cmake -DBUNDLE=<installed bundle> -DDIR=<scratch folder> -DHOST=<zelvik-ofx-host> -P check_render.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/moved)
file(COPY ${BUNDLE} DESTINATION ${DIR}/moved)
set(copy ${DIR}/moved/zelvik-ofx.ofx.bundle)
foreach(folder home config data cache state runtime logs)
  file(MAKE_DIRECTORY ${DIR}/${folder})
  file(CHMOD ${DIR}/${folder} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(clean ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD --unset=VK_ICD_FILENAMES
    --unset=VK_DRIVER_FILES --unset=ZELVIK_LOG --unset=ZELVIK_FORCE_CPU --unset=ZELVIK_APP_DIR
    HOME=${DIR}/home XDG_CONFIG_HOME=${DIR}/config XDG_DATA_HOME=${DIR}/data XDG_CACHE_HOME=${DIR}/cache
    XDG_STATE_HOME=${DIR}/state XDG_RUNTIME_DIR=${DIR}/runtime ZELVIK_LOG_DIR=${DIR}/logs)
foreach(engine 1 2)
  execute_process(
    COMMAND ${clean} ${HOST} render ${copy} --output ${DIR}/frame-${engine}.exr --preview ${DIR}/frame-${engine}.png
            --project-size 32,18 --param renderEngine=${engine} --param light0.cursorXY=0.7,0.65
            --param overwriteGhostCount=1 --param ghostCount=4
            --param overwriteRenderQuality=1 --param renderQuality=0
    RESULT_VARIABLE result OUTPUT_VARIABLE summary ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    file(GLOB logs ${DIR}/logs/*)
    set(log_text "")
    foreach(log IN LISTS logs)
      file(READ ${log} text)
      string(APPEND log_text "== ${log}\n${text}")
    endforeach()
    message(FATAL_ERROR "render with engine ${engine} failed (${result}): ${summary} ${errors}\n${log_text}")
  endif()
  foreach(file frame-${engine}.exr frame-${engine}.png)
    if(NOT EXISTS ${DIR}/${file})
      message(FATAL_ERROR "the render wrote no ${file}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${DIR})
