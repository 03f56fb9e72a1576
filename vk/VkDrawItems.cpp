// The frame's CPU side: the light list; the items of the view, gathered, culled and put into
// draw lists by the frame core the OpenGL renderer uses too (render/frame); what Vulkan packs
// from them (each batch's place in the shared buffers, the parts drawn one by one with their
// joints and shape keys); the sprites' rows, the material table and the upload of those lists
// into the current frame record's storage buffers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/core/Log.h"
#include "render/core/MorphSelection.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

std::string NameOf(const Scene& scene, Entity e) {
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : std::string();
}

}  // namespace

int VkRenderer::MaxJoint(const Mesh& mesh) {
  auto [entry, added] = packing_.maxJoints.try_emplace(&mesh, 0);
  if (added) {
    float highest = 0.0f;
    for (const Vertex& v : mesh.Vertices())
      highest = std::max({highest, v.joints.x, v.joints.y, v.joints.z, v.joints.w});
    entry->second = static_cast<int>(std::min(highest, 65535.0f));
  }
  return entry->second;
}

void VkRenderer::WarnOnce(const Scene& scene, Entity e, const char* what) {
  if (!frame_.warnedEntities.insert(e).second) return;
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  Log(kLogWarn, "Vulkan: \"%s\" %s", name ? name->name.c_str() : "", what);
}

void VkRenderer::BuildDrawItemsForBenchmarks(const Scene& scene, const Camera& camera) {
  const FrameView view =
      MakeFrameView(camera, ComputeInternalResolution({16, 9}, false, 1.0f), {16, 9}, {}, 0, nullptr);
  frame_.view.view = view.view;
  frame_.view.projection = view.projection;
  frame_.view.viewProj = view.viewProj;
  frame_.view.planes = view.planes;
  frame_.view.position = view.cameraPosition;
  frame_.view.forward = view.cameraForward;
  ++shadowFrame_;
  BuildDrawItems(scene, camera);
}

const MotionHistory* VkRenderer::History(Entity e) const {
  const MotionHistory& history = frame_.gather.History(e);
  return history.entity == e ? &history : nullptr;
}

void VkRenderer::BuildLightList(const Scene& scene) {
  // One shared gathering with the OpenGL frame: the same range rule, first-sun rule and
  // non-finite checks. This list keeps the default cutoff: the setting is not copied.
  frame_.lights = GatherFrameLights(scene, frame_.view.planes, frame_.view.position, {0.003f, settings.shadows});
  // The lamps' shadow tiles go into the list (each lamp's first tile) before it is copied.
  ++shadowFrame_;
  passes_.shadow.PlanLamps(frame_.lights, settings, shadowFrame_, report_.stats);
  frame_.lightRecords.clear();
  frame_.lightRecords.reserve(frame_.lights.list.size());
  for (const GpuLight& light : frame_.lights.list) {
    vk::LightRecord record;
    static_assert(sizeof(record) == sizeof(light));
    std::memcpy(&record, &light, sizeof(record));
    frame_.lightRecords.push_back(record);
  }
  report_.stats.lights = frame_.lights.count;
  // The shared gathering leaves out lamps with a broken transform or colour (one NaN lamp would
  // turn every lit pixel NaN); say so once.
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    const Light& light = scene.registry.Get<Light>(e);
    const glm::mat4& m = scene.registry.Get<WorldTransform>(e).matrix;
    const glm::vec3 color = light.color * light.intensity;
    if (!FiniteMatrix(m) || !std::isfinite(color.r + color.g + color.b))
      WarnOnce(scene, e, "is a light with a non-finite position, direction or colour: left out");
  }
}

