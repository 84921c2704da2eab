// The suites the test host offers, as C function tables over the host's in-memory objects.
// No exception may leave a suite function into the plug-in, so each body is shielded.
#include "platform/ofx/ofx_services.h"
#include "tools/ofx-host/src/handles.h"
#include "tools/ofx-host/src/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

namespace zelvik::ofx_host {
namespace {

// Runs one suite body and turns what it throws into a status: std::bad_alloc becomes
// kOfxStatErrMemory, anything else kOfxStatErrUnknown. The bodies are lambdas with a deduced
// return type, so their return statements must agree on one type. As shield is noexcept, an
// exception that slipped past both handlers would end the process.
template <typename F>
OfxStatus shield(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatErrUnknown;
  }
}

// Resolves an opaque handle through its registered kind. The suite functions take null to mean
// that the handle is not an effect, and answer kOfxStatErrBadHandle.
Effect* effect_of(OfxImageEffectHandle h) {
  return checked_handle<Effect>(h, HandleKind::Effect);
}
Clip* clip_of(OfxImageClipHandle h) {
  return checked_handle<Clip>(h, HandleKind::Clip);
}
Param* param_of(OfxParamHandle h) {
  return checked_handle<Param>(h, HandleKind::Param);
}
ParamSet* param_set_of(OfxParamSetHandle h) {
  return checked_handle<ParamSet>(h, HandleKind::ParamSet);
}

// ---- image effect suite -------------------------------------------------------------------------

OfxStatus get_property_set(OfxImageEffectHandle h, OfxPropertySetHandle* out) {
  Effect* e = effect_of(h);
  // The handle is judged before the out-pointer, so a call with both wrong reports the bad handle.
  // The other getters keep the same order.
  if (e == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = e->props.handle();
  return kOfxStatOK;
}

OfxStatus get_param_set(OfxImageEffectHandle h, OfxParamSetHandle* out) {
  Effect* e = effect_of(h);
  if (e == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = e->params.handle();
  return kOfxStatOK;
}

// Adds a clip while the plug-in describes itself in a context. An instance or a plain descriptor
// is refused as a bad handle, although the handle itself resolves.
OfxStatus clip_define(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* out) {
  return shield([&] {
    Effect* e = effect_of(h);
    if (e == nullptr) return kOfxStatErrBadHandle;
    if (e->kind != EffectKind::ContextDescriptor) return kOfxStatErrBadHandle;
    if (name == nullptr || *name == '\0') return kOfxStatErrValue;
    // Names must stay unique because clip_get_handle later finds a clip by name alone.
    if (e->find_clip(name) != nullptr) return kOfxStatErrExists;
    // Each clip sits behind its own unique_ptr, so its address does not change when more clips are
    // added and handles given out earlier keep pointing at it.
    e->clips.push_back(std::make_unique<Clip>(e, name));
    // The property set is an optional result: with a null pointer the clip is still defined and
    // the call succeeds.
    if (out != nullptr) *out = e->clips.back()->props.handle();
    return kOfxStatOK;
  });
}

// Looks a clip up by name and hands back either or both handles; a null out-pointer just skips
// that result. A name that was not defined gives kOfxStatErrUnknown, not a bad handle.
OfxStatus clip_get_handle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                          OfxPropertySetHandle* props) {
  Effect* e = effect_of(h);
  if (e == nullptr) return kOfxStatErrBadHandle;
  if (name == nullptr) return kOfxStatErrValue;
  Clip* c = e->find_clip(name);
  if (c == nullptr) return kOfxStatErrUnknown;
  if (clip != nullptr) *clip = c->handle();
  if (props != nullptr) *props = c->props.handle();
  return kOfxStatOK;
}

OfxStatus clip_get_property_set(OfxImageClipHandle h, OfxPropertySetHandle* out) {
  Clip* c = clip_of(h);
  if (c == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = c->props.handle();
  return kOfxStatOK;
}

// Leaves the work to the host that owns the clip's effect. The region argument is unnamed and
// unused, so a plug-in cannot narrow the image this way.
OfxStatus clip_get_image(OfxImageClipHandle h, OfxTime time, const OfxRectD*,
                         OfxPropertySetHandle* out) {
  return shield([&] {
    Clip* c = clip_of(h);
    // The owner is checked here because the host is reached through it below.
    if (c == nullptr || c->owner == nullptr) return kOfxStatErrBadHandle;
    if (out == nullptr) return kOfxStatErrValue;
    return c->owner->host->get_clip_image(c, time, out);
  });
}

// The plug-in passes only the image's property set, with no clip or effect to lead to a host, so
// the active host is looked up instead.
OfxStatus clip_release_image(OfxPropertySetHandle image) {
  return shield([&] {
    Host* host = Host::active();
    if (host == nullptr) return kOfxStatErrBadHandle;
    return host->release_clip_image(image);
  });
}

// Reports the region of the connected image, widened from integer to double. The time is ignored,
// so the answer is the same for each frame while the same image is connected.
OfxStatus clip_get_region_of_definition(OfxImageClipHandle h, OfxTime, OfxRectD* bounds) {
  Clip* c = clip_of(h);
  if (c == nullptr) return kOfxStatErrBadHandle;
  if (bounds == nullptr) return kOfxStatErrValue;
  // A clip without an image is not an error here: the plug-in gets an empty rectangle and
  // kOfxStatOK.
  if (!c->image) {
    *bounds = {0, 0, 0, 0};
    return kOfxStatOK;
  }
  const OfxRectI& r = c->image->rod;
  *bounds = {double(r.x1), double(r.y1), double(r.x2), double(r.y2)};
  return kOfxStatOK;
}

// Answers "do not abort" at each call and does not look at the handle, so a plug-in that polls
// this runs its render to the end.
int abort_render(OfxImageEffectHandle) {
  return 0;
}

// Backs an image memory handle. The constructor registers the object's address and the destructor
// removes it, so the handle resolves just as long as the object lives. A copy would not be
// registered.
struct ImageMemory {
  ImageMemory() { register_handle(this, HandleKind::ImageMemory); }
  ~ImageMemory() { unregister_handle(this); }
  std::vector<unsigned char> bytes;
  // Raised by image_memory_lock and lowered by image_memory_unlock, which keeps it from going
  // below zero.
  int locks = 0;
};

OfxStatus image_memory_alloc(OfxImageEffectHandle, size_t n, OfxImageMemoryHandle* out) {
  return shield([&] {
    if (out == nullptr) return kOfxStatErrValue;
    // Exactly 2^31 bytes (2147483648) is still accepted; one byte more is answered as out of
    // memory before anything is allocated.
    if (n > (std::size_t{1} << 31)) return kOfxStatErrMemory;
    auto* m = new ImageMemory();
    // A request for zero bytes gets one, because an empty vector may have a null data pointer and
    // a lock must yield a usable address. resize also sets the bytes to zero.
    m->bytes.resize(n == 0 ? 1 : n);
    *out = reinterpret_cast<OfxImageMemoryHandle>(m);
    return kOfxStatOK;
  });
}

OfxStatus image_memory_free(OfxImageMemoryHandle h) {
  auto* m = checked_handle<ImageMemory>(h, HandleKind::ImageMemory);
  if (m == nullptr) return kOfxStatErrBadHandle;
  // The destructor unregisters the address, so the handle stops resolving once this returns.
  delete m;
  return kOfxStatOK;
}

OfxStatus image_memory_lock(OfxImageMemoryHandle h, void** ptr) {
  auto* m = checked_handle<ImageMemory>(h, HandleKind::ImageMemory);
  if (m == nullptr) return kOfxStatErrBadHandle;
  if (ptr == nullptr) return kOfxStatErrValue;
  // Locks nest by counting. The vector is not resized after image_memory_alloc, so each lock
  // yields the same address.
  ++m->locks;
  *ptr = m->bytes.data();
  return kOfxStatOK;
}

OfxStatus image_memory_unlock(OfxImageMemoryHandle h) {
  auto* m = checked_handle<ImageMemory>(h, HandleKind::ImageMemory);
  if (m == nullptr) return kOfxStatErrBadHandle;
  // An unlock without a matching lock changes nothing and still succeeds.
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

// The entries are matched to the struct's members by position. Some share a signature, such as
// image_memory_free and image_memory_unlock, so swapping those two would compile and go wrong only
// when called.
const OfxImageEffectSuiteV1 kImageEffectSuite = {
    get_property_set,      get_param_set,      clip_define,        clip_get_handle,
    clip_get_property_set, clip_get_image,     clip_release_image, clip_get_region_of_definition,
    abort_render,          image_memory_alloc, image_memory_free,  image_memory_lock,
    image_memory_unlock,
};

// ---- parameter suite ----------------------------------------------------------------------------

bool known_param_type(const std::string& t) {
  // Comparing with a std::string compares characters, not addresses, so the plug-in's own copy of
  // a type name matches. Parametric is left out of the list because param_define answers for it
  // separately.
  for (const char* k :
       {kOfxParamTypeInteger, kOfxParamTypeDouble, kOfxParamTypeBoolean, kOfxParamTypeChoice,
        kOfxParamTypeRGBA, kOfxParamTypeRGB, kOfxParamTypeDouble2D, kOfxParamTypeInteger2D,
        kOfxParamTypeDouble3D, kOfxParamTypeInteger3D, kOfxParamTypeString, kOfxParamTypeCustom,
        kOfxParamTypeGroup, kOfxParamTypePage, kOfxParamTypePushButton})
    if (t == k) return true;
  return false;
}

// Adds a param to the set of an effect being described in a context; sets without an owner, and
// those of other effect kinds, are refused as bad handles.
OfxStatus param_define(OfxParamSetHandle h, const char* type, const char* name,
                       OfxPropertySetHandle* out) {
  return shield([&] {
    ParamSet* s = param_set_of(h);
    if (s == nullptr || s->owner == nullptr || s->owner->kind != EffectKind::ContextDescriptor)
      return kOfxStatErrBadHandle;
    if (type == nullptr || name == nullptr || *name == '\0') return kOfxStatErrValue;
    // A parametric param is a real type that this host does not offer, so it gets
    // kOfxStatErrUnsupported; a made-up type name falls through to kOfxStatErrUnknown. The
    // string_view makes this a comparison of text instead of pointers.
    if (type == std::string_view(kOfxParamTypeParametric)) return kOfxStatErrUnsupported;
    if (!known_param_type(type)) return kOfxStatErrUnknown;
    if (s->find(name) != nullptr) return kOfxStatErrExists;
    // As with clips, the unique_ptr keeps the param's address steady while the list grows, which
    // the handles depend on.
    s->params.push_back(std::make_unique<Param>(s, name, type));
    if (out != nullptr) *out = s->params.back()->props.handle();
    return kOfxStatOK;
  });
}

// Works on the set of a descriptor as well as on that of an instance, but the functions that read
// or write values accept only handles from an instance.
OfxStatus param_get_handle(OfxParamSetHandle h, const char* name, OfxParamHandle* param,
                           OfxPropertySetHandle* props) {
  ParamSet* s = param_set_of(h);
  if (s == nullptr) return kOfxStatErrBadHandle;
  if (name == nullptr) return kOfxStatErrValue;
  Param* p = s->find(name);
  if (p == nullptr) return kOfxStatErrUnknown;
  if (param != nullptr) *param = p->handle();
  if (props != nullptr) *props = p->props.handle();
  return kOfxStatOK;
}

OfxStatus param_set_get_property_set(OfxParamSetHandle h, OfxPropertySetHandle* out) {
  ParamSet* s = param_set_of(h);
  if (s == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = s->props.handle();
  return kOfxStatOK;
}

OfxStatus param_get_property_set(OfxParamHandle h, OfxPropertySetHandle* out) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = p->props.handle();
  return kOfxStatOK;
}

// Follows the param to its set and on to the effect, and checks each link. A true result therefore
// also guarantees the pointers that host_of follows.
bool is_instance_param(const Param* p) {
  return p->owner != nullptr && p->owner->owner != nullptr &&
         p->owner->owner->kind == EffectKind::Instance;
}

// Follows both owner links without checking them, so call it only after is_instance_param has
// returned true.
Host* host_of(const Param* p) {
  return p->owner->owner->host;
}

// Writes the value at `time` through the variadic out-pointers.
OfxStatus read_value(Param* p, double time, va_list ap) {
  // Params without a value, such as groups, have nothing to write, so the variadic arguments are
  // left unread.
  if (p->kind == ValueKind::None) return kOfxStatErrUnsupported;
  if (p->kind == ValueKind::String) {
    auto** out = va_arg(ap, const char**);
    if (out == nullptr) return kOfxStatErrValue;
    // The plug-in gets a pointer into this buffer, so the text lasts only until the next string
    // read on the same thread. Each thread has its own buffer, so reads on other threads do not
    // disturb it.
    thread_local std::string returned;
    returned = p->text_at(time);
    *out = returned.c_str();
    return kOfxStatOK;
  }
  std::vector<double> v = p->numbers_at(time);
  // Takes one out-pointer per component, in order: four double pointers for a four-component
  // colour. If a later pointer is null the call fails, but the components before it have already
  // been written.
  for (int i = 0; i < p->dimension; ++i) {
    // The host keeps integer params as doubles too, so they are converted on the way out.
    // saturate_int clamps: 1e12 arrives as 2147483647.
    if (p->kind == ValueKind::Int) {
      int* out = va_arg(ap, int*);
      if (out == nullptr) return kOfxStatErrValue;
      *out = saturate_int(v[static_cast<std::size_t>(i)]);
    } else {
      double* out = va_arg(ap, double*);
      if (out == nullptr) return kOfxStatErrValue;
      *out = v[static_cast<std::size_t>(i)];
    }
  }
  return kOfxStatOK;
}

// Reads the value at the host's current time. The number and types of the variadic pointers must
// fit the param's kind and dimension, which cannot be checked here.
OfxStatus param_get_value(OfxParamHandle h, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, h);
  // shield swallows exceptions before control comes back, so va_end below is reached even when
  // reading throws.
  OfxStatus st = shield([&] { return read_value(p, host_of(p)->current_time, ap); });
  va_end(ap);
  return st;
}

// Same as param_get_value, but at the time the plug-in names; the host's current time plays no
// part.
OfxStatus param_get_value_at_time(OfxParamHandle h, OfxTime time, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  OfxStatus st = shield([&] { return read_value(p, time, ap); });
  va_end(ap);
  return st;
}

// Estimates the slope per component by a central difference. With keys 1 at time 0 and 3 at time
// 10, time 5 gives (2.0002 - 1.9998) / 0.002 = 0.2.
OfxStatus write_derivative(Param* p, double time, va_list ap) {
  if (p->kind != ValueKind::Double) return kOfxStatErrUnsupported;
  // The samples lie this far on either side of the time. On a key where the slope changes, the
  // result is the mean of both slopes: 0.1 at the last key of that example, where the value is
  // held afterwards.
  const double step = 1e-3;
  auto a = p->numbers_at(time - step);
  auto b = p->numbers_at(time + step);
  for (int i = 0; i < p->dimension; ++i) {
    double* out = va_arg(ap, double*);
    if (out == nullptr) return kOfxStatErrValue;
    auto k = static_cast<std::size_t>(i);
    *out = (b[k] - a[k]) / (2 * step);
  }
  return kOfxStatOK;
}

// Only params of kind Double have a derivative; integers and strings get kOfxStatErrUnsupported
// from write_derivative.
OfxStatus param_get_derivative(OfxParamHandle h, OfxTime time, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  OfxStatus st = shield([&] { return write_derivative(p, time, ap); });
  va_end(ap);
  return st;
}

OfxStatus write_integral(Param* p, double t1, double t2, va_list ap) {
  if (p->kind != ValueKind::Double) return kOfxStatErrUnsupported;
  // Values are piecewise linear, so the trapezoid rule over fine steps is close enough here.
  const int steps = 256;
  // One running sum per component, so the out-pointers are touched only after all sampling is
  // done.
  std::vector<double> sum(static_cast<std::size_t>(p->dimension), 0.0);
  // dt takes the sign of t2 - t1: swapped limits give the negated integral, and equal limits give
  // zero.
  double dt = (t2 - t1) / steps;
  for (int s = 0; s < steps; ++s) {
    // Both ends are computed from the step number instead of by adding dt again and again, so
    // rounding errors do not pile up over the 256 steps.
    auto a = p->numbers_at(t1 + s * dt);
    auto b = p->numbers_at(t1 + (s + 1) * dt);
    // Adds the mean of the two ends times the width. For a value going from 1 to 3 over times 0 to
    // 10, the sum comes to 2 * 10 = 20.
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += 0.5 * (a[i] + b[i]) * dt;
  }
  for (int i = 0; i < p->dimension; ++i) {
    double* out = va_arg(ap, double*);
    if (out == nullptr) return kOfxStatErrValue;
    *out = sum[static_cast<std::size_t>(i)];
  }
  return kOfxStatOK;
}

// Checks the handle and passes the limits on as given; write_integral handles limits in either
// order.
OfxStatus param_get_integral(OfxParamHandle h, OfxTime t1, OfxTime t2, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, t2);
  OfxStatus st = shield([&] { return write_integral(p, t1, t2, ap); });
  va_end(ap);
  return st;
}

// Stores a value from the variadic arguments. A given time always sets a key; without one, the
// value goes to a key at the current time if the param already has keys, and otherwise replaces
// the unkeyed value.
OfxStatus write_value(Param* p, std::optional<double> time, va_list ap) {
  if (p->kind == ValueKind::None) return kOfxStatErrUnsupported;
  Host* host = host_of(p);
  if (p->kind == ValueKind::String) {
    const char* s = va_arg(ap, const char*);
    if (s == nullptr) return kOfxStatErrValue;
    // With text keys at 0 and 10 and a current time of 5, a plain set adds a third key at 5, so an
    // animated param stays animated.
    if (time)
      p->text_keys[*time] = s;
    else if (!p->text_keys.empty())
      p->text_keys[host->current_time] = s;
    else
      p->text = s;
  } else {
    std::vector<double> v(static_cast<std::size_t>(p->dimension));
    // Variadic arguments must be read with the type the caller passed: int for integer params,
    // double for the others. All are kept as double, which holds an int exactly.
    for (auto& x : v) x = p->kind == ValueKind::Int ? double(va_arg(ap, int)) : va_arg(ap, double);
    // Same choice as for text. A key already present at exactly that time is overwritten, not
    // doubled.
    if (time)
      p->number_keys[*time] = v;
    else if (!p->number_keys.empty())
      p->number_keys[host->current_time] = v;
    else
      p->numbers = v;
  }
  // Logged only after the value is stored, so a refused write leaves no entry. The last field
  // tells a write with an explicit time from one that took the current time.
  host->param_writes.push_back({p->name, time.value_or(host->current_time), time.has_value()});
  return kOfxStatOK;
}

OfxStatus param_set_value(OfxParamHandle h, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, h);
  // No time is passed, which lets write_value choose between a key at the current time and the
  // unkeyed value.
  OfxStatus st = shield([&] { return write_value(p, std::nullopt, ap); });
  va_end(ap);
  return st;
}

OfxStatus param_set_value_at_time(OfxParamHandle h, OfxTime time, ...) {
  Param* p = param_of(h);
  if (p == nullptr || !is_instance_param(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  // Passing the time makes write_value set a key, even on a param that had none.
  OfxStatus st = shield([&] { return write_value(p, time, ap); });
  va_end(ap);
  return st;
}

// Gathers the times of number and text keys into one list. write_value fills only the map that
// fits the param's kind. The key index functions count positions in this list, so it has to come
// out in ascending order.
std::vector<double> key_times(const Param* p) {
  std::vector<double> t;
  for (const auto& [k, v] : p->number_keys) t.push_back(k);
  for (const auto& [k, v] : p->text_keys) t.push_back(k);
  return t;
}

// A param without keys gives zero and kOfxStatOK. Params of a descriptor are accepted too, as no
// instance check is made.
OfxStatus param_get_num_keys(OfxParamHandle h, unsigned int* n) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  if (n == nullptr) return kOfxStatErrValue;
  *n = static_cast<unsigned int>(key_times(p).size());
  return kOfxStatOK;
}

OfxStatus param_get_key_time(OfxParamHandle h, unsigned int nth, OfxTime* time) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  if (time == nullptr) return kOfxStatErrValue;
  auto t = key_times(p);
  // Indexes start at zero, so with three keys 2 is the last valid one and 3 gives
  // kOfxStatErrBadIndex.
  if (nth >= t.size()) return kOfxStatErrBadIndex;
  *time = t[nth];
  return kOfxStatOK;
}

// Direction zero wants a key at exactly this time, a positive one the next key after it, a
// negative one the last key before it. With keys at 0, 10 and 20 and time 10 these give index 1, 2
// and 0.
OfxStatus param_get_key_index(OfxParamHandle h, OfxTime time, int direction, int* index) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  if (index == nullptr) return kOfxStatErrValue;
  auto t = key_times(p);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((direction == 0 && t[i] == time) || (direction > 0 && t[i] > time)) {
      *index = static_cast<int>(i);
      return kOfxStatOK;
    }
  }
  if (direction < 0) {
    // Searches from the end so that the first hit is the nearest earlier key. The test decrements
    // i before the body uses it, so the unsigned index runs down to 0 without wrapping around.
    for (std::size_t i = t.size(); i-- > 0;) {
      if (t[i] < time) {
        *index = static_cast<int>(i);
        return kOfxStatOK;
      }
    }
  }
  // Having no key on the wanted side is an ordinary answer, so it gets kOfxStatFailed and leaves
  // the index untouched.
  return kOfxStatFailed;
}

