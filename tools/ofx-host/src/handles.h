// A registry of the live objects the host has handed to a plug-in, so that a stale or foreign
// handle is answered with kOfxStatErrBadHandle instead of being dereferenced.
#pragma once

namespace zelvik::ofx_host {

enum class HandleKind {
  PropertySet,
  Effect,
  ParamSet,
  Param,
  Clip,
  ImageMemory,
  Interact,
  DrawContext,
  Mutex,
};

void register_handle(const void* object, HandleKind kind);
void unregister_handle(const void* object);
bool is_live_handle(const void* object, HandleKind kind);

// Returns the object behind a handle of the given kind, or null for anything else.
template <typename T>
T* checked_handle(const void* handle, HandleKind kind) {
  if (handle == nullptr || !is_live_handle(handle, kind)) return nullptr;
  return static_cast<T*>(const_cast<void*>(handle));
}

}  // namespace zelvik::ofx_host
