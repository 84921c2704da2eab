# Environment for tests that use the GPU: they run on Mesa's software driver (lavapipe) when it
# is installed, so results are the same on every machine, with or without a GPU or a display.
#
#   zelvik_gpu_test_environment(<out-var>)
#   gtest_discover_tests(<target> PROPERTIES LABELS gpu ENVIRONMENT "${<out-var>}")
#
# The validation layer is the test code's choice; the GPU layer's own tests enable it whenever
# it is installed (ZELVIK_GPU_VALIDATION=0 turns it off, =1 makes it mandatory).
function(zelvik_gpu_test_environment out_var)
  find_file(ZELVIK_LAVAPIPE_ICD NAMES lvp_icd.x86_64.json lvp_icd.json
    PATHS /usr/share/vulkan/icd.d /etc/vulkan/icd.d NO_DEFAULT_PATH)
  set(env "")
  if(ZELVIK_LAVAPIPE_ICD)
    list(APPEND env "VK_ICD_FILENAMES=${ZELVIK_LAVAPIPE_ICD}")
  endif()
  # Lavapipe's own thread pool; two threads keep parallel test processes from oversubscribing.
  list(APPEND env "LP_NUM_THREADS=2")
  # A worker started by a test renders its few small frames without first preparing both
  # renderers at the delivery format (the worker's own tests prepare one on purpose).
  list(APPEND env "ZELVIK_WORKER_PREPARE=0")
  set(${out_var} "${env}" PARENT_SCOPE)
endfunction()
