/*
 * Loads an OpenFX image effect bundle and plays the host towards it within one process. Host::open
 * binds a plug-in; start then sends load, describe, describe in context and create instance, where
 * each description is built from the values of the one before. Rendering, change notices and
 * overlay calls work on that instance and answer kOfxStatErrBadHandle without it. The plug-in
 * calls back through suites, which are found through a single active host pointer. Action results
 * and suite requests are logged for the caller to inspect.
 */
#include "tools/ofx-host/src/host.h"

#include "platform/ofx/ofx_property.h"
#include "platform/ofx/ofx_services.h"
#include "tools/ofx-host/src/handles.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cfloat>
#include <climits>
#include <cmath>

namespace zelvik::ofx_host {

// The object's own address serves as the handle given to the plug-in, so it is listed as live
// exactly as long as the object exists.
Host::Interact::Interact() : props("interact") {
  register_handle(this, HandleKind::Interact);
}
Host::Interact::~Interact() {
  unregister_handle(this);
}

namespace {

// Set by open and cleared by the destructor. The suite callback receives no pointer to a Host, so
// this is how it finds one, and why only one may be active at a time.
Host* g_active = nullptr;

// The host record and its property set outlive every Host: a plug-in may keep the pointer it
// was first given for as long as it stays loaded.
PropertySet& host_record_props() {
  // Allocated and never freed, so the set is still there while static objects are destroyed at
  // process exit.
  static PropertySet* props = new PropertySet("host");
  return *props;
}

// Answers null when the handle is not the one host record or when no Host is active, as can happen
// when a loaded plug-in asks after its Host is gone.
const void* fetch_suite_entry(OfxPropertySetHandle host, const char* name, int version) {
  if (PropertySet::from_handle(host) != &host_record_props() || g_active == nullptr) return nullptr;
  return g_active->fetch_suite(name, version);
}

// One record serves every Host in turn. Opening another Host changes the properties behind it, not
// the record or its address.
OfxHost& host_record() {
  static OfxHost record{host_record_props().handle(), fetch_suite_entry};
  return record;
}

// Groups, pages and push buttons only arrange or trigger things; they have no value to animate,
// store or undo.
bool holds_value(const std::string& type) {
  return type != kOfxParamTypeGroup && type != kOfxParamTypePage && type != kOfxParamTypePushButton;
}

}  // namespace

// ---- parameter, clip and effect objects ---------------------------------------------------------

void define_param_props(PropertySet& p, const std::string& name, const std::string& type) {
  using enum Access;
  p.define_string(kOfxPropType, {kOfxTypeParameter}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropName, {name}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxParamPropType, {type}, Dimension::Fixed, ReadOnly);
  // The labels start out as the parameter's name, so a parameter the plug-in never labels still
  // has something to show.
  p.define_string(kOfxPropLabel, {name});
  p.define_string(kOfxPropShortLabel, {name});
  p.define_string(kOfxPropLongLabel, {name});
  p.define_string(kOfxPropIcon, {"", ""});
  p.define_int(kOfxParamPropSecret, {0});
  p.define_string(kOfxParamPropHint, {""});
  p.define_string(kOfxParamPropScriptName, {name});
  p.define_string(kOfxParamPropParent, {""});
  p.define_int(kOfxParamPropEnabled, {1});
  p.define_pointer(kOfxParamPropDataPtr, nullptr);
  // Only types with a value get these properties. description.cpp relies on that: it takes the
  // presence of the animates property as the sign that the other flags exist.
  if (holds_value(type)) {
    p.define_int(kOfxParamPropAnimates, {1});
    p.define_int(kOfxParamPropIsAnimating, {0}, Dimension::Fixed, ReadOnly);
    p.define_int(kOfxParamPropIsAutoKeying, {0}, Dimension::Fixed, ReadOnly);
    p.define_int(kOfxParamPropPersistant, {1});
    p.define_int(kOfxParamPropEvaluateOnChange, {1});
    p.define_int(kOfxParamPropPluginMayWrite, {0});
    p.define_int(kOfxParamPropCanUndo, {1});
    p.define_string(kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
    p.define_pointer(kOfxParamPropInteractV1, nullptr);
    p.define_double(kOfxParamPropInteractSize, {0, 0});
    p.define_double(kOfxParamPropInteractSizeAspect, {1.0});
    p.define_int(kOfxParamPropInteractMinimumSize, {10, 10});
    p.define_int(kOfxParamPropInteractPreferedSize, {10, 10});
  }
  // Defines one entry for each component, so Integer2D gets a default of {0, 0} and two entries
  // for each limit. The int extremes mean that no limit applies until the plug-in sets one.
  auto numeric_int = [&](int n, std::vector<std::string> labels) {
    p.define_int(kOfxParamPropDefault, std::vector<int>(n, 0));
    p.define_int(kOfxParamPropMin, std::vector<int>(n, INT_MIN));
    p.define_int(kOfxParamPropMax, std::vector<int>(n, INT_MAX));
    p.define_int(kOfxParamPropDisplayMin, std::vector<int>(n, INT_MIN));
    p.define_int(kOfxParamPropDisplayMax, std::vector<int>(n, INT_MAX));
    // A single number has no components to name, so the one-dimensional types lack this property.
    if (n > 1) p.define_string(kOfxParamPropDimensionLabel, labels);
  };
  auto numeric_double = [&](int n, std::vector<std::string> labels) {
    p.define_double(kOfxParamPropDefault, std::vector<double>(n, 0.0));
    // The lowest double is -DBL_MAX; DBL_MIN would be the smallest positive normal number.
    p.define_double(kOfxParamPropMin, std::vector<double>(n, -DBL_MAX));
    p.define_double(kOfxParamPropMax, std::vector<double>(n, DBL_MAX));
    p.define_double(kOfxParamPropDisplayMin, std::vector<double>(n, -DBL_MAX));
    p.define_double(kOfxParamPropDisplayMax, std::vector<double>(n, DBL_MAX));
    p.define_double(kOfxParamPropIncrement, {1.0});
    p.define_int(kOfxParamPropDigits, {2});
    p.define_string(kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain});
    p.define_string(kOfxParamPropDefaultCoordinateSystem, {kOfxParamCoordinatesCanonical});
    if (n == 1) p.define_int(kOfxParamPropShowTimeMarker, {0});
    if (n > 1) p.define_string(kOfxParamPropDimensionLabel, labels);
  };
  if (type == kOfxParamTypeInteger)
    numeric_int(1, {});
  else if (type == kOfxParamTypeInteger2D)
    numeric_int(2, {"x", "y"});
  else if (type == kOfxParamTypeInteger3D)
    numeric_int(3, {"x", "y", "z"});
  else if (type == kOfxParamTypeDouble)
    numeric_double(1, {});
  else if (type == kOfxParamTypeDouble2D)
    numeric_double(2, {"x", "y"});
  else if (type == kOfxParamTypeDouble3D)
    numeric_double(3, {"x", "y", "z"});
  else if (type == kOfxParamTypeRGB) {
    // Colours get a default and component labels but no limits, which is why their JSON
    // description has no range.
    p.define_double(kOfxParamPropDefault, {0, 0, 0});
    p.define_string(kOfxParamPropDimensionLabel, {"r", "g", "b"});
  } else if (type == kOfxParamTypeRGBA) {
    p.define_double(kOfxParamPropDefault, {0, 0, 0, 0});
    p.define_string(kOfxParamPropDimensionLabel, {"r", "g", "b", "a"});
  } else if (type == kOfxParamTypeBoolean) {
    p.define_int(kOfxParamPropDefault, {0});
  } else if (type == kOfxParamTypeChoice) {
    // The default is an index into the options. That list starts empty with a variable length,
    // because the plug-in adds its entries while describing.
    p.define_int(kOfxParamPropDefault, {0});
    p.define_string(kOfxParamPropChoiceOption, {}, Dimension::Variable);
  } else if (type == kOfxParamTypeString) {
    p.define_string(kOfxParamPropDefault, {""});
    p.define_string(kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
    p.define_int(kOfxParamPropStringFilePathExists, {1});
  } else if (type == kOfxParamTypeCustom) {
    p.define_string(kOfxParamPropDefault, {""});
  } else if (type == kOfxParamTypeGroup) {
    p.define_int(kOfxParamPropGroupOpen, {1});
  } else if (type == kOfxParamTypePage) {
    p.define_string(kOfxParamPropPageChild, {}, Dimension::Variable);
  }
}

// Gives a clip the values it has when the plug-in sets nothing. The list of supported components
// starts empty, and create_instance falls back to RGBA if it stays so.
void define_clip_props(PropertySet& p, const std::string& name) {
  using enum Access;
  p.define_string(kOfxPropType, {kOfxTypeClip}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropName, {name}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropLabel, {name});
  p.define_string(kOfxPropShortLabel, {name});
  p.define_string(kOfxPropLongLabel, {name});
  p.define_string(kOfxImageEffectPropSupportedComponents, {}, Dimension::Variable);
  p.define_int(kOfxImageEffectPropTemporalClipAccess, {0});
  p.define_int(kOfxImageClipPropOptional, {0});
  p.define_string(kOfxImageClipPropFieldExtraction, {kOfxImageFieldExtractDoubled});
  p.define_int(kOfxImageClipPropIsMask, {0});
  p.define_int(kOfxImageEffectPropSupportsTiles, {1});
}

namespace {

// Decides where a value is kept: Int and Double use numbers, String uses text, None has neither.
// Booleans and choices count as integers, and a type not named here gives None.
ValueKind kind_of(const std::string& type) {
  if (type == kOfxParamTypeInteger || type == kOfxParamTypeBoolean || type == kOfxParamTypeChoice ||
      type == kOfxParamTypeInteger2D || type == kOfxParamTypeInteger3D)
    return ValueKind::Int;
  if (type == kOfxParamTypeDouble || type == kOfxParamTypeDouble2D ||
      type == kOfxParamTypeDouble3D || type == kOfxParamTypeRGB || type == kOfxParamTypeRGBA)
    return ValueKind::Double;
  if (type == kOfxParamTypeString || type == kOfxParamTypeCustom) return ValueKind::String;
  return ValueKind::None;
}

// RGB has three components and RGBA four; the types without a value have 0, and whatever else
// holds a value has 1. The Param constructor sizes numbers by this.
int dimension_of(const std::string& type) {
  if (type == kOfxParamTypeInteger2D || type == kOfxParamTypeDouble2D) return 2;
  if (type == kOfxParamTypeInteger3D || type == kOfxParamTypeDouble3D || type == kOfxParamTypeRGB)
    return 3;
  if (type == kOfxParamTypeRGBA) return 4;
  return kind_of(type) == ValueKind::None ? 0 : 1;
}

}  // namespace

// name_ has been moved from by the time props is initialised, so the property set's name is built
// from the member name. That needs name to be declared before props in the class.
Param::Param(ParamSet* owner_, std::string name_, std::string type_)
    : owner(owner_), name(std::move(name_)), type(std::move(type_)), props("parameter " + name) {
  define_param_props(props, name, type);
  kind = kind_of(type);
  dimension = dimension_of(type);
  // A Double2D gets two zeros here. Strings and custom values stay empty because they live in
  // text, and groups because their dimension is 0.
  numbers.assign(static_cast<std::size_t>(kind == ValueKind::String ? 0 : dimension), 0.0);
  register_handle(this, HandleKind::Param);
}

Param::~Param() {
  unregister_handle(this);
}

// Copies the default property into the current value. The loops stop at the shorter of the two
// lists, so a Double2D whose default holds only {0.5} becomes {0.5, 0} and surplus entries are
// ignored.
void Param::take_default() {
  if (kind == ValueKind::Int) {
    auto d = props.ints(kOfxParamPropDefault);
    for (std::size_t i = 0; i < numbers.size() && i < d.size(); ++i) numbers[i] = d[i];
  } else if (kind == ValueKind::Double) {
    auto d = props.doubles(kOfxParamPropDefault);
    for (std::size_t i = 0; i < numbers.size() && i < d.size(); ++i) numbers[i] = d[i];
  } else if (kind == ValueKind::String) {
    text = props.get_string(kOfxParamPropDefault).value_or("");
  }
}

// Without keys the plain value holds at all times. With keys, the first one holds before its time
// and the last one after it, and doubles run in a straight line in between. Keys of 0 at time 0
// and 5 at time 10 give f = 0.4 and a value of 2 at time 4.
std::vector<double> Param::numbers_at(double time) const {
  if (number_keys.empty()) return numbers;
  // Finds the first key at or after the time. Reaching the end means the time lies past the last
  // key, and std::prev is valid there because the map is not empty.
  auto after = number_keys.lower_bound(time);
  if (after == number_keys.end()) return std::prev(after)->second;
  if (after->first == time || after == number_keys.begin()) return after->second;
  auto before = std::prev(after);
  // Integers, booleans and choices hold the earlier key until the next one. A blend of option 1
  // and option 3 would name an unrelated option.
  if (kind != ValueKind::Double) return before->second;
  // The divisor cannot be 0, since the keys of a map are distinct.
  double f = (time - before->first) / (after->first - before->first);
  std::vector<double> out(before->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = before->second[i] + (after->second[i] - before->second[i]) * f;
  return out;
}

std::string Param::text_at(double time) const {
  if (text_keys.empty()) return text;
  auto it = text_keys.upper_bound(time);
  if (it == text_keys.begin()) return it->second;
  return std::prev(it)->second;
}

ParamSet::ParamSet(Effect* owner_) : owner(owner_), props("parameter set") {
  register_handle(this, HandleKind::ParamSet);
}

ParamSet::~ParamSet() {
  unregister_handle(this);
}

// Searches in definition order, so the first of two equal names is found. The set keeps ownership
// of the result, which is null for an unknown name.
Param* ParamSet::find(std::string_view name) const {
  for (const auto& p : params)
    if (p->name == name) return p.get();
  return nullptr;
}

Clip::Clip(Effect* owner_, std::string name_)
    : owner(owner_), name(std::move(name_)), props("clip " + name) {
  define_clip_props(props, name);
  register_handle(this, HandleKind::Clip);
}

Clip::~Clip() {
  unregister_handle(this);
}

// The parameter set stores a pointer back to this effect, so the object has to stay at one address
// for its whole life.
Effect::Effect(Host* host_, EffectKind kind_)
    : host(host_), kind(kind_), props("effect"), params(this) {
  register_handle(this, HandleKind::Effect);
}

Effect::~Effect() {
  unregister_handle(this);
}

Clip* Effect::find_clip(std::string_view name) const {
  for (const auto& c : clips)
    if (c->name == name) return c.get();
  return nullptr;
}

// ---- the host -----------------------------------------------------------------------------------

Host* Host::active() {
  return g_active;
}

PropertySet& Host::host_props() {
  return host_record_props();
}

// Checks the path and bundle name first, then loads the binary, then tests its exports and its
// plug-in record. The host becomes active only after all of that has passed, so a failed open does
// not block the next attempt.
std::expected<std::unique_ptr<Host>, HostError> Host::open(const std::filesystem::path& bundle,
                                                           HostOptions options, int plugin_index) {
  if (g_active != nullptr)
    return std::unexpected(HostError{"another test host is active in this process"});
  // Hosts hand plug-ins an absolute bundle path, which plug-ins rely on to start their helpers.
  std::error_code absolute_error;
  const std::filesystem::path where = std::filesystem::absolute(bundle, absolute_error);
  if (absolute_error) {
    return std::unexpected(
        HostError{fmt::format("cannot locate {}: {}", bundle.string(), absolute_error.message())});
  }
  std::string folder = where.filename().string();
  // A path with a trailing slash, such as "/x/Foo.bundle/", has an empty last component, so the
  // folder name is taken from its parent path.
  if (folder.empty()) folder = where.parent_path().filename().string();
  const std::string suffix = ".bundle";
  // The length test also refuses a folder named just ".bundle", which would leave no binary name.
  if (folder.size() <= suffix.size() || !folder.ends_with(suffix))
    return std::unexpected(HostError{
        fmt::format("{} is not a plug-in bundle (its name must end in .bundle)", bundle.string())});
  // The binary carries the folder's name without the suffix: Foo.ofx.bundle is expected to hold
  // Contents/Linux-x86-64/Foo.ofx.
  std::filesystem::path binary =
      where / "Contents" / "Linux-x86-64" / folder.substr(0, folder.size() - suffix.size());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(binary, ec))
    return std::unexpected(
        HostError{fmt::format("bundle has no plug-in binary {}", binary.string())});
  // Plug-ins stay loaded for the life of the process, as in most hosts: unloading code that may
  // still have threads or the host record is not worth the risk in a test tool.
  void* module = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves symbols during loading, so a missing one is reported here and not as a crash
  // at the first call.
  if (module == nullptr)
    return std::unexpected(
        HostError{fmt::format("cannot load {}: {}", binary.string(), ::dlerror())});
  auto count_fn =
      reinterpret_cast<OfxGetNumberOfPluginsFn>(::dlsym(module, "OfxGetNumberOfPlugins"));
  auto get_fn = reinterpret_cast<OfxGetPluginFn>(::dlsym(module, "OfxGetPlugin"));
  if (count_fn == nullptr || get_fn == nullptr)
    return std::unexpected(HostError{
        fmt::format("{} does not export OfxGetNumberOfPlugins and OfxGetPlugin", binary.string())});
  int count = count_fn();
  if (plugin_index < 0 || plugin_index >= count)
    return std::unexpected(HostError{
        fmt::format("bundle holds {} plug-ins, asked for index {}", count, plugin_index)});
  OfxPlugin* plugin = get_fn(plugin_index);
  if (plugin == nullptr)
    return std::unexpected(HostError{fmt::format("OfxGetPlugin({}) returned null", plugin_index)});
  // The null test has to come first, because a string_view cannot be built from a null pointer.
  if (plugin->pluginApi == nullptr ||
      std::string_view(plugin->pluginApi) != kOfxImageEffectPluginApi ||
      plugin->apiVersion != kOfxImageEffectPluginApiVersion)
    return std::unexpected(HostError{"the plug-in is not an image effect of API version 1"});
  if (plugin->mainEntry == nullptr || plugin->setHost == nullptr)
    return std::unexpected(HostError{"the plug-in record lacks setHost or mainEntry"});

  std::unique_ptr<Host> host(new Host());
  host->bundle_ = where;
  host->options_ = std::move(options);
  host->module_ = module;
  host->plugin_ = plugin;
  host->plugin_count_ = count;
  // Set before set_host below, because a plug-in may fetch suites as soon as it is given the host,
  // and fetch_suite_entry answers null without an active host. The host properties are filled in
  // before that for the same reason.
  g_active = host.get();
  host->init_host_props();
  // With the option off, the caller decides when, or whether, the plug-in receives the host
  // record.
  if (host->options_.set_host_on_open) host->set_host();
  return host;
}

Host::~Host() {
  // A host closing a project destroys its instances first, so plug-ins can stop what they run.
  if (instance_) destroy_instance();
  images_.clear();
  overlay_.reset();
  overlay_descriptor_.reset();
  instance_.reset();
  context_descriptor_.reset();
  // The descriptor belongs to the store inside describe and outlives this object, so it is not
  // freed here. Only its pointer back to this host is cleared.
  if (descriptor_ != nullptr) descriptor_->host = nullptr;
  if (g_active == this) g_active = nullptr;
}

void Host::init_host_props() {
  using enum Access;
  PropertySet& p = host_record_props();
  // Drops what an earlier Host had defined while the set itself stays where it is, so a record the
  // plug-in kept now shows the new host's values.
  p = PropertySet("host");
  p.define_string(kOfxPropType, {kOfxTypeImageEffectHost}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropName, {options_.host_name}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropLabel, {options_.host_label}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxPropAPIVersion, {1, 4}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxPropVersion, {1, 0, 0}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropVersionLabel, {"1.0"}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectHostPropIsBackground, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSupportsOverlays, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSupportsMultiResolution, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSupportsTiles, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropTemporalClipAccess, {1}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxImageEffectPropSupportedComponents,
                  {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha},
                  Dimension::Fixed, ReadOnly);
  // Contexts and pixel depths come from the options, so a test can present a host that supports
  // fewer of them.
  p.define_string(kOfxImageEffectPropSupportedContexts, options_.supported_contexts,
                  Dimension::Fixed, ReadOnly);
  p.define_string(kOfxImageEffectPropSupportedPixelDepths, options_.supported_pixel_depths,
                  Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSupportsMultipleClipDepths, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSupportsMultipleClipPARs, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSetableFrameRate, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectPropSetableFielding, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImageEffectInstancePropSequentialRender, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropSupportsCustomInteract, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropSupportsStringAnimation, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropSupportsChoiceAnimation, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropSupportsBooleanAnimation, {1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropSupportsCustomAnimation, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropMaxParameters, {-1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropMaxPages, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxParamHostPropPageRowColumnCount, {0, 0}, Dimension::Fixed, ReadOnly);
}

// Answers null for an unknown name, an unsupported version or a withheld suite. Each request with
// a name is logged along with whether it was met, so a test can see what the plug-in looked for.
const void* Host::fetch_suite(const char* name, int version) {
  if (name == nullptr) return nullptr;
  std::string n(name);
  const void* suite = nullptr;
  // A withheld suite is refused in every version, which makes this host look like one that lacks
  // it.
  if (!options_.withheld_suites.contains(n)) {
    if (version == 1) {
      if (n == kOfxPropertySuite)
        suite = property_suite();
      else if (n == kOfxImageEffectSuite)
        suite = image_effect_suite();
      else if (n == kOfxParameterSuite)
        suite = parameter_suite();
      else if (n == kOfxInteractSuite)
        suite = interact_suite();
      else if (n == kOfxDrawSuite)
        suite = draw_suite();
      else if (n == kOfxMemorySuite)
        suite = memory_suite();
      else if (n == kOfxMultiThreadSuite)
        suite = multithread_suite();
      else if (n == kOfxMessageSuite)
        suite = message_suite(1);
    } else if (version == 2 && n == kOfxMessageSuite && options_.message_suite_version >= 2) {
      // The message suite is the only one offered in a second version, and only if the options
      // allow it. Otherwise the plug-in gets null and may ask for version 1.
      suite = message_suite(2);
    }
  }
  suite_requests.push_back({n, version, suite != nullptr});
  return suite;
}

// Sends one action to the plug-in's main entry and returns its status unchanged. Absent argument
// sets are passed as null handles. The log entry is added after the plug-in returns, so entries
// stand in the order in which actions finished.
OfxStatus Host::call_action(const char* action, const void* handle, PropertySet* in_args,
                            PropertySet* out_args) {
  OfxStatus st = plugin_->mainEntry(action, handle, in_args ? in_args->handle() : nullptr,
                                    out_args ? out_args->handle() : nullptr);
  actions.push_back({action, st});
  return st;
}

namespace {
// Belongs to the process, not to one Host, and is never reset: after a first set_host it stays
// true for each later Host as well.
bool g_host_record_given = false;
}

bool Host::host_record_given() {
  return g_host_record_given;
}

// The plug-in's setHost returns nothing, so there is no failure to report and the status is fixed.
OfxStatus Host::set_host() {
  g_host_record_given = true;
  plugin_->setHost(&host_record());
  return kOfxStatOK;
}

OfxStatus Host::load() {
  return call_action(kOfxActionLoad, nullptr, nullptr, nullptr);
}

OfxStatus Host::unload() {
  return call_action(kOfxActionUnload, nullptr, nullptr, nullptr);
}

// Supplies the defaults of the descriptor, the context descriptor and the instance alike. Each
// caller runs it before the plug-in sees the effect, and the latter two then copy the earlier
// stage's values over it.
void Host::define_effect_props(Effect& e) {
  using enum Access;
  PropertySet& p = e.props;
  p.define_string(kOfxPropType, {kOfxTypeImageEffect}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxPropLabel, {""});
  p.define_string(kOfxPropShortLabel, {""});
  p.define_string(kOfxPropLongLabel, {""});
  p.define_int(kOfxPropVersion, {0}, Dimension::Variable);
  p.define_string(kOfxPropVersionLabel, {""});
  p.define_string(kOfxPropPluginDescription, {""});
  p.define_string(kOfxPluginPropFilePath, {bundle_.string()}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxImageEffectPluginPropGrouping, {""});
  p.define_string(kOfxImageEffectPropSupportedContexts, {}, Dimension::Variable);
  p.define_string(kOfxImageEffectPropSupportedPixelDepths, {}, Dimension::Variable);
  p.define_int(kOfxImageEffectPluginPropSingleInstance, {0});
  p.define_string(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
  p.define_int(kOfxImageEffectPluginPropHostFrameThreading, {1});
  p.define_pointer(kOfxImageEffectPluginPropOverlayInteractV1, nullptr);
  p.define_int(kOfxImageEffectPropSupportsMultiResolution, {1});
  p.define_int(kOfxImageEffectPropSupportsTiles, {1});
  p.define_int(kOfxImageEffectPropTemporalClipAccess, {0});
  p.define_int(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  p.define_int(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  p.define_string(kOfxImageEffectPropClipPreferencesSlaveParam, {}, Dimension::Variable);
  p.define_int(kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
  p.define_string(kOfxPluginPropParamPageOrder, {}, Dimension::Variable);
}

OfxStatus Host::describe() {
  // Holds one descriptor for each plug-in record for the life of the process. A pointer the
  // plug-in kept from an earlier describe therefore still points at an existing object, and the
  // handle registry decides whether it is accepted.
  static auto* store = new std::map<const OfxPlugin*, Effect*>();
  Effect*& slot = (*store)[plugin_];
  if (slot == nullptr) slot = new Effect(this, EffectKind::Descriptor);
  // The object may have served an earlier describe, perhaps by another Host, so its owner,
  // properties, parameters and clips are all reset before use.
  slot->host = this;
  slot->props = PropertySet("effect");
  slot->params.params.clear();
  slot->clips.clear();
  descriptor_ = slot;
  define_effect_props(*descriptor_);
  // The descriptor is a live handle only during its action, as the standard has it: a plug-in
  // that keeps it and reads it later is answered kOfxStatErrBadHandle. The host keeps the object
  // for what it copies into the context descriptor and the instance.
  register_handle(descriptor_, HandleKind::Effect);
  // The effect and its property set are separate handles. Both are listed for the call, because
  // describing again reuses an object whose handles were taken off the list at the end of the last
  // describe.
  register_handle(&descriptor_->props, HandleKind::PropertySet);
  const OfxStatus st = call_action(kOfxActionDescribe, descriptor_->handle(), nullptr, nullptr);
  unregister_handle(&descriptor_->props);
  unregister_handle(descriptor_);
  return st;
}

// Needs a preceding describe. Calling it again replaces the context descriptor, while an existing
// instance is unaffected because it holds its own copies of the parameters and clips.
OfxStatus Host::describe_in_context(const std::string& context) {
  if (!descriptor_) return kOfxStatErrBadHandle;
  context_descriptor_ = std::make_unique<Effect>(this, EffectKind::ContextDescriptor);
  define_effect_props(*context_descriptor_);
  context_descriptor_->props.copy_values_from(descriptor_->props);
  // Defined after the copy, so the context asked for stands whatever the descriptor held.
  context_descriptor_->props.define_string(kOfxImageEffectPropContext, {context}, Dimension::Fixed,
                                           Access::ReadOnly);
  PropertySet in("describe in context arguments");
  in.define_string(kOfxImageEffectPropContext, {context}, Dimension::Fixed, Access::ReadOnly);
  return call_action(kOfxImageEffectActionDescribeInContext, context_descriptor_->handle(), &in,
                     nullptr);
}

OfxStatus Host::create_instance(const InstanceOptions& options) {
  if (!context_descriptor_) return kOfxStatErrBadHandle;
  using enum Access;
  // Kept because render, clip_preferences and get_clip_image later read the pixel aspect, the
  // frame rate and the project size from here.
  instance_options_ = options;
  instance_ = std::make_unique<Effect>(this, EffectKind::Instance);
  Effect& e = *instance_;
  define_effect_props(e);
  e.props.copy_values_from(context_descriptor_->props);
  PropertySet& p = e.props;
  // The copied values describe a descriptor, so the type and context are defined again afterwards
  // with those of the instance.
  p.define_string(kOfxPropType, {kOfxTypeImageEffectInstance}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxImageEffectPropContext, {options.context}, Dimension::Fixed, ReadOnly);
  p.define_pointer(kOfxPropInstanceData, nullptr);
  p.define_int(kOfxPropIsInteractive, {options.interactive ? 1 : 0}, Dimension::Fixed, ReadOnly);
  // Project size, offset and pixel aspect exist as properties only when the options give them;
  // otherwise the plug-in finds none. render has fallbacks of its own for these cases.
  if (options.project_size)
    p.define_double(kOfxImageEffectPropProjectSize,
                    {(*options.project_size)[0], (*options.project_size)[1]}, Dimension::Fixed,
                    ReadOnly);
  if (options.project_offset)
    p.define_double(kOfxImageEffectPropProjectOffset,
                    {(*options.project_offset)[0], (*options.project_offset)[1]}, Dimension::Fixed,
                    ReadOnly);
  // The extent is the upper right corner of the project: a size of 1920 by 1080 at offset (100,
  // 50) gives (2020, 1130). A missing offset counts as 0.
  if (options.project_size)
    p.define_double(
        kOfxImageEffectPropProjectExtent,
        {(*options.project_size)[0] + (options.project_offset ? (*options.project_offset)[0] : 0),
         (*options.project_size)[1] + (options.project_offset ? (*options.project_offset)[1] : 0)},
        Dimension::Fixed, ReadOnly);
  if (options.pixel_aspect)
    p.define_double(kOfxImageEffectPropProjectPixelAspectRatio, {*options.pixel_aspect},
                    Dimension::Fixed, ReadOnly);
  // The duration is the end minus the start of the range, so {0, 100} gives 100 and {1, 100} gives
  // 99.
  p.define_double(kOfxImageEffectInstancePropEffectDuration,
                  {options.frame_range[1] - options.frame_range[0]}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxImageEffectPropFrameRate, {options.frame_rate}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxImageEffectPropFrameRange, {options.frame_range[0], options.frame_range[1]},
                  Dimension::Fixed, ReadOnly);
  p.define_double(kOfxImageEffectPropUnmappedFrameRange,
                  {options.frame_range[0], options.frame_range[1]}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxImageEffectPropUnmappedFrameRate, {options.frame_rate}, Dimension::Fixed,
                  ReadOnly);
  p.define_int(kOfxImageEffectInstancePropSequentialRender, {0});

  // The instance gets its own parameters, in the order the plug-in defined them, so changing one
  // leaves the descriptor as it was.
  for (const auto& dp : context_descriptor_->params.params) {
    auto ip = std::make_unique<Param>(&e.params, dp->name, dp->type);
    ip->props.copy_values_from(dp->props);
    ip->props.define_string(kOfxPropType, {kOfxTypeParameterInstance}, Dimension::Fixed, ReadOnly);
    // Has to follow the copy above: only then does the default property hold what the plug-in
    // chose, and not the zero or empty text from define_param_props.
    ip->take_default();
    e.params.params.push_back(std::move(ip));
  }
  for (const auto& dc : context_descriptor_->clips) {
    auto ic = std::make_unique<Clip>(&e, dc->name);
    ic->props.copy_values_from(dc->props);
    PropertySet& cp = ic->props;
    auto supported = dc->props.strings(kOfxImageEffectPropSupportedComponents);
    // An instance clip starts with the first component type the plug-in listed, or RGBA when it
    // listed none. connect_clip replaces it with the type of the picture.
    std::string comps = supported.empty() ? kOfxImageComponentRGBA : supported.front();
    cp.define_string(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat}, Dimension::Fixed,
                     ReadOnly);
    cp.define_string(kOfxImageEffectPropComponents, {comps}, Dimension::Fixed, ReadOnly);
    cp.define_string(kOfxImageClipPropUnmappedPixelDepth, {kOfxBitDepthFloat}, Dimension::Fixed,
                     ReadOnly);
    cp.define_string(kOfxImageClipPropUnmappedComponents, {comps}, Dimension::Fixed, ReadOnly);
    cp.define_string(kOfxImageEffectPropPreMultiplication, {kOfxImagePreMultiplied},
                     Dimension::Fixed, ReadOnly);
    cp.define_double(kOfxImagePropPixelAspectRatio, {options.pixel_aspect.value_or(1.0)},
                     Dimension::Fixed, ReadOnly);
    cp.define_double(kOfxImageEffectPropFrameRate, {options.frame_rate}, Dimension::Fixed,
                     ReadOnly);
    cp.define_double(kOfxImageEffectPropFrameRange,
                     {options.frame_range[0], options.frame_range[1]}, Dimension::Fixed, ReadOnly);
    cp.define_string(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone}, Dimension::Fixed, ReadOnly);
    // Output is where the effect writes, so it counts as connected from the start. Every other
    // clip waits for connect_clip.
    cp.define_int(kOfxImageClipPropConnected, {dc->name == kOfxImageEffectOutputClipName ? 1 : 0},
                  Dimension::Fixed, ReadOnly);
    cp.define_double(kOfxImageEffectPropUnmappedFrameRange,
                     {options.frame_range[0], options.frame_range[1]}, Dimension::Fixed, ReadOnly);
    cp.define_double(kOfxImageEffectPropUnmappedFrameRate, {options.frame_rate}, Dimension::Fixed,
                     ReadOnly);
    cp.define_int(kOfxImageClipPropContinuousSamples, {0}, Dimension::Fixed, ReadOnly);
    e.clips.push_back(std::move(ic));
  }
  // Sent last, so the plug-in can already look up its parameters and clips while it handles the
  // action. The instance object remains even if the plug-in reports a failure.
  return call_action(kOfxActionCreateInstance, e.handle(), nullptr, nullptr);
}

// Stops at the first action that fails and returns its status. kOfxStatReplyDefault means that the
// plug-in left the action to the host, which counts as success and is turned into kOfxStatOK at
// the end.
OfxStatus Host::start(const InstanceOptions& options) {
  auto good = [](OfxStatus s) { return s == kOfxStatOK || s == kOfxStatReplyDefault; };
  OfxStatus st = load();
  if (!good(st)) return st;
  st = describe();
  if (!good(st)) return st;
  st = describe_in_context(options.context);
  if (!good(st)) return st;
  st = create_instance(options);
  return good(st) ? kOfxStatOK : st;
}

// Sends the change between a begin and an end notice, as hosts do for a group of changes. Only the
// status of the change itself is returned; the other two are found in the action log. It does not
// alter the value, which the caller sets beforehand.
OfxStatus Host::instance_changed(const std::string& name, const std::string& type,
                                 const std::string& reason, double time) {
  if (!instance_) return kOfxStatErrBadHandle;
  current_time = time;
  PropertySet begin("begin instance changed arguments");
  begin.define_string(kOfxPropChangeReason, {reason}, Dimension::Fixed, Access::ReadOnly);
  call_action(kOfxActionBeginInstanceChanged, instance_->handle(), &begin, nullptr);
  PropertySet in("instance changed arguments");
  in.define_string(kOfxPropType, {type}, Dimension::Fixed, Access::ReadOnly);
  in.define_string(kOfxPropName, {name}, Dimension::Fixed, Access::ReadOnly);
  in.define_string(kOfxPropChangeReason, {reason}, Dimension::Fixed, Access::ReadOnly);
  in.define_double(kOfxPropTime, {time}, Dimension::Fixed, Access::ReadOnly);
  in.define_double(kOfxImageEffectPropRenderScale, {1.0, 1.0}, Dimension::Fixed, Access::ReadOnly);
  OfxStatus st = call_action(kOfxActionInstanceChanged, instance_->handle(), &in, nullptr);
  call_action(kOfxActionEndInstanceChanged, instance_->handle(), &begin, nullptr);
  return st;
}

OfxStatus Host::send_plugin_edits() {
  OfxStatus result = kOfxStatOK;
  // Sending a change may make the plug-in write again; those writes are sent in turn, up to a
  // bound, so a plug-in that answers every change with a write cannot loop the host forever.
  for (int round = 0; round < 16 && param_writes_sent < param_writes.size(); ++round) {
    // Works on a copy, because the plug-in may add to param_writes during a change and the vector
    // may then move its elements.
    std::vector<ParamWrite> pending(param_writes.begin() + static_cast<long>(param_writes_sent),
                                    param_writes.end());
    // Marked as sent before sending, so writes made in response fall behind the mark. With three
    // writes pending and one more made during them, the first round sends three and the second
    // sends one.
    param_writes_sent = param_writes.size();
    for (const auto& w : pending) {
      OfxStatus st = instance_changed(w.name, kOfxTypeParameter, kOfxChangePluginEdited, w.time);
      // Keeps the first failure for the caller but still sends the remaining changes.
      if (st != kOfxStatOK && st != kOfxStatReplyDefault && result == kOfxStatOK) result = st;
    }
  }
  return result;
}

// Fills the output arguments with the host's own answers first, so a plug-in that changes nothing
// leaves usable values behind.
OfxStatus Host::clip_preferences(int* frame_varying) {
  if (!instance_) return kOfxStatErrBadHandle;
  PropertySet out("clip preferences arguments");
  for (const auto& c : instance_->clips) {
    // The property name is the prefix followed by the clip's name, which gives each clip an entry
    // of its own.
    out.define_string(
        kOfxImageClipPropComponentsPrefix + c->name,
        {c->props.get_string(kOfxImageEffectPropComponents).value_or(kOfxImageComponentRGBA)});
    out.define_string(kOfxImageClipPropDepthPrefix + c->name, {kOfxBitDepthFloat});
    out.define_double(kOfxImageClipPropParPrefix + c->name,
                      {instance_options_.pixel_aspect.value_or(1.0)});
  }
  out.define_double(kOfxImageEffectPropFrameRate, {instance_options_.frame_rate});
  out.define_string(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
  out.define_string(kOfxImageEffectPropPreMultiplication, {kOfxImagePreMultiplied});
  out.define_int(kOfxImageClipPropContinuousSamples, {0});
  out.define_int(kOfxImageEffectFrameVarying, {0});
  OfxStatus st =
      call_action(kOfxImageEffectActionGetClipPreferences, instance_->handle(), nullptr, &out);
  // A caller that does not want this answer may pass null. The variable is left alone when there
  // is no instance, as the early return comes first.
  if (frame_varying) *frame_varying = out.get_int(kOfxImageEffectFrameVarying).value_or(0);
  return st;
}

namespace {

// Begin and end of a sequence receive the same arguments. For a single frame, first and last are
// the same time.
PropertySet sequence_arguments(double first, double last, const std::array<double, 2>& scale,
                               bool interactive) {
  PropertySet seq("sequence render arguments");
  seq.define_double(kOfxImageEffectPropFrameRange, {first, last}, Dimension::Fixed,
                    Access::ReadOnly);
  seq.define_double(kOfxImageEffectPropFrameStep, {1.0}, Dimension::Fixed, Access::ReadOnly);
  seq.define_int(kOfxPropIsInteractive, {interactive ? 1 : 0}, Dimension::Fixed, Access::ReadOnly);
  seq.define_double(kOfxImageEffectPropRenderScale, {scale[0], scale[1]}, Dimension::Fixed,
                    Access::ReadOnly);
  return seq;
}

}  // namespace

// Renders first to last inclusive in steps of one frame, between a single begin and end: 1 to 5
// gives five frames. If last is before first no frame is rendered, but both sequence actions are
// still sent.
SequenceResult Host::render_sequence(
    double first, double last, const RenderOptions& options,
    const std::function<void(double time, const RenderResult&)>& after_frame) {
  SequenceResult result;
  if (!instance_) {
    result.begin_status = result.end_status = kOfxStatErrBadHandle;
    return result;
  }
  PropertySet seq =
      sequence_arguments(first, last, options.render_scale, instance_options_.interactive);
  result.begin_status =
      call_action(kOfxImageEffectActionBeginSequenceRender, instance_->handle(), &seq, nullptr);
  RenderOptions frame = options;
  // render would otherwise send a begin and end of its own around each frame, inside the pair sent
  // here.
  frame.sequence_actions = false;
  frame.sequential = 1;  // a host rendering a shot in order says so
  for (double time = first; time <= last; time += 1.0) {
    frame.time = time;
    const RenderResult r = render(frame);
    ++result.frames;
    // Any status but kOfxStatOK counts as a failed frame, kOfxStatReplyDefault included. The loop
    // goes on with the next frame.
    if (r.status != kOfxStatOK) ++result.frames_failed;
    // Called before the next frame replaces the Output image, so output() still returns this frame
    // inside the callback.
    if (after_frame) after_frame(time, r);
  }
  result.end_status =
      call_action(kOfxImageEffectActionEndSequenceRender, instance_->handle(), &seq, nullptr);
  return result;
}

// Asks for the clip preferences and the region of definition, prepares a fresh Output buffer, then
// sends the render action, with its own begin and end if the options ask for them. Inputs have to
// be connected beforehand.
RenderResult Host::render(const RenderOptions& options) {
  RenderResult r;
  if (!instance_) {
    r.status = kOfxStatErrBadHandle;
    return r;
  }
  current_time = options.time;
  r.clip_preferences_status = clip_preferences(&r.frame_varying);

  double par = instance_options_.pixel_aspect.value_or(1.0);
  // Written as a negated comparison so that NaN is caught along with 0 and negative values. The
  // aspect is a divisor further down.
  if (!(par > 0) || !std::isfinite(par)) par = 1.0;
  auto size = instance_options_.project_size.value_or(std::array<double, 2>{1920, 1080});
  auto offset = instance_options_.project_offset.value_or(std::array<double, 2>{0, 0});
  OfxRectD rod{offset[0], offset[1], offset[0] + size[0], offset[1] + size[1]};
  {
    PropertySet in("region of definition arguments");
    in.define_double(kOfxPropTime, {options.time}, Dimension::Fixed, Access::ReadOnly);
    in.define_double(kOfxImageEffectPropRenderScale,
                     {options.render_scale[0], options.render_scale[1]}, Dimension::Fixed,
                     Access::ReadOnly);
    PropertySet out("region of definition results");
    // The project rectangle is filled in as the answer before asking. It is replaced only on
    // kOfxStatOK with exactly four values, so a plug-in that leaves the action to the host gets
    // the whole project.
    out.define_double(kOfxImageEffectPropRegionOfDefinition, {rod.x1, rod.y1, rod.x2, rod.y2});
    if (call_action(kOfxImageEffectActionGetRegionOfDefinition, instance_->handle(), &in, &out) ==
        kOfxStatOK) {
      auto v = out.doubles(kOfxImageEffectPropRegionOfDefinition);
      if (v.size() == 4) rod = {v[0], v[1], v[2], v[3]};
    }
  }
  r.region_of_definition = rod;
  // Turns a canonical coordinate into a pixel by scaling, dividing by the pixel aspect and
  // rounding to the nearest whole number, halves upwards. An x of 1920 at scale 0.5 and aspect 2
  // becomes 480. Only x is divided by the aspect; the y calls pass 1.0.
  auto to_pixels = [&](double v, double scale, double aspect) {
    return saturate_int(std::floor(v * scale / aspect + 0.5));
  };
  OfxRectI rod_px{to_pixels(rod.x1, options.render_scale[0], par),
                  to_pixels(rod.y1, options.render_scale[1], 1.0),
                  to_pixels(rod.x2, options.render_scale[0], par),
                  to_pixels(rod.y2, options.render_scale[1], 1.0)};
  // Without options the buffer covers the region of definition and the window covers the buffer.
  // Giving only a window therefore renders part of a full-size buffer.
  OfxRectI bounds = options.bounds.value_or(rod_px);
  OfxRectI window = options.window.value_or(bounds);

  Clip* out_clip = instance_->find_clip(kOfxImageEffectOutputClipName);
  if (out_clip != nullptr) {
    BufferLayout layout;
    layout.bounds = bounds;
    layout.row_bytes = options.row_bytes;
    auto buffer = make_buffer(layout, options.fill);
    // Without a buffer there is nothing to render into, so the reason is put among the messages
    // and neither the render nor the sequence actions are sent.
    if (!buffer) {
      messages.push_back({"host", "", buffer.error().message, false});
      r.status = kOfxStatErrMemory;
      return r;
    }
    buffer->rod = rod_px;
    buffer->shown = options.output_shown;
    // Each render gets a new buffer. An image the plug-in still holds from an earlier render
    // shares ownership of the old one, which stays valid until it is released.
    out_clip->image = std::make_shared<ImageBuffer>(std::move(*buffer));
  }

  PropertySet seq = sequence_arguments(options.time, options.time, options.render_scale,
                                       instance_options_.interactive);
  if (options.sequence_actions)
    call_action(kOfxImageEffectActionBeginSequenceRender, instance_->handle(), &seq, nullptr);

  PropertySet in("render arguments");
  in.define_double(kOfxPropTime, {options.time}, Dimension::Fixed, Access::ReadOnly);
  in.define_string(kOfxImageEffectPropFieldToRender, {options.field}, Dimension::Fixed,
                   Access::ReadOnly);
  in.define_int(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2},
                Dimension::Fixed, Access::ReadOnly);
  in.define_double(kOfxImageEffectPropRenderScale,
                   {options.render_scale[0], options.render_scale[1]}, Dimension::Fixed,
                   Access::ReadOnly);
  // These three properties exist only when the option is set, so the plug-in can meet a host that
  // does not define them as well as one that says 0.
  if (options.sequential)
    in.define_int(kOfxImageEffectPropSequentialRenderStatus, {*options.sequential},
                  Dimension::Fixed, Access::ReadOnly);
  if (options.interactive)
    in.define_int(kOfxImageEffectPropInteractiveRenderStatus, {*options.interactive},
                  Dimension::Fixed, Access::ReadOnly);
  if (options.draft)
    in.define_int(kOfxImageEffectPropRenderQualityDraft, {*options.draft}, Dimension::Fixed,
                  Access::ReadOnly);
  r.status = call_action(kOfxImageEffectActionRender, instance_->handle(), &in, nullptr);

  if (options.sequence_actions)
    call_action(kOfxImageEffectActionEndSequenceRender, instance_->handle(), &seq, nullptr);
  // Checked after the last action, so writes during the end of the sequence are covered too. With
  // no Output clip or image there is nothing to overrun, and the result is true.
  r.guards_intact =
      out_clip == nullptr || out_clip->image == nullptr || out_clip->image->guards_intact();
  // Counts every image fetched and not yet released, including those left over from earlier
  // renders of this host.
  r.images_outstanding = images_outstanding();
  return r;
}

OfxStatus Host::destroy_instance() {
  if (!instance_) return kOfxStatErrBadHandle;
  // The overlay goes first, because its properties hold the handle of the instance that is about
  // to end.
  overlay_destroy();
  OfxStatus st = call_action(kOfxActionDestroyInstance, instance_->handle(), nullptr, nullptr);
  // The instance is dropped whatever the plug-in answered, so a second call returns
  // kOfxStatErrBadHandle.
  instance_.reset();
  return st;
}

// ---- parameters and clips from the test's side --------------------------------------------------

Param* Host::param(std::string_view name) const {
  // Once an instance exists only its parameters are searched. Values set on the context descriptor
  // before that are not carried over, as the instance starts from the default properties.
  if (instance_) return instance_->params.find(name);
  if (context_descriptor_) return context_descriptor_->params.find(name);
  return nullptr;
}

// Replaces all components at once and refuses a list of another length, so an RGB parameter needs
// three numbers. The plug-in is not told; instance_changed does that. Once keys exist, numbers_at
// reads those and no longer this value.
bool Host::set_param_numbers(std::string_view name, const std::vector<double>& values) {
  Param* p = param(name);
  if (p == nullptr || p->kind == ValueKind::None || p->kind == ValueKind::String ||
      values.size() != p->numbers.size())
    return false;
  p->numbers = values;
  return true;
}

// Accepts only string and custom parameters. Text keys, if there are some, take precedence over
// this value in text_at.
bool Host::set_param_text(std::string_view name, const std::string& text) {
  Param* p = param(name);
  if (p == nullptr || p->kind != ValueKind::String) return false;
  p->text = text;
  return true;
}

// A key at a time that already has one replaces it. The length check gives each key set here the
// full number of components, which blending in numbers_at depends on.
bool Host::set_param_key(std::string_view name, double time, const std::vector<double>& values) {
  Param* p = param(name);
  if (p == nullptr || p->kind == ValueKind::None || p->kind == ValueKind::String ||
      values.size() != p->numbers.size())
    return false;
  p->number_keys[time] = values;
  return true;
}

// An empty result means there is no such parameter or no such property, which is different from a
// parameter that is disabled.
std::optional<bool> Host::param_enabled(std::string_view name) const {
  Param* p = param(name);
  if (p == nullptr) return std::nullopt;
  auto v = p->props.get_int(kOfxParamPropEnabled);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::expected<void, HostError> Host::connect_clip(const std::string& clip,
                                                  const std::filesystem::path& image_file,
                                                  const ClipFeedOptions& options) {
  // The file is read before the clip is looked up, so a bad file is reported even if the clip name
  // is wrong too.
  auto picture = read_image_file(image_file);
  if (!picture) return std::unexpected(picture.error());
  return connect_clip(clip, *picture, options);
}

std::expected<void, HostError> Host::connect_clip(const std::string& clip,
                                                  const FloatImage& picture,
                                                  const ClipFeedOptions& options) {
  if (!instance_) return std::unexpected(HostError{"no effect instance to connect a clip to"});
  Clip* c = instance_->find_clip(clip);
  if (c == nullptr)
    return std::unexpected(HostError{fmt::format("the effect has no clip {}", clip)});
  BufferLayout layout;
  layout.depth = options.depth;
  layout.components = options.components;
  layout.premultiplication = options.premultiplication;
  layout.bounds = {options.x1, options.y1, options.x1, options.y1};
  layout.row_bytes = options.row_bytes;
  // The buffer is completed before the clip is touched, so a failure leaves the clip with the
  // picture it had.
  auto buffer = make_buffer_from(layout, picture);
  if (!buffer) return std::unexpected(buffer.error());
  buffer->shown = options.shown;
  c->image = std::make_shared<ImageBuffer>(std::move(*buffer));
  // An empty value makes the picture available at every time; otherwise get_clip_image fails for
  // times that are not in the set.
  c->frames = options.frames;
  // These properties were defined as ReadOnly in create_instance; the host itself updates them
  // here so that the clip describes the picture now feeding it.
  c->props.assign(kOfxImageClipPropConnected, {PropValue(1)});
  c->props.assign(kOfxImageEffectPropPixelDepth, {PropValue(options.depth)});
  c->props.assign(kOfxImageEffectPropComponents, {PropValue(options.components)});
  c->props.assign(kOfxImageClipPropUnmappedPixelDepth, {PropValue(options.depth)});
  c->props.assign(kOfxImageClipPropUnmappedComponents, {PropValue(options.components)});
  c->props.assign(kOfxImageEffectPropPreMultiplication, {PropValue(options.premultiplication)});
  return {};
}

void Host::disconnect_clip(const std::string& clip) {
  if (!instance_) return;
  if (Clip* c = instance_->find_clip(clip)) {
    // Drops only the clip's share of the buffer. Images the plug-in has already fetched keep
    // theirs until they are released.
    c->image.reset();
    c->props.assign(kOfxImageClipPropConnected, {PropValue(0)});
  }
}

// The buffer belongs to the Output clip and is replaced by the next render, so the pointer must
// not be kept across one. It is null until an image has been made.
const ImageBuffer* Host::output() const {
  if (!instance_) return nullptr;
  Clip* c = instance_->find_clip(kOfxImageEffectOutputClipName);
  return c ? c->image.get() : nullptr;
}

std::expected<void, HostError> Host::write_output_exr(const std::filesystem::path& path) const {
  const ImageBuffer* out = output();
  if (out == nullptr) return std::unexpected(HostError{"no Output image has been rendered"});
  return write_exr(path, out->to_float_rgba());
}

// ---- clip images --------------------------------------------------------------------------------

OfxStatus Host::get_clip_image(Clip* clip, double time, OfxPropertySetHandle* out) {
  // Clips of a descriptor only describe what the effect accepts; pictures exist on instance clips
  // alone.
  if (clip->owner == nullptr || clip->owner->kind != EffectKind::Instance)
    return kOfxStatErrBadHandle;
  if (!clip->image) return kOfxStatFailed;
  if (clip->frames && !clip->frames->contains(time)) return kOfxStatFailed;
  using enum Access;
  auto img = std::make_unique<Image>("image of clip " + clip->name);
  // Sharing the buffer keeps its pixels valid for this image even if the clip is disconnected or
  // given another picture meanwhile.
  img->buffer = clip->image;
  ImageBuffer& b = *img->buffer;
  PropertySet& p = img->props;
  p.define_string(kOfxPropType, {kOfxTypeImage}, Dimension::Fixed, ReadOnly);
  // Overrides change only what the image's properties report, not the buffer. A test can thus show
  // the plug-in bounds, a row size or a depth that differ from the real ones.
  const ImageOverrides& shown = b.shown;
  OfxRectI bounds = shown.bounds.value_or(b.bounds);
  p.define_string(kOfxImageEffectPropPixelDepth, {shown.depth.value_or(b.depth)}, Dimension::Fixed,
                  ReadOnly);
  p.define_string(kOfxImageEffectPropComponents, {shown.components.value_or(b.components)},
                  Dimension::Fixed, ReadOnly);
  p.define_string(kOfxImageEffectPropPreMultiplication, {b.premultiplication}, Dimension::Fixed,
                  ReadOnly);
  p.define_double(kOfxImageEffectPropRenderScale, {1.0, 1.0}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxImagePropPixelAspectRatio, {instance_options_.pixel_aspect.value_or(1.0)},
                  Dimension::Fixed, ReadOnly);
  p.define_pointer(kOfxImagePropData, shown.null_data ? nullptr : b.data(), ReadOnly);
  p.define_int(kOfxImagePropBounds, {bounds.x1, bounds.y1, bounds.x2, bounds.y2}, Dimension::Fixed,
               ReadOnly);
  p.define_int(kOfxImagePropRegionOfDefinition, {b.rod.x1, b.rod.y1, b.rod.x2, b.rod.y2},
               Dimension::Fixed, ReadOnly);
  p.define_int(kOfxImagePropRowBytes, {shown.row_bytes.value_or(b.row_bytes)}, Dimension::Fixed,
               ReadOnly);
  p.define_string(kOfxImagePropField, {kOfxImageFieldNone}, Dimension::Fixed, ReadOnly);
  // The counter goes up with every fetch, so two fetches of the same clip at the same time carry
  // different identifiers.
  p.define_string(kOfxImagePropUniqueIdentifier,
                  {fmt::format("{}-{}", clip->name, next_image_id_++)}, Dimension::Fixed, ReadOnly);
  *out = p.handle();
  // The map takes ownership, keyed by the property set that serves as the handle. Moving the
  // unique_ptr does not move the image, so the handle already stored in out stays valid.
  images_[&p] = std::move(img);
  return kOfxStatOK;
}

OfxStatus Host::release_clip_image(OfxPropertySetHandle image) {
  // The entry is erased on the first release, so releasing an image twice, or one this host never
  // gave out, finds nothing.
  auto it = images_.find(image);
  if (it == images_.end()) return kOfxStatErrBadHandle;
  images_.erase(it);
  return kOfxStatOK;
}

int Host::images_outstanding() const {
  return static_cast<int>(images_.size());
}

// ---- overlay ------------------------------------------------------------------------------------

Host::Interact* Host::interact_from(const void* handle) const {
  auto* i = checked_handle<Interact>(handle, HandleKind::Interact);
  // Being a live interact is not enough: the handle must also be this host's current overlay or
  // its descriptor.
  if (i == nullptr || (i != overlay_.get() && i != overlay_descriptor_.get())) return nullptr;
  return i;
}

// Describes the overlay through its own entry point and then creates it. Both steps need the
// effect instance and the descriptor, where the plug-in stored that entry point; without an entry
// point the plug-in has no overlay.
OfxStatus Host::overlay_create() {
  if (!instance_ || !descriptor_) return kOfxStatErrBadHandle;
  void* entry = descriptor_->props.get_pointer(kOfxImageEffectPluginPropOverlayInteractV1);
  if (entry == nullptr) return kOfxStatErrUnsupported;
  auto* fn = reinterpret_cast<OfxPluginEntryPoint*>(entry);
  using enum Access;
  overlay_descriptor_ = std::make_unique<Interact>();
  overlay_descriptor_->entry = fn;
  overlay_descriptor_->props.define_int(kOfxInteractPropHasAlpha, {0}, Dimension::Fixed, ReadOnly);
  overlay_descriptor_->props.define_int(kOfxInteractPropBitDepth, {8}, Dimension::Fixed, ReadOnly);
  // The overlay has its own entry point, so call_action cannot be used. The log entry gets the
  // prefix "overlay " to keep it apart from the effect's action of the same name.
  OfxStatus st = fn(kOfxActionDescribe, overlay_descriptor_.get(), nullptr, nullptr);
  actions.push_back({std::string("overlay ") + kOfxActionDescribe, st});
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) return st;
  overlay_ = std::make_unique<Interact>();
  overlay_->entry = fn;
  PropertySet& p = overlay_->props;
  // Ties the overlay to its effect, so the plug-in can get from the interact handle to the
  // instance and its parameters.
  p.define_pointer(kOfxPropEffectInstance, instance_->handle(), ReadOnly);
  p.define_pointer(kOfxPropInstanceData, nullptr);
  p.define_double(kOfxInteractPropPixelScale, {1.0, 1.0}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxInteractPropBackgroundColour, {0, 0, 0}, Dimension::Fixed, ReadOnly);
  p.define_double(kOfxInteractPropSuggestedColour, {1, 1, 1}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxInteractPropHasAlpha, {0}, Dimension::Fixed, ReadOnly);
  p.define_int(kOfxInteractPropBitDepth, {8}, Dimension::Fixed, ReadOnly);
  p.define_string(kOfxInteractPropSlaveToParam, {}, Dimension::Variable);
  st = fn(kOfxActionCreateInstance, overlay_.get(), nullptr, nullptr);
  actions.push_back({std::string("overlay ") + kOfxActionCreateInstance, st});
  return st;
}

OfxDrawContextHandle draw_context_handle();

// The same full set of arguments goes out whatever the action, so a draw also carries pen position
// and pressure. The set lives only for this call, and the plug-in must not keep its handle.
OfxStatus Host::overlay_action(const char* action, const OverlayArgs& args) {
  if (!overlay_ || !instance_) return kOfxStatErrBadHandle;
  using enum Access;
  current_time = args.time;
  PropertySet in("interact arguments");
  in.define_pointer(kOfxPropEffectInstance, instance_->handle(), ReadOnly);
  in.define_double(kOfxPropTime, {args.time}, Dimension::Fixed, ReadOnly);
  in.define_double(kOfxImageEffectPropRenderScale, {args.render_scale[0], args.render_scale[1]},
                   Dimension::Fixed, ReadOnly);
  in.define_double(kOfxInteractPropPixelScale, {args.pixel_scale[0], args.pixel_scale[1]},
                   Dimension::Fixed, ReadOnly);
  in.define_double(kOfxInteractPropBackgroundColour, {0, 0, 0}, Dimension::Fixed, ReadOnly);
  in.define_double(kOfxInteractPropPenPosition, {args.pen_position[0], args.pen_position[1]},
                   Dimension::Fixed, ReadOnly);
  in.define_int(kOfxInteractPropPenViewportPosition,
                {args.pen_viewport_position[0], args.pen_viewport_position[1]}, Dimension::Fixed,
                ReadOnly);
  in.define_double(kOfxInteractPropPenPressure, {args.pen_pressure}, Dimension::Fixed, ReadOnly);
  in.define_pointer(kOfxInteractPropDrawContext, draw_context_handle(), ReadOnly);
  OfxStatus st = overlay_->entry(action, overlay_.get(), in.handle(), nullptr);
  actions.push_back({std::string("overlay ") + action, st});
  return st;
}

OfxStatus Host::overlay_destroy() {
  // Having no overlay counts as success, so destroy_instance can call this without checking first.
  if (!overlay_) return kOfxStatOK;
  OfxStatus st = overlay_->entry(kOfxActionDestroyInstance, overlay_.get(), nullptr, nullptr);
  actions.push_back({std::string("overlay ") + kOfxActionDestroyInstance, st});
  // The interact is freed only after the plug-in has handled the destroy action, during which its
  // handle must still be live.
  overlay_.reset();
  overlay_descriptor_.reset();
  return st;
}

}  // namespace zelvik::ofx_host
