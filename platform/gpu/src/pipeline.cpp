/*
 * Turns shader sources and pipeline descriptors into Vulkan shader modules and into graphics and
 * compute pipelines. Descriptors are checked along the way, and a refusal comes back as a
 * Validation error that names the object. A shader module has to exist first: the pipeline
 * creators look up one of its entries by name and stage and take the Vulkan handle stored there.
 * The objects sit in shared pointers whose destructors destroy the handles, so a creator that
 * returns halfway frees what it had already made.
 */
#include <fmt/format.h>
#include <shaderc/shaderc.hpp>

#include <algorithm>
#include <set>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

// Also runs when create_shader_module gives up after some entries were added, so the modules made
// up to then are released. Pipelines hold no reference to their shader module, which is fine
// because Vulkan lets a module be destroyed once the pipelines using it have been created.
ShaderModuleImpl::~ShaderModuleImpl() {
  for (auto& e : entries) {
    if (e.module) vkDestroyShaderModule(device->device, e.module, nullptr);
  }
}

// Matches name and stage together, so one module may hold a vertex and a fragment entry of the
// same name. The result points into entries and is valid only until that vector changes; nullptr
// means no match.
const ShaderModuleImpl::Entry* ShaderModuleImpl::find(std::string_view name,
                                                      ShaderStage stage) const {
  for (const auto& e : entries) {
    if (e.name == name && e.stage == stage) return &e;
  }
  return nullptr;
}

// The handle is null if vkCreateGraphicsPipelines failed. Vulkan forbids destroying a pipeline
// that submitted work still uses, so whoever records it must hold a reference until that work is
// done.
RenderPipelineImpl::~RenderPipelineImpl() {
  if (pipeline) vkDestroyPipeline(device->device, pipeline, nullptr);
}
ComputePipelineImpl::~ComputePipelineImpl() {
  if (pipeline) vkDestroyPipeline(device->device, pipeline, nullptr);
}

namespace {

GpuError invalid(std::string message) {
  return {ErrorKind::Validation, std::move(message)};
}

// Gives the words used in error messages; a value other than the three stages yields "?" instead
// of failing.
const char* stage_name(ShaderStage s) {
  switch (s) {
    case ShaderStage::Vertex:
      return "vertex";
    case ShaderStage::Fragment:
      return "fragment";
    case ShaderStage::Compute:
      return "compute";
    default:
      return "?";
  }
}

// Compiles the whole source once per entry. The source tells its entries apart by a macro: an
// entry called blur is compiled with ZELVIK_ENTRY_blur defined. The entry name must therefore be
// usable inside a macro name, and the SPIR-V entry point is called main whatever entry.name says.
std::expected<std::vector<uint32_t>, GpuError> compile_glsl(const std::string& label,
                                                            const std::string& code,
                                                            const GlslEntry& entry) {
  // A stage other than Vertex or Fragment is compiled as compute here; add in create_shader_module
  // checks the stage afterwards.
  shaderc_shader_kind kind = entry.stage == ShaderStage::Vertex     ? shaderc_vertex_shader
                             : entry.stage == ShaderStage::Fragment ? shaderc_fragment_shader
                                                                    : shaderc_compute_shader;
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  options.SetSourceLanguage(shaderc_source_language_glsl);
  options.SetOptimizationLevel(shaderc_optimization_level_performance);
  options.AddMacroDefinition("ZELVIK_ENTRY_" + entry.name);
  // The label only serves as the file name in compiler messages, where an unlabelled module shows
  // up as "shader".
  auto result = compiler.CompileGlslToSpv(code, kind, label.empty() ? "shader" : label.c_str(),
                                          "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    return std::unexpected(
        invalid(fmt::format("Shader module {} entry {} does not compile: {}", quoted(label),
                            entry.name, result.GetErrorMessage())));
  }
  return std::vector<uint32_t>(result.cbegin(), result.cend());
}

// There is no default case, so compilers that warn about unhandled enumerators can point out a new
// one. The return after the switch serves values that match no case.
VkBlendFactor to_vk(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero:
      return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One:
      return VK_BLEND_FACTOR_ONE;
    case BlendFactor::Src:
      return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSrc:
      return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha:
      return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
      return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst:
      return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDst:
      return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha:
      return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha:
      return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
  }
  return VK_BLEND_FACTOR_ONE;
}