void VkRenderer::BuildDrawItems(const Scene& scene, const Camera& camera) {
  RenderStats& stats = report_.stats;
  const GatherOptions options{settings.lods, settings.lod_bias, settings.virtual_geometry,
                              &meshBuffers_.clustersRefused};
  const GatheredFrame* frame = &frame_.gather.Gather(scene, camera, options, shadowFrame_);
  // A mesh whose clusters the upload refuses is drawn whole, as an ordinary batch, from the
  // frame its upload finds out.
  const size_t refused = meshBuffers_.clustersRefused.size();
  for (const VgInstance& instance : frame->vgInstances) {
    if (!meshBuffers_.cache.contains(instance.mesh.get()))
      meshBuffers_.names.try_emplace(instance.mesh.get(), NameOf(scene, frame->items[instance.item].entity));
    MeshFor(instance.mesh);
  }
  if (meshBuffers_.clustersRefused.size() != refused) frame = &frame_.gather.Regroup(options);
  const GatheredFrame& gathered = *frame;
  stats.lod_reduced = gathered.lodReduced;
  for (Entity e : gathered.nonFinite) WarnOnce(scene, e, "has a non-finite transform: not drawn");

  // Vulkan's shadow maps clamp depth: a caster before a cascade's near plane or past its far
  // plane still lands in the map, so only each cascade's four side planes cull its casters.
  const vk::SunCascadePlan& plan = passes_.shadow.Cascades();
  std::array<FrustumPlaneSet, 4> cascadePlanes{};
  for (size_t c = 0; c < 4; ++c) {
    for (size_t k = 0; k < 4; ++k) cascadePlanes[c][k] = plan.sidePlanes[c][k];
    cascadePlanes[c][4] = cascadePlanes[c][5] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  const bool sun = passes_.shadow.SunShadowsOn();
  stats.culled = frame_.culling.Run(gathered, frame_.view.planes, cascadePlanes, sun);
  if (settings.occlusion)
    frame_.occlusion.Run(gathered, frame_.culling.MutableFlags(), frame_.view.viewProj, camera, stats);

  const std::vector<uint32_t>& flags = frame_.culling.Flags();
  frame_.lists.Clear();
  for (int c = 0; c < 4; ++c) {
    frame_.cascadeLists[static_cast<size_t>(c)] =
        sun ? frame_.lists.BuildCasters(gathered, flags, Culling::CascadeBit(c)) : DrawList{};
  }
  frame_.opaqueList = frame_.lists.Build(gathered, flags, Culling::kCameraBit);
  bool ownPrepassList = false;
  const DrawList prepass = frame_.lists.BuildDepthPrepass(gathered, flags, ownPrepassList);
  frame_.prepassList = ownPrepassList ? prepass : frame_.opaqueList;
  frame_.prepassIsOpaque = !ownPrepassList;
  packing_.transparent = TransparentItems(gathered, flags);
  // The clusters virtual geometry casts with are chosen for the camera each frame: a cascade
  // they cast into is drawn every frame (a hash that never repeats).
  if (sun)
    passes_.shadow.FindCascadeCasters(gathered, frame_.gather, flags, settings.virtual_geometry ? shadowFrame_ : 0);
  passes_.shadow.FindLampCasters(gathered, frame_.gather, frame_.lists, settings.shadow_cache);
  frame_.mirrorList = {};
  PackItems(scene);
}

void VkRenderer::PackItems(const Scene& scene) {
  const GatheredFrame& gathered = frame_.gather.Frame();
  packing_.objectMatrices.assign(gathered.modelMatrices.begin(), gathered.modelMatrices.end());
  packing_.previousObjectMatrices.assign(gathered.prevModelMatrices.begin(), gathered.prevModelMatrices.end());
  packing_.jointMatrices.clear();
  packing_.previousJointMatrices.clear();
  packing_.morphDraws.clear();
  // The mesh's place, its name first (a warning of the upload names the mesh by it).
  const auto place = [&](const MeshPart& part, Entity e) -> const GpuMesh& {
    if (!meshBuffers_.cache.contains(part.mesh.get()))
      meshBuffers_.names.try_emplace(part.mesh.get(), NameOf(scene, e));
    const GpuMesh& gpu = MeshFor(part.mesh);
    // A refused mesh stays refused; any other failure is tried again next frame.
    if (gpu.indexCount == 0 && !meshBuffers_.refused.contains(part.mesh.get())) packing_.valid = false;
    return gpu;
  };

  // The batches stay what they were while the gathered ones do.
  if (!gathered.unchanged || !packing_.valid || packing_.batchDraws.size() != gathered.batches.size()) {
    packing_.valid = true;
    packing_.batchDraws.assign(gathered.batches.size(), vk::DrawPacking::BatchDraw{});
    for (size_t b = 0; b < gathered.batches.size(); ++b) {
      const DrawBatch& batch = gathered.batches[b];
      const DrawItem& item = gathered.items[gathered.batchSortedItems[batch.first]];
      for (const MeshPart& part : *item.parts) {
        if (part.mesh.get() != batch.mesh || part.material.get() != batch.material) continue;
        const GpuMesh& gpu = place(part, item.entity);
        const Material& material = part.material ? *part.material : *materials_[0];
        packing_.batchDraws[b] = {gpu.indexCount,
                                  gpu.firstIndex,
                                  gpu.baseVertex,
                                  MaterialIndex(part.material),
                                  material.doubleSided,
                                  material.alphaMode == AlphaMode::Mask,
                                  material.normalTexture != nullptr};
        break;
      }
    }
    for (const VgInstance& instance : gathered.vgInstances) {
      const MeshPart part{instance.mesh, nullptr};
      place(part, gathered.items[instance.item].entity);
      for (const MeshPart& own : *gathered.items[instance.item].parts) {
        if (own.material.get() == instance.material) MaterialIndex(own.material);
      }
    }
  }

  // Deforming and transparent items draw part by part.
  packing_.partDraws.clear();
  packing_.partFirst.assign(gathered.items.size() + 1, 0);
  for (uint32_t i = 0; i < gathered.items.size(); ++i) {
    packing_.partFirst[i] = static_cast<uint32_t>(packing_.partDraws.size());
    const DrawItem& item = gathered.items[i];
    if (!item.deforming && !item.hasTransparent) continue;
    const Skin* skin = item.deforming ? scene.registry.TryGet<Skin>(item.entity) : nullptr;
    const MorphWeights* morph = item.deforming ? scene.registry.TryGet<MorphWeights>(item.entity) : nullptr;
    int32_t jointBase = -1;
    if (skin && !skin->joints.empty()) {
      jointBase = static_cast<int32_t>(packing_.jointMatrices.size());
      std::vector<glm::mat4> current;
      current.reserve(skin->joints.size());
      for (size_t j = 0; j < skin->joints.size(); ++j) {
        const glm::mat4 joint = skin->joints[j] == kNullEntity ? glm::mat4(1.0f) : scene.WorldMatrix(skin->joints[j]);
        const glm::mat4 inverseBind =
            j < skin->inverseBindMatrices.size() ? skin->inverseBindMatrices[j] : glm::mat4(1.0f);
        current.push_back(joint * inverseBind);
      }
      // Joint indices past the skin's joints read the last joint: no read past this entity's
      // matrices into another's or past the buffer.
      int highest = 0;
      for (const MeshPart& part : *item.parts) {
        if (!part.mesh) continue;
        const int top = MaxJoint(*part.mesh);
        if (top >= static_cast<int>(current.size()) && packing_.warnedJoints.insert(part.mesh.get()).second) {
          Log(kLogWarn, "Vulkan: mesh \"%s\" uses joint %d but its skin has %zu joints: clamped",
              NameOf(scene, item.entity).c_str(), top, current.size());
        }
        highest = std::max(highest, top);
      }
      vk::DrawPacking::JointHistory& history = packing_.jointHistory[item.entity];
      const bool moved = history.frame + 1 == shadowFrame_ && history.joints.size() == current.size();
      const std::vector<glm::mat4>& before = moved ? history.joints : current;
      packing_.jointMatrices.insert(packing_.jointMatrices.end(), current.begin(), current.end());
      packing_.previousJointMatrices.insert(packing_.previousJointMatrices.end(), before.begin(), before.end());
      for (int j = static_cast<int>(current.size()); j <= highest; ++j) {
        packing_.jointMatrices.push_back(current.back());
        packing_.previousJointMatrices.push_back(before.back());
      }
      history.joints = std::move(current);
      history.frame = shadowFrame_;
    }
    for (const MeshPart& part : *item.parts) {
      if (!part.mesh) continue;
      const bool transparent = DescribeMeshPart(part).transparent;
      if (!item.deforming && !transparent) continue;  // drawn by its batch
      const GpuMesh& gpu = place(part, item.entity);
      if (gpu.indexCount == 0) continue;
      const Material& material = part.material ? *part.material : *materials_[0];
      PartDraw draw;
      draw.material = MaterialIndex(part.material);
      draw.firstIndex = gpu.firstIndex;
      draw.indexCount = gpu.indexCount;
      draw.baseVertex = gpu.baseVertex;
      draw.jointBase = jointBase;
      draw.doubleSided = material.doubleSided;
      draw.transparent = transparent;
      draw.glass = material.transmission > 0.0f;
      draw.masked = material.alphaMode == AlphaMode::Mask;
      if (morph && gpu.morphTargets > 0) {
        const MorphSelection chosen = SelectMorphWeights(*morph, gpu.morphTargets);
        if (chosen.count > 0) {
          MorphDraw shapes;
          shapes.count = static_cast<uint32_t>(chosen.count);
          shapes.base = gpu.morphBase;
          shapes.vertexCount = static_cast<uint32_t>(part.mesh->Vertices().size());
          shapes.baseVertex = gpu.baseVertex;
          for (int k = 0; k < chosen.count; ++k) {
            shapes.target[k] = chosen.target[static_cast<size_t>(k)];
            shapes.weight[k] = chosen.weight[static_cast<size_t>(k)];
          }
          draw.morph = static_cast<int32_t>(packing_.morphDraws.size());
          packing_.morphDraws.push_back(shapes);
        }
      }
      packing_.partDraws.push_back(draw);
    }
  }
  packing_.partFirst.back() = static_cast<uint32_t>(packing_.partDraws.size());
  // The joints of skins gone for a while are forgotten.
  if (shadowFrame_ % 600 == 0)
    std::erase_if(packing_.jointHistory, [this](const auto& entry) { return entry.second.frame + 2 < shadowFrame_; });
}

void VkRenderer::BuildSprites(const Scene& scene, const Camera& camera) {
  // The particle frame counts the frames whose particles ran; this frame's run after the sprites.
  packing_.sprites.Build(scene, frame_.view.planes, camera.position, frame_.view.forward, particleFrame_ + 1);
  const std::vector<SpriteDraw>& sprites = packing_.sprites.Sprites();
  // Their rows follow the items' (the kept items cut the lists back to theirs each frame).
  packing_.spriteFirstObject = static_cast<uint32_t>(packing_.objectMatrices.size());
  for (const SpriteDraw& draw : sprites) {
    packing_.objectMatrices.push_back(draw.model);
    packing_.previousObjectMatrices.push_back(draw.previousModel);
  }
  report_.stats.sprites = static_cast<uint32_t>(sprites.size());
  // The shared quad is uploaded before the passes record: an upload may replace the buffers.
  if (!sprites.empty()) MeshFor(quad_);
}

void VkRenderer::BuildMaterialTable() {
  packing_.materialTable.clear();
  packing_.materialTable.reserve(materials_.size() + packing_.sprites.Sprites().size());
  // The mirror's parts name the default material by null.
  const auto onMirror = [this](const Material* material) {
    const std::vector<const Material*>& list = frame_.mirror.materials;
    return std::find(list.begin(), list.end(), material) != list.end() ||
           (material == materials_[0].get() && std::find(list.begin(), list.end(), nullptr) != list.end());
  };
  for (const std::shared_ptr<Material>& material : materials_) {
    const Material& m = *material;
    vk::MaterialRecord r{};
    r.baseColor = m.baseColor;
    r.emissive = glm::vec4(m.emissive, m.normalScale);
    r.params = {m.metallic, m.roughness, m.alphaCutoff, static_cast<float>(m.alphaMode)};
    r.tex = {TextureIndex(m.baseColorTexture), TextureIndex(m.metallicRoughnessTexture), TextureIndex(m.normalTexture),
             TextureIndex(m.emissiveTexture)};
    r.params2 = {static_cast<float>(TextureIndex(m.occlusionTexture)), m.cameraCutout,
                 std::clamp(m.transmission, 0.0f, 1.0f), m.ior};
    r.uvTransform = {1.0f, 1.0f, 0.0f, 0.0f};
    r.uvClamp = {-1e6f, -1e6f, 1e6f, 1e6f};
    r.params3 = {0.0f, 0.0f, onMirror(material.get()) ? 1.0f : 0.0f, 0.0f};
    packing_.materialTable.push_back(r);
  }
  for (const SpriteDraw& draw : packing_.sprites.Sprites()) {
    const Sprite& s = *draw.sprite;
    vk::MaterialRecord r{};
    r.baseColor = s.color;
    r.emissive = {0.0f, 0.0f, 0.0f, 1.0f};
    r.params = {0.0f, 0.9f, 0.5f, s.cutout ? 1.0f : 2.0f};
    int slot = TextureIndex(s.image);
    if (s.pixelated) slot = NearestTextureIndex(slot);
    r.tex = {slot, -1, -1, -1};
    r.params2 = {-1.0f, 0.0f, 0.0f, 0.0f};
    const vk::FlipbookFrame frame = vk::SpriteFrame(s.grid, s.currentFrame, s.flipX, s.flipY, s.imageSize, s.pixelated);
    r.uvTransform = frame.uvTransform;
    r.uvClamp = frame.uvClamp;
    r.params3 = {s.lit ? 0.0f : std::max(1e-4f, s.brightness), 1.0f, 0.0f, 0.0f};
    packing_.materialTable.push_back(r);
  }
}

void VkRenderer::UploadLists() {
  FrameData& frame = Current();
  auto fill = [&](vk::Buffer& buffer, int binding, const void* data, size_t bytes) {
    Grow(buffer, std::max<size_t>(bytes, 16), binding);
    if (!buffer.mapped || bytes == 0) return;
    std::memcpy(buffer.mapped, data, bytes);
    vmaFlushAllocation(ctx_->allocator, buffer.allocation, 0, bytes);
  };
  fill(frame.objects, 1, packing_.objectMatrices.data(), packing_.objectMatrices.size() * sizeof(glm::mat4));
  fill(frame.previousObjects, 7, packing_.previousObjectMatrices.data(),
       packing_.previousObjectMatrices.size() * sizeof(glm::mat4));
  fill(frame.materials, 2, packing_.materialTable.data(), packing_.materialTable.size() * sizeof(vk::MaterialRecord));
  fill(frame.lights, 3, frame_.lightRecords.data(), frame_.lightRecords.size() * sizeof(vk::LightRecord));
  fill(frame.joints, 4, packing_.jointMatrices.data(), packing_.jointMatrices.size() * sizeof(glm::mat4));
  fill(frame.previousJoints, 8, packing_.previousJointMatrices.data(),
       packing_.previousJointMatrices.size() * sizeof(glm::mat4));
  // 64 tile matrices (zero where no lamp is), then 64 whose first column is the tile's clip
  // plane ((0, 0, 0, 1), clipping nothing, where no area lamp is).
  if (frame.lampMatrices.mapped && frame.lampMatrices.size >= 128 * sizeof(glm::mat4)) {
    auto* out = static_cast<glm::mat4*>(frame.lampMatrices.mapped);
    const auto& lampMatrices = passes_.shadow.LampMatrices();
    const auto& lampPlanes = passes_.shadow.LampPlanes();
    std::memcpy(out, lampMatrices.data(), sizeof(lampMatrices));
    for (size_t t = 0; t < lampPlanes.size(); ++t) {
      out[ShadowAtlas::kTiles + t] = glm::mat4(0.0f);
      out[ShadowAtlas::kTiles + t][0] = lampPlanes[t];
    }
    vmaFlushAllocation(ctx_->allocator, frame.lampMatrices.allocation, 0, VK_WHOLE_SIZE);
  }
  // The lists' instances (their item's row and their batch's material), then room for the
  // virtual-geometry jobs' slots, at most one per instance and view set.
  const std::vector<uint32_t>& instances = frame_.lists.InstanceItems();
  const std::vector<DrawRun>& runs = frame_.lists.Runs();
  Grow(frame.instanceIds,
       8 * (instances.size() + VirtualGeometryJobs::kSets * frame_.gather.Frame().vgInstances.size()) + 8, 15);
  packing_.instanceWrite = 0;
  auto* rows = static_cast<uint32_t*>(frame.instanceIds.mapped);
  if (rows) {
    for (size_t k = 0; k < instances.size(); ++k) {
      rows[2 * k] = instances[k];
      rows[2 * k + 1] = 0;
    }
    packing_.instanceWrite = static_cast<uint32_t>(instances.size());
  }
  // One command per run; a run of a mesh that could not be uploaded draws no instance.
  packing_.commands.resize(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    const DrawRun& run = runs[r];
    const vk::DrawPacking::BatchDraw& batch = packing_.batchDraws[run.batch];
    packing_.commands[r] = {batch.indexCount, batch.indexCount > 0 ? run.instanceCount : 0u, batch.firstIndex,
                            batch.baseVertex, run.firstInstance};
    if (!rows) continue;
    for (uint32_t k = run.firstInstance; k < run.firstInstance + run.instanceCount; ++k)
      rows[2 * k + 1] = batch.material;
  }
  vk::Buffer& commands = packing_.commandBuffers[ctx_->currentSlot];
  const size_t commandBytes = packing_.commands.size() * sizeof(VkDrawIndexedIndirectCommand);
  EnsureBuffer(commands, std::max<size_t>(commandBytes, 64), VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, true);
  packing_.commandsUploaded = commands.mapped != nullptr;
  if (packing_.commandsUploaded && commandBytes > 0) {
    std::memcpy(commands.mapped, packing_.commands.data(), commandBytes);
    vmaFlushAllocation(ctx_->allocator, commands.allocation, 0, commandBytes);
  }
}

}  // namespace qv
