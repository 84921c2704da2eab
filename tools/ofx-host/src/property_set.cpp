/*
 * Keeps named, typed lists of values and exposes them to a plug-in through the OpenFX property
 * suite's table of C functions. The host defines a property first, which fixes its type, access
 * and growth rule; later writes to an undefined name are ignored on the host side and refused on
 * the plug-in side. A suite call turns its handle back into a PropertySet, then goes through
 * plugin_set, plugin_get, plugin_reset or plugin_dimension, where the checks are made. Host
 * accessors skip the access check and return plain copies. Values are held in a form that shares
 * strings, so a plug-in can be given a bare character pointer.
 */
#include "tools/ofx-host/src/property_set.h"

#include "tools/ofx-host/src/handles.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace zelvik::ofx_host {
namespace {

// The case numbers are positions in PropValue, which lists its alternatives in the same order as
// StoredValue; reordering either variant breaks these switches. A string is copied into a new
// shared object each time, so a stored string is replaced, never edited in place.
StoredValue to_stored(const PropValue& value) {
  switch (value.index()) {
    case 0:
      return std::get<int>(value);
    case 1:
      return std::get<double>(value);
    case 2:
      return std::make_shared<const std::string>(std::get<std::string>(value));
    default:
      return std::get<void*>(value);
  }
}

// The reverse of to_stored. Strings are copied out, so the result stays usable after the property
// changes or the set is gone.
PropValue to_plain(const StoredValue& value) {
  switch (value.index()) {
    case 0:
      return std::get<int>(value);
    case 1:
      return std::get<double>(value);
    case 2:
      return *std::get<std::shared_ptr<const std::string>>(value);
    default:
      return std::get<void*>(value);
  }
}

PropType type_of_value(const PropValue& value) {
  switch (value.index()) {
    case 0:
      return PropType::Int;
    case 1:
      return PropType::Double;
    case 2:
      return PropType::String;
    default:
      return PropType::Pointer;
  }
}

}  // namespace

// The switch has no default, which lets a compiler warn about a new enumerator that isn't handled.
// The "?" is reached only by a value outside the enum.
const char* prop_type_name(PropType type) {
  switch (type) {
    case PropType::Int:
      return "int";
    case PropType::Double:
      return "double";
    case PropType::String:
      return "string";
    case PropType::Pointer:
      return "pointer";
  }
  return "?";
}

// A handle is simply the object's address, so the address must be registered before from_handle
// can recognise it. Every constructor has to do this, and the destructor undoes it.
PropertySet::PropertySet(std::string what) : what_(std::move(what)) {
  register_handle(this, HandleKind::PropertySet);
}

// A copy lives at another address and needs its own registration. Declaring this constructor also
// suppresses the implicit move, so moving a set makes a registered copy too. Strings are shared
// between the copies, which works because they are const.
PropertySet::PropertySet(const PropertySet& other)
    : what_(other.what_), props_(other.props_), set_order_(other.set_order_) {
  register_handle(this, HandleKind::PropertySet);
}

// Only the contents change; the address stays the same and was registered at construction, so no
// registration is needed here.
PropertySet& PropertySet::operator=(const PropertySet& other) {
  what_ = other.what_;
  props_ = other.props_;
  set_order_ = other.set_order_;
  return *this;
}

// Takes the address out of the registry before the memory can be reused, so that a handle the
// plug-in kept no longer maps to this set.
PropertySet::~PropertySet() {
  unregister_handle(this);
}

// Callers must test for null, which the suite functions turn into kOfxStatErrBadHandle.
PropertySet* PropertySet::from_handle(OfxPropertySetHandle handle) {
  return checked_handle<PropertySet>(handle, HandleKind::PropertySet);
}

// Replaces any earlier property of that name as a whole, including its type and access. The given
// values become both the current ones and those plugin_reset restores. An empty list is allowed
// and gives dimension 0, from which a Variable property can grow.
void PropertySet::define(const std::string& name, PropType type, std::vector<PropValue> defaults,
                         Dimension dimension, Access access) {
  Property p;
  p.type = type;
  p.dimension = dimension;
  p.access = access;
  for (const auto& v : defaults) p.values.push_back(to_stored(v));
  p.defaults = p.values;
  props_[name] = std::move(p);
}

