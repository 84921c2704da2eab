/*
 * Plays the host side of OpenFX in memory: C suite functions work on plain structs whose addresses
 * serve as the opaque handles, and FakeHost drives the plug-in through its actions. Because those
 * functions carry no host argument, they reach the live FakeHost through one global pointer, so
 * one host should exist at a time. Functions that call intercept let the test's hook answer or
 * throw before they do any work. A test loads the bundle, sets the host, then runs load, describe,
 * describe in context and create instance in that order, as start does.
 */
#include "fake_host.hpp"

#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_property.h"

#include <cstdarg>
#include <cstring>
#include <fstream>

#include <dlfcn.h>
#include <unistd.h>

namespace zelvik::test {

namespace {

// Set by the FakeHost constructor and cleared by its destructor. Not owned, and a second host
// built meanwhile would replace the first.
FakeHost* g_current = nullptr;

// Null when the property holds another element type, which callers report as kOfxStatErrValue.
template <class T>
std::vector<T>* values_of(PropValues& v) {
  return std::get_if<std::vector<T>>(&v);
}

// These four casts undo the handle() methods. A handle is the object's own address, so it stays
// valid only while that object lives and does not move.
PropSet* props_of(OfxPropertySetHandle h) {
  return reinterpret_cast<PropSet*>(h);
}
Param* param_of(OfxParamHandle h) {
  return reinterpret_cast<Param*>(h);
}
ParamSet* param_set_of(OfxParamSetHandle h) {
  return reinterpret_cast<ParamSet*>(h);
}
Effect* effect_of(OfxImageEffectHandle h) {
  return reinterpret_cast<Effect*>(h);
}

// The first write creates the property and fixes its element type; a later write of another type
// is refused and leaves the old values alone. The hook runs before the handle check, so a test can
// pick the status even for a null handle.
template <class T>
OfxStatus prop_set(OfxPropertySetHandle h, const char* name, int index, T value, const char* call) {
  if (auto s = FakeHost::current()->intercept(call, name)) return *s;
  if (h == nullptr) return kOfxStatErrBadHandle;
  if (index < 0) return kOfxStatErrBadIndex;
  PropSet* set = props_of(h);
  PropValues* found = set->find(name);
  if (found == nullptr) {
    set->props.emplace_back(name, std::vector<T>{});
    found = &set->props.back().second;
  }
  auto* values = values_of<T>(*found);
  if (values == nullptr) return kOfxStatErrValue;
  // Writing past the end grows the list and fills the gap with zero values: index 2 on an empty
  // int property leaves 0, 0 and the new value.
  if (static_cast<std::size_t>(index) >= values->size()) values->resize(index + 1);
  (*values)[index] = value;
  return kOfxStatOK;
}

// Reading creates nothing: a missing property, a wrong element type and an index out of range each
// give their own status, and *out is written only on success.
template <class T>
OfxStatus prop_get(OfxPropertySetHandle h, const char* name, int index, T* out, const char* call) {
  if (auto s = FakeHost::current()->intercept(call, name)) return *s;
  if (h == nullptr) return kOfxStatErrBadHandle;
  PropValues* found = props_of(h)->find(name);
  if (found == nullptr) return kOfxStatErrUnknown;
  auto* values = values_of<T>(*found);
  if (values == nullptr) return kOfxStatErrValue;
  if (index < 0 || static_cast<std::size_t>(index) >= values->size()) return kOfxStatErrBadIndex;
  *out = (*values)[index];
  return kOfxStatOK;
}

OfxStatus propSetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) {
  return prop_set<void*>(h, n, i, v, "propSetPointer");
}
// A null string is stored as an empty one, since std::string cannot be built from null.
OfxStatus propSetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  return prop_set<std::string>(h, n, i, std::string(v ? v : ""), "propSetString");
}
OfxStatus propSetDouble(OfxPropertySetHandle h, const char* n, int i, double v) {
  return prop_set<double>(h, n, i, v, "propSetDouble");
}
OfxStatus propSetInt(OfxPropertySetHandle h, const char* n, int i, int v) {
  return prop_set<int>(h, n, i, v, "propSetInt");
}
OfxStatus propGetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
  return prop_get<void*>(h, n, i, v, "propGetPointer");
}
// Repeats the steps of prop_get because the caller wants a char pointer, not a std::string. The
// pointer leads into the stored string, so it holds only until that property is written again or
// its owner goes away.
OfxStatus propGetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
  if (auto s = FakeHost::current()->intercept("propGetString", n)) return *s;
  if (h == nullptr) return kOfxStatErrBadHandle;
  PropValues* found = props_of(h)->find(n);
  if (found == nullptr) return kOfxStatErrUnknown;
  auto* values = values_of<std::string>(*found);
  if (values == nullptr) return kOfxStatErrValue;
  if (i < 0 || static_cast<std::size_t>(i) >= values->size()) return kOfxStatErrBadIndex;
  *v = (*values)[i].data();
  return kOfxStatOK;
}
OfxStatus propGetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
  return prop_get<double>(h, n, i, v, "propGetDouble");
}
OfxStatus propGetInt(OfxPropertySetHandle h, const char* n, int i, int* v) {
  return prop_get<int>(h, n, i, v, "propGetInt");
}
// Counts the values whatever their type, and does not consult the hook, so a test cannot make this
// call fail.
OfxStatus propGetDimension(OfxPropertySetHandle h, const char* n, int* count) {
  if (h == nullptr) return kOfxStatErrBadHandle;
  PropValues* found = props_of(h)->find(n);
  if (found == nullptr) return kOfxStatErrUnknown;
  *count = static_cast<int>(std::visit([](auto& v) { return v.size(); }, *found));
  return kOfxStatOK;
}

