# A copy of the installed bundle BUNDLE on a system that holds only the base set: in a mount
# namespace of its own, the system's library folder is replaced by one holding only the base
# libraries (../bundle/base_libraries.cmake) and what they need themselves. There the loader
# must find every library of every ELF file of the copy, and the copy's worker must pass its
# self-test on the software driver the copy carries.
#
#   cmake -DBUNDLE=<installed bundle> -DDIR=<scratch folder> -P check_bundle_base_system.cmake
#
# Prints "skipped: ..." (the test's skip expression) where no mount namespace can be made: that
# takes root, or a user namespace the system allows.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../bundle/base_libraries.cmake)
find_program(UNSHARE unshare)
find_program(LDD ldd REQUIRED)
if(NOT UNSHARE)
  message(STATUS "skipped: unshare (util-linux) is not installed")
  return()
endif()
set(system_dir /usr/lib/x86_64-linux-gnu)
set(loader /lib64/ld-linux-x86-64.so.2)

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/moved ${DIR}/base ${DIR}/self-test ${DIR}/home ${DIR}/logs)
file(COPY ${BUNDLE} DESTINATION ${DIR}/moved)
file(REAL_PATH ${DIR}/moved/zelvik-ofx.ofx.bundle copy)
set(arch ${copy}/Contents/Linux-x86-64)

# The base folder: the base libraries of the system, and the libraries they need, by name.
file(GLOB candidates LIST_DIRECTORIES false RELATIVE ${system_dir} ${system_dir}/*.so*)
set(todo "")
foreach(name IN LISTS candidates)
  zelvik_bundle_is_base(${name} base)
  if(base)
    list(APPEND todo ${system_dir}/${name})
  endif()
endforeach()
set(copied "")
while(todo)
  list(POP_FRONT todo path)
  get_filename_component(name ${path} NAME)
  if(name IN_LIST copied)
    continue()
  endif()
  list(APPEND copied ${name})
  file(REAL_PATH ${path} real)
  file(COPY_FILE ${real} ${DIR}/base/${name})
  execute_process(COMMAND ${LDD} ${real} OUTPUT_VARIABLE listing ERROR_QUIET)
  string(REGEX MATCHALL "=> /[^ \n]+" resolved "${listing}")
  foreach(entry IN LISTS resolved)
    string(REGEX REPLACE "^=> " "" entry "${entry}")
    list(APPEND todo ${entry})
  endforeach()
endwhile()

# The files to load: every ELF file of the copy.
set(elf_files "")
file(GLOB_RECURSE files LIST_DIRECTORIES false ${copy}/*)
foreach(file IN LISTS files)
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46" AND NOT IS_SYMLINK ${file})
    list(APPEND elf_files ${file})
  endif()
endforeach()
list(JOIN elf_files " " elf_text)

# Run in the namespace by the POSIX shell, which needs nothing beyond the C library; every
# other program there comes from the copy or the base folder.
file(WRITE ${DIR}/inside.sh "mount --make-rprivate / && mount --bind ${DIR}/base ${system_dir} || exit 77
for f in ${elf_text}; do
  echo \"== $f\"
  ${loader} --list \"$f\" 2>&1
  echo \"status $?\"
done > ${DIR}/listing.txt
cd ${DIR}/self-test
env -i HOME=${DIR}/home ZELVIK_LOG_DIR=${DIR}/logs LP_NUM_THREADS=2 ZELVIK_POOL_THREADS=2 \\
  VK_ICD_FILENAMES=${arch}/lvp/lvp-icd.json ${arch}/ZelvikStudioWorker --test > stdout.txt 2> stderr.txt
echo $? > status.txt
")
execute_process(COMMAND ${UNSHARE} -m sh ${DIR}/inside.sh RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0 AND NOT EXISTS ${DIR}/listing.txt)
  string(STRIP "${output}" output)
  message(STATUS "skipped: no mount namespace here (${result}: ${output})")
  file(REMOVE_RECURSE ${DIR})
  return()
endif()

set(problems "")
file(STRINGS ${DIR}/listing.txt lines)
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^== (.*)$")
    file(RELATIVE_PATH current ${copy} ${CMAKE_MATCH_1})
  elseif(line MATCHES "^status ([0-9]+)$")
    if(NOT CMAKE_MATCH_1 EQUAL 0)
      list(APPEND problems "${current}: the loader failed (status ${CMAKE_MATCH_1})")
    endif()
  elseif(line MATCHES "not found|cannot open|error while loading")
    string(STRIP "${line}" line)
    list(APPEND problems "${current}: ${line}")
  endif()
endforeach()
file(READ ${DIR}/self-test/status.txt status)
string(STRIP "${status}" status)
file(READ ${DIR}/self-test/stdout.txt stdout)
# (The worker's own warnings come first: the system's Mesa layer that the loader announces is
# in the hidden folder.)
if(NOT status EQUAL 0 OR NOT stdout MATCHES "(^|\n)Saved test-output.png \\(1280x720\\)\n$")
  file(READ ${DIR}/self-test/stderr.txt stderr)
  list(APPEND problems "the worker's self-test failed (status ${status}): ${stdout}${stderr}")
endif()
list(LENGTH elf_files count)
list(LENGTH copied base_count)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "with only the ${base_count} base libraries in ${system_dir}:\n  ${text}")
endif()
message(STATUS "With only the ${base_count} base libraries in ${system_dir}, all ${count} ELF files of the copy load and its worker passes its self-test")
file(REMOVE_RECURSE ${DIR})