void PropertySet::define_int(const std::string& name, std::vector<int> values, Dimension dimension,
                             Access access) {
  define(name, PropType::Int, {values.begin(), values.end()}, dimension, access);
}

void PropertySet::define_double(const std::string& name, std::vector<double> values,
                                Dimension dimension, Access access) {
  define(name, PropType::Double, {values.begin(), values.end()}, dimension, access);
}

void PropertySet::define_string(const std::string& name, std::vector<std::string> values,
                                Dimension dimension, Access access) {
  std::vector<PropValue> v;
  for (auto& s : values) v.emplace_back(std::move(s));
  define(name, PropType::String, std::move(v), dimension, access);
}

// Pointer properties defined this way have exactly one value; a null pointer still counts as that
// value, so the dimension is 1.
void PropertySet::define_pointer(const std::string& name, void* value, Access access) {
  define(name, PropType::Pointer, {PropValue(value)}, Dimension::Fixed, access);
}

bool PropertySet::has(const std::string& name) const {
  return props_.contains(name);
}

// Removes the property but not its entry in set_order_, so set_by_plugin can still list the name.
void PropertySet::remove(const std::string& name) {
  props_.erase(name);
}

std::optional<PropType> PropertySet::type_of(const std::string& name) const {
  auto it = props_.find(name);
  if (it == props_.end()) return std::nullopt;
  return it->second.type;
}

// Works on ReadOnly properties too, and leaves the defaults and set_order_ alone. Types aren't
// checked, so the caller must pass values of the property's own type; get_pointer, for one, would
// throw on a Pointer property holding something else.
void PropertySet::assign(const std::string& name, const std::vector<PropValue>& values) {
  auto it = props_.find(name);
  if (it == props_.end()) return;
  it->second.values.clear();
  for (const auto& v : values) it->second.values.push_back(to_stored(v));
}

void PropertySet::set_access(const std::string& name, Access access) {
  auto it = props_.find(name);
  if (it != props_.end()) it->second.access = access;
}

// An unknown name and a property with no values both give an empty vector; has() tells them apart.
std::vector<PropValue> PropertySet::values(const std::string& name) const {
  std::vector<PropValue> out;
  auto it = props_.find(name);
  if (it == props_.end()) return out;
  for (const auto& v : it->second.values) out.push_back(to_plain(v));
  return out;
}

// Values of another type are skipped without conversion, so asking for the ints of a Double
// property gives an empty vector. doubles and strings work the same way.
std::vector<int> PropertySet::ints(const std::string& name) const {
  std::vector<int> out;
  for (const auto& v : values(name))
    if (const int* i = std::get_if<int>(&v)) out.push_back(*i);
  return out;
}

std::vector<double> PropertySet::doubles(const std::string& name) const {
  std::vector<double> out;
  for (const auto& v : values(name))
    if (const double* d = std::get_if<double>(&v)) out.push_back(*d);
  return out;
}

std::vector<std::string> PropertySet::strings(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& v : values(name))
    if (const std::string* s = std::get_if<std::string>(&v)) out.push_back(*s);
  return out;
}

// nullopt stands for an unknown name, another type or an index out of range alike. get_double and
// get_string follow the same rule.
std::optional<int> PropertySet::get_int(const std::string& name, int index) const {
  auto v = ints(name);
  if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return std::nullopt;
  return v[static_cast<std::size_t>(index)];
}

std::optional<double> PropertySet::get_double(const std::string& name, int index) const {
  auto v = doubles(name);
  if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return std::nullopt;
  return v[static_cast<std::size_t>(index)];
}

std::optional<std::string> PropertySet::get_string(const std::string& name, int index) const {
  auto v = strings(name);
  if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return std::nullopt;
  return v[static_cast<std::size_t>(index)];
}

