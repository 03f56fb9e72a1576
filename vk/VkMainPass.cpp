// The passes that draw the scene's geometry from the camera: the mirror's half-size view and the
// main pass (sky, opaque items in instanced runs, blended and glass items back to front with one
// scene-colour copy when glass is in view, sprites).
#include <algorithm>
#include <cstring>

#include <glm/geometric.hpp>

#include "vk/VkRenderer.h"

namespace qv {
namespace {

void DepthToAttachment(VkCommandBuffer cmd, VkImage image) {
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

struct Attachments {
  VkImageView color[4];
  VkImageView depth;
  VkExtent2D extent;
  VkImageView shadingRate = VK_NULL_HANDLE;  // one rate per 16 x 16 pixels, when prepared
};

void BeginScene(VkCommandBuffer cmd, const Attachments& a, bool loadColor, bool loadDepth) {
  VkRenderingAttachmentInfo colors[4];
  for (int i = 0; i < 4; ++i) {
    colors[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colors[i].imageView = a.color[i];
    colors[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colors[i].loadOp = loadColor ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colors[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = a.depth;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = loadDepth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, a.extent};
  info.layerCount = 1;
  info.colorAttachmentCount = 4;
  info.pColorAttachments = colors;
  info.pDepthAttachment = &depth;
  VkRenderingFragmentShadingRateAttachmentInfoKHR rates{
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
  if (a.shadingRate) {
    rates.imageView = a.shadingRate;
    rates.imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
    rates.shadingRateAttachmentTexelSize = {VkRenderer::kShadingRateTile, VkRenderer::kShadingRateTile};
    info.pNext = &rates;
  }
  vkCmdBeginRendering(cmd, &info);
  SetViewportAndScissor(cmd, {{0, 0}, a.extent}, true);
}

// Opens a rendering over the four colour targets and the depth buffer, binds the view's scene
// set and the shared mesh buffers, and draws the sky first when a sky pass is given.
struct SceneBinding {
  VkPipelineLayout layout;
  VkDescriptorSet set;
  VkBuffer vertices, indices;
};

void OpenScene(VkCommandBuffer cmd, const Attachments& a, const SceneBinding& b, bool loadColor, bool loadDepth,
               const vk::SkyPass* sky) {
  BeginScene(cmd, a, loadColor, loadDepth);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.layout, 0, 1, &b.set, 0, nullptr);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  if (sky) sky->Record(cmd);
  if (b.vertices) {
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &b.vertices, &zero);
    vkCmdBindIndexBuffer(cmd, b.indices, 0, VK_INDEX_TYPE_UINT32);
  }
}

}  // namespace

void VkRenderer::DrawItems(VkCommandBuffer cmd, const std::vector<DrawItem>& items, uint32_t view, bool shadow,
                           bool mirror) {
  FrameData& frame = Current();
  std::vector<vk::RunKey> keys;
  keys.reserve(items.size());
  for (const DrawItem& item : items) {
    keys.push_back({item.material, item.firstIndex, item.indexCount, item.vertexOffset, item.doubleSided,
                    item.jointBase >= 0, item.morph >= 0});
  }
  VkCullModeFlags lastCull = VK_CULL_MODE_FLAG_BITS_MAX_ENUM;
  for (size_t first = 0; first < items.size();) {
    const size_t run = vk::InstancedRunLength(keys, first);
    const DrawItem& item = items[first];
    const VkCullModeFlags cull = shadow || item.doubleSided ? VK_CULL_MODE_NONE
                                 : mirror                   ? VK_CULL_MODE_FRONT_BIT
                                                            : VK_CULL_MODE_BACK_BIT;
    if (cull != lastCull) {
      vkCmdSetCullMode(cmd, cull);
      lastCull = cull;
    }
    vk::MeshPush push{};
    push.object = item.object;
    push.material = item.material;
    push.jointBase = item.jointBase;
    push.view = view;
    uint32_t firstInstance = 0;
    if (run > 1 && frame.instanceIds.mapped && (VkDeviceSize{instanceWrite_} + run) * 4 <= frame.instanceIds.size) {
      auto* ids = static_cast<uint32_t*>(frame.instanceIds.mapped);
      for (size_t i = 0; i < run; ++i) ids[instanceWrite_ + i] = items[first + i].object;
      firstInstance = instanceWrite_;
      instanceWrite_ += static_cast<uint32_t>(run);
      push.object = 0xFFFFFFFFu;
      report_.stats.instanced += static_cast<uint32_t>(run);
    } else if (run > 1) {
      // No room in the instance buffer (it is sized for every view): draw them one by one.
      for (size_t i = 0; i < run; ++i) {
        push.object = items[first + i].object;
        vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, 0, 20, &push);
        vkCmdDrawIndexed(cmd, item.indexCount, 1, item.firstIndex, item.vertexOffset, 0);
        ++report_.stats.draws;
      }
      first += run;
      continue;
    }
    uint32_t bytes = 20;
    if (item.morph >= 0) {
      const MorphDraw& morph = morphDraws_[static_cast<size_t>(item.morph)];
      static_assert(sizeof(MorphDraw) == sizeof(vk::MeshPush) - 16);
      std::memcpy(&push.morphCount, &morph, sizeof(morph));
      bytes = sizeof(vk::MeshPush);
    }
    vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, 0, bytes, &push);
    vkCmdDrawIndexed(cmd, item.indexCount, static_cast<uint32_t>(run), item.firstIndex, item.vertexOffset,
                     firstInstance);
    ++report_.stats.draws;
    if (mirror) ++counts_.mirrorDraws;
    first += run;
  }
}

void VkRenderer::DepthPrepass(VkCommandBuffer cmd) {
  // The scene's depth before it is shaded, for ambient occlusion: the visible opaque items
  // except those that cut themselves away near the camera.
  Targets& t = targets_;
  DepthToAttachment(cmd, t.depth.image);
  vk::BeginDepthRendering(cmd, t.depth.view, targets_.renderSize, true);
  SetViewportAndScissor(cmd, {{0, 0}, targets_.renderSize}, true);
  std::vector<DrawItem> list;
  for (const DrawItem& item : visible_) {
    if (!item.cameraCutout) list.push_back(item);
  }
  if ((!list.empty() || virtualGeometry_.Culled()) && meshBuffers_.vertices.buffer) {
    const VkDescriptorSet set = Current().sceneSets[0];
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts_.meshPipeline, 0, 1, &set, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &meshBuffers_.vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, meshBuffers_.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kDepthPrepass]);
    DrawItems(cmd, list, 0, false, false);
    DrawClusterRuns(cmd, 0, 0, false);
  }
  vkCmdEndRendering(cmd);
  // The main pass loads this depth: its tests wait for the pre-pass's writes.
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  depthPrepassRan_ = true;
}

