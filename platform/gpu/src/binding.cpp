/*
 * Validates descriptors and turns them into Vulkan descriptor set layouts, descriptor sets and
 * pipeline layouts. Control runs the same way in each creation function: the descriptor is checked
 * in full, and only then are Vulkan objects made, so a refused descriptor costs no driver call. A
 * bind group layout comes first; its stored entries are what a bind group is matched against by
 * binding number and what a pipeline layout adds up per shader stage. Bind groups and pipeline
 * layouts record the impls they were built from. Vulkan failures are returned as errors too, and
 * the impl destructors then release whatever had been made.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

// A failed creation ends here as well, since dropping the last shared_ptr runs this destructor.
// `device` therefore has to be set before the Vulkan call that fills `layout`.
BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (layout) vkDestroyDescriptorSetLayout(device->device, layout, nullptr);
}
// The set has no call of its own here: destroying a descriptor pool frees the sets allocated from
// it. This also covers a group whose pool was made but whose set allocation failed.
BindGroupImpl::~BindGroupImpl() {
  if (pool) vkDestroyDescriptorPool(device->device, pool, nullptr);
}
// Pipeline layout creation makes the impl before its checks are finished and sets `device` after
// them. On a refused descriptor the test of `layout` is what stops the destructor from reaching
// through `device`.
PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (layout) vkDestroyPipelineLayout(device->device, layout, nullptr);
}

namespace {

GpuError invalid(std::string message) {
  return {ErrorKind::Validation, std::move(message)};
}

// Flags are tested one by one, so Vertex | Fragment yields both Vulkan bits. None yields 0, which
// layout creation refuses before it gets here.
VkShaderStageFlags to_vk(ShaderStage s) {
  VkShaderStageFlags f = 0;
  if (contains(s, ShaderStage::Vertex)) f |= VK_SHADER_STAGE_VERTEX_BIT;
  if (contains(s, ShaderStage::Fragment)) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (contains(s, ShaderStage::Compute)) f |= VK_SHADER_STAGE_COMPUTE_BIT;
  return f;
}

// Layout creation, descriptor writes and pool sizes all take their type from this function. Vulkan
// requires a write to have the type its layout declared, so a new kind of binding must be mapped
// here and not at the call sites.
VkDescriptorType descriptor_type(const BindingLayout& layout) {
  if (auto* b = std::get_if<BufferBindingLayout>(&layout)) {
    if (b->type == BufferBindingType::Uniform) {
      return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                   : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    // Every buffer type other than Uniform lands here, because Vulkan descriptor types make no
    // difference between writable and read-only storage.
    return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC
                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
  if (std::holds_alternative<SamplerBindingLayout>(layout)) return VK_DESCRIPTOR_TYPE_SAMPLER;
  // What is left is the texture alternative, the one `create_bind_group` fetches with std::get
  // after ruling out buffers and samplers.
  return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Checks and translates the entries in one pass over a sorted copy. The copy, not the caller's
// list, is stored in the layout, so later code sees entries in ascending binding order.
std::expected<BindGroupLayout, GpuError> Device::create_bind_group_layout(
    const BindGroupLayoutDescriptor& desc) {
  auto& dev = owner_->impl;
  const Limits& lim = dev->limits;
  std::string name = quoted(desc.label);
  auto entries = desc.entries;
  // Sorting puts equal binding numbers side by side, so the loop finds repeats by looking at one
  // neighbour. Bindings 2, 0, 2 become 0, 2, 2 and the third entry is refused.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  if (entries.size() > lim.max_bindings_per_bind_group) {
    return std::unexpected(
        invalid(fmt::format("Bind group layout {} has {} entries; the device allows {}.", name,
                            entries.size(), lim.max_bindings_per_bind_group)));
  }
  uint32_t dynamic = 0;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0 && entries[i - 1].binding == e.binding) {
      return std::unexpected(
          invalid(fmt::format("Bind group layout {} repeats binding {}.", name, e.binding)));
    }
    if (e.visibility == ShaderStage::None) {
      return std::unexpected(invalid(fmt::format(
          "Bind group layout {}: binding {} is visible to no stage.", name, e.binding)));
    }
    if (auto* b = std::get_if<BufferBindingLayout>(&e.layout)) {
      if (b->has_dynamic_offset) ++dynamic;
      // Storing from the vertex stage needs an optional Vulkan feature
      // (vertexPipelineStoresAndAtomics). Only the type Storage is refused; other buffer types may
      // be visible to the vertex stage.
      if (b->type == BufferBindingType::Storage && contains(e.visibility, ShaderStage::Vertex)) {
        return std::unexpected(invalid(fmt::format(
            "Bind group layout {}: binding {} is a writable storage buffer in the vertex stage.",
            name, e.binding)));
      }
    }
    VkDescriptorSetLayoutBinding vb{};
    vb.binding = e.binding;
    vb.descriptorType = descriptor_type(e.layout);
    vb.descriptorCount = 1;
    vb.stageFlags = to_vk(e.visibility);
    bindings.push_back(vb);
  }
  auto l = std::make_shared<BindGroupLayoutImpl>();
  l->device = dev;
  l->label = desc.label;
  // The move is possible here because the loop has already copied what Vulkan needs into
  // `bindings`.
  l->entries = std::move(entries);
  l->dynamic_count = dynamic;
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = uint32_t(bindings.size());
  info.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(dev->device, &info, nullptr, &l->layout);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating bind group layout {}", name)));
  dev->set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, uint64_t(l->layout), desc.label);
  dev->created(TraceKind::CreateBindGroupLayout, desc.label);
  return BindGroupLayout(std::move(l));
}

// Reads through `impl_`, so the handle must name an object; the other label functions in this file
// need the same. The returned reference is good only while that object lives.
const std::string& BindGroupLayout::label() const {
  return impl_->label;
}

// Matches each resource to its layout entry, gathers the descriptor writes, then makes a pool that
// holds just this one set and fills it. Entries may come in any order.
std::expected<BindGroup, GpuError> Device::create_bind_group(const BindGroupDescriptor& desc) {
  auto& dev = owner_->impl;
  DeviceImpl& d = *dev;
  std::string name = quoted(desc.label);
  if (!desc.layout)
    return std::unexpected(invalid(fmt::format("Bind group {} has no layout.", name)));
  const auto& layout = desc.layout.impl();
  // Equal counts, together with the loop's refusal of unknown and repeated bindings, prove that
  // every layout entry is filled exactly once. With layout bindings 0 and 1, entries 0 and 0 pass
  // here but the second fails on `seen`.
  if (desc.entries.size() != layout->entries.size()) {
    return std::unexpected(
        invalid(fmt::format("Bind group {} has {} entries but its layout {} has {}.", name,
                            desc.entries.size(), quoted(layout->label), layout->entries.size())));
  }
  auto g = std::make_shared<BindGroupImpl>();
  g->device = dev;
  g->layout = layout;
  g->label = desc.label;

  // Both arrays get their full size up front because the writes keep pointers into them. Growing
  // them inside the loop could move the elements and leave those pointers dangling.
  std::vector<VkDescriptorBufferInfo> buffer_infos(desc.entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(desc.entries.size());
  std::vector<VkWriteDescriptorSet> writes;
  std::map<VkDescriptorType, uint32_t> type_counts;
  // Indexed by position in the layout, not by binding number, as numbers may have gaps: bindings 0
  // and 7 use slots 0 and 1.
  std::vector<bool> seen(layout->entries.size(), false);

  for (size_t i = 0; i < desc.entries.size(); ++i) {
    const BindGroupEntry& entry = desc.entries[i];
    auto it = std::find_if(layout->entries.begin(), layout->entries.end(),
                           [&](const auto& e) { return e.binding == entry.binding; });
    if (it == layout->entries.end()) {
      return std::unexpected(invalid(
          fmt::format("Bind group {}: binding {} is not in its layout.", name, entry.binding)));
    }
    size_t li = size_t(it - layout->entries.begin());
    if (seen[li]) {
      return std::unexpected(
          invalid(fmt::format("Bind group {} repeats binding {}.", name, entry.binding)));
    }
    seen[li] = true;
    const BindGroupLayoutEntry& le = *it;
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = entry.binding;
    w.descriptorCount = 1;
    w.descriptorType = descriptor_type(le.layout);
    ++type_counts[w.descriptorType];

    if (auto* bl = std::get_if<BufferBindingLayout>(&le.layout)) {
      auto* bb = std::get_if<BufferBinding>(&entry.resource);
      if (!bb || !bb->buffer) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: binding {} needs a buffer.", name, entry.binding)));
      }
      const auto& buf = bb->buffer.impl();
      const bool uniform = bl->type == BufferBindingType::Uniform;
      const BufferUsage need = uniform ? BufferUsage::Uniform : BufferUsage::Storage;
      if (!contains(buf->usage, need)) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: buffer {} at binding {} lacks {} usage.", name,
                        quoted(buf->label), entry.binding, uniform ? "UNIFORM" : "STORAGE")));
      }
      const uint64_t align = uniform ? d.uniform_offset_alignment : d.storage_offset_alignment;
      // Must come before the size is worked out: with the offset at most the buffer size,
      // `buf->size - bb->offset` cannot wrap. An offset equal to the size passes here and is
      // refused below, since no byte is left.
      if (bb->offset % align != 0 || bb->offset > buf->size) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: offset {} of buffer {} at binding {} is not a "
                                "multiple of {} inside the buffer.",
                                name, bb->offset, quoted(buf->label), entry.binding, align)));
      }
      // In a 1024-byte buffer, offset 256 with WHOLE_SIZE resolves to 768 bytes. The checks that
      // follow use this resolved size.
      uint64_t size = bb->size == WHOLE_SIZE ? buf->size - bb->offset : bb->size;
      // Compared by subtraction because offset + size could overflow 64 bits for a huge size and
      // seem to fit.
      if (size == 0 || size > buf->size - bb->offset) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: range {}+{} of buffer {} ({} bytes) at binding {} is empty "
                        "or out of bounds.",
                        name, bb->offset, size, quoted(buf->label), buf->size, entry.binding)));
      }
      const uint64_t max = uniform ? d.limits.max_uniform_buffer_binding_size
                                   : d.limits.max_storage_buffer_binding_size;
      // A WHOLE_SIZE binding can fail here when the rest of the buffer is larger than the limit;
      // the caller then has to give an explicit size.
      if (size > max) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: binding {} of {} bytes exceeds the device's "
                                "max_{}_buffer_binding_size of {}.",
                                name, entry.binding, size, uniform ? "uniform" : "storage", max)));
      }
      if (!uniform && size % 4 != 0) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: storage binding {} size {} is not a multiple of 4.",
                                name, entry.binding, size)));
      }
      // A minimum of 0 refuses nothing, as the size is unsigned.
      if (size < bl->min_binding_size) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: binding {} of {} bytes is below its minimum of {}.",
                                name, entry.binding, size, bl->min_binding_size)));
      }
      buffer_infos[i] = {buf->buffer, bb->offset, size};
      w.pBufferInfo = &buffer_infos[i];
      // Keeps the figures that bound a dynamic offset, which is known only when the group is
      // bound. With offset 0, size 256 and a buffer of 1024 bytes, the largest one that stays
      // inside is 768.
      if (bl->has_dynamic_offset) {
        g->dynamic.push_back({entry.binding, bl->type, bb->offset, size, buf->size});
      }
      // A Vulkan descriptor set holds bare handles and keeps nothing alive, so the group records
      // the impl itself. Samplers and views are recorded for the same reason.
      g->buffers.push_back(buf);
    } else if (auto* sl = std::get_if<SamplerBindingLayout>(&le.layout)) {
      auto* s = std::get_if<Sampler>(&entry.resource);
      if (!s || !*s) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: binding {} needs a sampler.", name, entry.binding)));
      }
      // The rule runs one way: a non-filtering sampler is accepted at a filtering binding.
      if (sl->type == SamplerBindingType::NonFiltering && s->is_filtering()) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: filtering sampler {} at non-filtering binding {}.",
                                name, quoted(s->label()), entry.binding)));
      }
      image_infos[i].sampler = s->impl()->sampler;
      w.pImageInfo = &image_infos[i];
      g->samplers.push_back(s->impl());
    } else {
      const auto& tl = std::get<TextureBindingLayout>(le.layout);
      auto* v = std::get_if<TextureView>(&entry.resource);
      if (!v || !*v) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: binding {} needs a texture view.", name, entry.binding)));
      }
      const auto& tex = v->impl()->texture;
      if (!contains(tex->usage, TextureUsage::TextureBinding)) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: texture {} at binding {} lacks TEXTURE_BINDING usage.",
                        name, quoted(tex->label), entry.binding)));
      }
      if (tex->dimension != tl.view_dimension) {
        return std::unexpected(
            invalid(fmt::format("Bind group {}: texture {} at binding {} does not have the "
                                "dimension of its layout entry.",
                                name, quoted(tex->label), entry.binding)));
      }
      // Only the sample type Float asks for a filterable format. The answer depends on the
      // device's features as well as the format, so the same texture may pass on one device and
      // fail on another.
      if (tl.sample_type == TextureSampleType::Float &&
          !is_filterable(tex->format, dev->features)) {
        return std::unexpected(invalid(
            fmt::format("Bind group {}: texture {} ({}) is not filterable but binding {} expects a "
                        "filterable float texture.",
                        name, quoted(tex->label), format_name(tex->format), entry.binding)));
      }
      image_infos[i].imageView = v->impl()->view;
      // Vulkan requires the image to be in the layout named here when a shader reads it, so the
      // barriers for sampled textures must agree with GENERAL.
      image_infos[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      w.pImageInfo = &image_infos[i];
      g->views.push_back(v->impl());
    }
    writes.push_back(w);
  }
  // Dynamic offsets are applied in binding order.
  std::sort(g->dynamic.begin(), g->dynamic.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });

  // The pool is sized to exactly what the one set uses. Two plain uniform buffers and a sampler
  // give {UNIFORM_BUFFER, 2} and {SAMPLER, 1}.
  std::vector<VkDescriptorPoolSize> sizes;
  for (auto [type, count] : type_counts) sizes.push_back({type, count});
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = uint32_t(sizes.size());
  pool_info.pPoolSizes = sizes.data();
  // The pool goes straight into the group, so an error return from the allocation below still has
  // it destroyed.
  VkResult r = vkCreateDescriptorPool(d.device, &pool_info, nullptr, &g->pool);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating bind group {}", name)));
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = g->pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout->layout;
  r = vkAllocateDescriptorSets(d.device, &alloc, &g->set);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Allocating bind group {}", name)));
  // The writes were built before the set existed, so their target is filled in only now.
  for (auto& w : writes) w.dstSet = g->set;
  // Vulkan reads the buffer and image infos through the stored pointers during this call, after
  // which the local arrays may go.
  vkUpdateDescriptorSets(d.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  d.set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, uint64_t(g->set), desc.label);
  d.created(TraceKind::CreateBindGroup, desc.label);
  return BindGroup(std::move(g));
}

const std::string& BindGroup::label() const {
  return impl_->label;
}

// Adds up the bindings of all groups per shader stage, compares the sums with the device's limits
// and then makes the Vulkan layout. A set of groups can fail here although each group layout was
// accepted alone.
std::expected<PipelineLayout, GpuError> Device::create_pipeline_layout(
    const PipelineLayoutDescriptor& desc) {
  auto& dev = owner_->impl;
  const Limits& lim = dev->limits;
  std::string name = quoted(desc.label);
  if (desc.bind_group_layouts.size() > lim.max_bind_groups) {
    return std::unexpected(
        invalid(fmt::format("Pipeline layout {} has {} bind groups; the device allows {}.", name,
                            desc.bind_group_layouts.size(), lim.max_bind_groups)));
  }
  // Per-stage binding counts over all groups, checked against the device's limits.
  struct StageCounts {
    uint32_t uniform = 0, storage = 0, textures = 0, samplers = 0;
  };
  StageCounts per_stage[3];
  uint32_t dynamic_uniform = 0, dynamic_storage = 0;
  // Index `s` stands for the same stage here, in `per_stage` and in `stage_names`, so the three
  // arrays must keep one order.
  const ShaderStage stages[3] = {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute};
  std::vector<VkDescriptorSetLayout> layouts;
  auto l = std::make_shared<PipelineLayoutImpl>();
  for (const auto& bgl : desc.bind_group_layouts) {
    if (!bgl)
      return std::unexpected(
          invalid(fmt::format("Pipeline layout {} holds an empty bind group layout.", name)));
    // The position in this list becomes the set number that shaders use, so the caller's order
    // must be kept.
    layouts.push_back(bgl.impl()->layout);
    l->groups.push_back(bgl.impl());
    for (const auto& e : bgl.impl()->entries) {
      for (int s = 0; s < 3; ++s) {
        // An entry counts once in each stage that sees it: a uniform buffer visible to vertex and
        // fragment adds 1 to both sums.
        if (!contains(e.visibility, stages[s])) continue;
        if (auto* b = std::get_if<BufferBindingLayout>(&e.layout)) {
          (b->type == BufferBindingType::Uniform ? per_stage[s].uniform : per_stage[s].storage)++;
        } else if (std::holds_alternative<SamplerBindingLayout>(e.layout)) {
          per_stage[s].samplers++;
        } else {
          per_stage[s].textures++;
        }
      }
      // Stands outside the stage loop because the dynamic limits apply to the whole pipeline
      // layout. A dynamic buffer visible to two stages counts once.
      if (auto* b = std::get_if<BufferBindingLayout>(&e.layout); b && b->has_dynamic_offset) {
        (b->type == BufferBindingType::Uniform ? dynamic_uniform : dynamic_storage)++;
      }
    }
  }
  const char* stage_names[3] = {"vertex", "fragment", "compute"};
  for (int s = 0; s < 3; ++s) {
    // Yields an error only above the limit; using exactly the allowed number passes.
    auto over = [&](const char* what, uint32_t n, uint32_t max) -> std::optional<GpuError> {
      if (n <= max) return std::nullopt;
      return invalid(
          fmt::format("Pipeline layout {} uses {} {} in the {} stage; the device allows {}.", name,
                      n, what, stage_names[s], max));
    };
    // All four results for the stage are worked out before the loop looks at them, and the first
    // error in list order is returned. Vertex is reported before fragment, and fragment before
    // compute.
    for (auto e :
         {over("uniform buffers", per_stage[s].uniform, lim.max_uniform_buffers_per_shader_stage),
          over("storage buffers", per_stage[s].storage, lim.max_storage_buffers_per_shader_stage),
          over("sampled textures", per_stage[s].textures,
               lim.max_sampled_textures_per_shader_stage),
          over("samplers", per_stage[s].samplers, lim.max_samplers_per_shader_stage)}) {
      if (e) return std::unexpected(*e);
    }
  }
  if (dynamic_uniform > lim.max_dynamic_uniform_buffers_per_pipeline_layout ||
      dynamic_storage > lim.max_dynamic_storage_buffers_per_pipeline_layout) {
    return std::unexpected(
        invalid(fmt::format("Pipeline layout {} has too many dynamic buffers.", name)));
  }
  // Has to be set before the Vulkan call below, since the destructor needs it once `layout` holds
  // a handle.
  l->device = dev;
  l->label = desc.label;
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = uint32_t(layouts.size());
  info.pSetLayouts = layouts.data();
  VkResult r = vkCreatePipelineLayout(dev->device, &info, nullptr, &l->layout);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating pipeline layout {}", name)));
  dev->set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, uint64_t(l->layout), desc.label);
  dev->created(TraceKind::CreatePipelineLayout, desc.label);
  return PipelineLayout(std::move(l));
}

const std::string& PipelineLayout::label() const {
  return impl_->label;
}

}  // namespace zelvik::gpu
