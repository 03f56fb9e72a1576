// The frame's CPU side: the light list, the draw items of every visible mesh part with their
// matrices, shape keys and history, the sprites' rows, the material table and the upload of
// those lists into the current frame record's storage buffers. The sprites and the mirror are
// chosen by the shared frame code (render/frame), as the OpenGL renderer's are.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "render/core/MorphSelection.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Exact comparison; a NaN element counts as a change.
bool SameMatrix(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!(a[c][r] == b[c][r])) return false;
    }
  }
  return true;
}

glm::mat3 Absolute(const glm::mat3& m) {
  glm::mat3 a;
  for (int c = 0; c < 3; ++c) a[c] = glm::abs(m[c]);
  return a;
}

// The object-space box of a list of parts.
bool PartsBox(const std::vector<MeshPart>& parts, glm::vec3& lo, glm::vec3& hi) {
  lo = glm::vec3(1e30f);
  hi = glm::vec3(-1e30f);
  for (const MeshPart& part : parts) {
    if (!part.mesh) continue;
    lo = glm::min(lo, part.mesh->BoundsMin());
    hi = glm::max(hi, part.mesh->BoundsMax());
  }
  return lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
}

// What a kept entity was, compared each frame: its renderer's switches and the components that
// change how it is drawn.
enum KeptFlag : uint8_t {
  kKeptVisible = 1,
  kKeptTemplate = 2,
  kKeptSkin = 4,
  kKeptMorph = 8,
  kKeptNamed = 16,
  kKeptCastsShadows = 32,
  kKeptFinite = 64,  // drawn with a finite matrix; not compared, the matrix is
  kKeptLods = 128,   // its renderer has levels of detail; not compared, the key is
};

constexpr uint8_t kKeptDrawn = kKeptVisible | kKeptFinite;
constexpr uint8_t kKeptPresence = kKeptTemplate | kKeptSkin | kKeptMorph | kKeptNamed;

// The pools the draw items ask about, found once a frame: the entity look-ups then go straight
// to them.
struct ItemPools {
  explicit ItemPools(const Registry& registry)
      : templates(registry.FindPool<Template>()),
        skins(registry.FindPool<Skin>()),
        morphs(registry.FindPool<MorphWeights>()),
        names(registry.FindPool<NameComponent>()) {}
  // The KeptFlag bits of an entity but kKeptFinite and kKeptLods. Where bit 2 (templates) to 5
  // (names) of `unchanged` says the pool holds what it held, the entity's presence is taken from
  // `was`.
  uint8_t Flags(Entity e, const MeshRenderer& renderer, uint32_t unchanged = 0, uint8_t was = 0) const {
    return static_cast<uint8_t>((renderer.visible ? kKeptVisible : 0) | Presence(e, unchanged, was) |
                                (renderer.castShadows ? kKeptCastsShadows : 0));
  }
  // The kKeptPresence bits alone.
  uint8_t Presence(Entity e, uint32_t unchanged, uint8_t was) const {
    const auto in = [&](const auto* pool, uint32_t bit, uint8_t flag) -> int {
      if (unchanged & bit) return was & flag;
      return pool && pool->Contains(e) ? flag : 0;
    };
    return static_cast<uint8_t>(in(templates, 4u, kKeptTemplate) | in(skins, 8u, kKeptSkin) |
                                in(morphs, 16u, kKeptMorph) | in(names, 32u, kKeptNamed));
  }
  const Storage<Template>* templates;
  const Storage<Skin>* skins;
  const Storage<MorphWeights>* morphs;
  const Storage<NameComponent>* names;
};

// The box of the parts placed by the world matrix: centre and half extents.
void PlaceBox(const glm::mat4& world, const glm::mat3& absolute, glm::vec3 lo, glm::vec3 hi, glm::vec3& center,
              glm::vec3& halfExtents) {
  center = glm::vec3(world * glm::vec4((lo + hi) * 0.5f, 1.0f));
  halfExtents = absolute * ((hi - lo) * 0.5f);
}

bool SameBits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Farthest first; a NaN distance sorts as the farthest.
bool FartherFirst(const VkRenderer::DrawItem& a, const VkRenderer::DrawItem& b) {
  const float da = std::isnan(a.distance) ? INFINITY : a.distance;
  const float db = std::isnan(b.distance) ? INFINITY : b.distance;
  return da > db;
}

bool DrawOrder(const VkRenderer::DrawItem& a, const VkRenderer::DrawItem& b) {
  const bool sa = a.jointBase >= 0, sb = b.jointBase >= 0;
  return std::tie(sa, a.material, a.vertexOffset, a.firstIndex, a.indexCount, a.doubleSided) <
         std::tie(sb, b.material, b.vertexOffset, b.firstIndex, b.indexCount, b.doubleSided);
}

}  // namespace

int VkRenderer::MaxJoint(const Mesh& mesh) {
  auto [entry, added] = maxJoints_.try_emplace(&mesh, 0);
  if (added) {
    float highest = 0.0f;
    for (const Vertex& v : mesh.Vertices())
      highest = std::max({highest, v.joints.x, v.joints.y, v.joints.z, v.joints.w});
    entry->second = static_cast<int>(std::min(highest, 65535.0f));
  }
  return entry->second;
}

void VkRenderer::WarnOnce(const Scene& scene, Entity e, const char* what) {
  if (!warnedEntities_.insert(e).second) return;
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  Log(kLogWarn, "Vulkan: \"%s\" %s", name ? name->name.c_str() : "", what);
}