// Reads the stored value directly. A null result is ambiguous: the property may hold null, or the
// name, type or index may not match.
void* PropertySet::get_pointer(const std::string& name, int index) const {
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != PropType::Pointer || index < 0 ||
      static_cast<std::size_t>(index) >= it->second.values.size())
    return nullptr;
  return std::get<void*>(it->second.values[static_cast<std::size_t>(index)]);
}

// Names come out in the map's sorted order, unlike set_by_plugin, which keeps the order of first
// setting.
std::vector<std::string> PropertySet::names() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : props_) out.push_back(name);
  return out;
}

// Only values move over, and only where name and type agree; properties missing here aren't added.
// Dimension rule, access and defaults stay as this set defined them, so a later reset goes back to
// this set's defaults.
void PropertySet::copy_values_from(const PropertySet& other) {
  for (auto& [name, p] : props_) {
    auto it = other.props_.find(name);
    if (it != other.props_.end() && it->second.type == p.type) p.values = it->second.values;
  }
  // The whole list is taken over, replacing this set's own and including names that this set
  // doesn't define.
  set_order_ = other.set_order_;
}

// Checks run in a fixed order, name, type, access, then index, and the first that fails decides
// the status. Nothing is changed unless the result is kOfxStatOK.
OfxStatus PropertySet::plugin_set(const char* name, int index, const PropValue& value) {
  if (name == nullptr) return kOfxStatErrUnknown;
  // The map's std::less<> comparator allows lookup by string_view, so no temporary std::string is
  // built for the name.
  auto it = props_.find(std::string_view(name));
  if (it == props_.end()) return kOfxStatErrUnknown;
  Property& p = it->second;
  // Types must match exactly: setting an int on a Double property is refused, not converted.
  if (p.type != type_of_value(value)) return kOfxStatErrValue;
  if (p.access == Access::ReadOnly) return kOfxStatErrValue;
  if (index < 0) return kOfxStatErrBadIndex;
  auto at = static_cast<std::size_t>(index);
  // With two values present, index 0 or 1 overwrites. Index 2 appends if the property is Variable
  // and is a bad index if it is Fixed, and index 3 is a bad index for both, so a list can't get
  // gaps.
  if (at < p.values.size()) {
    p.values[at] = to_stored(value);
  } else if (p.dimension == Dimension::Variable && at == p.values.size()) {
    p.values.push_back(to_stored(value));
  } else {
    return kOfxStatErrBadIndex;
  }
  // Only the first successful set records the name; setting it again keeps its place in the order.
  if (std::find(set_order_.begin(), set_order_.end(), it->first) == set_order_.end())
    set_order_.push_back(it->first);
  return kOfxStatOK;
}

// The type asked for must be the property's own. For a string, out receives a shared reference to
// the stored object and not a copy of the text, which get_one depends on.
OfxStatus PropertySet::plugin_get(const char* name, int index, PropType type,
                                  StoredValue* out) const {
  if (name == nullptr || out == nullptr) return kOfxStatErrUnknown;
  auto it = props_.find(std::string_view(name));
  if (it == props_.end()) return kOfxStatErrUnknown;
  if (it->second.type != type) return kOfxStatErrValue;
  if (index < 0 || static_cast<std::size_t>(index) >= it->second.values.size())
    return kOfxStatErrBadIndex;
  *out = it->second.values[static_cast<std::size_t>(index)];
  return kOfxStatOK;
}

// Restores the number of values as well as their contents: a Variable property defined empty and
// grown to three goes back to dimension 0. The name stays in set_order_.
OfxStatus PropertySet::plugin_reset(const char* name) {
  if (name == nullptr) return kOfxStatErrUnknown;
  auto it = props_.find(std::string_view(name));
  if (it == props_.end()) return kOfxStatErrUnknown;
  if (it->second.access == Access::ReadOnly) return kOfxStatErrValue;
  it->second.values = it->second.defaults;
  return kOfxStatOK;
}

