// A bridge whose handles hold records read from a JSON script, so callers can be tested against
// records that OpenColorIO would never produce.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../src/records.hpp"
#include "zelvik_ocio_bridge_stub.h"

using namespace zelvik::ocio_bridge;
using nlohmann::json;

namespace {

// Returned by both creates when the script itself is at fault, as opposed to a "status" that the
// script asks for. The C header promises this number to callers, so the two must change together.
constexpr int kScriptError = 90;

// Guards script_text alone. load_script copies the text out under it and parses the copy unlocked,
// so a text set meanwhile from another thread takes effect at a later create.
std::mutex script_mutex;
std::optional<std::string> script_text;

// Not derived from std::exception, so scripted_create needs a separate handler for it.
struct ScriptError {
  std::string message;
};

// A text that was set counts even when it is empty: it goes to the parser and fails there instead
// of falling back to the environment variable.
json load_script() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(script_mutex);
    text = script_text;
  }
  if (!text) {
    const char* path = std::getenv("ZELVIK_OCIO_STUB_SCRIPT");
    // The empty object makes the readers below use their defaults, so create gives status 0 and a
    // handle.
    if (path == nullptr || *path == '\0') return json::object();
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ScriptError{std::string("cannot open the stub script '") + path + "'"};
    std::ostringstream contents;
    contents << file.rdbuf();
    text = contents.str();
  }
  // Malformed JSON, an empty file included, throws the library's own exception, which ends in the
  // std::exception handler of scripted_create.
  json script = json::parse(*text);
  // Valid JSON can still be a list or a number. member() finds nothing in those, so without this
  // check such a script would silently turn into all defaults.
  if (!script.is_object()) throw ScriptError{"the stub script is not a JSON object"};
  return script;
}

// Returns a reference into object, so the script must outlive the result; scripted_create keeps it
// in a local for that long. A missing key gives a shared null value, which iterates zero times, so
// callers can loop over the result without a check.
const json& member(const json& object, const char* key) {
  static const json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// For example, {"bytes": [255, 65]} gives the two bytes 0xFF and 'A'. A null gives nullopt, which
// stays distinct from an empty string.
CText text_value(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("bytes")) {
    std::string bytes;
    for (const json& byte : value.at("bytes"))
      bytes.push_back(static_cast<char>(byte.get<std::uint8_t>()));
    return bytes;
  }
  throw ScriptError{"a text in the stub script is not a string, null or {\"bytes\": [...]}"};
}

// A text member: its scripted value when present, else the fallback.
CText text_or(const json& object, const char* key, CText fallback) {
  const json& value = member(object, key);
  // Presence is tested separately because member() returns null both for a missing key and for a
  // scripted null, and only the missing key may take the fallback.
  if (!object.is_object() || !object.contains(key)) return fallback;
  return text_value(value);
}

// Presence decides here too: a null or a string where a number belongs makes get throw, which ends
// the create with kScriptError instead of using fallback.
template <typename T>
T number_or(const json& object, const char* key, T fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  return object.at(key).get<T>();
}

bool flag_or(const json& object, const char* key, bool fallback) {
  return number_or<bool>(object, key, fallback);
}

// Null entries stay in place as nullopt, so positions in the script match the indexes of the
// getters.
std::vector<CText> texts(const json& list) {
  std::vector<CText> out;
  for (const json& value : list) out.push_back(text_value(value));
  return out;
}

// script may be the null that member() gives for a missing "config" section; contains is then
// false for every key and the built-in spaces and display are used.
ConfigData read_config(const json& script) {
  ConfigData data;
  data.info_ok = flag_or(script, "info_ok", true);
  data.default_source_color_space = text_or(script, "default_source_color_space", "linear");
  data.default_display = text_or(script, "default_display", "sRGB");
  data.source_color_spaces = script.contains("source_color_spaces")
                                 ? texts(script.at("source_color_spaces"))
                                 : std::vector<CText>{"linear", "raw"};
  // A scripted list replaces the built-in display altogether, so an empty list gives no displays.
  if (script.contains("displays")) {
    for (const json& entry : script.at("displays")) {
      DisplayData display;
      display.ok = flag_or(entry, "ok", true);
      display.name = text_or(entry, "name", "sRGB");
      // Unlike the built-in display below, a scripted one without this key has no default view,
      // and one without "views" has no views.
      display.default_view = text_or(entry, "default_view", std::nullopt);
      if (entry.contains("views")) display.views = texts(entry.at("views"));
      // Read after views, whose length is the default. One view with "view_count": 3 announces
      // three, and indexes 1 and 2 then give NULL.
      display.view_count = number_or<std::size_t>(entry, "view_count", display.views.size());
      data.displays.push_back(std::move(display));
    }
  } else {
    DisplayData display;
    display.name = "sRGB";
    display.default_view = "Raw";
    display.views = {"Raw"};
    display.view_count = 1;
    data.displays.push_back(std::move(display));
  }
  data.source_color_space_count =
      number_or<std::size_t>(script, "source_color_space_count", data.source_color_spaces.size());
  data.display_count = number_or<std::size_t>(script, "display_count", data.displays.size());
  return data;
}