OfxStatus param_delete_key(OfxParamHandle h, OfxTime time) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  // erase returns how many keys it removed, so a sum of zero means that neither map had a key at
  // exactly this time.
  if (p->number_keys.erase(time) + p->text_keys.erase(time) == 0) return kOfxStatErrBadIndex;
  return kOfxStatOK;
}

OfxStatus param_delete_all_keys(OfxParamHandle h) {
  Param* p = param_of(h);
  if (p == nullptr) return kOfxStatErrBadHandle;
  // Only the keys go; the unkeyed numbers and text stay as they were.
  p->number_keys.clear();
  p->text_keys.clear();
  return kOfxStatOK;
}

// Copies the unkeyed value and the keys, each key moved by the offset: keys at 0 and 10 with
// offset 5 land at 5 and 15. The range argument is unused, so no key is left out. Unlike
// write_value, this adds nothing to param_writes.
OfxStatus param_copy(OfxParamHandle to, OfxParamHandle from, OfxTime offset, const OfxRangeD*) {
  return shield([&] {
    Param* dst = param_of(to);
    Param* src = param_of(from);
    if (dst == nullptr || src == nullptr) return kOfxStatErrBadHandle;
    // Types must match exactly, because the numbers are copied without converting their count or
    // kind.
    if (dst->type != src->type) return kOfxStatErrValue;
    dst->numbers = src->numbers;
    dst->text = src->text;
    dst->number_keys.clear();
    dst->text_keys.clear();
    for (const auto& [t, v] : src->number_keys) dst->number_keys[t + offset] = v;
    for (const auto& [t, v] : src->text_keys) dst->text_keys[t + offset] = v;
    return kOfxStatOK;
  });
}

