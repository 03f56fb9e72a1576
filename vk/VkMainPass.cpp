// The scene's mesh draws: the recording of the shared draw lists (runs of a batch's instances,
// deforming items part by part) that every mesh pass uses, and the main pass, which opens the
// scene targets and runs the sky, opaque and transparent passes and the sprites in its one
// rendering (broken once for the scene-colour copy when glass is in view).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vk/VkRenderer.h"
#include "vk/passes/SceneRendering.h"

namespace qv {
namespace {

VkCullModeFlags CullMode(VkRenderer::CullFaces faces, bool doubleSided) {
  if (faces == VkRenderer::CullFaces::kNone || doubleSided) return VK_CULL_MODE_NONE;
  return faces == VkRenderer::CullFaces::kFront ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_BACK_BIT;
}

}  // namespace

void VkRenderer::RecordPart(VkCommandBuffer cmd, uint32_t item, const PartDraw& part, uint32_t view, CullFaces faces) {
  vkCmdSetCullMode(cmd, CullMode(faces, part.doubleSided));
  vk::MeshPush push{};
  push.object = item;
  push.material = part.material;
  push.jointBase = part.jointBase;
  push.view = view;
  uint32_t bytes = 20;
  if (part.morph >= 0) {
    const MorphDraw& morph = packing_.morphDraws[static_cast<size_t>(part.morph)];
    static_assert(sizeof(MorphDraw) == sizeof(vk::MeshPush) - 16);
    std::memcpy(&push.morphCount, &morph, sizeof(morph));
    bytes = sizeof(vk::MeshPush);
  }
  vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, 0, bytes, &push);
  vkCmdDrawIndexed(cmd, part.indexCount, 1, part.firstIndex, part.baseVertex, 0);
  ++report_.stats.draws;
}

void VkRenderer::RecordList(VkCommandBuffer cmd, const DrawList& list, uint32_t view, CullFaces faces,
                            const vk::DepthPipelines* depth, vk::LitRunPipelines* litRuns) {
  VkPipeline bound = VK_NULL_HANDLE;
  const auto bind = [&](VkPipeline pipeline) {
    if (pipeline == bound) return;
    bound = pipeline;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, bound);
  };
  const auto bindDepth = [&](bool masked) {
    if (depth) bind(depth->For(masked));
  };
  for (uint64_t k = list.firstItem; k < list.endItem; ++k) {
    const uint32_t item = frame_.lists.IndividualItems()[k];
    for (uint32_t p = packing_.partFirst[item]; p < packing_.partFirst[item + 1]; ++p) {
      const PartDraw& part = packing_.partDraws[p];
      if (part.transparent) continue;
      bindDepth(part.masked);
      RecordPart(cmd, item, part, view, faces);
    }
  }
  // The runs as OpenGL draws them: each group of consecutive runs that cull alike (and, in a
  // depth-only pass, cut holes alike; in the lit pass, are normal-mapped alike and share a
  // material) is one indirect draw of their commands; every instance reads its item from the
  // instance rows, and its batch's material from them too, except in the lit pass, whose variants
  // read the material its group pushes.
  const std::vector<DrawRun>& runs = frame_.lists.Runs();
  if (list.firstRun == list.endRun || !packing_.commandsUploaded) return;
  vk::MeshPush push{};
  push.object = 0xFFFFFFFFu;
  push.material = 0xFFFFFFFFu;
  push.jointBase = -1;
  push.view = view;
  vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, 0, 20, &push);
  const VkBuffer commands = packing_.commandBuffers[ctx_->currentSlot].buffer;
  const auto cullOf = [&](uint64_t r) { return CullMode(faces, packing_.batchDraws[runs[r].batch].doubleSided); };
  const auto maskedOf = [&](uint64_t r) { return depth && packing_.batchDraws[runs[r].batch].masked; };
  const auto mappedOf = [&](uint64_t r) { return litRuns && packing_.batchDraws[runs[r].batch].normalMapped; };
  const auto materialOf = [&](uint64_t r) { return litRuns ? packing_.batchDraws[runs[r].batch].material : 0u; };
  for (uint64_t r = list.firstRun; r < list.endRun;) {
    const VkCullModeFlags cull = cullOf(r);
    const bool masked = maskedOf(r);
    const bool mapped = mappedOf(r);
    const uint32_t material = materialOf(r);
    uint64_t end = r + 1;
    while (end < list.endRun && cullOf(end) == cull && maskedOf(end) == masked && mappedOf(end) == mapped &&
           materialOf(end) == material) {
      ++end;
    }
    bindDepth(masked);
    if (litRuns) {
      bind(litRuns->For(mapped));
      (mapped ? litRuns->drewMapped : litRuns->drewPlain) = true;
      vkCmdPushConstants(cmd, layouts_.meshPipeline, kPushStages, offsetof(vk::MeshPush, material), sizeof(material),
                         &material);
    }
    vkCmdSetCullMode(cmd, cull);
    vkCmdDrawIndexedIndirect(cmd, commands, r * sizeof(VkDrawIndexedIndirectCommand), static_cast<uint32_t>(end - r),
                             sizeof(VkDrawIndexedIndirectCommand));
    ++report_.stats.draws;
    for (uint64_t k = r; k < end; ++k) {
      if (runs[k].instanceCount >= 2) report_.stats.instanced += runs[k].instanceCount;
    }
    r = end;
  }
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
  ++frame_.counts.colorCopies;
}

