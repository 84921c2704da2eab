// A tiny OpenFX image effect that proves the test host: it describes two clips and a handful of
// parameters, fills the render window with a colour (or copies its Source clip) and draws a
// small overlay. It fetches its suites on every action, so withheld suites show at once.
#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_param.h"
#include "platform/ofx/ofx_property.h"
#include "platform/ofx/ofx_services.h"

#include <cstring>
#include <string_view>

namespace {

// Implements the plug-in side of the OpenFX C interface. The host first passes itself to set_host,
// then sends action strings to main_entry, which fetches the suites through g_host and hands each
// known action to one function. The describe functions declare the clips, parameters and overlay;
// the instance, clip preference and render functions then look those up again by name, so the name
// strings must match on both sides. The overlay has its own entry point, overlay_main, which
// shares only g_host and fetch with the rest. Failures travel back to the host as OfxStatus
// values.
OfxHost* g_host = nullptr;

struct Suites {
  const OfxPropertySuiteV1* props = nullptr;
  const OfxImageEffectSuiteV1* effect = nullptr;
  const OfxParameterSuiteV1* params = nullptr;
  const OfxDrawSuiteV1* draw = nullptr;
  const OfxMessageSuiteV1* message = nullptr;
};

// Needs g_host to be set, so both entry points test it first. A suite the host does not offer
// comes back null and stays null here; callers decide which ones they can do without.
Suites fetch() {
  Suites s;
  s.props = static_cast<const OfxPropertySuiteV1*>(
      g_host->fetchSuite(g_host->host, kOfxPropertySuite, 1));
  s.effect = static_cast<const OfxImageEffectSuiteV1*>(
      g_host->fetchSuite(g_host->host, kOfxImageEffectSuite, 1));
  s.params = static_cast<const OfxParameterSuiteV1*>(
      g_host->fetchSuite(g_host->host, kOfxParameterSuite, 1));
  s.draw = static_cast<const OfxDrawSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxDrawSuite, 1));
  s.message =
      static_cast<const OfxMessageSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxMessageSuite, 1));
  return s;
}

// Returns from the enclosing function on any status other than kOfxStatOK, so it fits only
// functions that return OfxStatus and have nothing to release at that point. The do/while wrapper
// makes it one statement, which lets it follow an unbraced if, as in define.
#define CHECK(call)                    \
  do {                                 \
    OfxStatus st_ = (call);            \
    if (st_ != kOfxStatOK) return st_; \
  } while (0)

OfxStatus describe(const Suites& s, OfxImageEffectHandle effect);
// Declared ahead because describe hands its address to the host before the definition appears.
OfxStatus overlay_main(const char* action, const void* handle, OfxPropertySetHandle in,
                       OfxPropertySetHandle out);

OfxStatus describe(const Suites& s, OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  CHECK(s.effect->getPropertySet(effect, &p));
  CHECK(s.props->propSetString(p, kOfxPropLabel, 0, "Test Effect"));
  CHECK(s.props->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "Zelvik/Test"));
  CHECK(s.props->propSetString(p, kOfxImageEffectPropSupportedContexts, 0,
                               kOfxImageEffectContextGeneral));
  CHECK(s.props->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat));
  // Tiles are declined, so the host is expected to ask for whole images rather than pieces.
  CHECK(s.props->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0));
  CHECK(s.props->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                               kOfxImageEffectRenderUnsafe));
  // Names the parameter whose change makes the host ask for clip preferences again;
  // clip_preferences derives its answer from "mode".
  CHECK(s.props->propSetString(p, kOfxImageEffectPropClipPreferencesSlaveParam, 0, "mode"));
  CHECK(s.props->propSetPointer(p, kOfxImageEffectPluginPropOverlayInteractV1, 0,
                                reinterpret_cast<void*>(&overlay_main)));
  return kOfxStatOK;
}

// Leaves the new parameter's property set in *p so the caller can add defaults and ranges. A null
// parent puts the parameter at the top level; otherwise parent is the name of a group parameter.
OfxStatus define(const Suites& s, OfxParamSetHandle set, const char* type, const char* name,
                 const char* label, const char* parent, OfxPropertySetHandle* p) {
  CHECK(s.params->paramDefine(set, type, name, p));
  CHECK(s.props->propSetString(*p, kOfxPropLabel, 0, label));
  if (parent != nullptr) CHECK(s.props->propSetString(*p, kOfxParamPropParent, 0, parent));
  return kOfxStatOK;
}