void VkRenderer::MirrorPass(VkCommandBuffer cmd) {
  Targets& t = targets_;
  // The list: opaque items other than the mirror itself, inside the mirrored view and in front
  // of the mirror's plane (the rule the OpenGL mirror list follows).
  const FrustumPlaneSet planes = FrustumPlanes(mirrorViewProj_);
  std::vector<DrawItem> list;
  for (const DrawItem& item : opaque_) {
    if (InMirrorView(item.entity, item.jointBase < 0, item.center, item.halfExtents, mirror_, planes))
      list.push_back(item);
  }
  for (const vk::Image* image : {&t.mirrorColor, &t.mirrorNormal, &t.mirrorReflection, &t.mirrorWeight}) {
    vk::ToColorAttachment(cmd, image->image);
  }
  DepthToAttachment(cmd, t.mirrorDepth.image);
  const Attachments a{{t.mirrorColor.view, t.mirrorNormal.view, t.mirrorReflection.view, t.mirrorWeight.view},
                      t.mirrorDepth.view,
                      {t.mirrorColor.width, t.mirrorColor.height}};
  SetShadingRate(cmd, false);
  OpenScene(cmd, a,
            {layouts_.meshPipeline, Current().sceneSets[1], meshBuffers_.vertices.buffer, meshBuffers_.indices.buffer},
            false, false, &skyPass_);
  if (!list.empty() && meshBuffers_.vertices.buffer) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kOpaqueMesh]);
    DrawItems(cmd, list, 0, false, true);
  }
  vkCmdEndRendering(cmd);
  for (const vk::Image* image : {&t.mirrorColor, &t.mirrorNormal, &t.mirrorReflection, &t.mirrorWeight}) {
    vk::ToShaderRead(cmd, image->image);
  }
  vk::ImageBarrier(cmd, t.mirrorDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
}