// Built by a lambda run once at start-up. Slots not assigned here stay null, so a plug-in has to
// test them before calling.
const OfxPropertySuiteV1 kPropertySuite = [] {
  OfxPropertySuiteV1 s{};
  s.propSetPointer = propSetPointer;
  s.propSetString = propSetString;
  s.propSetDouble = propSetDouble;
  s.propSetInt = propSetInt;
  s.propGetPointer = propGetPointer;
  s.propGetString = propGetString;
  s.propGetDouble = propGetDouble;
  s.propGetInt = propGetInt;
  s.propGetDimension = propGetDimension;
  return s;
}();

// Booleans and choices travel as int through the variadic calls, just like integers. Picking the
// wrong group would make va_arg read the wrong type.
bool is_int_type(std::string_view type) {
  return type == kOfxParamTypeInteger || type == kOfxParamTypeBoolean ||
         type == kOfxParamTypeChoice;
}
bool is_string_type(std::string_view type) {
  return type == kOfxParamTypeString;
}

// The parameter is held by unique_ptr, so the property handle given out here stays valid when the
// list grows. Type and name are also stored as properties, where a plug-in can read them back.
OfxStatus paramDefine(OfxParamSetHandle set, const char* type, const char* name,
                      OfxPropertySetHandle* props) {
  if (auto s = FakeHost::current()->intercept("paramDefine", name)) return *s;
  if (set == nullptr) return kOfxStatErrBadHandle;
  ParamSet* params = param_set_of(set);
  // Names are unique within a set; the second definition fails and the first stays as it was.
  if (params->find(name) != nullptr) return kOfxStatErrExists;
  auto param = std::make_unique<Param>();
  param->name = name;
  param->type = type;
  param->props.set_string(kOfxParamPropType, 0, type);
  param->props.set_string(kOfxPropName, 0, name);
  if (props != nullptr) *props = param->props.handle();
  params->params.push_back(std::move(param));
  return kOfxStatOK;
}

OfxStatus paramGetHandle(OfxParamSetHandle set, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* props) {
  if (auto s = FakeHost::current()->intercept("paramGetHandle", name)) return *s;
  if (set == nullptr) return kOfxStatErrBadHandle;
  Param* found = param_set_of(set)->find(name);
  if (found == nullptr) return kOfxStatErrUnknown;
  *param = found->handle();
  if (props != nullptr) *props = found->props.handle();
  return kOfxStatOK;
}

OfxStatus paramSetGetPropertySet(OfxParamSetHandle set, OfxPropertySetHandle* props) {
  if (set == nullptr) return kOfxStatErrBadHandle;
  *props = param_set_of(set)->props.handle();
  return kOfxStatOK;
}