OfxStatus describe_in_context(const Suites& s, OfxImageEffectHandle effect,
                              OfxPropertySetHandle in) {
  if (s.params == nullptr) return kOfxStatErrMissingHostFeature;
  char* context = nullptr;
  CHECK(s.props->propGetString(in, kOfxImageEffectPropContext, 0, &context));
  OfxPropertySetHandle c;
  CHECK(s.effect->clipDefine(effect, kOfxImageEffectOutputClipName, &c));
  CHECK(
      s.props->propSetString(c, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA));
  CHECK(s.effect->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &c));
  CHECK(
      s.props->propSetString(c, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA));
  // Index 1 adds a second accepted layout beside RGBA. Because Source may therefore arrive with
  // one channel, render checks the components of the image it gets.
  CHECK(s.props->propSetString(c, kOfxImageEffectPropSupportedComponents, 1,
                               kOfxImageComponentAlpha));
  // Source may be left unconnected, since Constant mode never reads it. In Source mode render
  // reports an error when no image can be fetched.
  CHECK(s.props->propSetInt(c, kOfxImageClipPropOptional, 0, 1));

  OfxParamSetHandle set;
  CHECK(s.effect->getParamSet(effect, &set));
  OfxPropertySetHandle p;
  CHECK(define(s, set, kOfxParamTypeGroup, "settings", "Settings", nullptr, &p));
  CHECK(s.props->propSetInt(p, kOfxParamPropGroupOpen, 0, 0));
  CHECK(define(s, set, kOfxParamTypeRGBA, "colour", "Colour", "settings", &p));
  const double colour[4] = {1.0, 0.5, 0.25, 1.0};
  CHECK(s.props->propSetDoubleN(p, kOfxParamPropDefault, 4, colour));
  CHECK(define(s, set, kOfxParamTypeDouble, "gain", "Gain", "settings", &p));
  CHECK(s.props->propSetDouble(p, kOfxParamPropDefault, 0, 1.0));
  CHECK(s.props->propSetDouble(p, kOfxParamPropMin, 0, 0.0));
  // Min and Max bound the value itself, while DisplayMin and DisplayMax only set the slider's
  // range: the slider covers 0 to 4, yet a value up to 10 can be entered.
  CHECK(s.props->propSetDouble(p, kOfxParamPropMax, 0, 10.0));
  CHECK(s.props->propSetDouble(p, kOfxParamPropDisplayMin, 0, 0.0));
  CHECK(s.props->propSetDouble(p, kOfxParamPropDisplayMax, 0, 4.0));
  CHECK(s.props->propSetString(p, kOfxParamPropHint, 0, "Multiplies the colour."));
  CHECK(define(s, set, kOfxParamTypeChoice, "mode", "Mode", nullptr, &p));
  // The option's index is the parameter's value, so Constant is 0 and Source is 1. Both
  // clip_preferences and render compare against 1; reordering the options would swap their meaning
  // there.
  CHECK(s.props->propSetString(p, kOfxParamPropChoiceOption, 0, "Constant"));
  CHECK(s.props->propSetString(p, kOfxParamPropChoiceOption, 1, "Source"));
  // With no animation, mode has one value for the whole clip, which is why clip_preferences can
  // read it without giving a time.
  CHECK(s.props->propSetInt(p, kOfxParamPropAnimates, 0, 0));
  CHECK(define(s, set, kOfxParamTypeString, "note", "Note", nullptr, &p));
  CHECK(s.props->propSetString(p, kOfxParamPropDefault, 0, "hello"));
  CHECK(s.props->propSetString(p, kOfxParamPropStringMode, 0, kOfxParamStringIsFilePath));
  CHECK(define(s, set, kOfxParamTypeBoolean, "useExtra", "Use Extra", nullptr, &p));
  CHECK(define(s, set, kOfxParamTypeInteger, "extra", "Extra", nullptr, &p));
  CHECK(s.props->propSetInt(p, kOfxParamPropDefault, 0, 3));
  CHECK(define(s, set, kOfxParamTypeDouble2D, "centre", "Centre", nullptr, &p));
  const double centre[2] = {0.5, 0.25};
  CHECK(s.props->propSetDoubleN(p, kOfxParamPropDefault, 2, centre));
  CHECK(define(s, set, kOfxParamTypePushButton, "bump", "Bump Extra", nullptr, &p));
  CHECK(s.props->propSetInt(p, kOfxParamPropSecret, 0, 0));
  return kOfxStatOK;
}