// Only checks the handle. Edits are not grouped, so begin and end calls need not balance for the
// host's sake.
OfxStatus param_edit_begin(OfxParamSetHandle h, const char*) {
  return param_set_of(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus param_edit_end(OfxParamSetHandle h) {
  return param_set_of(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}

// Filled by position, as with the image effect table. param_get_value and param_set_value share a
// signature, so the compiler would not notice if they were swapped.
const OfxParameterSuiteV1 kParameterSuite = {
    param_define,
    param_get_handle,
    param_set_get_property_set,
    param_get_property_set,
    param_get_value,
    param_get_value_at_time,
    param_get_derivative,
    param_get_integral,
    param_set_value,
    param_set_value_at_time,
    param_get_num_keys,
    param_get_key_time,
    param_get_key_index,
    param_delete_key,
    param_delete_all_keys,
    param_copy,
    param_edit_begin,
    param_edit_end,
};

// ---- interact and draw suites -------------------------------------------------------------------

OfxStatus interact_swap_buffers(OfxInteractHandle h) {
  // Interact handles are resolved by the active host instead of checked_handle. There are no
  // buffers to swap, so a known handle is all that success needs.
  Host* host = Host::active();
  return host != nullptr && host->interact_from(h) != nullptr ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus interact_redraw(OfxInteractHandle h) {
  Host* host = Host::active();
  if (host == nullptr || host->interact_from(h) == nullptr) return kOfxStatErrBadHandle;
  // A redraw is only counted here; nothing is drawn during the call.
  ++host->redraw_requests;
  return kOfxStatOK;
}

OfxStatus interact_get_property_set(OfxInteractHandle h, OfxPropertySetHandle* out) {
  Host* host = Host::active();
  if (host == nullptr) return kOfxStatErrBadHandle;
  auto* i = host->interact_from(h);
  if (i == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = i->props.handle();
  return kOfxStatOK;
}

const OfxInteractSuiteV1 kInteractSuite = {interact_swap_buffers, interact_redraw,
                                           interact_get_property_set};

// Holds no data: its registered address is what makes a draw context handle valid. It has no
// unregistering destructor because draw_context never deletes it.
struct DrawContextObject {
  DrawContextObject() { register_handle(this, HandleKind::DrawContext); }
};

DrawContextObject& draw_context() {
  // Built on first use and kept until the process ends, so there is one draw context for all hosts
  // and its handle stays the same.
  static DrawContextObject* c = new DrawContextObject();
  return *c;
}

// Null means either a wrong draw context or no active host; the draw functions answer both with
// kOfxStatErrBadHandle.
Host* drawing_host(OfxDrawContextHandle h) {
  if (checked_handle<DrawContextObject>(h, HandleKind::DrawContext) == nullptr) return nullptr;
  return Host::active();
}

// The overlay background is opaque black and each other standard colour opaque white, so overlays
// get the same colours on each run.
OfxStatus draw_get_colour(OfxDrawContextHandle h, OfxStandardColour which, OfxRGBAColourF* out) {
  if (drawing_host(h) == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  *out = which == kOfxStandardColourOverlayBackground ? OfxRGBAColourF{0, 0, 0, 1}
                                                      : OfxRGBAColourF{1, 1, 1, 1};
  return kOfxStatOK;
}

// Drawing is recorded, not performed. A colour change is an entry of its own, so the order of
// draw_calls_ tells which colour applies to a later primitive.
OfxStatus draw_set_colour(OfxDrawContextHandle h, const OfxRGBAColourF* colour) {
  return shield([&] {
    Host* host = drawing_host(h);
    if (host == nullptr) return kOfxStatErrBadHandle;
    if (colour == nullptr) return kOfxStatErrValue;
    DrawCall c;
    c.what = "colour";
    c.colour = *colour;
    host->draw_calls_.push_back(c);
    return kOfxStatOK;
  });
}

OfxStatus draw_set_line_width(OfxDrawContextHandle h, float width) {
  return shield([&] {
    Host* host = drawing_host(h);
    if (host == nullptr) return kOfxStatErrBadHandle;
    DrawCall c;
    c.what = "line_width";
    // number is shared between call types: here the width, elsewhere the stipple pattern or the
    // text alignment. Read it together with what.
    c.number = width;
    host->draw_calls_.push_back(c);
    return kOfxStatOK;
  });
}

OfxStatus draw_set_line_stipple(OfxDrawContextHandle h, OfxDrawLineStipplePattern pattern) {
  return shield([&] {
    Host* host = drawing_host(h);
    if (host == nullptr) return kOfxStatErrBadHandle;
    DrawCall c;
    c.what = "stipple";
    c.number = pattern;
    host->draw_calls_.push_back(c);
    return kOfxStatOK;
  });
}

OfxStatus draw_primitive(OfxDrawContextHandle h, OfxDrawPrimitive primitive,
                         const OfxPointD* points, int count) {
  return shield([&] {
    Host* host = drawing_host(h);
    if (host == nullptr) return kOfxStatErrBadHandle;
    // The range test relies on lines being the first primitive and ellipse the last in the enum. A
    // null points pointer is fine as long as count is zero.
    if (count < 0 || (count > 0 && points == nullptr) || primitive < kOfxDrawPrimitiveLines ||
        primitive > kOfxDrawPrimitiveEllipse)
      return kOfxStatErrValue;
    // Rectangles and ellipses are given by two corner points, so any other count is refused.
    if ((primitive == kOfxDrawPrimitiveRectangle || primitive == kOfxDrawPrimitiveEllipse) &&
        count != 2)
      return kOfxStatErrValue;
    DrawCall c;
    c.what = "draw";
    c.primitive = primitive;
    c.points.assign(points, points + count);
    host->draw_calls_.push_back(c);
    return kOfxStatOK;
  });
}

OfxStatus draw_text(OfxDrawContextHandle h, const char* text, const OfxPointD* pos, int align) {
  return shield([&] {
    Host* host = drawing_host(h);
    if (host == nullptr) return kOfxStatErrBadHandle;
    if (text == nullptr || pos == nullptr) return kOfxStatErrValue;
    DrawCall c;
    c.what = "text";
    c.text = text;
    c.points = {*pos};
    c.number = align;
    host->draw_calls_.push_back(c);
    return kOfxStatOK;
  });
}

const OfxDrawSuiteV1 kDrawSuite = {draw_get_colour,       draw_set_colour, draw_set_line_width,
                                   draw_set_line_stipple, draw_primitive,  draw_text};

// ---- memory, multi-thread and message suites ----------------------------------------------------

std::mutex& allocations_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_set<void*>& allocations() {
  // Never deleted, so a plug-in that frees memory while the process shuts down still finds the
  // set.
  static auto* s = new std::unordered_set<void*>();
  return *s;
}

OfxStatus memory_alloc(void*, size_t n, void** out) {
  return shield([&] {
    if (out == nullptr) return kOfxStatErrValue;
    // malloc(0) may return null, which would look like running out of memory, so zero bytes are
    // asked for as one.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return kOfxStatErrMemory;
    std::lock_guard lock(allocations_mutex());
    allocations().insert(p);
    *out = p;
    return kOfxStatOK;
  });
}

OfxStatus memory_free(void* p) {
  std::lock_guard lock(allocations_mutex());
  // The pointer is taken out of the set before it is freed. One that memory_alloc did not hand
  // out, or that was already freed, gets kOfxStatErrBadHandle and does not reach std::free; null
  // is treated the same way.
  if (allocations().erase(p) == 0) return kOfxStatErrBadHandle;
  std::free(p);
  return kOfxStatOK;
}

const OfxMemorySuiteV1 kMemorySuite = {memory_alloc, memory_free};

// Each thread has its own copy. A thread not started by multi_thread keeps the defaults and so
// reports index 0 and not spawned.
thread_local unsigned int t_thread_index = 0;
thread_local bool t_spawned = false;

// Runs func on n new threads and returns when all have finished, so arg only needs to live as long
// as the call. Even with n = 1 the work does not run on the caller's thread.
OfxStatus multi_thread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
  return shield([&] {
    if (func == nullptr) return kOfxStatErrValue;
    // Zero is taken as one thread, while more than 256 is refused.
    if (n == 0) n = 1;
    if (n > 256) return kOfxStatErrValue;
    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < n; ++i)
      threads.emplace_back([=] {
        // Set before func runs, so that multi_thread_index and multi_thread_is_spawned answer
        // correctly from inside it. i is captured by value, as the loop goes on changing it.
        t_thread_index = i;
        t_spawned = true;
        func(i, n, arg);
      });
    for (auto& t : threads) t.join();
    return kOfxStatOK;
  });
}

OfxStatus multi_thread_num_cpus(unsigned int* n) {
  // hardware_concurrency may return 0 when the count is unknown; the max below turns that into 1.
  if (n == nullptr) return kOfxStatErrValue;
  *n = std::max(1u, std::thread::hardware_concurrency());
  return kOfxStatOK;
}

OfxStatus multi_thread_index(unsigned int* index) {
  if (index == nullptr) return kOfxStatErrValue;
  *index = t_thread_index;
  return kOfxStatOK;
}

int multi_thread_is_spawned() {
  return t_spawned ? 1 : 0;
}

// Backs a mutex handle. The recursive mutex lets the thread that holds it lock again, provided it
// unlocks as many times.
struct MutexObject {
  MutexObject() { register_handle(this, HandleKind::Mutex); }
  ~MutexObject() { unregister_handle(this); }
  std::recursive_mutex m;
};

OfxStatus mutex_create(OfxMutexHandle* out, int lock_count) {
  return shield([&] {
    if (out == nullptr) return kOfxStatErrValue;
    auto* m = new MutexObject();
    // The creating thread starts out holding the mutex lock_count times: with 2, it must unlock
    // twice before another thread gets in. Zero or a negative count leaves it free.
    for (int i = 0; i < lock_count; ++i) m->m.lock();
    *out = reinterpret_cast<OfxMutexHandle>(m);
    return kOfxStatOK;
  });
}

MutexObject* mutex_of(OfxMutexHandle h) {
  return checked_handle<MutexObject>(h, HandleKind::Mutex);
}

OfxStatus mutex_destroy(const OfxMutexHandle h) {
  MutexObject* m = mutex_of(h);
  if (m == nullptr) return kOfxStatErrBadHandle;
  // No thread may still hold the mutex at this point, since destroying a held std::recursive_mutex
  // is undefined.
  delete m;
  return kOfxStatOK;
}

OfxStatus mutex_lock(const OfxMutexHandle h) {
  MutexObject* m = mutex_of(h);
  if (m == nullptr) return kOfxStatErrBadHandle;
  m->m.lock();
  return kOfxStatOK;
}

OfxStatus mutex_unlock(const OfxMutexHandle h) {
  MutexObject* m = mutex_of(h);
  if (m == nullptr) return kOfxStatErrBadHandle;
  // Must run on the thread that holds the lock, as std::recursive_mutex requires.
  m->m.unlock();
  return kOfxStatOK;
}

OfxStatus mutex_try_lock(const OfxMutexHandle h) {
  MutexObject* m = mutex_of(h);
  if (m == nullptr) return kOfxStatErrBadHandle;
  // A mutex held by another thread gives kOfxStatFailed, which differs from the bad handle error;
  // the holder itself can lock again.
  return m->m.try_lock() ? kOfxStatOK : kOfxStatFailed;
}

const OfxMultiThreadSuiteV1 kMultiThreadSuite = {
    multi_thread,  multi_thread_num_cpus, multi_thread_index, multi_thread_is_spawned,
    mutex_create,  mutex_destroy,         mutex_lock,         mutex_unlock,
    mutex_try_lock};

// Formats and stores a message for both the plain and the persistent entry points. They own the
// va_list and end it after this returns.
OfxStatus record_message(void* handle, const char* type, const char* id, const char* format,
                         va_list ap, bool persistent) {
  return shield([&] {
    Host* host = Host::active();
    if (host == nullptr) return kOfxStatErrBadHandle;
    if (type == nullptr || format == nullptr) return kOfxStatErrValue;
    char buffer[4096];
    // Longer text is cut to 4095 characters, and the result is always terminated.
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    // An effect has one persistent message at a time: a new one replaces the old.
    if (persistent) {
      // Only entries that are persistent and carry the same handle are dropped, so plain messages
      // stay in the log.
      std::erase_if(host->messages,
                    [handle](const Message& m) { return m.persistent && m.handle == handle; });
    }
    host->messages.push_back({type, id ? id : "", buffer, persistent, handle});
    // Nobody is there to answer, so each question gets a yes, after it has been logged.
    if (std::string_view(type) == kOfxMessageQuestion) return kOfxStatReplyYes;
    return kOfxStatOK;
  });
}

OfxStatus message(void* handle, const char* type, const char* id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = record_message(handle, type, id, format, ap, false);
  va_end(ap);
  return st;
}

OfxStatus set_persistent_message(void* handle, const char* type, const char* id, const char* format,
                                 ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = record_message(handle, type, id, format, ap, true);
  va_end(ap);
  return st;
}

OfxStatus clear_persistent_message(void* handle) {
  Host* host = Host::active();
  if (host == nullptr) return kOfxStatErrBadHandle;
  // Having nothing to clear also counts as success.
  std::erase_if(host->messages,
                [handle](const Message& m) { return m.persistent && m.handle == handle; });
  return kOfxStatOK;
}

// Both versions share the same message function; version 2 adds the two persistent calls.
const OfxMessageSuiteV1 kMessageSuiteV1 = {message};
const OfxMessageSuiteV2 kMessageSuiteV2 = {message, set_persistent_message,
                                           clear_persistent_message};

}  // namespace

// The first call creates and registers the draw context; later calls return the same handle.
OfxDrawContextHandle draw_context_handle() {
  return reinterpret_cast<OfxDrawContextHandle>(&draw_context());
}

const OfxImageEffectSuiteV1* image_effect_suite() {
  return &kImageEffectSuite;
}
const OfxParameterSuiteV1* parameter_suite() {
  return &kParameterSuite;
}
const OfxInteractSuiteV1* interact_suite() {
  return &kInteractSuite;
}
const OfxDrawSuiteV1* draw_suite() {
  return &kDrawSuite;
}
const void* memory_suite() {
  return &kMemorySuite;
}
const void* multithread_suite() {
  return &kMultiThreadSuite;
}
// Only 2 selects the second table. Any other number gets the first, so the caller must turn away
// versions that are not offered.
const void* message_suite(int version) {
  return version == 2 ? static_cast<const void*>(&kMessageSuiteV2)
                      : static_cast<const void*>(&kMessageSuiteV1);
}

}  // namespace zelvik::ofx_host
