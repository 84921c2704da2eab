// Render and compute pipelines.
//
// Render pipelines follow WebGPU's conventions: normalised device y points up and framebuffer
// row 0 is the top row, so shader maths and read-back rows need no flipping by callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/binding.hpp"
#include "platform/gpu/handle.hpp"
#include "platform/gpu/shader.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
// Declaring these two without a body is enough for the handles below: a shared_ptr fixes its
// deleter where the object is made, so a handle can be copied and destroyed where the struct is
// incomplete.
struct RenderPipelineImpl;
struct ComputePipelineImpl;
}  // namespace detail

enum class VertexFormat {
  Float16,
  Float16x2,
  Float16x4,
  Float32,
  Float32x2,
  Float32x3,
  Float32x4,
  Uint32,
};
uint32_t vertex_format_size(VertexFormat format);

enum class VertexStepMode { Vertex, Instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32;
  uint64_t offset = 0;
  uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  // In bytes, like the attribute offsets. A Float32x3 at offset 0 interleaved with a Float32x2 at
  // offset 12 takes a stride of 20.
  uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::Vertex;
  std::vector<VertexAttribute> attributes = {};
};

struct VertexState {
  ShaderModule module = {};
  // The module's own name for the entry. It differs from the entry name inside the SPIR-V, which
  // is always "main".
  std::string entry_point = "vs_main";
  std::vector<VertexBufferLayout> buffers = {};
};

enum class BlendFactor {
  Zero,
  One,
  Src,
  OneMinusSrc,
  SrcAlpha,
  OneMinusSrcAlpha,
  Dst,
  OneMinusDst,
  DstAlpha,
  OneMinusDstAlpha
};
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::One;
  BlendFactor dst_factor = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
  BlendComponent color = {};
  BlendComponent alpha = {};

  // Colour and alpha both added to the target.
  static BlendState additive() {
    // No factor reads the source alpha, so a shader that wants its colour weighted must multiply
    // it in beforehand. Source 0.25 over target 0.5 gives 0.75.
    return {{BlendFactor::One, BlendFactor::One, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::One, BlendOperation::Add}};
  }
  // Colour added, the target's alpha kept unchanged.
  static BlendState additive_keep_alpha() {
    // The alpha half is source * 0 + target * 1, which is the target's own value whatever the
    // shader outputs.
    return {{BlendFactor::One, BlendFactor::One, BlendOperation::Add},
            {BlendFactor::Zero, BlendFactor::One, BlendOperation::Add}};
  }
};

struct ColorTargetState {
  TextureFormat format = TextureFormat::Rgba16Float;
  // `{}` makes an optional without a value here, not a default BlendState.
  std::optional<BlendState> blend = {};
  ColorWrite write_mask = ColorWrite::All;
};

struct FragmentState {
  ShaderModule module = {};
  std::string entry_point = "fs_main";
  std::vector<ColorTargetState> targets = {};
};

enum class PrimitiveTopology { TriangleList };
enum class FrontFace { Ccw, Cw };
enum class CullMode { None, Front, Back };

struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  FrontFace front_face = FrontFace::Ccw;
  CullMode cull_mode = CullMode::None;
};

struct RenderPipelineDescriptor {
  std::string label = {};
  PipelineLayout layout = {};
  VertexState vertex = {};
  PrimitiveState primitive = {};
  // Also starts without a value, which is distinct from a FragmentState whose target list is
  // empty.
  std::optional<FragmentState> fragment = {};
};

class RenderPipeline : public Handle<detail::RenderPipelineImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

struct ProgrammableStage {
  ShaderModule module = {};
  std::string entry_point = "main";
};

struct ComputePipelineDescriptor {
  std::string label = {};
  PipelineLayout layout = {};
  ProgrammableStage compute = {};
};

class ComputePipeline : public Handle<detail::ComputePipelineImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

}  // namespace zelvik::gpu
