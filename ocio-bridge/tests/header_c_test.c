/* The interface header is plain C: it compiles as C11 with its layout checks. */
#include "zelvik_ocio_bridge.h"

size_t zelvik_ocio_c_record_sizes(void) {
  return sizeof(zelvik_ocio_config_info) + sizeof(zelvik_ocio_display_info) +
         sizeof(zelvik_ocio_gpu_program_info) + sizeof(zelvik_ocio_texture_info) +
         sizeof(zelvik_ocio_texture_3d_info) + sizeof(zelvik_ocio_uniform_info);
}
