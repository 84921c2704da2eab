// The C getters, destroy calls and string release, shared by the bridge and the stub: they read
// only what the create call stored in the handle, so none of them can fail or throw.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "records.hpp"
#include "zelvik_ocio_bridge.h"

namespace zelvik::ocio_bridge {
namespace {

// Atomic, so that destroys and frees on different threads count without a data race. The destroy
// calls and zelvik_ocio_free_string raise these; release_counts reads them and
// reset_release_counts zeroes them.
std::atomic<std::size_t> configs_destroyed{0};
std::atomic<std::size_t> programs_destroyed{0};
std::atomic<std::size_t> strings_freed{0};

// An absent text becomes null, while an empty one stays a pointer to "". The pointer borrows from
// the record, so what the getters hand out lasts only until the handle is destroyed.
const char* c_text(const CText& text) noexcept {
  return text ? text->c_str() : nullptr;
}

// A null handle or one with another tag gives null, which the getters turn into their 0 or null
// result. The tag is read through the pointer, so a non-null pointer must refer to a live handle.
ConfigData* config_data(void* handle) noexcept {
  auto* config = static_cast<ConfigHandle*>(handle);
  if (config == nullptr || config->tag != ConfigHandle::kTag) return nullptr;
  return &config->data;
}

ProgramData* program_data(void* handle) noexcept {
  auto* program = static_cast<ProgramHandle*>(handle);
  if (program == nullptr || program->tag != ProgramHandle::kTag) return nullptr;
  return &program->data;
}

}  // namespace

// The result follows join_error's rules: one malloc block, or null when memory runs out.
char* duplicate_error(std::string_view message) noexcept {
  return join_error(message, {});
}

// Uses malloc because zelvik_ocio_free_string releases the copy with std::free. For "ab" and "cde"
// it takes 2 + 3 + 1 = 6 bytes and puts the terminator at index 5. A failed allocation gives null
// instead of throwing.
char* join_error(std::string_view first, std::string_view second) noexcept {
  char* copy = static_cast<char*>(std::malloc(first.size() + second.size() + 1));
  if (copy == nullptr) return nullptr;
  // An empty string_view may hold a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!first.empty()) std::memcpy(copy, first.data(), first.size());
  if (!second.empty()) std::memcpy(copy + first.size(), second.data(), second.size());
  copy[first.size() + second.size()] = '\0';
  return copy;
}

// Each load is atomic by itself, but the three are not taken as one snapshot; a destroy running
// alongside may show in one count and not yet in another.
ReleaseCounts release_counts() noexcept {
  return {configs_destroyed.load(), programs_destroyed.load(), strings_freed.load()};
}

void reset_release_counts() noexcept {
  configs_destroyed = 0;
  programs_destroyed = 0;
  strings_freed = 0;
}

}  // namespace zelvik::ocio_bridge

using namespace zelvik::ocio_bridge;

