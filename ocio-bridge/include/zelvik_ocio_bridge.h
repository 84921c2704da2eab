/* The C interface of libzelvik_ocio_bridge.so: OpenColorIO configurations and GPU display
 * programs behind two opaque handles.
 *
 * Layout: x86-64 System V; every record's size and field offsets are fixed and checked below.
 * Ownership: every pointer returned by a getter, directly or inside a record, is borrowed from
 * the handle that produced it and stays valid until that handle is destroyed. The only strings
 * the caller owns are the out-error strings of the two create calls; release each one with
 * zelvik_ocio_free_string. No exception ever leaves a function of this interface.
 *
 * Create calls return 0 on success and a failure code otherwise (ZELVIK_OCIO_ERROR_*). Getters
 * return nonzero (or a non-NULL string) on success and 0 (or NULL) for a NULL handle, a NULL
 * out record or an index out of range; they never fail otherwise. */
#ifndef ZELVIK_OCIO_BRIDGE_H
#define ZELVIK_OCIO_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZELVIK_OCIO_API __attribute__((visibility("default")))
#else
#define ZELVIK_OCIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes of the create calls. */
enum {
  ZELVIK_OCIO_OK = 0,
  ZELVIK_OCIO_ERROR_OCIO = 1,             /* OpenColorIO refused: file, space, display, view, LUT */
  ZELVIK_OCIO_ERROR_INVALID_ARGUMENT = 2, /* a NULL pointer or an unknown option value */
  ZELVIK_OCIO_ERROR_UNSUPPORTED = 3,      /* OpenColorIO's shader could not be turned into ours */
  ZELVIK_OCIO_ERROR_OUT_OF_MEMORY = 4,
  ZELVIK_OCIO_ERROR_INTERNAL = 5
};

/* shader_language */
enum { ZELVIK_OCIO_GLSL_400 = 0, ZELVIK_OCIO_GLSL_VULKAN_460 = 1 };

/* texture channel */
enum { ZELVIK_OCIO_CHANNEL_RED = 0, ZELVIK_OCIO_CHANNEL_RGB = 1 };

/* interpolation codes (OpenColorIO's own values) */
enum {
  ZELVIK_OCIO_INTERP_UNKNOWN = 0,
  ZELVIK_OCIO_INTERP_NEAREST = 1,
  ZELVIK_OCIO_INTERP_LINEAR = 2,
  ZELVIK_OCIO_INTERP_TETRAHEDRAL = 3,
  ZELVIK_OCIO_INTERP_CUBIC = 4,
  ZELVIK_OCIO_INTERP_DEFAULT = 254,
  ZELVIK_OCIO_INTERP_BEST = 255
};

/* uniform type codes */
enum {
  ZELVIK_OCIO_UNIFORM_DOUBLE = 0,       /* one float */
  ZELVIK_OCIO_UNIFORM_BOOL = 1,         /* one int, 0 or 1 */
  ZELVIK_OCIO_UNIFORM_FLOAT3 = 2,       /* three floats */
  ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR = 3, /* any number of floats */
  ZELVIK_OCIO_UNIFORM_INT_VECTOR = 4    /* any number of ints */
};

typedef struct zelvik_ocio_config_info {
  const char* default_source_color_space; /* NULL or "" = none */
  const char* default_display;            /* NULL or "" = none */
  size_t source_color_space_count;
  size_t display_count;
} zelvik_ocio_config_info;

typedef struct zelvik_ocio_display_info {
  const char* name;
  const char* default_view; /* NULL or "" = none */
  size_t view_count;
} zelvik_ocio_display_info;

typedef struct zelvik_ocio_gpu_program_info {
  const char* processor_cache_id;
  const char* gpu_processor_cache_id;
  const char* shader_cache_id;
  const char* shader_source;
  const char* function_name;
  const char* pixel_name;
  const char* resource_prefix;
  uint32_t shader_language; /* ZELVIK_OCIO_GLSL_* */
  uint32_t descriptor_set;
  uint32_t extra_index; /* always 0 */
  uint32_t _pad0;
  size_t uniform_buffer_size; /* bytes of the scalar-layout uniform block; 0 = none */
  size_t texture_count;
  size_t texture_3d_count;
  size_t uniform_count;
} zelvik_ocio_gpu_program_info;

typedef struct zelvik_ocio_texture_info {
  const char* name;
  const char* sampler_name;
  uint32_t binding;
  uint32_t width;
  uint32_t height;
  uint32_t channel;       /* ZELVIK_OCIO_CHANNEL_* */
  uint32_t dimensions;    /* 1 or 2 */
  uint32_t interpolation; /* ZELVIK_OCIO_INTERP_* */
  const float* values;    /* width * height * (1 or 3) floats, channels interleaved */
  size_t value_count;
} zelvik_ocio_texture_info;

typedef struct zelvik_ocio_texture_3d_info {
  const char* name;
  const char* sampler_name;
  uint32_t binding;
  uint32_t edge_length;
  uint32_t interpolation;
  uint32_t _pad0;
  const float* values; /* edge_length^3 RGB triples */
  size_t value_count;
} zelvik_ocio_texture_3d_info;

