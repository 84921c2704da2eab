// A small OpenFX host for tests and developers: it loads a plug-in bundle the way a compositing
// host does, keeps every object the plug-in sees in memory and drives the plug-in's actions.
//
// One Host is active in a process at a time: plug-ins keep the host record they are given for
// as long as they stay loaded, so that record and its suites are process-wide and always answer
// for the host that is active now.
#pragma once

#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_param.h"
#include "tools/ofx-host/src/image_buffer.h"
#include "tools/ofx-host/src/property_set.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::ofx_host {

class Host;
struct Effect;
struct ParamSet;

enum class ValueKind { None, Int, Double, String };

struct Param {
  Param(ParamSet* owner, std::string name, std::string type);
  ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;
  OfxParamHandle handle() { return reinterpret_cast<OfxParamHandle>(this); }

  ParamSet* owner;
  std::string name;
  std::string type;
  PropertySet props;
  ValueKind kind = ValueKind::None;
  int dimension = 0;
  // The value when the parameter has no keys; numbers hold integer values exactly.
  std::vector<double> numbers;
  std::string text;
  std::map<double, std::vector<double>> number_keys;
  std::map<double, std::string> text_keys;

  // Doubles interpolate linearly between keys, other kinds hold the key before.
  std::vector<double> numbers_at(double time) const;
  std::string text_at(double time) const;
  void take_default();
};

struct ParamSet {
  explicit ParamSet(Effect* owner);
  ~ParamSet();
  ParamSet(const ParamSet&) = delete;
  ParamSet& operator=(const ParamSet&) = delete;
  OfxParamSetHandle handle() { return reinterpret_cast<OfxParamSetHandle>(this); }
  Param* find(std::string_view name) const;

  Effect* owner;
  PropertySet props;
  std::vector<std::unique_ptr<Param>> params;  // in definition order
};

struct Clip {
  Clip(Effect* owner, std::string name);
  ~Clip();
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;
  OfxImageClipHandle handle() { return reinterpret_cast<OfxImageClipHandle>(this); }

  Effect* owner;
  std::string name;
  PropertySet props;
  // Input clips: the picture fed to the plug-in (null when not connected); Output: its image.
  std::shared_ptr<ImageBuffer> image;
  // When set, only these times have a frame.
  std::optional<std::set<double>> frames;
};

enum class EffectKind { Descriptor, ContextDescriptor, Instance };

struct Effect {
  Effect(Host* host, EffectKind kind);
  ~Effect();
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
  Clip* find_clip(std::string_view name) const;

  Host* host;
  EffectKind kind;
  PropertySet props;
  ParamSet params;
  std::vector<std::unique_ptr<Clip>> clips;  // in definition order
};

struct HostOptions {
  // Suite names that fetchSuite answers with null, as a host without them would.
  std::set<std::string> withheld_suites;
  // The newest message suite offered: 2 (with persistent messages) or 1.
  int message_suite_version = 2;
  std::string host_name = "org.zelvik.ofx-test-host";
  std::string host_label = "Zelvik OpenFX test host";
  // When false, open() does not hand the plug-in the host record, so a test can send an action
  // first and call set_host() later. Plug-ins keep the record they get until unload.
  bool set_host_on_open = true;
  // What the host says it supports.
  std::vector<std::string> supported_contexts = {
      kOfxImageEffectContextGeneral, kOfxImageEffectContextFilter, kOfxImageEffectContextGenerator};
  std::vector<std::string> supported_pixel_depths = {kOfxBitDepthFloat, kOfxBitDepthHalf,
                                                     kOfxBitDepthShort, kOfxBitDepthByte};
};

struct InstanceOptions {
  std::string context = kOfxImageEffectContextGeneral;
  // An absent value means the instance does not offer that property at all.
  std::optional<std::array<double, 2>> project_size = std::array<double, 2>{1920, 1080};
  std::optional<std::array<double, 2>> project_offset = std::array<double, 2>{0, 0};
  std::optional<double> pixel_aspect = 1.0;
  double frame_rate = 24.0;
  std::array<double, 2> frame_range{0, 100};
  bool interactive = false;
};

