// Graphics, post and compute pipelines from the embedded shaders, all with dynamic rendering.
#include <chrono>
#include <vector>

#include "app/core/Log.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Turns shader names and a PipelineDesc into Vulkan pipelines. CreatePostPipeline fills a desc for
// a full-screen pass and hands it to CreatePipeline, which compiles the two stages, sets the fixed
// state and asks BlendState for the blending of each colour target; CreateComputePipeline is the
// one-stage counterpart. Both creators go through the context's pipeline cache, add the driver's
// time to pipelineMs and destroy their shader modules before returning, as a finished pipeline no
// longer needs them. Failure comes back as VK_NULL_HANDLE, so callers must test the handle.
VkPipelineColorBlendAttachmentState BlendState(vk::BlendMode mode, uint32_t mask) {
  using vk::BlendMode;
  // Zeroed, so blending is off: with None the source simply overwrites the channels in the mask.
  VkPipelineColorBlendAttachmentState state{};
  state.colorWriteMask = mask;
  if (mode == BlendMode::None) return state;
  state.blendEnable = VK_TRUE;
  state.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha builds up as coverage in every blending mode, the additive ones included: 0.5 drawn over
  // 0.5 leaves 0.5 + 0.5 * (1 - 0.5) = 0.75.
  state.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  state.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  state.alphaBlendOp = VK_BLEND_OP_ADD;
  switch (mode) {
    case BlendMode::Alpha:
      state.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
      state.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      break;
    // The target is not dimmed: colour 0.8 with alpha 0.5 over 0.3 gives 0.4 + 0.3 = 0.7, where
    // Alpha gives 0.4 + 0.15 = 0.55.
    case BlendMode::AdditiveAlpha:
      state.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
      state.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
      break;
    case BlendMode::Additive:
      state.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
      state.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
      break;
    // Source alpha is the share of the target that stays: colour 0.2 with alpha 0.75 over 0.4
    // gives 0.2 + 0.3 = 0.5. A pass with nothing to add must write alpha 1, not 0.
    case BlendMode::OneSrcAlpha:
      state.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
      state.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
      break;
    case BlendMode::None: break;  // returned above
  }
  return state;
}

}  // namespace