// A missing key leaves values empty and the flag unset, a null sets the flag, and a list fills
// values. A null together with "value_count": 16 gives a record that claims 16 values behind a
// NULL pointer.
template <typename T>
void read_values(const json& entry, const char* key, std::vector<T>& values, bool& null_values) {
  if (!entry.contains(key)) return;
  const json& list = entry.at(key);
  if (list.is_null()) {
    null_values = true;
    return;
  }
  values = list.get<std::vector<T>>();
}

// Nothing is checked against the shader text: a scripted table need not be declared in
// shader_source.
ProgramData read_program(const json& script) {
  ProgramData data;
  data.info_ok = flag_or(script, "info_ok", true);
  data.processor_cache_id = text_or(script, "processor_cache_id", "stub-processor");
  data.gpu_processor_cache_id = text_or(script, "gpu_processor_cache_id", "stub-gpu-processor");
  data.shader_cache_id = text_or(script, "shader_cache_id", "stub-shader");
  data.shader_source = text_or(script, "shader_source",
                               "#version 460\n"
                               "vec4 zelvik_ocio_display(vec4 inPixel)\n{\n  return inPixel;\n}\n");
  data.function_name = text_or(script, "function_name", "zelvik_ocio_display");
  data.pixel_name = text_or(script, "pixel_name", "outColor");
  data.resource_prefix = text_or(script, "resource_prefix", "zelvik_ocio");
  data.shader_language = number_or<std::uint32_t>(script, "shader_language", 1);
  data.descriptor_set = number_or<std::uint32_t>(script, "descriptor_set", 1);
  data.extra_index = number_or<std::uint32_t>(script, "extra_index", 0);
  data.uniform_buffer_size = number_or<std::size_t>(script, "uniform_buffer_size", 0);
  for (const json& entry : member(script, "textures")) {
    TextureData texture;
    texture.ok = flag_or(entry, "ok", true);
    texture.name = text_or(entry, "name", "zelvik_ocio_lut1d_0");
    texture.sampler_name = text_or(entry, "sampler_name", "zelvik_ocio_lut1d_0Sampler");
    // Not counted up: two entries that leave out "binding" both get 1, and the default names
    // repeat in the same way.
    texture.binding = number_or<std::uint32_t>(entry, "binding", 1);
    // Not derived from values: {"values": [0, 0.5, 1]} alone gives value_count 3 but width 0, so a
    // consistent table has to spell out its size.
    texture.width = number_or<std::uint32_t>(entry, "width", 0);
    texture.height = number_or<std::uint32_t>(entry, "height", 1);
    texture.channel = number_or<std::uint32_t>(entry, "channel", 0);
    texture.dimensions = number_or<std::uint32_t>(entry, "dimensions", 1);
    texture.interpolation = number_or<std::uint32_t>(entry, "interpolation", 2);
    read_values(entry, "values", texture.values, texture.null_values);
    texture.value_count = number_or<std::size_t>(entry, "value_count", texture.values.size());
    data.textures.push_back(std::move(texture));
  }
  for (const json& entry : member(script, "textures_3d")) {
    Texture3dData texture;
    texture.ok = flag_or(entry, "ok", true);
    texture.name = text_or(entry, "name", "zelvik_ocio_lut3d_0");
    texture.sampler_name = text_or(entry, "sampler_name", "zelvik_ocio_lut3d_0Sampler");
    texture.binding = number_or<std::uint32_t>(entry, "binding", 1);
    texture.edge_length = number_or<std::uint32_t>(entry, "edge_length", 0);
    texture.interpolation = number_or<std::uint32_t>(entry, "interpolation", 3);
    read_values(entry, "values", texture.values, texture.null_values);
    texture.value_count = number_or<std::size_t>(entry, "value_count", texture.values.size());
    data.textures_3d.push_back(std::move(texture));
  }
  for (const json& entry : member(script, "uniforms")) {
    UniformData uniform;
    uniform.ok = flag_or(entry, "ok", true);
    uniform.name = text_or(entry, "name", "zelvik_ocio_uniform");
    uniform.type = number_or<std::uint32_t>(entry, "type", 0);
    uniform.buffer_offset = number_or<std::uint64_t>(entry, "buffer_offset", 0);
    read_values(entry, "float_values", uniform.float_values, uniform.null_float_values);
    uniform.float_count = number_or<std::size_t>(entry, "float_count", uniform.float_values.size());
    read_values(entry, "int_values", uniform.int_values, uniform.null_int_values);
    uniform.int_count = number_or<std::size_t>(entry, "int_count", uniform.int_values.size());
    data.uniforms.push_back(std::move(uniform));
  }
  // The counts must follow the loops, since their defaults are the lengths of the filled lists.
  data.texture_count = number_or<std::size_t>(script, "texture_count", data.textures.size());
  data.texture_3d_count =
      number_or<std::size_t>(script, "texture_3d_count", data.textures_3d.size());
  data.uniform_count = number_or<std::size_t>(script, "uniform_count", data.uniforms.size());
  return data;
}