void VkRenderer::CopySceneColor(VkCommandBuffer cmd) {
  Targets& t = targets_;
  vk::ImageBarrier(cmd, t.litColor.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  vk::ImageBarrier(cmd, t.colorCopy.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_MIP_LEVELS);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.extent = {t.litColor.width, t.litColor.height, 1};
  vkCmdCopyImage(cmd, t.litColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.colorCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  vk::GenerateMips(cmd, t.colorCopy.image, t.colorCopy.width, t.colorCopy.height, t.colorCopy.mips,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT);
  vk::ImageBarrier(cmd, t.litColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  ++counts_.colorCopies;
}

void VkRenderer::MainPass(VkCommandBuffer cmd) {
  Targets& t = targets_;
  for (const vk::Image* image : {&t.litColor, &t.normalMotion, &t.reflection, &t.reflectionWeight}) {
    vk::ToColorAttachment(cmd, image->image);
  }
  if (!depthPrepassRan_) DepthToAttachment(cmd, t.depth.image);
  const Attachments a{{t.litColor.view, t.normalMotion.view, t.reflection.view, t.reflectionWeight.view},
                      t.depth.view,
                      targets_.renderSize,
                      shadingRates_.Active() ? shadingRates_.RateImage().view : VK_NULL_HANDLE};
  const SceneBinding binding{layouts_.meshPipeline, Current().sceneSets[0], meshBuffers_.vertices.buffer,
                             meshBuffers_.indices.buffer};
  // The sky first: it covers every pixel the geometry leaves. The pre-pass's depth is kept.
  SetShadingRate(cmd, false);
  OpenScene(cmd, a, binding, false, depthPrepassRan_, &skyPass_);
  counts_.depthPrepass = depthPrepassRan_;

  const std::vector<DrawItem>& visible = visible_;
  std::vector<DrawItem> blended;
  for (const DrawItem& item : blended_) {
    if (vk::SphereInside(view_.planes, item.center, item.radius)) blended.push_back(item);
  }
  if (!visible.empty() || virtualGeometry_.Culled()) {
    // Opaque surfaces take the prepared rates; everything after them shades every pixel.
    SetShadingRate(cmd, shadingRates_.Active());
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kOpaqueMesh]);
    DrawItems(cmd, visible, 0, false, false);
    DrawClusterRuns(cmd, 0, 0, false);
    SetShadingRate(cmd, false);
  }

  // Blended and glass, back to front. Glass shows what is behind it: one copy of the lit
  // colour, with its mips for rough glass, before the first of them.
  if (!blended.empty()) {
    const bool glass = std::any_of(blended.begin(), blended.end(), [](const DrawItem& i) { return i.glass != 0; });
    if (glass) {
      vkCmdEndRendering(cmd);
      CopySceneColor(cmd);
      OpenScene(cmd, a, binding, true, true, nullptr);
    }
    SetShadingRate(cmd, false);
    for (size_t first = 0; first < blended.size();) {
      size_t end = first + 1;
      while (end < blended.size() && blended[end].glass == blended[first].glass) ++end;
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                        pipelines_[blended[first].glass ? kTransparentMeshDepthWrite : kTransparentMesh]);
      const std::vector<DrawItem> run(blended.begin() + static_cast<std::ptrdiff_t>(first),
                                      blended.begin() + static_cast<std::ptrdiff_t>(end));
      DrawItems(cmd, run, 0, false, false);
      first = end;
    }
  }

  // Sprites, in their sorted order, as the shared quad.
  const std::vector<SpriteDraw>& sprites = spriteList_.Sprites();
  if (!sprites.empty()) {
    const GpuMesh quad = MeshFor(quad_);
    if (quad.indexCount > 0 && meshBuffers_.vertices.buffer) {
      vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
      SetShadingRate(cmd, false);
      VkPipeline bound = VK_NULL_HANDLE;
      for (size_t i = 0; i < sprites.size(); ++i) {
        const VkPipeline pipeline = pipelines_[sprites[i].sprite->cutout ? kOpaqueMesh : kTransparentMesh];
        if (pipeline != bound) {
          vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
          bound = pipeline;
        }
        vk::MeshPush push{};
        push.object = spriteFirstObject_ + static_cast<uint32_t>(i);
        push.material = static_cast<uint32_t>(materials_.size() + i);
        push.jointBase = -1;
        vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, 0, 20, &push);
        vkCmdDrawIndexed(cmd, quad.indexCount, 1, quad.firstIndex, quad.baseVertex, 0);
        ++report_.stats.draws;
      }
    }
  }
  vkCmdEndRendering(cmd);
}

}  // namespace qv
