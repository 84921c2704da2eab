/*
 * Opens a GLX library at run time and fetches the immediate-mode calls the overlay draws with. A
 * GlLoader holds the open library and its two GLX lookups, load_libgl shares one loader across the
 * process, and ensure_gl_loaded keeps a table in the caller's GlState until the address of the
 * current context changes. A context must be current before a table is loaded or handed out.
 */
#include "ofx-plugin/plugins/zelvik/overlay/gl.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace zelvik::ofx_plugin {

namespace {

// dlsym answers with a data pointer; the address is a function's.
template <class Fn>
Fn symbol(void* library, const char* name) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  // The dlerror call before the lookup clears older messages, so one found here belongs to this
  // name.
  if (address == nullptr || ::dlerror() != nullptr) return nullptr;
  return reinterpret_cast<Fn>(address);
}

template <class Fn>
void resolve(const GlLoader& loader, Fn& slot, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (GlProc proc = gl_get_proc_address(loader, name)) {
      slot = reinterpret_cast<Fn>(proc);
      return;
    }
  }
  slot = nullptr;
}

}  // namespace

std::optional<GlLoader> open_gl_loader(std::span<const char* const> candidates) {
  for (const char* candidate : candidates) {
    void* library = ::dlopen(candidate, RTLD_LAZY);
    if (library == nullptr) continue;
    GlLoader loader;
    loader.library = library;
    loader.get_proc_address = symbol<GlxGetProcAddressFn>(library, "glXGetProcAddress");
    loader.get_current_context = symbol<GlxGetCurrentContextFn>(library, "glXGetCurrentContext");
    // On success the library stays open, because both pointers lead into it; a candidate lacking
    // either one is closed before the next is tried.
    if (loader.get_proc_address != nullptr && loader.get_current_context != nullptr) return loader;
    ::dlclose(library);
  }
  return std::nullopt;
}

const GlLoader* load_libgl() {
  static std::once_flag once;
  static std::optional<GlLoader> loader;
  // A failed search counts as done too: the loader stays empty and later calls return null without
  // trying the libraries again.
  std::call_once(once, [] { loader = open_gl_loader(kLibGlCandidates); });
  return loader ? &*loader : nullptr;
}

GlProc gl_get_proc_address(const GlLoader& loader, std::string_view name) {
  // GLX reads up to the first NUL, so "glEnd" followed by a NUL and more text would be looked up
  // as plain glEnd.
  if (loader.get_proc_address == nullptr || name.find('\0') != std::string_view::npos)
    return nullptr;
  const std::string text(name);
  return loader.get_proc_address(reinterpret_cast<const unsigned char*>(text.c_str()));
}

GlProc gl_get_proc_address(std::string_view name) {
  const GlLoader* loader = load_libgl();
  return loader != nullptr ? gl_get_proc_address(*loader, name) : nullptr;
}

bool GlTable::complete() const {
  return push_matrix != nullptr && pop_matrix != nullptr && color3f != nullptr &&
         begin != nullptr && end != nullptr && vertex2f != nullptr;
}

GlTable load_gl_table(const GlLoader& loader) {
  // These are all OpenGL 1.0 calls, which no ARB or EXT extension renamed.
  GlTable table;
  resolve(loader, table.push_matrix, {"glPushMatrix"});
  resolve(loader, table.pop_matrix, {"glPopMatrix"});
  resolve(loader, table.color3f, {"glColor3f"});
  resolve(loader, table.begin, {"glBegin"});
  resolve(loader, table.end, {"glEnd"});
  resolve(loader, table.vertex2f, {"glVertex2f"});
  // Marks the lookups as done, not as successful; complete() tells whether a slot is still null.
  table.loaded = true;
  return table;
}

ofx::Result<const GlTable*> ensure_gl_loaded(GlState& state, const GlLoader* loader) {
  if (loader == nullptr || loader->get_current_context == nullptr)
    return ofx::failed_error(std::string(kNoGlContextMessage));
  const void* context = loader->get_current_context();
  if (context == nullptr) return ofx::failed_error(std::string(kNoGlContextMessage));
  if (context != state.context) {
    state.context = context;
    state.table.loaded = false;
  }
  if (!state.table.loaded) state.table = load_gl_table(*loader);
  return &state.table;
}

ofx::Result<const GlTable*> ensure_gl_loaded(GlState& state) {
  return ensure_gl_loaded(state, load_libgl());
}

}  // namespace zelvik::ofx_plugin