void VkRenderer::BuildDrawItemsForBenchmarks(const Scene& scene, const Camera& camera) {
  view_.view = camera.View();
  view_.projection = camera.Projection(16.0f / 9.0f);
  view_.viewProj = view_.projection * view_.view;
  view_.planes = FrustumPlanes(view_.viewProj);
  view_.position = camera.position;
  view_.forward = camera.Forward();
  ++shadowFrame_;
  BuildDrawItems(scene, camera);
}

void VkRenderer::BuildLightList(const Scene& scene) {
  // One shared gathering with the OpenGL frame: the same range rule, first-sun rule and
  // non-finite checks. This list keeps the default cutoff: the setting is not copied.
  lights_ = GatherFrameLights(scene, view_.planes, view_.position, {0.003f, settings.shadows});
  // The lamps' shadow tiles go into the list (each lamp's first tile) before it is copied.
  ++shadowFrame_;
  shadowPass_.PlanLamps(lights_, settings, shadowFrame_, report_.stats);
  lightRecords_.clear();
  lightRecords_.reserve(lights_.list.size());
  for (const GpuLight& light : lights_.list) {
    vk::LightRecord record;
    static_assert(sizeof(record) == sizeof(light));
    std::memcpy(&record, &light, sizeof(record));
    lightRecords_.push_back(record);
  }
  report_.stats.lights = lights_.count;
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

void VkRenderer::AddItem(const ItemSource& source, const std::vector<MeshPart>& parts, ItemLookups& lookups) {
  for (const MeshPart& part : parts) {
    if (!part.mesh) continue;
    // The name goes in first: a warning of the upload names the mesh by it.
    const bool newMesh = part.mesh.get() != lookups.mesh;
    if (source.name && (newMesh || !lookups.named)) {
      meshBuffers_.names.try_emplace(part.mesh.get(), source.name->name);
      lookups.named = true;
    } else if (newMesh) {
      lookups.named = false;
    }
    if (newMesh) {
      lookups.gpu = &MeshFor(part.mesh);
      lookups.mesh = part.mesh.get();
    }
    const GpuMesh& gpu = *lookups.gpu;
    if (gpu.indexCount == 0) {
      // A refused mesh stays refused; any other failure is tried again next frame.
      if (!meshBuffers_.refused.contains(part.mesh.get())) keptValid_ = false;
      continue;
    }
    if (part.material.get() != lookups.material) {
      lookups.materialIndex = MaterialIndex(part.material);
      lookups.material = part.material.get();
    }
    const Material& material = part.material ? *part.material : *materials_[0];
    DrawItem item;
    item.object = source.object;
    item.material = lookups.materialIndex;
    item.firstIndex = gpu.firstIndex;
    item.indexCount = gpu.indexCount;
    item.vertexOffset = gpu.baseVertex;
    item.jointBase = source.skinned ? source.jointBase : -1;
    item.doubleSided = material.doubleSided ? 1 : 0;
    item.castsShadows = source.renderer->castShadows ? 1 : 0;
    item.cameraCutout = material.cameraCutout > 0.0f ? 1 : 0;
    item.glass = material.transmission > 0.0f ? 1 : 0;
    item.entity = source.entity;
    if (source.morph && gpu.morphTargets > 0) {
      const MorphSelection chosen = SelectMorphWeights(*source.morph, gpu.morphTargets);
      if (chosen.count > 0) {
        MorphDraw draw;
        draw.count = static_cast<uint32_t>(chosen.count);
        draw.base = gpu.morphBase;
        draw.vertexCount = static_cast<uint32_t>(part.mesh->Vertices().size());
        draw.baseVertex = gpu.baseVertex;
        for (int i = 0; i < chosen.count; ++i) {
          draw.target[i] = chosen.target[static_cast<size_t>(i)];
          draw.weight[i] = chosen.weight[static_cast<size_t>(i)];
        }
        item.morph = static_cast<int32_t>(morphDraws_.size());
        morphDraws_.push_back(draw);
      }
    }
    const glm::vec3 lo = part.mesh->BoundsMin(), hi = part.mesh->BoundsMax();
    PlaceItem(item, source, lo, hi);
    item.distance = glm::length(view_.position - item.center);
    item.staticId = source.staticId;
    KeptPlace place{0, 0, lo, hi};
    if (material.alphaMode == AlphaMode::Blend || material.transmission > 0.0f) {
      place = {1, static_cast<uint32_t>(blended_.size()), lo, hi};
      blended_.push_back(item);
    } else if (settings.virtual_geometry && !source.skinned && item.morph < 0 && !item.cameraCutout &&
               gpu.clusterCount > 0) {
      // Drawn through its cluster hierarchy: the culling picks the clusters each view draws.
      place = {2, static_cast<uint32_t>(clusterItems_.size()), lo, hi};
      clusterItems_.push_back(item);
      vgInstances_.push_back({part.mesh, part.material.get(), source.object});
    } else {
      place = {0, static_cast<uint32_t>(opaque_.size()), lo, hi};
      opaque_.push_back(item);
    }
    if (keepItems_) keptPlaces_.push_back(place);
  }
}

void VkRenderer::PlaceItem(DrawItem& item, const ItemSource& source, glm::vec3 lo, glm::vec3 hi) {
  if (source.boxed && lo == source.lo && hi == source.hi) {
    item.center = source.center;  // the entity's box is this part's: already placed
    item.halfExtents = source.halfExtents;
  } else {
    PlaceBox(*source.world, source.absolute, lo, hi, item.center, item.halfExtents);
  }
  item.radius = source.skinned ? 1e9f : glm::length(item.halfExtents);
}

int VkRenderer::ChooseLod(const MeshRenderer& renderer, const glm::mat4& world, glm::vec3 lo, glm::vec3 hi,
                          glm::vec3 center, const Camera& camera, uint32_t& reduced) const {
  const float size = 2.0f * glm::length(glm::mat3(world) * ((hi - lo) * 0.5f));
  const float screen = size / camera.ViewHeight(std::max(0.001f, glm::length(view_.position - center)));
  int chosen = -1;
  for (const MeshLod& lod : renderer.lods) {
    if (!(lod.screenThreshold > screen)) break;
    ++chosen;
  }
  if (chosen >= 0 && vk::SphereInside(view_.planes, center, size * 0.5f)) ++reduced;
  return chosen;
}

void VkRenderer::BuildDrawItems(const Scene& scene, const Camera& camera) {
  RenderStats& stats = report_.stats;
  itemsKept_ = keepItems_ && keptValid_ && RefreshKeptItems(scene, camera);
  if (itemsKept_) return;

  FlushKeptSeen();  // before the kept entities are forgotten
  opaque_.clear();
  blended_.clear();
  clusterItems_.clear();
  vgInstances_.clear();
  occluderCandidates_.clear();
  morphDraws_.clear();
  objectMatrices_.clear();
  previousObjectMatrices_.clear();
  jointMatrices_.clear();
  previousJointMatrices_.clear();
  keptEntities_.clear();
  keptKeys_.clear();
  keptMaterials_.clear();
  keptPlaces_.clear();
  keptBoxes_.clear();
  // Cleared by what cannot be kept: a deforming object, a mesh that failed to upload.
  keptValid_ = keepItems_;

  const ItemPools pools(scene.registry);
  const auto view = scene.registry.View<MeshRenderer, WorldTransform>();
  objectMatrices_.reserve(view.SizeHint());
  previousObjectMatrices_.reserve(view.SizeHint());
  ItemLookups lookups;
  const float viewHeight = OcclusionCulling::ViewHeight(camera);
  for (Entity e : view) {
    const MeshRenderer& renderer = view.Get<MeshRenderer>(e);
    const glm::mat4& world = view.Get<WorldTransform>(e).matrix;
    const Skin* skin = pools.skins ? pools.skins->TryGet(e) : nullptr;
    const MorphWeights* morph = pools.morphs ? pools.morphs->TryGet(e) : nullptr;
    const NameComponent* name = pools.names ? pools.names->TryGet(e) : nullptr;
    const bool isTemplate = pools.templates && pools.templates->Contains(e);
    KeptEntity* kept = nullptr;
    if (keepItems_) {
      kept = &keptEntities_.emplace_back();
      kept->entity = e;
      kept->renderer = &renderer;
      kept->world = &world;
      kept->flags = pools.Flags(e, renderer) | (renderer.lods.empty() ? 0 : kKeptLods);
      kept->keyFirst = static_cast<uint32_t>(keptKeys_.size());
      AppendKey(renderer);
      kept->keyEnd = static_cast<uint32_t>(keptKeys_.size());
    }
    if (!renderer.visible || isTemplate) continue;
    // A broken transform (NaN, infinite scale) would put NaN into every pixel it covers.
    if (!FiniteMatrix(world)) {
      WarnOnce(scene, e, "has a non-finite transform: not drawn");
      continue;
    }
    const bool skinned = skin && !skin->joints.empty();
    const bool morphed = morph != nullptr;
    if (skin || morphed) keptValid_ = false;  // their matrices and shape keys change every frame

    // The object-space box of all parts: the level of detail and the occluder test use it.
    glm::vec3 lo(0.0f), hi(0.0f);
    const bool lodWalk = settings.lods && !renderer.lods.empty() && !skin;
    const bool occluder = settings.occlusion && !skinned && !morphed;
    const bool boxed = (lodWalk || occluder) && PartsBox(renderer.parts, lo, hi);

    const glm::mat3 absolute = Absolute(glm::mat3(world));
    glm::vec3 boxCenter(0.0f), boxHalfExtents(0.0f);
    if (boxed) PlaceBox(world, absolute, lo, hi, boxCenter, boxHalfExtents);

    // Level of detail.
    const std::vector<MeshPart>* parts = &renderer.parts;
    int lod = -1;
    if (lodWalk && boxed) {
      lod = ChooseLod(renderer, world, lo, hi, boxCenter, camera, stats.lod_reduced);
      if (lod >= 0) parts = &renderer.lods[static_cast<size_t>(lod)].parts;
    }

    // History: what stands still for 30 frames gets a static id.
    ObjectState& state = StateOf(e);
    ObjectHistory& history = state.history;
    history.lastSeen = shadowFrame_;
    const int32_t restId = AdvanceRest(history.lastWorld, history.framesUnchanged, history.staticId, world,
                                       !SameMatrix(world, history.lastWorld) || skin || morphed,
                                       [this] { return static_cast<int32_t>(++staticCounter_); });

    // Matrices.
    const bool seen = state.seen;
    uint32_t object = static_cast<uint32_t>(objectMatrices_.size());
    int32_t jointBase = -1;
    if (skinned) {
      objectMatrices_.emplace_back(1.0f);
      previousObjectMatrices_.emplace_back(1.0f);
      jointBase = static_cast<int32_t>(jointMatrices_.size());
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
      for (const MeshPart& part : *parts) {
        if (!part.mesh) continue;
        const int top = MaxJoint(*part.mesh);
        if (top >= static_cast<int>(current.size()) && warnedJoints_.insert(part.mesh.get()).second) {
          Log(kLogWarn, "Vulkan: mesh \"%s\" uses joint %d but its skin has %zu joints: clamped",
              name ? name->name.c_str() : "", top, current.size());
        }
        highest = std::max(highest, top);
      }
      const std::vector<glm::mat4>& before = state.joints.size() == current.size() ? state.joints : current;
      jointMatrices_.insert(jointMatrices_.end(), current.begin(), current.end());
      previousJointMatrices_.insert(previousJointMatrices_.end(), before.begin(), before.end());
      for (int j = static_cast<int>(current.size()); j <= highest; ++j) {
        jointMatrices_.push_back(current.back());
        previousJointMatrices_.push_back(before.back());
      }
      state.joints = std::move(current);
    } else {
      objectMatrices_.push_back(world);
      previousObjectMatrices_.push_back(seen ? state.world : world);
      state.world = world;
      state.joints.clear();
    }
    state.seen = true;

    // Occluder candidate: a rigid object whose bounding sphere is in view, large enough in it to
    // score as an occluder.
    if (occluder && boxed && IsCandidate(boxCenter, boxHalfExtents, camera, viewHeight))
      occluderCandidates_.push_back({boxCenter, boxHalfExtents, &renderer, &world});

    ItemSource source;
    source.entity = e;
    source.renderer = &renderer;
    source.world = &world;
    source.absolute = absolute;
    source.boxed = boxed;
    source.lo = lo;
    source.hi = hi;
    source.center = boxCenter;
    source.halfExtents = boxHalfExtents;
    source.morph = morph;
    source.name = name;
    source.object = object;
    source.jointBase = jointBase;
    source.skinned = skinned;
    source.staticId = static_cast<uint32_t>(restId);
    if (kept) {
      kept->flags |= kKeptFinite;
      kept->object = object;
      kept->lod = static_cast<int8_t>(lod);
      kept->staticId = source.staticId;
      kept->previousDiffers = !SameBits(&previousObjectMatrices_.back(), &world, sizeof(world));
      if (boxed) {
        kept->box = static_cast<int32_t>(keptBoxes_.size());
        keptBoxes_.push_back(
            {lo, hi, boxCenter, boxHalfExtents, static_cast<uint32_t>(keptEntities_.size() - 1), occluder});
      }
      kept->placeFirst = static_cast<uint32_t>(keptPlaces_.size());
    }
    AddItem(source, *parts, lookups);
    if (kept) kept->placeEnd = static_cast<uint32_t>(keptPlaces_.size());
  }

  if (keepItems_) keptBlended_ = blended_;
  std::stable_sort(blended_.begin(), blended_.end(), FartherFirst);
  // Often already in order (one mesh and material for many objects): the stable sort would
  // still move every item through a buffer it allocates. Sorted through their rows, so that the
  // kept places follow the items.
  if (!std::is_sorted(opaque_.begin(), opaque_.end(), DrawOrder)) {
    keptOrder_.resize(opaque_.size());
    for (uint32_t i = 0; i < keptOrder_.size(); ++i) keptOrder_[i] = i;
    std::stable_sort(keptOrder_.begin(), keptOrder_.end(),
                     [this](uint32_t a, uint32_t b) { return DrawOrder(opaque_[a], opaque_[b]); });
    keptSorted_.clear();
    keptRank_.resize(opaque_.size());
    for (uint32_t i = 0; i < keptOrder_.size(); ++i) {
      keptSorted_.push_back(opaque_[keptOrder_[i]]);
      keptRank_[keptOrder_[i]] = i;
    }
    opaque_.swap(keptSorted_);
    for (KeptPlace& place : keptPlaces_) {
      if (place.list == 0) place.index = keptRank_[place.index];
    }
  }
  keptObjects_ = static_cast<uint32_t>(objectMatrices_.size());
  if (keepItems_) {
    std::sort(keptMaterials_.begin(), keptMaterials_.end(),
              [](const auto& a, const auto& b) { return std::less<const Material*>()(a.first, b.first); });
    keptMaterials_.erase(std::unique(keptMaterials_.begin(), keptMaterials_.end()), keptMaterials_.end());
    for (auto& [material, key] : keptMaterials_) key = MaterialKey(*material);
    KeepPools(scene);
  }
  keptInputs_ = InputsOf(settings, *materials_[0]);
  keptPosition_ = view_.position;
  keptPlanes_ = view_.planes;
  keptLens_ = LensOf(camera);
  keptOcclusion_ = {};
  if (settings.occlusion && !occluderCandidates_.empty()) CullOcclusion(camera);
}

namespace {

// The Vulkan frame as the shared occlusion pass sees it: one candidate per rigid object in view;
// occludees are the opaque items (rigid ones in view), then the cluster items in view.
class VkOcclusionScene final : public OcclusionScene {
 public:
  using Candidate = VkRenderer::OccluderCandidate;
  VkOcclusionScene(const std::vector<Candidate>& candidates, std::vector<VkRenderer::DrawItem>& opaque,
                   std::vector<VkRenderer::DrawItem>& clusters, const FrustumPlaneSet& planes)
      : candidates_(candidates), opaque_(opaque), clusters_(clusters), planes_(planes) {}
  size_t CandidateCount() const override { return candidates_.size(); }
  bool CandidateBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const override {
    center = candidates_[i].center;
    halfExtents = candidates_[i].halfExtents;
    return true;
  }
  const MeshRenderer& CandidateRenderer(size_t i) const override { return *candidates_[i].renderer; }
  const glm::mat4& CandidateWorld(size_t i) const override { return *candidates_[i].world; }
  size_t OccludeeCount() const override { return opaque_.size() + clusters_.size(); }
  bool OccludeeBox(size_t i, glm::vec3& center, glm::vec3& halfExtents) const override {
    const VkRenderer::DrawItem& item = i < opaque_.size() ? opaque_[i] : clusters_[i - opaque_.size()];
    if (item.jointBase >= 0 || item.morph >= 0 || !vk::SphereInside(planes_, item.center, item.radius)) return false;
    center = item.center;
    halfExtents = item.halfExtents;
    return true;
  }
  void Hide(size_t i) override { (i < opaque_.size() ? opaque_[i] : clusters_[i - opaque_.size()]).occluded = 1; }

 private:
  const std::vector<Candidate>& candidates_;
  std::vector<VkRenderer::DrawItem>& opaque_;
  std::vector<VkRenderer::DrawItem>& clusters_;
  const FrustumPlaneSet& planes_;
};

}  // namespace

void VkRenderer::CullOcclusion(const Camera& camera) {
  VkOcclusionScene scene(occluderCandidates_, opaque_, clusterItems_, view_.planes);
  RenderStats& stats = report_.stats;
  occlusion_.Run(scene, view_.viewProj, camera, stats);
  // What the pass read besides the lists, for a frame whose lists are kept unchanged.
  keptOcclusion_.valid = true;
  keptOcclusion_.viewProj = view_.viewProj;
  keptOcclusion_.lens = LensOf(camera);
  keptOcclusion_.occluders = stats.occluders;
  // The pass leaves the hidden count alone when nothing was rasterised.
  keptOcclusion_.occluded = occlusion_.Occluders().empty() ? 0u : stats.occluded;
}

void VkRenderer::KeepPools(const Scene& scene, uint32_t same) {
  uint32_t bit = 1;
  const auto keep = [&same, &bit](const auto* pool, KeptPool& kept) {
    const bool contentsSame = (same & bit) != 0;
    bit <<= 1;
    // Read after the frame's last look at the pool: a later write changes it.
    kept.stamp = pool ? pool->Changes() : 0;
    if (contentsSame) return;
    kept.present = pool != nullptr;
    kept.packed.clear();
    kept.pages.clear();
    if (!pool) return;
    kept.packed.assign(pool->Data(), pool->Data() + pool->Size());
    for (size_t at = 0; at < pool->Size(); at += kComponentPageSize) kept.pages.push_back(&pool->AtPosition(at));
  };
  const Registry& registry = scene.registry;
  keep(registry.FindPool<MeshRenderer>(), keptPools_[0]);
  keep(registry.FindPool<WorldTransform>(), keptPools_[1]);
  keep(registry.FindPool<Template>(), keptPools_[2]);
  keep(registry.FindPool<Skin>(), keptPools_[3]);
  keep(registry.FindPool<MorphWeights>(), keptPools_[4]);
  keep(registry.FindPool<NameComponent>(), keptPools_[5]);
}

uint32_t VkRenderer::SamePools(const Scene& scene) const {
  uint32_t bits = 128u;
  // True when the pool's stamp is the kept one (nothing added, removed or written since).
  const auto check = [&bits](const auto* pool, const KeptPool& kept, uint32_t bit) {
    const bool unwritten = pool ? kept.present && pool->Changes() == kept.stamp : !kept.present;
    const auto sameContents = [&] {
      if (!pool || !kept.present || pool->Size() != kept.packed.size() ||
          !std::equal(kept.packed.begin(), kept.packed.end(), pool->Data()))
        return false;
      for (size_t p = 0; p < kept.pages.size(); ++p) {
        if (&pool->AtPosition(p * kComponentPageSize) != kept.pages[p]) return false;
      }
      return true;
    };
    if (!unwritten) bits &= ~128u;
    if (unwritten || sameContents()) bits |= bit;
    return unwritten;
  };
  const Registry& registry = scene.registry;
  if (check(registry.FindPool<MeshRenderer>(), keptPools_[0], 1u)) bits |= 64u;
  check(registry.FindPool<WorldTransform>(), keptPools_[1], 2u);
  check(registry.FindPool<Template>(), keptPools_[2], 4u);
  check(registry.FindPool<Skin>(), keptPools_[3], 8u);
  check(registry.FindPool<MorphWeights>(), keptPools_[4], 16u);
  check(registry.FindPool<NameComponent>(), keptPools_[5], 32u);
  return bits;
}

bool VkRenderer::SameMaterials() const {
  for (const auto& [material, key] : keptMaterials_) {
    if (MaterialKey(*material) != key) return false;
  }
  return true;
}

void VkRenderer::FlushKeptSeen() const {
  if (keptSeenFrame_ == 0) return;
  for (const KeptEntity& kept : keptEntities_) {
    if ((kept.flags & (kKeptDrawn | kKeptTemplate)) != kKeptDrawn) continue;
    const uint32_t index = EntityIndex(kept.entity);
    if (index < objectStates_.size() && objectStates_[index].entity == kept.entity)
      objectStates_[index].history.lastSeen = keptSeenFrame_;
  }
  keptSeenFrame_ = 0;
}

bool VkRenderer::SameLens(const KeptLens& a, const KeptLens& b) {
  return SameBits(&a.position, &b.position, sizeof(a.position)) && SameBits(&a.fov, &b.fov, sizeof(float)) &&
         SameBits(&a.orthoSize, &b.orthoSize, sizeof(float)) && a.orthographic == b.orthographic;
}

VkRenderer::KeptLens VkRenderer::LensOf(const Camera& camera) {
  KeptLens lens;
  lens.position = camera.position;
  lens.fov = camera.fov;
  lens.orthoSize = camera.orthoSize;
  lens.orthographic = camera.orthographic;
  return lens;
}

bool VkRenderer::IsCandidate(glm::vec3 center, glm::vec3 halfExtents, const Camera& camera, float viewHeight) const {
  // Scoring 0 it is never rasterised: the pass need not score it again.
  return vk::SphereInside(view_.planes, center, glm::length(halfExtents)) &&
         OcclusionCulling::Score(center, halfExtents, camera.position, camera.orthographic, viewHeight) > 0.0f;
}

uint32_t VkRenderer::MaterialKey(const Material& m) {
  return static_cast<uint32_t>(m.alphaMode) << 4 | (m.doubleSided ? 1u : 0u) | (m.cameraCutout > 0.0f ? 2u : 0u) |
         (m.transmission > 0.0f ? 4u : 0u);
}

VkRenderer::KeptInputs VkRenderer::InputsOf(const RenderSettings& settings, const Material& defaultMaterial) {
  return {settings.lods, settings.occlusion, settings.virtual_geometry, MaterialKey(defaultMaterial)};
}

// The key of a renderer: every part of it and of its levels (mesh, material and the material's
// fields the items and the occluders read) and every level's threshold.
void VkRenderer::AppendKey(const MeshRenderer& renderer) {
  const auto parts = [this](const std::vector<MeshPart>& list) {
    keptKeys_.push_back(list.size());
    for (const MeshPart& part : list) {
      keptKeys_.push_back(reinterpret_cast<uintptr_t>(part.mesh.get()));
      keptKeys_.push_back(reinterpret_cast<uintptr_t>(part.material.get()));
      keptKeys_.push_back(part.material ? MaterialKey(*part.material) : 0u);
      // Consecutive repeats (many objects of one material) are left out here, the rest after
      // the build.
      if (part.material && (keptMaterials_.empty() || keptMaterials_.back().first != part.material.get()))
        keptMaterials_.emplace_back(part.material.get(), 0u);
    }
  };
  parts(renderer.parts);
  keptKeys_.push_back(renderer.lods.size());
  for (const MeshLod& lod : renderer.lods) {
    keptKeys_.push_back(std::bit_cast<uint32_t>(lod.screenThreshold));
    parts(lod.parts);
  }
}

bool VkRenderer::KeyMatches(const MeshRenderer& renderer, const KeptEntity& kept) const {
  const uintptr_t* key = keptKeys_.data() + kept.keyFirst;
  const uintptr_t* const end = keptKeys_.data() + kept.keyEnd;
  const auto parts = [&key, end](const std::vector<MeshPart>& list) {
    if (key == end || *key++ != list.size() || static_cast<size_t>(end - key) < 3 * list.size()) return false;
    for (const MeshPart& part : list) {
      if (key[0] != reinterpret_cast<uintptr_t>(part.mesh.get()) ||
          key[1] != reinterpret_cast<uintptr_t>(part.material.get()) ||
          key[2] != (part.material ? MaterialKey(*part.material) : 0u))
        return false;
      key += 3;
    }
    return true;
  };
  if (!parts(renderer.parts) || key == end || *key++ != renderer.lods.size()) return false;
  for (const MeshLod& lod : renderer.lods) {
    if (key == end || *key++ != std::bit_cast<uint32_t>(lod.screenThreshold) || !parts(lod.parts)) return false;
  }
  return key == end;
}

bool VkRenderer::RefreshKeptItems(const Scene& scene, const Camera& camera) {
  RenderStats& stats = report_.stats;
  const KeptInputs inputs = InputsOf(settings, *materials_[0]);
  if (inputs.lods != keptInputs_.lods || inputs.occlusionCulling != keptInputs_.occlusionCulling ||
      inputs.virtualGeometry != keptInputs_.virtualGeometry || inputs.defaultMaterial != keptInputs_.defaultMaterial)
    return false;

  // First, without changing anything: does every entity draw what it drew last frame? Which moved?
  const ItemPools pools(scene.registry);
  const uint32_t unchanged = SamePools(scene);
  // No renderer written, added or removed and no kept material changed in place: every
  // renderer's switches, parts and levels and every part's material fields are what the keys
  // say, without reading them.
  const bool sameRenderers = (unchanged & 64u) && SameMaterials();
  keptMoved_.assign(keptEntities_.size(), 0);
  uint32_t lodReduced = 0;
  const auto matches = [&](size_t k, Entity e, const MeshRenderer& renderer, const glm::mat4& world) {
    const KeptEntity& kept = keptEntities_[k];
    if (kept.entity != e || kept.renderer != &renderer || kept.world != &world) return false;
    if (!sameRenderers) {
      if (pools.Flags(e, renderer, unchanged, kept.flags) != (kept.flags & ~(kKeptFinite | kKeptLods)) ||
          !KeyMatches(renderer, kept))
        return false;
    } else if ((unchanged & 60u) != 60u && pools.Presence(e, unchanged, kept.flags) != (kept.flags & kKeptPresence)) {
      return false;
    }
    if ((kept.flags & (kKeptVisible | kKeptTemplate)) != kKeptVisible) return true;
    if (!(kept.flags & kKeptFinite)) return !FiniteMatrix(world);  // else drawn again
    if (!SameBits(&world, &objectMatrices_[kept.object], sizeof(world))) {
      if (!FiniteMatrix(world)) return false;
      keptMoved_[k] = 1;
    }
    if (settings.lods && (kept.flags & kKeptLods) && kept.box >= 0) {
      const KeptBox& box = keptBoxes_[static_cast<size_t>(kept.box)];
      glm::vec3 center = box.center, halfExtents;
      if (keptMoved_[k]) PlaceBox(world, Absolute(glm::mat3(world)), box.lo, box.hi, center, halfExtents);
      if (ChooseLod(renderer, world, box.lo, box.hi, center, camera, lodReduced) != kept.lod) return false;
    }
    return true;
  };
  if ((unchanged & 3u) == 3u) {
    // The renderer and world pools hold the same entities in the same pages: the view walks the
    // kept entities and their kept component addresses are theirs.
    constexpr size_t kAhead = 8;
    for (size_t k = 0; k < keptEntities_.size(); ++k) {
      const KeptEntity& kept = keptEntities_[k];
      // Each renderer's parts are a heap block of their own: a later entity's is asked for early.
      if (!sameRenderers && k + kAhead < keptEntities_.size())
        __builtin_prefetch(keptEntities_[k + kAhead].renderer->parts.data());
      if (!matches(k, kept.entity, *kept.renderer, *kept.world)) return false;
    }
  } else {
    const auto view = scene.registry.View<MeshRenderer, WorldTransform>();
    size_t k = 0;
    for (Entity e : view) {
      if (k == keptEntities_.size() || !matches(k, e, view.Get<MeshRenderer>(e), view.Get<WorldTransform>(e).matrix))
        return false;
      ++k;
    }
    if (k != keptEntities_.size()) return false;
  }
  if (!(unchanged & 128u)) KeepPools(scene, unchanged);
  keptSeenFrame_ = shadowFrame_;  // every drawn kept entity is seen this frame

  // Every entity draws what it drew: refresh what moved, what the camera decides and the history.
  stats.lod_reduced += lodReduced;
  objectMatrices_.resize(keptObjects_);  // the sprites' rows follow
  previousObjectMatrices_.resize(keptObjects_);
  const bool cameraMoved = !SameBits(&view_.position, &keptPosition_, sizeof(view_.position));
  const bool planesChanged = !SameBits(&view_.planes, &keptPlanes_, sizeof(view_.planes));
  bool anyMoved = false, blendedChanged = false;
  for (size_t k = 0; k < keptEntities_.size(); ++k) {
    KeptEntity& kept = keptEntities_[k];
    if ((kept.flags & (kKeptDrawn | kKeptTemplate)) != kKeptDrawn) continue;
    const glm::mat4& world = *kept.world;
    const bool moved = keptMoved_[k] != 0;
    // An unmoved entity with its static id keeps it: its state is not read (its last-seen frame
    // is written when read, see FlushKeptSeen).
    uint32_t staticId = kept.staticId;
    ObjectState* state = nullptr;
    if (moved || staticId == 0) {
      const uint32_t index = EntityIndex(kept.entity);
      state = index < objectStates_.size() && objectStates_[index].entity == kept.entity ? &objectStates_[index]
                                                                                         : &StateOf(kept.entity);
      ObjectHistory& history = state->history;
      // Unmoved, the matrix has last frame's bits, which equal the history's matrix (it was set
      // to last frame's when they differed).
      staticId = static_cast<uint32_t>(AdvanceRest(history.lastWorld, history.framesUnchanged, history.staticId, world,
                                                   moved && !SameMatrix(world, history.lastWorld),
                                                   [this] { return static_cast<int32_t>(++staticCounter_); }));
    }
    const uint32_t object = kept.object;
    if (moved) {
      previousObjectMatrices_[object] = objectMatrices_[object];
      objectMatrices_[object] = world;
      state->world = world;
      kept.previousDiffers = true;
      anyMoved = true;
    } else if (kept.previousDiffers) {
      previousObjectMatrices_[object] = world;
      kept.previousDiffers = false;
    }
    if (!moved && !cameraMoved && staticId == kept.staticId) continue;
    kept.staticId = staticId;

    ItemSource source;
    source.world = &world;
    if (moved) {
      source.absolute = Absolute(glm::mat3(world));
      if (kept.box >= 0) {
        KeptBox& box = keptBoxes_[static_cast<size_t>(kept.box)];
        PlaceBox(world, source.absolute, box.lo, box.hi, box.center, box.halfExtents);
        source.boxed = true;
        source.lo = box.lo;
        source.hi = box.hi;
        source.center = box.center;
        source.halfExtents = box.halfExtents;
      }
    }
    for (uint32_t p = kept.placeFirst; p < kept.placeEnd; ++p) {
      const KeptPlace& place = keptPlaces_[p];
      DrawItem& item = place.list == 0   ? opaque_[place.index]
                       : place.list == 1 ? keptBlended_[place.index]
                                         : clusterItems_[place.index];
      if (moved) PlaceItem(item, source, place.lo, place.hi);
      item.distance = glm::length(view_.position - item.center);
      item.staticId = staticId;
      blendedChanged |= place.list == 1;
    }
  }
  if (blendedChanged) {
    blended_.assign(keptBlended_.begin(), keptBlended_.end());
    std::stable_sort(blended_.begin(), blended_.end(), FartherFirst);
  }

  // Occluder candidates, as the build chose them.
  const KeptLens lens = LensOf(camera);
  if (anyMoved || planesChanged || !SameLens(lens, keptLens_)) {
    occluderCandidates_.clear();
    const float viewHeight = OcclusionCulling::ViewHeight(camera);
    for (const KeptBox& box : keptBoxes_) {
      if (!box.occluder || !IsCandidate(box.center, box.halfExtents, camera, viewHeight)) continue;
      const KeptEntity& kept = keptEntities_[box.entity];
      occluderCandidates_.push_back({box.center, box.halfExtents, kept.renderer, kept.world});
    }
  }
  keptPosition_ = view_.position;
  keptPlanes_ = view_.planes;
  keptLens_ = lens;

  // The occlusion pass: with nothing moved and the same camera it would hide what it hid.
  const bool occlusion = settings.occlusion && !occluderCandidates_.empty();
  const KeptOcclusion& last = keptOcclusion_;
  if (occlusion && last.valid && !anyMoved && !planesChanged &&
      SameBits(&last.viewProj, &view_.viewProj, sizeof(last.viewProj)) && SameLens(last.lens, lens)) {
    stats.occluders = last.occluders;
    stats.occluded = last.occluded;
    stats.occlusion_ms = 0.0f;
    return true;
  }
  if (last.occluded > 0) {
    for (DrawItem& item : opaque_) item.occluded = 0;
    for (DrawItem& item : clusterItems_) item.occluded = 0;
  }
  keptOcclusion_ = {};
  if (occlusion) CullOcclusion(camera);
  return true;
}

void VkRenderer::BuildSprites(const Scene& scene, const Camera& camera) {
  // The particle frame counts the frames whose particles ran; this frame's run after the sprites.
  spriteList_.Build(scene, view_.planes, camera.position, view_.forward, particleFrame_ + 1);
  const std::vector<SpriteDraw>& sprites = spriteList_.Sprites();
  // Their rows follow the items' (the kept items cut the lists back to theirs each frame).
  spriteFirstObject_ = static_cast<uint32_t>(objectMatrices_.size());
  for (const SpriteDraw& draw : sprites) {
    objectMatrices_.push_back(draw.model);
    previousObjectMatrices_.push_back(draw.previousModel);
  }
  report_.stats.sprites = static_cast<uint32_t>(sprites.size());
  // The shared quad is uploaded before the passes record: an upload may replace the buffers.
  if (!sprites.empty()) MeshFor(quad_);
}

void VkRenderer::BuildMaterialTable() {
  materialTable_.clear();
  materialTable_.reserve(materials_.size() + spriteList_.Sprites().size());
  // The mirror's parts name the default material by null.
  const auto onMirror = [this](const Material* material) {
    const std::vector<const Material*>& list = mirror_.materials;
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
    materialTable_.push_back(r);
  }
  for (const SpriteDraw& draw : spriteList_.Sprites()) {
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
    materialTable_.push_back(r);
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
  fill(frame.objects, 1, objectMatrices_.data(), objectMatrices_.size() * sizeof(glm::mat4));
  fill(frame.previousObjects, 7, previousObjectMatrices_.data(), previousObjectMatrices_.size() * sizeof(glm::mat4));
  fill(frame.materials, 2, materialTable_.data(), materialTable_.size() * sizeof(vk::MaterialRecord));
  fill(frame.lights, 3, lightRecords_.data(), lightRecords_.size() * sizeof(vk::LightRecord));
  fill(frame.joints, 4, jointMatrices_.data(), jointMatrices_.size() * sizeof(glm::mat4));
  fill(frame.previousJoints, 8, previousJointMatrices_.data(), previousJointMatrices_.size() * sizeof(glm::mat4));
  // 64 tile matrices (zero where no lamp is), then 64 whose first column is the tile's clip
  // plane ((0, 0, 0, 1), clipping nothing, where no area lamp is).
  if (frame.lampMatrices.mapped && frame.lampMatrices.size >= 128 * sizeof(glm::mat4)) {
    auto* out = static_cast<glm::mat4*>(frame.lampMatrices.mapped);
    const auto& lampMatrices = shadowPass_.LampMatrices();
    const auto& lampPlanes = shadowPass_.LampPlanes();
    std::memcpy(out, lampMatrices.data(), sizeof(lampMatrices));
    for (size_t t = 0; t < lampPlanes.size(); ++t) {
      out[ShadowAtlas::kTiles + t] = glm::mat4(0.0f);
      out[ShadowAtlas::kTiles + t][0] = lampPlanes[t];
    }
    vmaFlushAllocation(ctx_->allocator, frame.lampMatrices.allocation, 0, VK_WHOLE_SIZE);
  }
  const auto lampTiles = static_cast<uint32_t>(shadowPass_.LampTiles().size());
  // Virtual-geometry jobs take one slot each, at most one per instance and view set.
  Grow(frame.instanceIds,
       4 * (blended_.size() + (lampTiles + 7) * opaque_.size() + VirtualGeometryJobs::kSets * vgInstances_.size()) + 4,
       15);
  instanceWrite_ = 0;
}

}  // namespace qv