OfxStatus paramGetPropertySet(OfxParamHandle param, OfxPropertySetHandle* props) {
  if (param == nullptr) return kOfxStatErrBadHandle;
  *props = param_of(param)->props.handle();
  return kOfxStatOK;
}

// Shared by both value getters. The caller passes one pointer per component: an int pointer for
// integer-like types, a string pointer for text, and for the rest as many double pointers as there
// are numbers, so three for RGB.
OfxStatus get_value(Param* p, va_list args) {
  if (is_int_type(p->type)) {
    *va_arg(args, int*) = static_cast<int>(p->current_numbers().at(0));
  } else if (is_string_type(p->type)) {
    // The text needs a home that outlives this call. It is overwritten by the next string read on
    // the same thread, so a caller must copy it before reading another.
    static thread_local std::string text;
    text = p->current_text();
    *va_arg(args, const char**) = text.c_str();
  } else {
    const auto numbers = p->current_numbers();
    for (double n : numbers) *va_arg(args, double*) = n;
  }
  return kOfxStatOK;
}

OfxStatus paramGetValue(OfxParamHandle param, ...) {
  if (param == nullptr) return kOfxStatErrBadHandle;
  Param* p = param_of(param);
  if (auto s = FakeHost::current()->intercept("paramGetValue", p->name)) return *s;
  va_list args;
  va_start(args, param);
  const OfxStatus status = get_value(p, args);
  va_end(args);
  return status;
}

// Parameters hold a single value without keyframes, so the time serves only as the anchor for
// va_start and the answer matches paramGetValue.
OfxStatus paramGetValueAtTime(OfxParamHandle param, OfxTime time, ...) {
  if (param == nullptr) return kOfxStatErrBadHandle;
  Param* p = param_of(param);
  if (auto s = FakeHost::current()->intercept("paramGetValueAtTime", p->name)) return *s;
  va_list args;
  va_start(args, time);
  const OfxStatus status = get_value(p, args);
  va_end(args);
  return status;
}

// Takes values rather than pointers, with the same type groups as get_value. It only stores the
// value and does not send an instance-changed action back to the plug-in.
OfxStatus paramSetValue(OfxParamHandle param, ...) {
  if (param == nullptr) return kOfxStatErrBadHandle;
  Param* p = param_of(param);
  if (auto s = FakeHost::current()->intercept("paramSetValue", p->name)) return *s;
  va_list args;
  va_start(args, param);
  if (is_int_type(p->type)) {
    p->numbers = std::vector<double>{static_cast<double>(va_arg(args, int))};
  } else if (is_string_type(p->type)) {
    const char* text = va_arg(args, const char*);
    p->text = text ? text : "";
  } else {
    std::vector<double> numbers;
    for (int i = 0; i < p->dimension(); ++i) numbers.push_back(va_arg(args, double));
    p->numbers = numbers;
  }
  va_end(args);
  return kOfxStatOK;
}

const OfxParameterSuiteV1 kParameterSuite = [] {
  OfxParameterSuiteV1 s{};
  s.paramDefine = paramDefine;
  s.paramGetHandle = paramGetHandle;
  s.paramSetGetPropertySet = paramSetGetPropertySet;
  s.paramGetPropertySet = paramGetPropertySet;
  s.paramGetValue = paramGetValue;
  s.paramGetValueAtTime = paramGetValueAtTime;
  s.paramSetValue = paramSetValue;
  return s;
}();

// Effect-level calls have no property or parameter to name, so the hook gets an empty name.
OfxStatus getPropertySet(OfxImageEffectHandle effect, OfxPropertySetHandle* props) {
  if (auto s = FakeHost::current()->intercept("getPropertySet", "")) return *s;
  if (effect == nullptr) return kOfxStatErrBadHandle;
  *props = effect_of(effect)->props.handle();
  return kOfxStatOK;
}

OfxStatus getParamSet(OfxImageEffectHandle effect, OfxParamSetHandle* params) {
  if (auto s = FakeHost::current()->intercept("getParamSet", "")) return *s;
  if (effect == nullptr) return kOfxStatErrBadHandle;
  *params = effect_of(effect)->params.handle();
  return kOfxStatOK;
}