// Reports the current number of values, so it changes as a Variable property grows. A property
// defined without values gives 0 with kOfxStatOK.
OfxStatus PropertySet::plugin_dimension(const char* name, int* count) const {
  if (name == nullptr || count == nullptr) return kOfxStatErrUnknown;
  auto it = props_.find(std::string_view(name));
  if (it == props_.end()) return kOfxStatErrUnknown;
  *count = static_cast<int>(it->second.values.size());
  return kOfxStatOK;
}

// ---- the suite ----------------------------------------------------------------------------------
namespace {

// No exception may leave a suite function into the plug-in.
template <typename F>
OfxStatus shield(F&& body) noexcept {
  // The bad_alloc handler has to come first, since the catch-all after it would take that
  // exception as well.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatErrUnknown;
  }
}

template <typename T>
OfxStatus set_one(OfxPropertySetHandle h, const char* name, int index, T value) {
  // T picks the PropValue alternative and with it the type plugin_set compares against, so callers
  // pass exactly int, double, std::string or void*.
  return shield([&] {
    PropertySet* set = PropertySet::from_handle(h);
    if (set == nullptr) return kOfxStatErrBadHandle;
    return set->plugin_set(name, index, PropValue(value));
  });
}

template <typename T>
OfxStatus set_many_unshielded(OfxPropertySetHandle h, const char* name, int count,
                              const T* values) {
  // Writes indices 0 to count - 1 one at a time and stops at the first refusal, keeping what was
  // already written: three values for a Fixed property of two change both and then return
  // kOfxStatErrBadIndex. Values beyond count are left as they were.
  PropertySet* set = PropertySet::from_handle(h);
  if (set == nullptr) return kOfxStatErrBadHandle;
  if (count < 0 || (count > 0 && values == nullptr)) return kOfxStatErrValue;
  for (int i = 0; i < count; ++i) {
    OfxStatus st;
    // C strings need their own branch: each entry may be null, which std::string can't be built
    // from, and the text must be copied because the array belongs to the plug-in.
    if constexpr (std::is_same_v<T, const char*>) {
      if (values[i] == nullptr) return kOfxStatErrValue;
      st = set->plugin_set(name, i, PropValue(std::string(values[i])));
    } else {
      st = set->plugin_set(name, i, PropValue(values[i]));
    }
    if (st != kOfxStatOK) return st;
  }
  return kOfxStatOK;
}

template <typename T>
OfxStatus set_many(OfxPropertySetHandle h, const char* name, int count, const T* values) {
  return shield([&] { return set_many_unshielded(h, name, count, values); });
}

template <typename Out>
OfxStatus get_one(OfxPropertySetHandle h, const char* name, int index, PropType type, Out* out) {
  const PropertySet* set = PropertySet::from_handle(h);
  if (set == nullptr) return kOfxStatErrBadHandle;
  if (out == nullptr) return kOfxStatErrValue;
  StoredValue v;
  OfxStatus st = set->plugin_get(name, index, type, &v);
  if (st != kOfxStatOK) return st;
  // The pointer leads into the string object the set itself holds, so it outlives the local v. It
  // stays good until that value is replaced or the set goes away. The const_cast only satisfies
  // the suite's char** signature; the text is const and must not be written to.
  if constexpr (std::is_same_v<Out, char*>) {
    *out = const_cast<char*>(std::get<std::shared_ptr<const std::string>>(v)->c_str());
  } else {
    *out = std::get<Out>(v);
  }
  return kOfxStatOK;
}

template <typename Out>
OfxStatus get_many(OfxPropertySetHandle h, const char* name, int count, PropType type, Out* out) {
  // Entries are filled from index 0, and the first failure ends the call: asking for three values
  // of a property with two fills out[0] and out[1] and returns kOfxStatErrBadIndex.
  if (count < 0 || (count > 0 && out == nullptr)) return kOfxStatErrValue;
  for (int i = 0; i < count; ++i) {
    OfxStatus st = get_one(h, name, i, type, &out[i]);
    if (st != kOfxStatOK) return st;
  }
  return kOfxStatOK;
}