// Finds a parameter of this effect by the name given in describe_in_context. Pass props only when
// its properties are to be read or changed, as update_enabled does.
OfxStatus param(const Suites& s, OfxImageEffectHandle effect, const char* name, OfxParamHandle* h,
                OfxPropertySetHandle* props = nullptr) {
  OfxParamSetHandle set;
  CHECK(s.effect->getParamSet(effect, &set));
  return s.params->paramGetHandle(set, name, h, props);
}

// Makes "extra" editable only while "useExtra" is on. It runs at creation and again after each
// reported change, so the enabled state follows the checkbox from the start.
OfxStatus update_enabled(const Suites& s, OfxImageEffectHandle effect) {
  OfxParamHandle use, extra;
  OfxPropertySetHandle extra_props;
  CHECK(param(s, effect, "useExtra", &use));
  CHECK(param(s, effect, "extra", &extra, &extra_props));
  int on = 0;
  CHECK(s.params->paramGetValue(use, &on));
  return s.props->propSetInt(extra_props, kOfxParamPropEnabled, 0, on);
}

OfxStatus create_instance(const Suites& s, OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  CHECK(s.effect->getPropertySet(effect, &p));
  // The instance owns this int through its instance data pointer, and destroy_instance deletes it.
  // The type must stay the same in both places, because the pointer passes through void*.
  CHECK(s.props->propSetPointer(p, kOfxPropInstanceData, 0, new int(0)));
  return update_enabled(s, effect);
}

OfxStatus destroy_instance(const Suites& s, OfxImageEffectHandle effect) {
  OfxPropertySetHandle p;
  CHECK(s.effect->getPropertySet(effect, &p));
  void* data = nullptr;
  CHECK(s.props->propGetPointer(p, kOfxPropInstanceData, 0, &data));
  delete static_cast<int*>(data);
  return kOfxStatOK;
}

// Pressing "bump" adds one to "extra", so the default 3 becomes 4. Should the host report that
// write as a change of its own, it carries the name "extra" and does not bump again.
OfxStatus instance_changed(const Suites& s, OfxImageEffectHandle effect, OfxPropertySetHandle in) {
  char* name = nullptr;
  CHECK(s.props->propGetString(in, kOfxPropName, 0, &name));
  if (std::string_view(name) == "bump") {
    OfxParamHandle extra;
    CHECK(param(s, effect, "extra", &extra));
    int v = 0;
    CHECK(s.params->paramGetValue(extra, &v));
    CHECK(s.params->paramSetValue(extra, v + 1));
  }
  return update_enabled(s, effect);
}

// Reports frame varying output for Source mode (1) and not for Constant (0), telling the host
// whether frames may differ even when no parameter is animated.
OfxStatus clip_preferences(const Suites& s, OfxImageEffectHandle effect, OfxPropertySetHandle out) {
  OfxParamHandle mode;
  CHECK(param(s, effect, "mode", &mode));
  int m = 0;
  CHECK(s.params->paramGetValue(mode, &m));
  return s.props->propSetInt(out, kOfxImageEffectFrameVarying, 0, m == 1 ? 1 : 0);
}