typedef struct zelvik_ocio_uniform_info {
  const char* name;
  uint32_t type; /* ZELVIK_OCIO_UNIFORM_* */
  uint32_t _pad0;
  uint64_t buffer_offset; /* byte offset of the first value in the uniform block */
  const float* float_values;
  size_t float_count;
  const int32_t* int_values;
  size_t int_count;
} zelvik_ocio_uniform_info;

/* Configurations. */
ZELVIK_OCIO_API int zelvik_ocio_config_create(const char* config_path, void** out_config,
                                              char** out_error);
ZELVIK_OCIO_API void zelvik_ocio_config_destroy(void* config);
ZELVIK_OCIO_API int zelvik_ocio_config_get_info(void* config, zelvik_ocio_config_info* out);
ZELVIK_OCIO_API const char* zelvik_ocio_config_get_source_color_space(void* config, size_t index);
ZELVIK_OCIO_API int zelvik_ocio_config_get_display(void* config, size_t display_index,
                                                   zelvik_ocio_display_info* out);
ZELVIK_OCIO_API const char* zelvik_ocio_config_get_view(void* config, size_t display_index,
                                                        size_t view_index);

/* GPU programs of one display transform (source colour space to display and view).
 * language: 1 = Vulkan GLSL 4.6 (version line, uniforms gathered into one scalar-layout block at
 *           set 1, binding 0), 0 = OpenColorIO's GLSL 4.0 text as emitted.
 * uniform_block: 1 = gather the uniforms into the block, 0 = leave them loose (offsets and the
 *           block size are reported all the same). Only meaningful with language 1.
 * optimize: 1 = OpenColorIO's default optimisation, 0 = no optimisation.
 * Bindings in descriptor set 1: the uniform block at 0, the 1-D/2-D tables from 1 in index
 * order, then the 3-D tables. */
ZELVIK_OCIO_API int zelvik_ocio_gpu_program_create(const char* config_path,
                                                   const char* source_color_space,
                                                   const char* display, const char* view,
                                                   int language, int uniform_block, int optimize,
                                                   void** out_program, char** out_error);
ZELVIK_OCIO_API void zelvik_ocio_gpu_program_destroy(void* program);
ZELVIK_OCIO_API int zelvik_ocio_gpu_program_get_info(void* program,
                                                     zelvik_ocio_gpu_program_info* out);
ZELVIK_OCIO_API int zelvik_ocio_gpu_program_get_texture(void* program, size_t index,
                                                        zelvik_ocio_texture_info* out);
ZELVIK_OCIO_API int zelvik_ocio_gpu_program_get_texture_3d(void* program, size_t index,
                                                           zelvik_ocio_texture_3d_info* out);
ZELVIK_OCIO_API int zelvik_ocio_gpu_program_get_uniform(void* program, size_t index,
                                                        zelvik_ocio_uniform_info* out);

/* Releases an out-error string of a create call; NULL is ignored. */
ZELVIK_OCIO_API void zelvik_ocio_free_string(char* string);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ZELVIK_OCIO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZELVIK_OCIO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The binary layout is the interface: any change here breaks every caller. */
ZELVIK_OCIO_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit layout expected");
ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_config_info) == 32, "config_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_config_info, default_display) == 8, "config_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_config_info, source_color_space_count) == 16,
                          "config_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_config_info, display_count) == 24, "config_info");

ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_display_info) == 24, "display_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_display_info, default_view) == 8, "display_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_display_info, view_count) == 16, "display_info");

ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_gpu_program_info) == 104, "gpu_program_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, gpu_processor_cache_id) == 8,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, shader_cache_id) == 16,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, shader_source) == 24,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, function_name) == 32,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, pixel_name) == 40,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, resource_prefix) == 48,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, shader_language) == 56,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, descriptor_set) == 60,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, extra_index) == 64,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, uniform_buffer_size) == 72,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, texture_count) == 80,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, texture_3d_count) == 88,
                          "gpu_program_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_gpu_program_info, uniform_count) == 96,
                          "gpu_program_info");

ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_texture_info) == 56, "texture_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, sampler_name) == 8, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, binding) == 16, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, width) == 20, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, height) == 24, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, channel) == 28, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, dimensions) == 32, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, interpolation) == 36, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, values) == 40, "texture_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_info, value_count) == 48, "texture_info");

ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_texture_3d_info) == 48, "texture_3d_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, sampler_name) == 8,
                          "texture_3d_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, binding) == 16, "texture_3d_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, edge_length) == 20,
                          "texture_3d_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, interpolation) == 24,
                          "texture_3d_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, values) == 32, "texture_3d_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_texture_3d_info, value_count) == 40,
                          "texture_3d_info");

ZELVIK_OCIO_STATIC_ASSERT(sizeof(zelvik_ocio_uniform_info) == 56, "uniform_info size");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, type) == 8, "uniform_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, buffer_offset) == 16, "uniform_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, float_values) == 24, "uniform_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, float_count) == 32, "uniform_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, int_values) == 40, "uniform_info");
ZELVIK_OCIO_STATIC_ASSERT(offsetof(zelvik_ocio_uniform_info, int_count) == 48, "uniform_info");

#undef ZELVIK_OCIO_STATIC_ASSERT

#endif