OfxStatus prop_set_pointer(OfxPropertySetHandle h, const char* n, int i, void* v) {
  return set_one(h, n, i, v);
}
OfxStatus prop_set_string(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  // Null must be caught before the std::string is built from it. The outer shield is there for
  // that construction, which can run out of memory before set_one's own shield is entered.
  if (v == nullptr) return kOfxStatErrValue;
  return shield([&] { return set_one(h, n, i, std::string(v)); });
}
OfxStatus prop_set_double(OfxPropertySetHandle h, const char* n, int i, double v) {
  return set_one(h, n, i, v);
}
OfxStatus prop_set_int(OfxPropertySetHandle h, const char* n, int i, int v) {
  return set_one(h, n, i, v);
}
OfxStatus prop_set_pointer_n(OfxPropertySetHandle h, const char* n, int c, void* const* v) {
  return set_many(h, n, c, v);
}
OfxStatus prop_set_string_n(OfxPropertySetHandle h, const char* n, int c, const char* const* v) {
  return set_many(h, n, c, v);
}
OfxStatus prop_set_double_n(OfxPropertySetHandle h, const char* n, int c, const double* v) {
  return set_many(h, n, c, v);
}
OfxStatus prop_set_int_n(OfxPropertySetHandle h, const char* n, int c, const int* v) {
  return set_many(h, n, c, v);
}
OfxStatus prop_get_pointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
  return get_one(h, n, i, PropType::Pointer, v);
}
OfxStatus prop_get_string(OfxPropertySetHandle h, const char* n, int i, char** v) {
  return get_one(h, n, i, PropType::String, v);
}
OfxStatus prop_get_double(OfxPropertySetHandle h, const char* n, int i, double* v) {
  return get_one(h, n, i, PropType::Double, v);
}
OfxStatus prop_get_int(OfxPropertySetHandle h, const char* n, int i, int* v) {
  return get_one(h, n, i, PropType::Int, v);
}
OfxStatus prop_get_pointer_n(OfxPropertySetHandle h, const char* n, int c, void** v) {
  return get_many(h, n, c, PropType::Pointer, v);
}
OfxStatus prop_get_string_n(OfxPropertySetHandle h, const char* n, int c, char** v) {
  return get_many(h, n, c, PropType::String, v);
}
OfxStatus prop_get_double_n(OfxPropertySetHandle h, const char* n, int c, double* v) {
  return get_many(h, n, c, PropType::Double, v);
}
OfxStatus prop_get_int_n(OfxPropertySetHandle h, const char* n, int c, int* v) {
  return get_many(h, n, c, PropType::Int, v);
}
OfxStatus prop_reset(OfxPropertySetHandle h, const char* n) {
  PropertySet* set = PropertySet::from_handle(h);
  if (set == nullptr) return kOfxStatErrBadHandle;
  return set->plugin_reset(n);
}
OfxStatus prop_get_dimension(OfxPropertySetHandle h, const char* n, int* count) {
  const PropertySet* set = PropertySet::from_handle(h);
  if (set == nullptr) return kOfxStatErrBadHandle;
  return set->plugin_dimension(n, count);
}

// Initialised by position, so the entries must follow the member order of OfxPropertySuiteV1.
// Functions with the same signature, such as prop_reset's neighbours in other suites, wouldn't be
// told apart by the compiler if swapped.
const OfxPropertySuiteV1 kPropertySuite = {
    prop_set_pointer,  prop_set_string,   prop_set_double,    prop_set_int,      prop_set_pointer_n,
    prop_set_string_n, prop_set_double_n, prop_set_int_n,     prop_get_pointer,  prop_get_string,
    prop_get_double,   prop_get_int,      prop_get_pointer_n, prop_get_string_n, prop_get_double_n,
    prop_get_int_n,    prop_reset,        prop_get_dimension,
};

}  // namespace

// The table has static storage, so a plug-in may keep the pointer for as long as the host runs,
// and repeated calls give the same address.
const OfxPropertySuiteV1* property_suite() {
  return &kPropertySuite;
}

}  // namespace zelvik::ofx_host