// Without a message, *out_error keeps the NULL that scripted_create stored at its start.
void set_error(char** out_error, const CText& message) noexcept {
  if (out_error != nullptr && message) *out_error = duplicate_error(*message);
}

// For the catch handlers: nothing in here throws.
void set_error(char** out_error, std::string_view first, std::string_view second) noexcept {
  if (out_error != nullptr) *out_error = join_error(first, second);
}

// Runs one scripted create: the status and error string as scripted, and a handle built by
// make_handle when the script says one comes back.
template <typename MakeHandle>
int scripted_create(const char* section, void** out, char** out_error,
                    MakeHandle&& make_handle) noexcept {
  // Cleared before anything can fail, so an error path never leaves the caller's old pointer in
  // place.
  if (out_error != nullptr) *out_error = nullptr;
  if (out != nullptr) *out = nullptr;
  try {
    const json script = load_script();
    const json& create = member(script, section);
    const int status = number_or<int>(create, "status", 0);
    // Status and handle can be scripted apart: status 3 alone gives no handle, status 3 with
    // "handle": true gives both, and status 0 with "handle": false is a success without a handle.
    const bool handle = flag_or(create, "handle", status == 0);
    const CText error = text_or(create, "error", std::nullopt);
    // The last step that can throw. The error text is read before it, so a bad "error" cannot
    // leave behind a handle that comes with kScriptError.
    if (handle && out != nullptr) *out = make_handle(script);
    set_error(out_error, error);
    return status;
  } catch (const ScriptError& e) {
    set_error(out_error, "stub bridge: ", e.message);
  } catch (const std::exception& e) {
    set_error(out_error, "stub bridge: the script cannot be read: ", e.what());
  } catch (...) {
    set_error(out_error, "stub bridge: the script cannot be read", "");
  }
  return kScriptError;
}

}  // namespace

extern "C" {

// The path is ignored, so no config file has to exist.
int zelvik_ocio_config_create(const char*, void** out_config, char** out_error) {
  return scripted_create("config_create", out_config, out_error, [](const json& script) {
    // The unique_ptr frees the handle if read_config throws; release then passes ownership to the
    // caller.
    auto handle = std::make_unique<ConfigHandle>();
    handle->data = read_config(member(script, "config"));
    return static_cast<void*>(handle.release());
  });
}

int zelvik_ocio_gpu_program_create(const char*, const char*, const char*, const char*, int, int,
                                   int, void** out_program, char** out_error) {
  return scripted_create("program_create", out_program, out_error, [](const json& script) {
    auto handle = std::make_unique<ProgramHandle>();
    handle->data = read_program(member(script, "program"));
    return static_cast<void*>(handle.release());
  });
}

// Only stores the text; bad JSON shows up at the next create.
int zelvik_ocio_stub_set_script(const char* json_text) {
  try {
    std::lock_guard lock(script_mutex);
    if (json_text == nullptr) {
      script_text.reset();
    } else {
      // The copy is built before the assignment, so when memory runs out the earlier script stays
      // in place.
      script_text = std::string(json_text);
    }
    return 0;
  } catch (...) {
    return 1;
  }
}

void zelvik_ocio_stub_get_release_counts(size_t* configs_destroyed, size_t* programs_destroyed,
                                         size_t* strings_freed) {
  const ReleaseCounts counts = release_counts();
  if (configs_destroyed != nullptr) *configs_destroyed = counts.configs_destroyed;
  if (programs_destroyed != nullptr) *programs_destroyed = counts.programs_destroyed;
  if (strings_freed != nullptr) *strings_freed = counts.strings_freed;
}

void zelvik_ocio_stub_reset_release_counts(void) {
  reset_release_counts();
}

}  // extern "C"