// Clips are held by unique_ptr for the same reason as parameters: the property handle must survive
// later additions to the list.
OfxStatus clipDefine(OfxImageEffectHandle effect, const char* name, OfxPropertySetHandle* props) {
  if (auto s = FakeHost::current()->intercept("clipDefine", name)) return *s;
  if (effect == nullptr) return kOfxStatErrBadHandle;
  auto clip = std::make_unique<Clip>();
  clip->name = name;
  *props = clip->props.handle();
  effect_of(effect)->clips.push_back(std::move(clip));
  return kOfxStatOK;
}

const OfxImageEffectSuiteV1 kImageEffectSuite = [] {
  OfxImageEffectSuiteV1 s{};
  s.getPropertySet = getPropertySet;
  s.getParamSet = getParamSet;
  s.clipDefine = clipDefine;
  return s;
}();

// All slots are null: the suite can be fetched, but it offers nothing to call.
const OfxInteractSuiteV1 kInteractSuite{};

// The plug-in calls this through the host record. Null means the suite is not available: no live
// host, a version other than 1, a name the test withheld, or a suite not offered here.
const void* fetch_suite(OfxPropertySetHandle, const char* name, int version) {
  FakeHost* host = FakeHost::current();
  if (host == nullptr || version != 1 || host->withheld_suites.contains(name)) return nullptr;
  const std::string_view n(name);
  if (n == kOfxPropertySuite) {
    if (host->empty_property_slots.empty()) return &kPropertySuite;
    // A host whose suite leaves some functions out.
    static OfxPropertySuiteV1 partial;
    // Refilled from the full table on each fetch, so slots emptied for an earlier host do not stay
    // empty. It is static because the plug-in keeps the returned pointer after this function ends.
    partial = kPropertySuite;
    if (host->empty_property_slots.contains("propSetPointer")) partial.propSetPointer = nullptr;
    if (host->empty_property_slots.contains("propGetString")) partial.propGetString = nullptr;
    return &partial;
  }
  if (n == kOfxParameterSuite) return &kParameterSuite;
  if (n == kOfxImageEffectSuite) return &kImageEffectSuite;
  if (n == kOfxInteractSuite) return &kInteractSuite;
  return nullptr;
}

// Shared by successive hosts and alive for the whole process, so the pointer given to setHost does
// not dangle when a FakeHost is destroyed.
PropSet g_host_props;
OfxHost g_host_record{g_host_props.handle(), fetch_suite};

}  // namespace

// Linear search, null when absent. The result points into the vector, so adding a property can
// invalidate it.
PropValues* PropSet::find(std::string_view name) {
  for (auto& [key, value] : props) {
    if (key == name) return &value;
  }
  return nullptr;
}
const PropValues* PropSet::find(std::string_view name) const {
  // The cast avoids a second copy of the loop; the non-const version does not modify anything
  // itself.
  return const_cast<PropSet*>(this)->find(name);
}

// Empty when the property is missing, holds another type or is too short, so a test cannot tell
// these cases apart here.
std::optional<int> PropSet::int_at(std::string_view name, int index) const {
  const PropValues* v = find(name);
  if (v == nullptr) return std::nullopt;
  auto* ints = std::get_if<std::vector<int>>(v);
  if (ints == nullptr || index >= static_cast<int>(ints->size())) return std::nullopt;
  return (*ints)[index];
}
// Accepts int properties too and widens them. That lets current_numbers read the defaults of
// boolean, choice and integer parameters, which are stored as ints.
std::optional<double> PropSet::double_at(std::string_view name, int index) const {
  const PropValues* v = find(name);
  if (v == nullptr) return std::nullopt;
  if (auto* ints = std::get_if<std::vector<int>>(v);
      ints && index < static_cast<int>(ints->size())) {
    return (*ints)[index];
  }
  auto* doubles = std::get_if<std::vector<double>>(v);
  if (doubles == nullptr || index >= static_cast<int>(doubles->size())) return std::nullopt;
  return (*doubles)[index];
}
std::optional<std::string> PropSet::string_at(std::string_view name, int index) const {
  const PropValues* v = find(name);
  if (v == nullptr) return std::nullopt;
  auto* strings = std::get_if<std::vector<std::string>>(v);
  if (strings == nullptr || index >= static_cast<int>(strings->size())) return std::nullopt;
  return (*strings)[index];
}
// Goes through prop_set, so the hook sees this write as the call "host" and can block it. The
// status is dropped, so a blocked write or one of the wrong type passes silently. The temporary
// string supplies the terminator a string_view may lack.
void PropSet::set_string(std::string_view name, int index, std::string value) {
  prop_set<std::string>(handle(), std::string(name).c_str(), index, std::move(value), "host");
}
void PropSet::set_int(std::string_view name, int index, int value) {
  prop_set<int>(handle(), std::string(name).c_str(), index, value, "host");
}
void PropSet::set_double(std::string_view name, int index, double value) {
  prop_set<double>(handle(), std::string(name).c_str(), index, value, "host");
}

