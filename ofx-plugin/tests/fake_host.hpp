#pragma once
// A minimal in-memory OpenFX host for the plug-in tests that need a suite call to fail or throw
// on purpose: property sets, parameters with one value each, effects with clips, and a plug-in
// loaded from its bundle into a private copy.

#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_param.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvik::test {

using PropValues = std::variant<std::vector<int>, std::vector<double>, std::vector<std::string>,
                                std::vector<void*>>;

struct PropSet {
  std::vector<std::pair<std::string, PropValues>> props;  // in first-set order
  PropValues* find(std::string_view name);
  const PropValues* find(std::string_view name) const;
  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
  std::optional<int> int_at(std::string_view name, int index = 0) const;
  std::optional<double> double_at(std::string_view name, int index = 0) const;
  std::optional<std::string> string_at(std::string_view name, int index = 0) const;
  void set_string(std::string_view name, int index, std::string value);
  void set_int(std::string_view name, int index, int value);
  void set_double(std::string_view name, int index, double value);
};

struct Param {
  std::string name;
  std::string type;
  PropSet props;
  // Set once the host or the plug-in writes a value; the default applies until then.
  std::optional<std::vector<double>> numbers;
  std::optional<std::string> text;
  OfxParamHandle handle() { return reinterpret_cast<OfxParamHandle>(this); }
  std::vector<double> current_numbers() const;
  std::string current_text() const;
  int dimension() const;
};

struct ParamSet {
  PropSet props;
  std::vector<std::unique_ptr<Param>> params;
  Param* find(std::string_view name) const;
  OfxParamSetHandle handle() { return reinterpret_cast<OfxParamSetHandle>(this); }
};

struct Clip {
  std::string name;
  PropSet props;
};

struct Effect {
  PropSet props;
  ParamSet params;
  std::vector<std::unique_ptr<Clip>> clips;
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
};

// Decides the fate of one suite call named like "propSetString", with its property or parameter
// name: a status to return instead of doing the call, or nothing to let it run. May throw.
using CallHook =
    std::function<std::optional<OfxStatus>(std::string_view call, std::string_view name)>;

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Copies the plug-in binary of the bundle to a private file and loads it, so that every host
  // starts with a plug-in that has never seen a host.
  bool load_plugin(const std::filesystem::path& bundle);
  OfxPlugin* plugin() const { return plugin_; }

  void set_host();
  OfxStatus call(const char* action, const void* handle, OfxPropertySetHandle in_args = nullptr,
                 OfxPropertySetHandle out_args = nullptr);

  // The whole road a host takes before an instance can be used.
  OfxStatus action_load();
  OfxStatus describe();
  OfxStatus describe_in_context();
  OfxStatus create_instance();
  OfxStatus instance_changed(std::string_view name);
  OfxStatus destroy_instance();
  // set_host, load, describe, describe in context, create instance; false at the first failure.
  bool start(const std::filesystem::path& bundle);

  // User edits: write the value, then tell the plug-in.
  void set_value(std::string_view name, double value);
  OfxStatus change(std::string_view name, double value);

  bool enabled(std::string_view name) const;
  const Param* instance_param(std::string_view name) const;

  std::set<std::string> withheld_suites;
  // "propSetPointer" or "propGetString": left null in the property suite.
  std::set<std::string> empty_property_slots;
  CallHook hook;
  std::filesystem::path bundle_path;
  Effect descriptor;
  Effect context_descriptor;
  std::unique_ptr<Effect> instance;

  // Used by the suite functions.
  static FakeHost* current();
  std::optional<OfxStatus> intercept(std::string_view call, std::string_view name);

 private:
  void* library_ = nullptr;
  std::filesystem::path library_copy_;
  OfxPlugin* plugin_ = nullptr;
};

}  // namespace zelvik::test