struct RenderOptions {
  double time = 0;
  std::array<double, 2> render_scale{1, 1};
  // The Output image's bounds; the region of definition in pixels when absent.
  std::optional<OfxRectI> bounds;
  // The window to render; the bounds when absent.
  std::optional<OfxRectI> window;
  // Row bytes of the Output image; tightly packed when 0.
  int row_bytes = 0;
  std::string field = kOfxImageFieldNone;
  // Absent values are not offered to the plug-in.
  std::optional<int> sequential = 0;
  std::optional<int> interactive = 0;
  std::optional<int> draft;
  std::array<float, 4> fill{0, 0, 0, 0};
  bool sequence_actions = true;
  // What the Output image reports instead of the truth, for tests of a plug-in's checks.
  ImageOverrides output_shown;
};

struct RenderResult {
  OfxStatus status = kOfxStatFailed;
  OfxStatus clip_preferences_status = kOfxStatFailed;
  int frame_varying = 0;
  OfxRectD region_of_definition{0, 0, 0, 0};  // canonical coordinates
  bool guards_intact = true;
  int images_outstanding = 0;  // clip images the plug-in fetched and did not release
};

// A shot rendered as hosts render one: begin-sequence, one render per frame on this instance,
// end-sequence.
struct SequenceResult {
  OfxStatus begin_status = kOfxStatFailed;
  OfxStatus end_status = kOfxStatFailed;
  int frames = 0;
  int frames_failed = 0;  // frames whose render did not return kOfxStatOK
};

struct ClipFeedOptions {
  std::string depth = kOfxBitDepthFloat;
  std::string components = kOfxImageComponentRGBA;
  std::string premultiplication = kOfxImagePreMultiplied;
  int x1 = 0;
  int y1 = 0;
  int row_bytes = 0;  // 0: tightly packed; negative: rows stored top-down
  std::optional<std::set<double>> frames;
  // What the clip's images report instead of the truth, for tests of a plug-in's checks.
  ImageOverrides shown;
};

struct OverlayArgs {
  double time = 0;
  std::array<double, 2> render_scale{1, 1};
  std::array<double, 2> pen_position{0, 0};
  std::array<int, 2> pen_viewport_position{0, 0};
  double pen_pressure = 1.0;
  std::array<double, 2> pixel_scale{1, 1};
};

struct DrawCall {
  std::string what;  // "colour", "line_width", "stipple", "draw", "text"
  int primitive = 0;
  std::vector<OfxPointD> points;
  OfxRGBAColourF colour{0, 0, 0, 0};
  double number = 0;
  std::string text;
};

struct SuiteRequest {
  std::string name;
  int version = 0;
  bool given = false;
};

struct ActionRecord {
  std::string action;
  OfxStatus status = kOfxStatOK;
};

struct Message {
  std::string type;
  std::string id;
  std::string text;
  bool persistent = false;
  // The effect handle the plug-in gave (may be null).
  const void* handle = nullptr;
};

struct ParamWrite {
  std::string name;
  double time = 0;
  bool at_time = false;
};

class Host {
 public:
  // Loads `<bundle>/Contents/Linux-x86-64/<name>.ofx`, where the bundle folder is
  // `<name>.bundle`, and picks the plug-in at `plugin_index`.
  static std::expected<std::unique_ptr<Host>, HostError> open(const std::filesystem::path& bundle,
                                                              HostOptions options = {},
                                                              int plugin_index = 0);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* active();
  // Whether any Host in this process has handed a plug-in the host record yet.
  static bool host_record_given();

  const OfxPlugin& plugin() const { return *plugin_; }
  int plugin_count() const { return plugin_count_; }
  const std::filesystem::path& bundle_path() const { return bundle_; }
  HostOptions& options() { return options_; }
  PropertySet& host_props();

  // ---- actions, in the order a host sends them ----
  OfxStatus call_action(const char* action, const void* handle, PropertySet* in_args,
                        PropertySet* out_args);
  OfxStatus set_host();  // hands the plug-in the host record; done by open()
  OfxStatus load();
  OfxStatus describe();
  OfxStatus describe_in_context(const std::string& context = kOfxImageEffectContextGeneral);
  OfxStatus create_instance(const InstanceOptions& options = {});
  // Begin-changed, changed and end-changed for one parameter or clip; returns the status of
  // the changed action.
  OfxStatus instance_changed(const std::string& name, const std::string& type = kOfxTypeParameter,
                             const std::string& reason = kOfxChangeUserEdited, double time = 0);
  // Tells the plug-in about the parameter values it wrote itself since the last call, one
  // instance-changed (reason kOfxChangePluginEdited) per write, as hosts do after an action.
  OfxStatus send_plugin_edits();
  OfxStatus clip_preferences(int* frame_varying = nullptr);
  RenderResult render(const RenderOptions& options = {});
  // Frames first, first + 1, ... up to last; `options.time` is replaced by each frame's time and
  // parameter keys animate through the shot. `after_frame` sees every frame while its Output
  // is output().
  SequenceResult render_sequence(
      double first, double last, const RenderOptions& options,
      const std::function<void(double time, const RenderResult&)>& after_frame = {});
  OfxStatus destroy_instance();
  OfxStatus unload();
  // Load, describe, describe in context and create instance; the first status that is neither
  // OK nor ReplyDefault, else OK.
  OfxStatus start(const InstanceOptions& options = {});