// Number of values in the variadic calls and in the default; types not listed count as one.
int Param::dimension() const {
  if (type == kOfxParamTypeDouble2D) return 2;
  if (type == kOfxParamTypeRGB) return 3;
  return 1;
}

// A written value replaces the default as a whole. Missing default components read as 0, so an RGB
// parameter with only component 0 set to 0.5 gives 0.5, 0, 0.
std::vector<double> Param::current_numbers() const {
  if (numbers) return *numbers;
  std::vector<double> out;
  for (int i = 0; i < dimension(); ++i)
    out.push_back(props.double_at(kOfxParamPropDefault, i).value_or(0));
  return out;
}

std::string Param::current_text() const {
  if (text) return *text;
  return props.string_at(kOfxParamPropDefault).value_or("");
}

Param* ParamSet::find(std::string_view name) const {
  for (const auto& p : params) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

FakeHost::FakeHost() {
  // Must come first: set_string below asks the current host for its hook.
  g_current = this;
  g_host_props.set_string(kOfxPropName, 0, "org.zelvik.fake-host");
}

// Order matters: the destroy action runs plug-in code, so it comes before dlclose, and that code
// may call suites, so the global pointer is cleared last.
FakeHost::~FakeHost() {
  if (instance && plugin_ != nullptr) destroy_instance();
  if (library_ != nullptr) ::dlclose(library_);
  if (!library_copy_.empty()) {
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(library_copy_.parent_path(), ignored);
  }
  g_current = nullptr;
}

FakeHost* FakeHost::current() {
  return g_current;
}

// Empty means carry on with the call. An exception from the hook is not caught here, so it travels
// through the suite function into the plug-in.
std::optional<OfxStatus> FakeHost::intercept(std::string_view call, std::string_view name) {
  if (!hook) return std::nullopt;
  return hook(call, name);
}

// False at the first failing step. Whatever was already stored in the members is released by the
// destructor, so a failed host can simply be dropped.
bool FakeHost::load_plugin(const std::filesystem::path& bundle) {
  bundle_path = bundle;
  const auto binary = bundle / "Contents" / "Linux-x86-64" / "zelvik-ofx.ofx";
  // A writable array, because mkdtemp replaces the X characters in place with a unique suffix.
  char dir_template[] = "/tmp/zelvik-ofx-test-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return false;
  // Recorded before the copy, so the destructor removes the directory even when copying fails. The
  // new path makes dlopen map a separate library with its own globals instead of returning one
  // already loaded.
  library_copy_ = std::filesystem::path(dir_template) / "zelvik-ofx.ofx";
  std::error_code error;
  std::filesystem::copy_file(binary, library_copy_, error);
  if (error) return false;
  library_ = ::dlopen(library_copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return false;
  auto get_plugin = reinterpret_cast<OfxGetPluginFn>(::dlsym(library_, "OfxGetPlugin"));
  if (get_plugin == nullptr) return false;
  // Only the plug-in at index 0 is used. The pointer belongs to the library and dies with dlclose.
  plugin_ = get_plugin(0);
  return plugin_ != nullptr;
}

// Needs a loaded plug-in, and has to come before the load action, where a plug-in normally fetches
// its suites.
void FakeHost::set_host() {
  plugin_->setHost(&g_host_record);
}

OfxStatus FakeHost::call(const char* action, const void* handle, OfxPropertySetHandle in_args,
                         OfxPropertySetHandle out_args) {
  return plugin_->mainEntry(action, handle, in_args, out_args);
}

OfxStatus FakeHost::action_load() {
  return call(kOfxActionLoad, nullptr);
}

OfxStatus FakeHost::describe() {
  // Written before the action so the plug-in can already read its bundle path while describing
  // itself.
  descriptor.props.set_string(kOfxPluginPropFilePath, 0, bundle_path.string());
  return call(kOfxActionDescribe, descriptor.handle());
}

// Uses a descriptor of its own, separate from the one in describe. The parameters defined on it
// are the ones create_instance copies.
OfxStatus FakeHost::describe_in_context() {
  PropSet in_args;
  in_args.set_string(kOfxImageEffectPropContext, 0, kOfxImageEffectContextGeneral);
  return call(kOfxImageEffectActionDescribeInContext, context_descriptor.handle(),
              in_args.handle());
}

OfxStatus FakeHost::create_instance() {
  instance = std::make_unique<Effect>();
  instance->props.set_string(kOfxImageEffectPropContext, 0, kOfxImageEffectContextGeneral);
  // Copies name, type and properties, so later changes on the instance do not touch the
  // descriptor. Values are not copied, so parameters start at their defaults; clips are not
  // carried over either.
  for (const auto& p : context_descriptor.params.params) {
    auto copy = std::make_unique<Param>();
    copy->name = p->name;
    copy->type = p->type;
    copy->props = p->props;
    instance->params.params.push_back(std::move(copy));
  }
  return call(kOfxActionCreateInstance, instance->handle());
}

// Reports a user edit at time 0. It sends only the notice, so the new value must be stored first,
// and an instance must exist.
OfxStatus FakeHost::instance_changed(std::string_view name) {
  PropSet in_args;
  in_args.set_string(kOfxPropType, 0, kOfxTypeParameter);
  in_args.set_string(kOfxPropName, 0, std::string(name));
  in_args.set_string(kOfxPropChangeReason, 0, kOfxChangeUserEdited);
  in_args.set_double(kOfxPropTime, 0, 0);
  return call(kOfxActionInstanceChanged, instance->handle(), in_args.handle());
}

OfxStatus FakeHost::destroy_instance() {
  // The instance is freed only after the action returns, because the plug-in still uses its handle
  // during the call.
  const OfxStatus status = call(kOfxActionDestroyInstance, instance->handle());
  instance.reset();
  return status;
}

bool FakeHost::start(const std::filesystem::path& bundle) {
  if (!load_plugin(bundle)) return false;
  set_host();
  // Short-circuits, so no action runs after a failed one. Only kOfxStatOK counts as success; even
  // kOfxStatReplyDefault stops the sequence.
  return action_load() == kOfxStatOK && describe() == kOfxStatOK &&
         describe_in_context() == kOfxStatOK && create_instance() == kOfxStatOK;
}

// Writes straight to the parameter, past the suite and its hook, and gives all components the same
// number: 0.5 on an RGB parameter stores 0.5, 0.5, 0.5. An unknown name throws, so a typing error
// in a test shows up.
void FakeHost::set_value(std::string_view name, double value) {
  Param* p = instance->params.find(name);
  if (p == nullptr) throw std::runtime_error("no parameter " + std::string(name));
  std::vector<double> numbers(p->dimension(), value);
  p->numbers = numbers;
}

OfxStatus FakeHost::change(std::string_view name, double value) {
  set_value(name, value);
  return instance_changed(name);
}

// Null both for an unknown name and when there is no instance.
const Param* FakeHost::instance_param(std::string_view name) const {
  return instance ? instance->params.find(name) : nullptr;
}

bool FakeHost::enabled(std::string_view name) const {
  const Param* p = instance_param(name);
  if (p == nullptr) throw std::runtime_error("no parameter " + std::string(name));
  // An absent property counts as enabled, the OpenFX default, so only an explicit 0 from the
  // plug-in disables a parameter.
  return p->props.int_at(kOfxParamPropEnabled).value_or(1) != 0;
}

}  // namespace zelvik::test
