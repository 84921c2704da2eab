#pragma once
// OpenGL for the overlay, opened at run time: the plug-in links no OpenGL library, so it still
// loads on a host without one and only the overlay's drawing fails there.

#include "ofx-plugin/ofx/error.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace zelvik::ofx_plugin {

using GlProc = void (*)();
using GlxGetProcAddressFn = GlProc (*)(const unsigned char* name);
using GlxGetCurrentContextFn = void* (*)();

// The GLX library and its two lookup functions.
struct GlLoader {
  void* library = nullptr;
  GlxGetProcAddressFn get_proc_address = nullptr;
  GlxGetCurrentContextFn get_current_context = nullptr;
};

inline constexpr const char* kLibGlCandidates[] = {"libGL.so.1", "libGL.so"};

// The first candidate that opens and has both GLX functions stays open; none: no loader.
std::optional<GlLoader> open_gl_loader(std::span<const char* const> candidates);

// The process-wide loader over kLibGlCandidates, built once on first use and kept while the
// plug-in stays loaded; null when no candidate has both functions.
const GlLoader* load_libgl();

// An entry point by name through the loader; null for a name with an embedded NUL.
GlProc gl_get_proc_address(const GlLoader& loader, std::string_view name);
// The same through the process-wide loader; null without one.
GlProc gl_get_proc_address(std::string_view name);

inline constexpr unsigned kGlLines = 0x0001;

// The OpenGL 1.x immediate-mode calls the overlay makes. A call that stayed unresolved is null;
// draw_lines refuses to start then, so the host never calls through an empty slot.
struct GlTable {
  bool loaded = false;
  void (*push_matrix)() = nullptr;
  void (*pop_matrix)() = nullptr;
  void (*color3f)(float r, float g, float b) = nullptr;
  void (*begin)(unsigned mode) = nullptr;
  void (*end)() = nullptr;
  void (*vertex2f)(float x, float y) = nullptr;

  bool complete() const;
};

// Every entry by its name, then by each alias, the first address found winning.
GlTable load_gl_table(const GlLoader& loader);

// What an interact instance keeps of OpenGL: the context its table was loaded for.
struct GlState {
  const void* context = nullptr;
  GlTable table;
};

// The table for the context current now, reloaded when the context changed since the last call.
// Fails with "No active OpenGL context." without a loader or a current context.
ofx::Result<const GlTable*> ensure_gl_loaded(GlState& state, const GlLoader* loader);
ofx::Result<const GlTable*> ensure_gl_loaded(GlState& state);

inline constexpr std::string_view kNoGlContextMessage = "No active OpenGL context.";
inline constexpr std::string_view kGlNotLoadedMessage = "gl function was not loaded";

}  // namespace zelvik::ofx_plugin