// The create-infos point at locals (read, blends, dynamic, the specialization), so these must live
// until vkCreateGraphicsPipelines returns, and no vector may grow once its data() is taken.
VkPipeline VkRenderer::CreatePipeline(const std::string& vertex, const std::string& fragment, const PipelineDesc& desc,
                                      VkPipelineLayout layout) {
  VkDevice device = ctx_->device;
  VkShaderModule vs = ctx_->CreateShaderModule(vertex, desc.glDialectVertex);
  // The fragment stage is tried only after the vertex stage succeeded, so the failure branch has
  // at most vs to free.
  VkShaderModule fs = vs ? ctx_->CreateShaderModule(fragment, desc.glDialect) : VK_NULL_HANDLE;
  if (!vs || !fs) {
    if (vs) vkDestroyShaderModule(device, vs, nullptr);
    return VK_NULL_HANDLE;
  }
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  // Constant 0 of the fragment stage: the target stores sRGB, so the shader leaves the encoding
  // to it.
  const VkBool32 srgb = desc.srgbOutput ? VK_TRUE : VK_FALSE;
  // Constant id 0 at offset 0. Vulkan wants a boolean constant passed as a four-byte VkBool32, not
  // as a C++ bool.
  const VkSpecializationMapEntry entry{0, 0, sizeof(VkBool32)};
  const VkSpecializationInfo specialization{1, &entry, sizeof(srgb), &srgb};
  stages[1].pSpecializationInfo = &specialization;

  // The stride follows sizeof(Vertex), but the attribute offsets below are written by hand: 24 + 8
  // = 32, 32 + 16 = 48, up to the second UV at 80. A change to the layout of Vertex must be
  // repeated there.
  const VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // The second UV is location 6 here (the OpenGL renderer feeds instance ids there).
  const VkVertexInputAttributeDescription attributes[] = {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
      {2, 0, VK_FORMAT_R32G32_SFLOAT, 24},       {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32},
      {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48}, {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64},
      {6, 0, VK_FORMAT_R32G32_SFLOAT, 80}};
  // A software device fetches every attribute the pipeline names, used or not: only those the
  // vertex stage reads are named.
  std::vector<VkVertexInputAttributeDescription> read;
  for (const VkVertexInputAttributeDescription& attribute : attributes) {
    // The shift binds tighter than the mask, so bit n of skipAttributes drops location n: 0x60
    // leaves out locations 5 and 6.
    if ((desc.skipAttributes >> attribute.location & 1u) == 0) read.push_back(attribute);
  }
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // Otherwise both counts stay zero and the pipeline draws with no vertex buffer bound.
  if (desc.vertexInput) {
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(read.size());
    vertexInput.pVertexAttributeDescriptions = read.data();
  }
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here; the rectangles are dynamic state, which is why their pointers
  // may stay null.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  // Clamping goes with the bias: geometry beyond the depth range is flattened onto its limit
  // instead of being clipped away.
  raster.depthClampEnable = desc.depthBias ? VK_TRUE : VK_FALSE;
  raster.depthBiasEnable = desc.depthBias ? VK_TRUE : VK_FALSE;
  // Both factors are ignored unless the bias is enabled. A surface facing the view head-on has
  // slope 0 and gets the constant part alone.
  raster.depthBiasConstantFactor = 2.0f;
  raster.depthBiasSlopeFactor = 2.5f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.depthTestEnable = desc.depthTest ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = desc.depthWrite ? VK_TRUE : VK_FALSE;
  // Equality passes, so geometry already laid down by a depth pre-pass can be shaded again at the
  // same depth.
  depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  for (size_t i = 0; i < desc.colorFormats.size(); ++i) {
    // A missing mask means 15, all four channels. Only target 0 takes the requested blending and
    // the rest overwrite; such differing states need the device's independentBlend feature.
    const uint32_t mask = i < desc.writeMasks.size() ? desc.writeMasks[i] : 15u;
    blends.push_back(BlendState(i == 0 ? desc.blend : vk::BlendMode::None, mask));
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = static_cast<uint32_t>(blends.size());
  blend.pAttachments = blends.data();
  // Whoever draws must set each of these in the command buffer first; PostPass does so for the
  // viewport, scissor and cull mode.
  std::vector<VkDynamicState> dynamic = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                         VK_DYNAMIC_STATE_CULL_MODE};
  // One flag decides both the dynamic state and the creation flag below, since neither is valid on
  // a device without the extension.
  const bool shadingRate = desc.shadingRate && ctx_->shadingRateSupport;
  if (shadingRate) dynamic.push_back(VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR);
  // The value of desc.depthWrite is then ignored, and the command buffer must set it.
  if (desc.depthWriteDynamic) dynamic.push_back(VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE);
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = static_cast<uint32_t>(dynamic.size());
  dynamicState.pDynamicStates = dynamic.data();
  // Stands in for a render pass: these formats must match the attachments given to
  // vkCmdBeginRendering.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<uint32_t>(desc.colorFormats.size());
  rendering.pColorAttachmentFormats = desc.colorFormats.data();
  rendering.depthAttachmentFormat = desc.depthFormat;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  if (shadingRate) info.flags = VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamicState;
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Times the driver call alone, without the shader modules; pipelineMs is a running sum.
  const auto start = std::chrono::steady_clock::now();
  const VkResult created = vkCreateGraphicsPipelines(device, ctx_->pipelineCache, 1, &info, nullptr, &pipeline);
  pipelineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (created != VK_SUCCESS) {
    pipeline = VK_NULL_HANDLE;
    Log(kLogError, "Vulkan: pipeline %s + %s failed", vertex.c_str(), fragment.c_str());
  }
  vkDestroyShaderModule(device, vs, nullptr);
  vkDestroyShaderModule(device, fs, nullptr);
  return pipeline;
}

// Follows CreatePipeline's rules: null on failure, and the module is freed on both paths once it
// exists.
VkPipeline VkRenderer::CreateComputePipeline(const std::string& compute, bool glDialect, VkPipelineLayout layout) {
  VkShaderModule module = ctx_->CreateShaderModule(compute, glDialect);
  if (!module) return VK_NULL_HANDLE;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const auto start = std::chrono::steady_clock::now();
  const VkResult created = vkCreateComputePipelines(ctx_->device, ctx_->pipelineCache, 1, &info, nullptr, &pipeline);
  pipelineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (created != VK_SUCCESS) {
    pipeline = VK_NULL_HANDLE;
    Log(kLogError, "Vulkan: compute pipeline %s failed", compute.c_str());
  }
  vkDestroyShaderModule(ctx_->device, module, nullptr);
  return pipeline;
}

// The pipeline gets the layout that PostPass binds its sets and push constants with, so the two
// must stay in step.
VkPipeline VkRenderer::CreatePostPipeline(const std::string& fragment, VkFormat format, vk::BlendMode blend,
                                          bool glDialect) {
  PipelineDesc desc;
  desc.colorFormats = {format};
  desc.blend = blend;
  desc.glDialect = glDialect;
  desc.glDialectVertex = true;
  // These formats encode on write; if the shader encoded as well, the curve would be applied
  // twice.
  desc.srgbOutput = format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB ||
                    format == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
  return CreatePipeline("fullscreen.vert", fragment, desc, layouts_.postPipeline);
}

}  // namespace qv