// Subtract takes the weighted destination from the source and ReverseSubtract does the opposite:
// 0.75 and 0.25 give 0.5 and -0.5. For Min and Max Vulkan ignores the blend factors.
VkBlendOp to_vk(BlendOperation op) {
  switch (op) {
    case BlendOperation::Add:
      return VK_BLEND_OP_ADD;
    case BlendOperation::Subtract:
      return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract:
      return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min:
      return VK_BLEND_OP_MIN;
    case BlendOperation::Max:
      return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

// What one sample of a colour target costs against max_color_attachment_bytes_per_sample.
uint32_t target_byte_cost(TextureFormat f) {
  // A flat charge that does not follow the texel size of the other formats: two Rgba32Float
  // targets and one of another format cost 16 + 16 + 8 = 40.
  return f == TextureFormat::Rgba32Float ? 16 : 8;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Returns a pointer into the table, so the table must outlive the result. With duplicate keys the
// first one wins; an unknown key gives nullptr, which has to be checked before the shader is
// turned into a descriptor.
const EmbeddedShader* find_embedded_shader(std::span<const EmbeddedShader> table,
                                           std::string_view key) {
  for (const auto& s : table) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Wraps the shader as a SpirvSource, so that create_shader_module puts it through the same checks
// as other SPIR-V and does not run the GLSL compiler for it.
ShaderModuleDescriptor shader_module_descriptor(std::string label, const EmbeddedShader& shader) {
  SpirvSource source;
  source.entries.assign(shader.entries.begin(), shader.entries.end());
  return {std::move(label), std::move(source)};
}

// Both kinds of source end in add, which checks one entry and creates its Vulkan module; SPIR-V
// goes there directly, GLSL after compile_glsl. The first failing entry ends the call, and m then
// destroys the modules of the entries before it. The creation is traced only once all entries have
// succeeded.
std::expected<ShaderModule, GpuError> Device::create_shader_module(
    const ShaderModuleDescriptor& desc) {
  auto& dev = owner_->impl;
  auto m = std::make_shared<ShaderModuleImpl>();
  m->device = dev;
  m->label = desc.label;
  auto add = [&](std::string name, ShaderStage stage,
                 std::span<const uint32_t> words) -> std::optional<GpuError> {
    if (stage != ShaderStage::Vertex && stage != ShaderStage::Fragment &&
        stage != ShaderStage::Compute) {
      return invalid(
          fmt::format("Shader module {}: entry {} has no single stage.", quoted(desc.label), name));
    }
    // A repeated pair of name and stage would be unreachable, because find returns the first
    // match.
    if (m->find(name, stage)) {
      return invalid(fmt::format("Shader module {} repeats entry {}.", quoted(desc.label), name));
    }
    // The empty test comes first because words[0] must not be read from an empty span. Words are
    // compared in native byte order, so SPIR-V stored the other way round is refused too.
    if (words.empty() || words[0] != 0x07230203u) {
      return invalid(
          fmt::format("Shader module {}: entry {} is not SPIR-V.", quoted(desc.label), name));
    }
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants bytes here, not words: 5 words give 20.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    // name is moved into e, so the lines below must use e.name. e joins entries only after
    // creation succeeded, which keeps null handles out of the list.
    ShaderModuleImpl::Entry e{std::move(name), stage, VK_NULL_HANDLE};
    VkResult r = vkCreateShaderModule(dev->device, &info, nullptr, &e.module);
    if (r != VK_SUCCESS)
      return vk_error(r, fmt::format("Creating shader module {}", quoted(desc.label)));
    dev->set_name(VK_OBJECT_TYPE_SHADER_MODULE, uint64_t(e.module), desc.label + "." + e.name);
    m->entries.push_back(std::move(e));
    return std::nullopt;
  };
  if (auto* spirv = std::get_if<SpirvSource>(&desc.source)) {
    for (const auto& e : spirv->entries) {
      if (auto err = add(std::string(e.name), e.stage, e.words)) return std::unexpected(*err);
    }
  } else {
    const auto& glsl = std::get<GlslSource>(desc.source);
    for (const auto& e : glsl.entries) {
      auto words = compile_glsl(desc.label, glsl.code, e);
      if (!words) return std::unexpected(words.error());
      if (auto err = add(e.name, e.stage, *words)) return std::unexpected(*err);
    }
  }
  // A source with an empty entry list passes through either loop without an error, so it is
  // refused here.
  if (m->entries.empty()) {
    return std::unexpected(
        invalid(fmt::format("Shader module {} has no entry points.", quoted(desc.label))));
  }
  dev->created(TraceKind::CreateShaderModule, desc.label);
  return ShaderModule(std::move(m));
}

const std::string& ShaderModule::label() const {
  return impl_->label;
}
bool ShaderModule::has_entry_point(std::string_view name, ShaderStage stage) const {
  return impl_->find(name, stage) != nullptr;
}

// Finds the shader stages, turns vertex buffers and colour targets into Vulkan descriptions while
// checking them, then fills the create structures. No Vulkan object is made before the last step,
// so the checks can simply return. The structures point into local variables, which must stay in
// place and unchanged from the moment their address is taken until vkCreateGraphicsPipelines
// returns.
std::expected<RenderPipeline, GpuError> Device::create_render_pipeline(
    const RenderPipelineDescriptor& desc) {
  auto& dev = owner_->impl;
  const Limits& lim = dev->limits;
  std::string name = quoted(desc.label);
  if (!desc.layout)
    return std::unexpected(invalid(fmt::format("Render pipeline {} has no layout.", name)));
  // Resolves one stage to a handle borrowed from the shader module, which the descriptor holds for
  // the length of this call.
  auto find_stage = [&](const ShaderModule& module, const std::string& entry,
                        ShaderStage stage) -> std::expected<VkShaderModule, GpuError> {
    if (!module)
      return std::unexpected(
          invalid(fmt::format("Render pipeline {} has no {} module.", name, stage_name(stage))));
    const auto* e = module.impl()->find(entry, stage);
    if (!e) {
      return std::unexpected(
          invalid(fmt::format("Render pipeline {}: module {} has no {} entry point {}.", name,
                              quoted(module.label()), stage_name(stage), entry)));
    }
    return e->module;
  };
  auto vs = find_stage(desc.vertex.module, desc.vertex.entry_point, ShaderStage::Vertex);
  if (!vs) return std::unexpected(vs.error());

  // Vertex input.
  if (desc.vertex.buffers.size() > lim.max_vertex_buffers) {
    return std::unexpected(
        invalid(fmt::format("Render pipeline {} uses {} vertex buffers; the device allows {}.",
                            name, desc.vertex.buffers.size(), lim.max_vertex_buffers)));
  }
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  // Declared outside the loop because a shader location must be unique across all vertex buffers,
  // not just within one.
  std::set<uint32_t> locations;
  for (uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
    const auto& vb = desc.vertex.buffers[slot];
    // A stride of 0 passes, since 0 % 4 is 0; Vulkan then reads the same element for every vertex
    // or instance.
    if (vb.array_stride > lim.max_vertex_buffer_array_stride || vb.array_stride % 4 != 0) {
      return std::unexpected(
          invalid(fmt::format("Render pipeline {}: vertex buffer {} stride {} must be a multiple "
                              "of 4 no larger than {}.",
                              name, slot, vb.array_stride, lim.max_vertex_buffer_array_stride)));
    }
    bindings.push_back({slot, uint32_t(vb.array_stride),
                        vb.step_mode == VertexStepMode::Vertex ? VK_VERTEX_INPUT_RATE_VERTEX
                                                               : VK_VERTEX_INPUT_RATE_INSTANCE});
    for (const auto& a : vb.attributes) {
      const uint32_t size = vertex_format_size(a.format);
      // The alignment is the format's size capped at 4: a 2-byte format may start at offset 2, a
      // 12-byte one needs a multiple of 4. The attribute must also end within the stride, so with
      // stride 16 an 8-byte attribute may start at 8 but not at 12. Stride 0 has no element end to
      // compare with.
      if (a.offset % std::min(4u, size) != 0 ||
          (vb.array_stride != 0 && a.offset + size > vb.array_stride)) {
        return std::unexpected(
            invalid(fmt::format("Render pipeline {}: attribute at location {} (offset {}) is "
                                "misaligned or outside the stride {}.",
                                name, a.shader_location, a.offset, vb.array_stride)));
      }
      // The range is tested before the insert, and second is false if the location was already
      // taken. With a limit of 16, location 15 is the last one accepted.
      if (a.shader_location >= lim.max_vertex_attributes ||
          !locations.insert(a.shader_location).second) {
        return std::unexpected(
            invalid(fmt::format("Render pipeline {}: vertex location {} is repeated or beyond "
                                "max_vertex_attributes {}.",
                                name, a.shader_location, lim.max_vertex_attributes)));
      }
      attributes.push_back({a.shader_location, slot, to_vk(a.format), uint32_t(a.offset)});
    }
  }
  if (attributes.size() > lim.max_vertex_attributes) {
    return std::unexpected(
        invalid(fmt::format("Render pipeline {} uses {} vertex attributes; the device allows {}.",
                            name, attributes.size(), lim.max_vertex_attributes)));
  }

  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkPipelineShaderStageCreateInfo vs_info{};
  vs_info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  vs_info.stage = VK_SHADER_STAGE_VERTEX_BIT;
  vs_info.module = *vs;
  // entry_point only selects the module in find_stage. The code inside must be exported as main,
  // for precompiled SPIR-V just as for compiled GLSL.
  vs_info.pName = "main";
  stages.push_back(vs_info);

  std::vector<VkFormat> formats;
  std::vector<TextureFormat> targets;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  // Without a fragment stage the three vectors stay empty and the pipeline has no colour
  // attachments.
  if (desc.fragment) {
    auto fs = find_stage(desc.fragment->module, desc.fragment->entry_point, ShaderStage::Fragment);
    if (!fs) return std::unexpected(fs.error());
    // The copy carries over sType and the entry name main; only stage and module differ.
    VkPipelineShaderStageCreateInfo fs_info = vs_info;
    fs_info.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    fs_info.module = *fs;
    stages.push_back(fs_info);
    const auto& ts = desc.fragment->targets;
    if (ts.empty() || ts.size() > lim.max_color_attachments) {
      return std::unexpected(invalid(
          fmt::format("Render pipeline {} has {} colour targets; the device allows 1 to {}.", name,
                      ts.size(), lim.max_color_attachments)));
    }
    uint32_t bytes = 0;
    // blends, formats and targets grow together, so index i means the same colour target in each,
    // and the blend and format counts given to Vulkan agree.
    for (const auto& t : ts) {
      bytes += target_byte_cost(t.format);
      if (t.blend && !is_blendable(t.format, dev->features)) {
        return std::unexpected(invalid(fmt::format("Render pipeline {}: {} targets cannot blend.",
                                                   name, format_name(t.format))));
      }
      VkPipelineColorBlendAttachmentState b{};
      b.blendEnable = t.blend.has_value();
      if (t.blend) {
        b.srcColorBlendFactor = to_vk(t.blend->color.src_factor);
        b.dstColorBlendFactor = to_vk(t.blend->color.dst_factor);
        b.colorBlendOp = to_vk(t.blend->color.operation);
        b.srcAlphaBlendFactor = to_vk(t.blend->alpha.src_factor);
        b.dstAlphaBlendFactor = to_vk(t.blend->alpha.dst_factor);
        b.alphaBlendOp = to_vk(t.blend->alpha.operation);
      }
      // The plain cast relies on write_mask using Vulkan's bits: red 1, green 2, blue 4, alpha 8.
      b.colorWriteMask = VkColorComponentFlags(uint32_t(t.write_mask));
      blends.push_back(b);
      formats.push_back(to_vk(t.format));
      targets.push_back(t.format);
    }
    if (bytes > lim.max_color_attachment_bytes_per_sample) {
      return std::unexpected(invalid(fmt::format(
          "Render pipeline {}: colour targets need {} bytes per sample; the device allows {}.",
          name, bytes, lim.max_color_attachment_bytes_per_sample)));
    }
  }

  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = uint32_t(bindings.size());
  vertex_input.pVertexBindingDescriptions = bindings.data();
  vertex_input.vertexAttributeDescriptionCount = uint32_t(attributes.size());
  vertex_input.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are fixed here. The viewport and scissor pointers stay null because both are
  // dynamic state, which commands must set before drawing.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = desc.primitive.cull_mode == CullMode::None    ? VK_CULL_MODE_NONE
                    : desc.primitive.cull_mode == CullMode::Front ? VK_CULL_MODE_FRONT_BIT
                                                                  : VK_CULL_MODE_BACK_BIT;
  // The viewport is flipped (negative height), so framebuffer winding matches WebGPU's and
  // the front face maps across unchanged.
  raster.frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                 : VK_FRONT_FACE_CLOCKWISE;
  // Vulkan requires 1.0 unless wide lines are enabled, so the zero left by the initialiser would
  // not do.
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = uint32_t(blends.size());
  blend.pAttachments = blends.data();
  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  // Takes the place of a render pass: info.renderPass stays null and the pipeline is made for
  // dynamic rendering. The attachments it draws to must have these formats in this order.
  VkPipelineRenderingCreateInfo rendering{};
  rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  rendering.colorAttachmentCount = uint32_t(formats.size());
  rendering.pColorAttachmentFormats = formats.data();

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.pNext = &rendering;
  info.stageCount = uint32_t(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = desc.layout.impl()->layout;

  // device is set before the handle exists because the destructor needs it. targets is a vector of
  // its own, so moving it leaves the pointer from formats in rendering intact.
  auto p = std::make_shared<RenderPipelineImpl>();
  p->device = dev;
  p->layout = desc.layout.impl();
  p->label = desc.label;
  p->targets = std::move(targets);
  p->vertex_buffer_count = uint32_t(desc.vertex.buffers.size());
  VkResult r =
      vkCreateGraphicsPipelines(dev->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating render pipeline {}", name)));
  dev->set_name(VK_OBJECT_TYPE_PIPELINE, uint64_t(p->pipeline), desc.label);
  dev->created(TraceKind::CreateRenderPipeline, desc.label);
  return RenderPipeline(std::move(p));
}

const std::string& RenderPipeline::label() const {
  return impl_->label;
}

// Follows the order of create_render_pipeline: check, look up the entry, create. The entry's
// handle is needed only during creation, so the caller may drop the shader module afterwards.
std::expected<ComputePipeline, GpuError> Device::create_compute_pipeline(
    const ComputePipelineDescriptor& desc) {
  auto& dev = owner_->impl;
  std::string name = quoted(desc.label);
  if (!desc.layout)
    return std::unexpected(invalid(fmt::format("Compute pipeline {} has no layout.", name)));
  if (!desc.compute.module)
    return std::unexpected(invalid(fmt::format("Compute pipeline {} has no module.", name)));
  const auto* e = desc.compute.module.impl()->find(desc.compute.entry_point, ShaderStage::Compute);
  if (!e) {
    return std::unexpected(
        invalid(fmt::format("Compute pipeline {}: module {} has no compute entry point {}.", name,
                            quoted(desc.compute.module.label()), desc.compute.entry_point)));
  }
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = e->module;
  info.stage.pName = "main";
  info.layout = desc.layout.impl()->layout;
  auto p = std::make_shared<ComputePipelineImpl>();
  p->device = dev;
  p->layout = desc.layout.impl();
  p->label = desc.label;
  VkResult r =
      vkCreateComputePipelines(dev->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating compute pipeline {}", name)));
  dev->set_name(VK_OBJECT_TYPE_PIPELINE, uint64_t(p->pipeline), desc.label);
  dev->created(TraceKind::CreateComputePipeline, desc.label);
  return ComputePipeline(std::move(p));
}

const std::string& ComputePipeline::label() const {
  return impl_->label;
}

}  // namespace zelvik::gpu
