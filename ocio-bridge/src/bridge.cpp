// The two create calls of the OpenColorIO bridge. Each runs entirely inside one try block: no
// exception of OpenColorIO or of ours reaches the caller, and every failure comes back as a code
// with a message the caller owns.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ocio_reader.hpp"
#include "zelvik_ocio_bridge.h"

using namespace zelvik::ocio_bridge;

namespace {

// Sets the out-error string to what, then ": ", then detail. Nothing in here throws, so the
// catch handlers below can use it.
int fail(char** out_error, int code, std::string_view what, std::string_view detail = {}) noexcept {
  if (out_error != nullptr) {
    if (detail.empty()) {
      *out_error = duplicate_error(what);
    } else if (what.empty()) {
      *out_error = duplicate_error(detail);
    } else {
      char* head = join_error(what, ": ");
      *out_error = head == nullptr ? nullptr : join_error(head, detail);
      std::free(head);
    }
  }
  return code;
}

// The option ints are flags; anything but 0 and 1 is refused so that a later meaning for other
// values cannot be mistaken for today's.
bool read_flag(int value, bool& flag) noexcept {
  if (value != 0 && value != 1) return false;
  flag = value == 1;
  return true;
}

bool contains(int count, const auto& name_at, const char* name) {
  for (int i = 0; i < count; ++i) {
    const char* candidate = name_at(i);
    if (candidate != nullptr && std::strcmp(candidate, name) == 0) return true;
  }
  return false;
}

// Which of the three names the configuration lacks, as a phrase, or "" when it has them all.
std::string missing_name(const OCIO::Config& config, const char* source, const char* display,
                         const char* view) {
  if (!config.getColorSpace(source) && !config.getNamedTransform(source)) {
    return std::string("the config has no colour space '") + source + "'";
  }
  if (!contains(
          config.getNumDisplaysAll(), [&](int i) { return config.getDisplayAll(i); }, display)) {
    return std::string("the config has no display '") + display + "'";
  }
  const bool has_view =
      contains(
          config.getNumViews(OCIO::VIEW_DISPLAY_DEFINED, display),
          [&](int i) { return config.getView(OCIO::VIEW_DISPLAY_DEFINED, display, i); }, view) ||
      contains(
          config.getNumViews(OCIO::VIEW_SHARED, display),
          [&](int i) { return config.getView(OCIO::VIEW_SHARED, display, i); }, view);
  if (!has_view) return std::string("display '") + display + "' has no view '" + view + "'";
  return "";
}

// Runs body(what), turning every exception into a failure code with the message
// "<what>: <reason>". what is built by make_what, inside the same guard.
template <typename MakeWhat, typename Body>
int guarded(char** out_error, MakeWhat&& make_what, Body&& body) noexcept {
  std::string what;
  try {
    what = make_what();
    return body(what);
  } catch (const OCIO::Exception& e) {
    return fail(out_error, ZELVIK_OCIO_ERROR_OCIO, what, e.what());
  } catch (const std::bad_alloc&) {
    return fail(out_error, ZELVIK_OCIO_ERROR_OUT_OF_MEMORY, what, "out of memory");
  } catch (const std::exception& e) {
    return fail(out_error, ZELVIK_OCIO_ERROR_INTERNAL, what, e.what());
  } catch (...) {
    return fail(out_error, ZELVIK_OCIO_ERROR_INTERNAL, what, "unknown failure");
  }
}

}  // namespace

extern "C" {

int zelvik_ocio_config_create(const char* config_path, void** out_config, char** out_error) {
  if (out_error != nullptr) *out_error = nullptr;
  if (out_config != nullptr) *out_config = nullptr;
  if (config_path == nullptr || out_config == nullptr) {
    return fail(out_error, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT,
                "zelvik_ocio_config_create needs a config path and an out pointer");
  }
  return guarded(
      out_error,
      [&] { return "OpenColorIO could not load the config '" + std::string(config_path) + "'"; },
      [&](const std::string&) {
        OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(config_path);
        auto handle = std::make_unique<ConfigHandle>();
        handle->data = read_config(config);
        *out_config = handle.release();
        return int{ZELVIK_OCIO_OK};
      });
}

int zelvik_ocio_gpu_program_create(const char* config_path, const char* source_color_space,
                                   const char* display, const char* view, int language,
                                   int uniform_block, int optimize, void** out_program,
                                   char** out_error) {
  if (out_error != nullptr) *out_error = nullptr;
  if (out_program != nullptr) *out_program = nullptr;
  if (config_path == nullptr || source_color_space == nullptr || display == nullptr ||
      view == nullptr || out_program == nullptr) {
    return fail(out_error, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT,
                "zelvik_ocio_gpu_program_create needs a config path, a source colour space, a "
                "display, a view and an out pointer");
  }
  ProgramOptions options;
  if (!read_flag(language, options.vulkan_glsl) ||
      !read_flag(uniform_block, options.uniform_block) || !read_flag(optimize, options.optimize)) {
    return fail(out_error, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT,
                "zelvik_ocio_gpu_program_create takes 0 or 1 for language, uniform block and "
                "optimisation");
  }
  return guarded(
      out_error,
      [&] {
        return "OpenColorIO could not build the display transform from '" +
               std::string(source_color_space) + "' to display '" + display + "', view '" + view +
               "' of the config '" + config_path + "'";
      },
      [&](const std::string& what) {
        OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(config_path);
        OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
        transform->setSrc(source_color_space);
        transform->setDisplay(display);
        transform->setView(view);
        transform->setDirection(OCIO::TRANSFORM_DIR_FORWARD);
        OCIO::ConstProcessorRcPtr processor;
        try {
          processor = config->getProcessor(transform);
        } catch (const OCIO::Exception& e) {
          // OpenColorIO's own message does not always say which name it could not find.
          const std::string hint = missing_name(*config, source_color_space, display, view);
          if (hint.empty()) throw;
          return fail(out_error, ZELVIK_OCIO_ERROR_OCIO, what, hint + " (" + e.what() + ")");
        }
        auto program = read_gpu_program(processor, options);
        if (!program) return fail(out_error, program.error().code, what, program.error().message);
        auto handle = std::make_unique<ProgramHandle>();
        handle->data = std::move(*program);
        *out_program = handle.release();
        return int{ZELVIK_OCIO_OK};
      });
}

}  // extern "C"