void VkRenderer::MainPass(VkCommandBuffer cmd) {
  Targets& t = targets_;
  // The reflection pair is written only for the reflections, which alone read it (OpenGL's draw
  // buffers leave it out alike); it rests readable meanwhile.
  const vk::SceneTargetSet set = frame_.view.ssr || !passes_.SceneSetReady(*this, vk::kLitSceneTargets, false)
                                     ? vk::kAllSceneTargets
                                     : vk::kLitSceneTargets;
  frame_.counts.sceneTargets = static_cast<uint32_t>(vk::SceneTargetFormats(set).size());
  const vk::Image* const images[4] = {&t.litColor, &t.normalMotion, &t.reflection, &t.reflectionWeight};
  for (uint32_t i = 0; i < frame_.counts.sceneTargets; ++i) vk::ToColorAttachment(cmd, images[i]->image);
  if (!frame_.depthPrepassRan) vk::DepthToAttachment(cmd, t.depth.image);
  const vk::SceneAttachments a{{t.litColor.view, t.normalMotion.view, t.reflection.view, t.reflectionWeight.view},
                               t.depth.view,
                               targets_.renderSize,
                               passes_.shadingRates.Active() ? passes_.shadingRates.RateImage().view : VK_NULL_HANDLE,
                               set};
  const vk::SceneBinding binding{layouts_.meshPipeline, Current().sceneSets[0], meshBuffers_.vertices.buffer,
                                 meshBuffers_.indices.buffer};
  // The sky first: it covers every pixel the geometry leaves. The pre-pass's depth is kept.
  SetShadingRate(cmd, false);
  vk::OpenScene(cmd, a, binding, false, frame_.depthPrepassRan, passes_.sky.Pipeline(set));
  frame_.counts.depthPrepass = frame_.depthPrepassRan;

  // The pre-pass drew this very list: the opaque draws need only find the depth it left.
  frame_.counts.opaqueTestsOnly = frame_.depthPrepassRan && frame_.prepassIsOpaque;
  passes_.opaque.Record(*this, cmd, frame_.opaqueList, set, passes_.shadingRates.Active(),
                        frame_.counts.opaqueTestsOnly, frame_.litOmissions);

  // Blended and glass, back to front. Glass shows what is behind it: one copy of the lit
  // colour, with its mips for rough glass, before the first of them.
  if (!packing_.transparent.empty()) {
    if (passes_.transparent.NeedsSceneColor(*this, packing_.transparent)) {
      vkCmdEndRendering(cmd);
      CopySceneColor(cmd);
      vk::OpenScene(cmd, a, binding, true, true, VK_NULL_HANDLE);
    }
    passes_.transparent.Record(*this, cmd, packing_.transparent, set);
  }

  // Sprites, in their sorted order, as the shared quad.
  const std::vector<SpriteDraw>& sprites = packing_.sprites.Sprites();
  if (!sprites.empty()) {
    const GpuMesh quad = MeshFor(quad_);
    if (quad.indexCount > 0 && meshBuffers_.vertices.buffer) {
      vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
      SetShadingRate(cmd, false);
      VkPipeline bound = VK_NULL_HANDLE;
      for (size_t i = 0; i < sprites.size(); ++i) {
        // Cut-out sprites write depth as opaque surfaces do; the others blend without.
        const bool cutout = sprites[i].sprite->cutout;
        const VkPipeline pipeline = cutout ? passes_.opaque.Pipeline(set) : passes_.transparent.Pipeline(set);
        if (pipeline != bound) {
          vk::BindLitPipeline(cmd, pipeline, cutout);
          bound = pipeline;
        }
        vk::MeshPush push{};
        push.object = packing_.spriteFirstObject + static_cast<uint32_t>(i);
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