OfxStatus render(const Suites& s, OfxImageEffectHandle effect, OfxPropertySetHandle in) {
  double time = 0;
  int window[4];
  CHECK(s.props->propGetDouble(in, kOfxPropTime, 0, &time));
  // The window holds x1, y1, x2, y2, with the upper limits excluded: 0, 0, 4, 2 covers four
  // columns and two rows.
  CHECK(s.props->propGetIntN(in, kOfxImageEffectPropRenderWindow, 4, window));
  OfxParamHandle colour_h, gain_h, mode_h;
  CHECK(param(s, effect, "colour", &colour_h));
  CHECK(param(s, effect, "gain", &gain_h));
  CHECK(param(s, effect, "mode", &mode_h));
  double c[4], gain = 1;
  int mode = 0;
  // These calls are variadic, so the compiler cannot check the pointers. An RGBA parameter needs
  // four double pointers, a double one, and a choice an int pointer.
  CHECK(s.params->paramGetValueAtTime(colour_h, time, &c[0], &c[1], &c[2], &c[3]));
  CHECK(s.params->paramGetValueAtTime(gain_h, time, &gain));
  CHECK(s.params->paramGetValueAtTime(mode_h, time, &mode));

  OfxImageClipHandle out_clip;
  CHECK(s.effect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &out_clip, nullptr));
  OfxPropertySetHandle out_img;
  CHECK(s.effect->clipGetImage(out_clip, time, nullptr, &out_img));
  void* data = nullptr;
  int bounds[4], row_bytes = 0;
  s.props->propGetPointer(out_img, kOfxImagePropData, 0, &data);
  s.props->propGetIntN(out_img, kOfxImagePropBounds, 4, bounds);
  s.props->propGetInt(out_img, kOfxImagePropRowBytes, 0, &row_bytes);

  OfxPropertySetHandle src_img = nullptr;
  void* src_data = nullptr;
  int src_bounds[4] = {0, 0, 0, 0}, src_row_bytes = 0, src_channels = 4;
  if (mode == 1) {
    OfxImageClipHandle src_clip;
    CHECK(s.effect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &src_clip, nullptr));
    if (s.effect->clipGetImage(src_clip, time, nullptr, &src_img) != kOfxStatOK) {
      // The message suite is optional. Without it the render still fails, just with no text for
      // the user.
      if (s.message)
        s.message->message(effect, kOfxMessageError, "", "Source is not connected at %g", time);
      // The output image was fetched before Source, so it has to be given back before leaving
      // early.
      s.effect->clipReleaseImage(out_img);
      return kOfxStatFailed;
    }
    char* comps = nullptr;
    s.props->propGetPointer(src_img, kOfxImagePropData, 0, &src_data);
    s.props->propGetIntN(src_img, kOfxImagePropBounds, 4, src_bounds);
    s.props->propGetInt(src_img, kOfxImagePropRowBytes, 0, &src_row_bytes);
    s.props->propGetString(src_img, kOfxImageEffectPropComponents, 0, &comps);
    // This is also the step in floats between neighbouring source pixels: 1 for alpha images, 4
    // for the rest.
    src_channels = std::string_view(comps) == kOfxImageComponentAlpha ? 1 : 4;
  }

  for (int y = window[1]; y < window[3]; ++y) {
    if (y < bounds[1] || y >= bounds[3]) continue;
    // Rows are found by byte offset from the image's own lower bound, not from zero. With
    // bounds[1] = 10 and 256 bytes per row, y = 12 starts 512 bytes in. The signed arithmetic also
    // allows a negative row size.
    auto* row = reinterpret_cast<float*>(static_cast<char*>(data) +
                                         static_cast<long>(y - bounds[1]) * row_bytes);
    for (int x = window[0]; x < window[2]; ++x) {
      if (x < bounds[0] || x >= bounds[2]) continue;
      float* px = row + 4 * (x - bounds[0]);
      double v[4] = {c[0], c[1], c[2], c[3]};
      if (mode == 1) {
        // Pixels outside the Source image become transparent black instead of keeping the constant
        // colour.
        v[0] = v[1] = v[2] = v[3] = 0;
        if (x >= src_bounds[0] && x < src_bounds[2] && y >= src_bounds[1] && y < src_bounds[3]) {
          const float* sp =
              reinterpret_cast<const float*>(static_cast<const char*>(src_data) +
                                             static_cast<long>(y - src_bounds[1]) * src_row_bytes) +
              src_channels * (x - src_bounds[0]);
          // An alpha source spreads its single value over all four channels, so 0.5 gives 0.5 in
          // red, green, blue and alpha.
          for (int k = 0; k < 4; ++k) v[k] = src_channels == 1 ? sp[0] : sp[k];
        }
      }
      // Gain scales colour but not alpha, and nothing is clamped: the default colour 1, 0.5, 0.25,
      // 1 at gain 2 is written as 2, 1, 0.5, 1.
      for (int k = 0; k < 3; ++k) px[k] = static_cast<float>(v[k] * gain);
      px[3] = static_cast<float>(v[3]);
    }
  }
  // Extra = 99 makes the effect write one float just past its Output image, so tests can see the
  // host notice writes outside the image.
  OfxParamHandle extra_h;
  int extra = 0;
  // A failure to read "extra" merely skips this step and does not fail the render. The row size
  // must be positive, as only then does height times row size lead past the end of the image: 4
  // rows of 64 bytes give offset 256.
  if (param(s, effect, "extra", &extra_h) == kOfxStatOK &&
      s.params->paramGetValueAtTime(extra_h, time, &extra) == kOfxStatOK && extra == 99 &&
      row_bytes > 0) {
    auto* past = reinterpret_cast<float*>(static_cast<char*>(data) +
                                          static_cast<long>(bounds[3] - bounds[1]) * row_bytes);
    *past = 1.0f;
  }
  // Stays null in Constant mode, where no source image was fetched.
  if (src_img) s.effect->clipReleaseImage(src_img);
  return s.effect->clipReleaseImage(out_img);
}