extern "C" {

// A null or wrongly tagged handle is ignored and not counted. The delete also ends the life of
// every string pointer the getters returned for this config.
void zelvik_ocio_config_destroy(void* config) {
  auto* handle = static_cast<ConfigHandle*>(config);
  if (handle == nullptr || handle->tag != ConfigHandle::kTag) return;
  handle->tag = 0;
  delete handle;
  ++configs_destroyed;
}

// On 0 nothing is written to out, so a caller must test the result before reading the fields.
int zelvik_ocio_config_get_info(void* config, zelvik_ocio_config_info* out) {
  const ConfigData* data = config_data(config);
  if (data == nullptr || out == nullptr || !data->info_ok) return 0;
  out->default_source_color_space = c_text(data->default_source_color_space);
  out->default_display = c_text(data->default_display);
  // The counts come from their own stored fields, while the indexed getters check against the
  // vectors' real sizes.
  out->source_color_space_count = data->source_color_space_count;
  out->display_count = data->display_count;
  return 1;
}

// Null has two meanings here: the index is past the end, or the entry exists but its name was
// absent.
const char* zelvik_ocio_config_get_source_color_space(void* config, size_t index) {
  const ConfigData* data = config_data(config);
  if (data == nullptr || index >= data->source_color_spaces.size()) return nullptr;
  return c_text(data->source_color_spaces[index]);
}

int zelvik_ocio_config_get_display(void* config, size_t display_index,
                                   zelvik_ocio_display_info* out) {
  const ConfigData* data = config_data(config);
  if (data == nullptr || out == nullptr || display_index >= data->displays.size()) return 0;
  const DisplayData& display = data->displays[display_index];
  // A display that could not be read keeps its slot and reports 0, so the indexes of the displays
  // after it do not shift.
  if (!display.ok) return 0;
  out->name = c_text(display.name);
  out->default_view = c_text(display.default_view);
  out->view_count = display.view_count;
  return 1;
}

// There is no test of display.ok: read_config leaves views empty for a nameless display, so each
// view index is out of range and gives null.
const char* zelvik_ocio_config_get_view(void* config, size_t display_index, size_t view_index) {
  const ConfigData* data = config_data(config);
  if (data == nullptr || display_index >= data->displays.size()) return nullptr;
  const DisplayData& display = data->displays[display_index];
  if (view_index >= display.views.size()) return nullptr;
  return c_text(display.views[view_index]);
}

void zelvik_ocio_gpu_program_destroy(void* program) {
  auto* handle = static_cast<ProgramHandle*>(program);
  if (handle == nullptr || handle->tag != ProgramHandle::kTag) return;
  handle->tag = 0;
  delete handle;
  ++programs_destroyed;
}

int zelvik_ocio_gpu_program_get_info(void* program, zelvik_ocio_gpu_program_info* out) {
  const ProgramData* data = program_data(program);
  if (data == nullptr || out == nullptr || !data->info_ok) return 0;
  *out = {};
  out->processor_cache_id = c_text(data->processor_cache_id);
  out->gpu_processor_cache_id = c_text(data->gpu_processor_cache_id);
  out->shader_cache_id = c_text(data->shader_cache_id);
  out->shader_source = c_text(data->shader_source);
  out->function_name = c_text(data->function_name);
  out->pixel_name = c_text(data->pixel_name);
  out->resource_prefix = c_text(data->resource_prefix);
  out->shader_language = data->shader_language;
  out->descriptor_set = data->descriptor_set;
  out->extra_index = data->extra_index;
  out->uniform_buffer_size = data->uniform_buffer_size;
  out->texture_count = data->texture_count;
  out->texture_3d_count = data->texture_3d_count;
  out->uniform_count = data->uniform_count;
  return 1;
}

// Returns 0 without touching out when the index is past the end or the table is marked as not ok.
int zelvik_ocio_gpu_program_get_texture(void* program, size_t index,
                                        zelvik_ocio_texture_info* out) {
  const ProgramData* data = program_data(program);
  if (data == nullptr || out == nullptr || index >= data->textures.size()) return 0;
  const TextureData& texture = data->textures[index];
  if (!texture.ok) return 0;
  out->name = c_text(texture.name);
  out->sampler_name = c_text(texture.sampler_name);
  out->binding = texture.binding;
  out->width = texture.width;
  out->height = texture.height;
  out->channel = texture.channel;
  out->dimensions = texture.dimensions;
  out->interpolation = texture.interpolation;
  // The null_values flag forces a null pointer while value_count is still reported, so callers
  // must check the pointer and not rely on the count alone. Otherwise the pointer borrows the
  // handle's own array.
  out->values = texture.null_values ? nullptr : texture.values.data();
  out->value_count = texture.value_count;
  return 1;
}

int zelvik_ocio_gpu_program_get_texture_3d(void* program, size_t index,
                                           zelvik_ocio_texture_3d_info* out) {
  const ProgramData* data = program_data(program);
  if (data == nullptr || out == nullptr || index >= data->textures_3d.size()) return 0;
  const Texture3dData& texture = data->textures_3d[index];
  if (!texture.ok) return 0;
  *out = {};
  out->name = c_text(texture.name);
  out->sampler_name = c_text(texture.sampler_name);
  out->binding = texture.binding;
  out->edge_length = texture.edge_length;
  out->interpolation = texture.interpolation;
  out->values = texture.null_values ? nullptr : texture.values.data();
  out->value_count = texture.value_count;
  return 1;
}

int zelvik_ocio_gpu_program_get_uniform(void* program, size_t index,
                                        zelvik_ocio_uniform_info* out) {
  const ProgramData* data = program_data(program);
  if (data == nullptr || out == nullptr || index >= data->uniforms.size()) return 0;
  const UniformData& uniform = data->uniforms[index];
  if (!uniform.ok) return 0;
  *out = {};
  out->name = c_text(uniform.name);
  out->type = uniform.type;
  out->buffer_offset = uniform.buffer_offset;
  // Both arrays are reported whatever the type. With data from the reader one of them is empty: a
  // FLOAT3 uniform gives float_count 3 and int_count 0.
  out->float_values = uniform.null_float_values ? nullptr : uniform.float_values.data();
  out->float_count = uniform.float_count;
  out->int_values = uniform.null_int_values ? nullptr : uniform.int_values.data();
  out->int_count = uniform.int_count;
  return 1;
}

// Takes only strings made by duplicate_error or join_error. The const strings from the getters
// belong to their handle and must not be passed here. Null is ignored and not counted.
void zelvik_ocio_free_string(char* string) {
  if (string == nullptr) return;
  std::free(string);
  ++strings_freed;
}

}  // extern "C"
