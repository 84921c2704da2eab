#pragma once
// The node's render preset, kept in the hidden bakedLensSystemJson parameter as Base64 of the
// sealed JSON form. A blank parameter means the built-in preset.

#include "core/model/preset.hpp"
#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"

#include <string>
#include <string_view>

namespace zelvik::ofx_plugin {

ofx::Result<core::RenderPreset> decode_parameter_preset(std::string_view text);
ofx::Result<std::string> encode_parameter_preset(const core::RenderPreset& preset);

// The built-in preset, read through the same container reader as preset files.
ofx::Result<core::RenderPreset> load_fallback_preset();

// Blank text (empty or Unicode white space only) gives the fallback; any other text must decode.
ofx::Result<core::RenderPreset> render_preset_from_parameter_text(std::string_view text);

ofx::Result<core::RenderPreset> load_baked_render_preset(const ofx::CallContext& ctx,
                                                         const void* instance);
// The same, decoding only when the parameter's text differs from the one `data` last decoded.
ofx::Result<core::RenderPreset> load_baked_render_preset(const ofx::CallContext& ctx,
                                                         const void* instance, InstanceData& data);

// Encodes the preset and writes it into the node's parameter.
ofx::Result<> store_baked_render_preset(const ofx::CallContext& ctx, const void* instance,
                                        const core::RenderPreset& preset);

}  // namespace zelvik::ofx_plugin
