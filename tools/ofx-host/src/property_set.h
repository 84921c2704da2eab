// Typed, multi-dimensional properties as the host keeps them for every object it shows a plug-in.
#pragma once

#include "platform/ofx/ofx_property.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelvik::ofx_host {

enum class PropType { Int, Double, String, Pointer };

const char* prop_type_name(PropType type);

// Strings live behind shared pointers so that a pointer handed to the plug-in stays valid while
// other values of the same property are added.
using StoredValue = std::variant<int, double, std::shared_ptr<const std::string>, void*>;
using PropValue = std::variant<int, double, std::string, void*>;

// Whether the plug-in may change a property; the host itself always may.
enum class Access { ReadWrite, ReadOnly };
// Variable properties grow when the plug-in sets the index one past their end.
enum class Dimension { Fixed, Variable };

class PropertySet {
 public:
  explicit PropertySet(std::string what);
  PropertySet(const PropertySet& other);
  PropertySet& operator=(const PropertySet& other);
  ~PropertySet();

  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
  static PropertySet* from_handle(OfxPropertySetHandle handle);
  const std::string& what() const { return what_; }

  // ---- host side ----
  void define(const std::string& name, PropType type, std::vector<PropValue> defaults,
              Dimension dimension = Dimension::Fixed, Access access = Access::ReadWrite);
  void define_int(const std::string& name, std::vector<int> values,
                  Dimension dimension = Dimension::Fixed, Access access = Access::ReadWrite);
  void define_double(const std::string& name, std::vector<double> values,
                     Dimension dimension = Dimension::Fixed, Access access = Access::ReadWrite);
  void define_string(const std::string& name, std::vector<std::string> values,
                     Dimension dimension = Dimension::Fixed, Access access = Access::ReadWrite);
  void define_pointer(const std::string& name, void* value, Access access = Access::ReadWrite);
  bool has(const std::string& name) const;
  void remove(const std::string& name);
  std::optional<PropType> type_of(const std::string& name) const;
  // Replaces all values (and the dimension of a variable property).
  void assign(const std::string& name, const std::vector<PropValue>& values);
  void set_access(const std::string& name, Access access);

  std::vector<int> ints(const std::string& name) const;
  std::vector<double> doubles(const std::string& name) const;
  std::vector<std::string> strings(const std::string& name) const;
  std::optional<int> get_int(const std::string& name, int index = 0) const;
  std::optional<double> get_double(const std::string& name, int index = 0) const;
  std::optional<std::string> get_string(const std::string& name, int index = 0) const;
  void* get_pointer(const std::string& name, int index = 0) const;
  std::vector<PropValue> values(const std::string& name) const;
  std::vector<std::string> names() const;

  // Names of the properties the plug-in has set, in the order it first set them.
  const std::vector<std::string>& set_by_plugin() const { return set_order_; }
  // Copies the values of every property both sets define, for descriptors turned into instances.
  void copy_values_from(const PropertySet& other);

  // ---- plug-in side (the property suite) ----
  OfxStatus plugin_set(const char* name, int index, const PropValue& value);
  OfxStatus plugin_get(const char* name, int index, PropType type, StoredValue* out) const;
  OfxStatus plugin_reset(const char* name);
  OfxStatus plugin_dimension(const char* name, int* count) const;

 private:
  struct Property {
    PropType type = PropType::Int;
    Dimension dimension = Dimension::Fixed;
    Access access = Access::ReadWrite;
    std::vector<StoredValue> values;
    std::vector<StoredValue> defaults;
  };

  std::string what_;
  std::map<std::string, Property, std::less<>> props_;
  std::vector<std::string> set_order_;
};

// The property suite record that hands the plug-in into PropertySet.
const OfxPropertySuiteV1* property_suite();

}  // namespace zelvik::ofx_host