  // ---- objects ----
  Effect* descriptor() const { return descriptor_; }
  Effect* context_descriptor() const { return context_descriptor_.get(); }
  Effect* instance() const { return instance_.get(); }
  Param* param(std::string_view name) const;  // of the instance, else of the descriptor
  bool set_param_numbers(std::string_view name, const std::vector<double>& values);
  bool set_param_text(std::string_view name, const std::string& text);
  bool set_param_key(std::string_view name, double time, const std::vector<double>& values);
  std::optional<bool> param_enabled(std::string_view name) const;

  std::expected<void, HostError> connect_clip(const std::string& clip,
                                              const std::filesystem::path& image_file,
                                              const ClipFeedOptions& options = {});
  std::expected<void, HostError> connect_clip(const std::string& clip, const FloatImage& picture,
                                              const ClipFeedOptions& options = {});
  void disconnect_clip(const std::string& clip);
  const ImageBuffer* output() const;
  std::expected<void, HostError> write_output_exr(const std::filesystem::path& path) const;

  // The plug-in's description: effect, clips and parameters in definition order.
  nlohmann::ordered_json description() const;

  // ---- overlay interact ----
  OfxStatus overlay_create();
  OfxStatus overlay_action(const char* action, const OverlayArgs& args = {});
  OfxStatus overlay_destroy();
  const std::vector<DrawCall>& draw_calls() const { return draw_calls_; }

  // ---- what the plug-in did ----
  std::vector<SuiteRequest> suite_requests;
  std::vector<ActionRecord> actions;
  std::vector<Message> messages;
  std::vector<ParamWrite> param_writes;
  std::size_t param_writes_sent = 0;
  int redraw_requests = 0;
  double current_time = 0;

  // Used by the suites.
  struct Image {
    explicit Image(std::string what) : props(std::move(what)) {}
    PropertySet props;
    std::shared_ptr<ImageBuffer> buffer;  // keeps the pixels alive while the plug-in holds them
  };
  struct Interact {
    Interact();
    ~Interact();
    Interact(const Interact&) = delete;
    Interact& operator=(const Interact&) = delete;
    // Before props, so the interact's handle and its property set's handle are different
    // addresses: both are looked up by address.
    OfxPluginEntryPoint* entry = nullptr;
    PropertySet props;
  };
  const void* fetch_suite(const char* name, int version);
  OfxStatus get_clip_image(Clip* clip, double time, OfxPropertySetHandle* out);
  OfxStatus release_clip_image(OfxPropertySetHandle image);
  int images_outstanding() const;
  Interact* interact_from(const void* handle) const;
  std::vector<DrawCall> draw_calls_;

 private:
  Host() = default;
  void init_host_props();
  void define_effect_props(Effect& e);

  std::filesystem::path bundle_;
  HostOptions options_;
  void* module_ = nullptr;
  OfxPlugin* plugin_ = nullptr;
  int plugin_count_ = 0;
  // Plug-ins may keep the first descriptor handle they are given, so each plug-in's descriptor
  // lives at one address for the whole process and is refilled by every describe().
  Effect* descriptor_ = nullptr;
  std::unique_ptr<Effect> context_descriptor_;
  std::unique_ptr<Effect> instance_;
  std::map<const void*, std::unique_ptr<Image>> images_;
  std::unique_ptr<Interact> overlay_descriptor_;
  std::unique_ptr<Interact> overlay_;
  InstanceOptions instance_options_;
  unsigned long long next_image_id_ = 1;
};

// Property-set factories shared by the suites.
void define_param_props(PropertySet& props, const std::string& name, const std::string& type);
void define_clip_props(PropertySet& props, const std::string& name);

const OfxImageEffectSuiteV1* image_effect_suite();
const OfxParameterSuiteV1* parameter_suite();
const OfxInteractSuiteV1* interact_suite();
const OfxDrawSuiteV1* draw_suite();
const void* memory_suite();
const void* multithread_suite();
const void* message_suite(int version);

}  // namespace zelvik::ofx_host