// The order of the tests matters. Load, unload and describe are answered before the parameter
// suite is required, so a host that withholds it sees the failure only from later actions. Actions
// not listed get kOfxStatReplyDefault, which leaves the host to its default behaviour.
OfxStatus main_entry(const char* action, const void* handle, OfxPropertySetHandle in,
                     OfxPropertySetHandle out) {
  if (g_host == nullptr) return kOfxStatErrFatal;
  Suites s = fetch();
  if (s.props == nullptr || s.effect == nullptr) return kOfxStatErrMissingHostFeature;
  auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  std::string_view a(action);
  if (a == kOfxActionLoad || a == kOfxActionUnload) return kOfxStatOK;
  if (a == kOfxActionDescribe) return describe(s, effect);
  if (s.params == nullptr) return kOfxStatErrMissingHostFeature;
  if (a == kOfxImageEffectActionDescribeInContext) return describe_in_context(s, effect, in);
  if (a == kOfxActionCreateInstance) return create_instance(s, effect);
  if (a == kOfxActionDestroyInstance) return destroy_instance(s, effect);
  if (a == kOfxActionInstanceChanged) return instance_changed(s, effect, in);
  if (a == kOfxImageEffectActionGetClipPreferences) return clip_preferences(s, effect, out);
  if (a == kOfxImageEffectActionRender) return render(s, effect, in);
  return kOfxStatReplyDefault;
}

// The overlay draws a cross at (10, 20) and answers a pen press within 5 units of it.
OfxStatus overlay_main(const char* action, const void*, OfxPropertySetHandle in,
                       OfxPropertySetHandle) {
  if (g_host == nullptr) return kOfxStatErrFatal;
  Suites s = fetch();
  std::string_view a(action);
  if (a == kOfxInteractActionDraw) {
    if (s.draw == nullptr) return kOfxStatReplyDefault;
    void* ctx = nullptr;
    CHECK(s.props->propGetPointer(in, kOfxInteractPropDrawContext, 0, &ctx));
    auto dc = static_cast<OfxDrawContextHandle>(ctx);
    const OfxRGBAColourF red{1, 0, 0, 1};
    CHECK(s.draw->setColour(dc, &red));
    // Line primitives take points in pairs: the first two form the horizontal arm and the last two
    // the vertical one, each reaching 5 units from the centre.
    const OfxPointD pts[4] = {{5, 20}, {15, 20}, {10, 15}, {10, 25}};
    CHECK(s.draw->draw(dc, kOfxDrawPrimitiveLines, pts, 4));
    return kOfxStatOK;
  }
  if (a == kOfxInteractActionPenDown) {
    double pen[2];
    CHECK(s.props->propGetDoubleN(in, kOfxInteractPropPenPosition, 2, pen));
    double dx = pen[0] - 10, dy = pen[1] - 20;
    // Compares squared distances, edge included. A press at (13, 24) gives 9 + 16 = 25 and is
    // taken; (14, 24) gives 32 and is left to others.
    return dx * dx + dy * dy <= 25 ? kOfxStatOK : kOfxStatReplyDefault;
  }
  if (a == kOfxActionCreateInstance || a == kOfxActionDestroyInstance) return kOfxStatOK;
  return kOfxStatReplyDefault;
}

// Keeps the first host it is given; null and later calls change nothing.
void set_host(OfxHost* host) {
  if (host != nullptr && g_host == nullptr) g_host = host;
}

// The two numbers after the identifier are the plug-in's major and minor version, and the 1 before
// it is the API version.
OfxPlugin g_plugin = {
    kOfxImageEffectPluginApi, 1, "org.zelvik.test-effect", 1, 2, set_host, main_entry};

}  // namespace

extern "C" OfxExport int OfxGetNumberOfPlugins(void) {
  return 1;
}

// Index 0 is the sole valid one. The host gets a pointer to static storage and must not free it.
extern "C" OfxExport OfxPlugin* OfxGetPlugin(int nth) {
  return nth == 0 ? &g_plugin : nullptr;
}
