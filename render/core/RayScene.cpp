// The CPU side of the ray scene: the mesh BVH cache, skinned posing, the instance list with its
// top level, materials and texture layers, lights and the scene hash.
#include "render/core/RayScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "render/frame/FrameLights.h"
#include "render/core/FnvHash.h"
#include "render/core/InstanceBox.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Box {
  glm::vec3 lo{kInf};
  glm::vec3 hi{-kInf};
  void Grow(glm::vec3 a, glm::vec3 b) {
    lo = glm::min(lo, a);
    hi = glm::max(hi, b);
  }
};

bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool Finite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!std::isfinite(m[c][r])) return false;
    }
  }
  return true;
}

void HashMatrix(uint64_t& hash, const glm::mat4& m) { HashQuantized(hash, &m[0][0], 16, 10000.0); }

}  // namespace

void HashBytes(uint64_t& hash, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    hash ^= p[i];
    hash *= 1099511628211ull;
  }
}

void HashQuantized(uint64_t& hash, const float* values, size_t count, double scale) {
  hash = FnvFoldQuantized(hash, values, count, scale);
}

RayScene::RayScene() = default;

RayScene::~RayScene() = default;

void RayScene::TruncateToCommitted() {
  meshNodes_.resize(committedNodes_);
  tris_.resize(committedTris_);
  attrs_.resize(committedTris_);
}

MeshBvh RayScene::BuildMeshBvh(const Mesh& mesh, std::span<const glm::vec3> positions,
                               std::span<const glm::vec3> normals) {
  const std::vector<uint32_t>& indices = mesh.Indices();
  const std::vector<Vertex>& vertices = mesh.Vertices();
  const size_t vertexCount = std::min(positions.size(), vertices.size());
  // Triangles with an index beyond the vertices or a corner that is no number are left out: their
  // centroids would land in no bin.
  std::vector<uint32_t> kept;
  std::vector<glm::vec3> mins, maxs;
  kept.reserve(indices.size() / 3);
  mins.reserve(indices.size() / 3);
  maxs.reserve(indices.size() / 3);
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
    if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) continue;
    const glm::vec3 a = positions[i0], b = positions[i1], c = positions[i2];
    if (!Finite(a) || !Finite(b) || !Finite(c)) continue;
    kept.push_back(static_cast<uint32_t>(t));
    mins.push_back(glm::min(a, glm::min(b, c)));
    maxs.push_back(glm::max(a, glm::max(b, c)));
  }
  std::vector<uint32_t> order;
  // Large meshes build their subtrees on the worker pool (the same tree).
  const uint32_t root =
      BuildBvh(meshNodes_, order, mins, maxs, 4, static_cast<uint32_t>(tris_.size()), &WorkerPool::Instance());
  tris_.reserve(tris_.size() + order.size());
  attrs_.reserve(attrs_.size() + order.size());
  for (uint32_t o : order) {
    const uint32_t t = kept[o];
    const uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
    const glm::vec3 p0 = positions[i0];
    tris_.push_back({glm::vec4(p0, 0.0f), glm::vec4(positions[i1] - p0, 0.0f), glm::vec4(positions[i2] - p0, 0.0f)});
    auto normal = [&](uint32_t i) { return i < normals.size() ? normals[i] : glm::vec3(0.0f); };
    const glm::vec2 uv0 = vertices[i0].uv, uv1 = vertices[i1].uv, uv2 = vertices[i2].uv;
    attrs_.push_back({glm::vec4(normal(i0), uv0.x), glm::vec4(normal(i1), uv0.y), glm::vec4(normal(i2), uv1.x),
                      glm::vec4(uv1.y, uv2.x, uv2.y, 0.0f)});
  }
  const BvhNode& r = meshNodes_[root];
  return {root, r.bmin, r.bmax};
}

MeshBvh RayScene::MeshBvhFor(const Mesh& mesh) {
  // Parts of one mesh often follow each other; the entry is the same until Clear.
  if (mesh.Id() == lastMesh_.id) return lastMesh_.bvh;
  if (auto it = meshCache_.find(mesh.Id()); it != meshCache_.end()) {
    lastMesh_ = {mesh.Id(), it->second};
    return it->second;
  }
  TruncateToCommitted();
  const std::vector<Vertex>& vertices = mesh.Vertices();
  std::vector<glm::vec3> positions(vertices.size()), normals(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    positions[i] = vertices[i].position;
    normals[i] = vertices[i].normal;
  }
  const MeshBvh bvh = BuildMeshBvh(mesh, positions, normals);
  committedNodes_ = meshNodes_.size();
  committedTris_ = tris_.size();
  ++builtCount_;
  meshCache_.emplace(mesh.Id(), bvh);
  lastMesh_ = {mesh.Id(), bvh};
  return bvh;
}

void RayScene::BuildTlas(std::span<const glm::vec3> mins, std::span<const glm::vec3> maxs) {
  // The tree depends on nothing but the boxes and their order: the same boxes, to the bit, give
  // the same tree, so a scene that did not move keeps its top level.
  const size_t bytes = mins.size() * sizeof(glm::vec3);
  if (tlasKept_ && mins.size() == tlasMins_.size() && maxs.size() == tlasMaxs_.size() &&
      (bytes == 0 || (std::memcmp(mins.data(), tlasMins_.data(), bytes) == 0 &&
                      std::memcmp(maxs.data(), tlasMaxs_.data(), bytes) == 0))) {
    return;
  }
  tlasMins_.assign(mins.begin(), mins.end());
  tlasMaxs_.assign(maxs.begin(), maxs.end());
  tlasKept_ = true;
  tlasNodes_.clear();
  if (mins.empty()) {
    tlasNodes_.push_back(BvhNode{});
    tlasIndex_.clear();
    return;
  }
  BuildBvh(tlasNodes_, tlasIndex_, mins, maxs, 2, 0);
}

int RayScene::TextureLayer(const std::shared_ptr<Texture>& texture) {
  if (!texture) return -1;
  if (auto it = textureMap_.find(texture.get()); it != textureMap_.end()) return it->second;
  if (static_cast<int>(textures_.size()) >= std::min(maxLayers_, kMaxTextureLayers)) {
    if (!warnedLayers_) {
      warnedLayers_ = true;
      Log(kLogWarn, "Ray tracing: more than %d textures; the rest are traced without theirs",
          std::min(maxLayers_, kMaxTextureLayers));
    }
    textureMap_.emplace(texture.get(), -1);
    unlayered_.push_back(texture);  // kept, so no later texture takes its address
    return -1;
  }
  const int layer = static_cast<int>(textures_.size());
  textureMap_.emplace(texture.get(), layer);
  textures_.push_back(texture);
  ++textureVersion_;
  return layer;
}

uint32_t RayScene::MaterialIndex(const Material& material) {
  // Many parts in a row share a material: its index is found once, its record still refilled.
  if (material.Id() != lastMaterial_.id) {
    auto [it, added] = materialMap_.try_emplace(material.Id(), static_cast<uint32_t>(materials_.size()));
    if (added) materials_.push_back(RtMaterial{});
    lastMaterial_ = {material.Id(), it->second};
  }
  const uint32_t index = lastMaterial_.index;
  RtMaterial& r = materials_[index];
  r.baseColor = material.baseColor;
  r.emissive = glm::vec4(material.emissive, material.alphaCutoff);
  r.params = {material.metallic, material.roughness, static_cast<float>(TextureLayer(material.baseColorTexture)),
              static_cast<float>(material.alphaMode)};
  r.flags = {material.doubleSided ? 1.0f : 0.0f, static_cast<float>(TextureLayer(material.metallicRoughnessTexture)),
             material.cameraCutout, 0.0f};
  return index;
}

bool RayScene::Build(const Scene& scene) {
  // The instances and boxes are rewritten in place, so an instance can be checked against the one
  // last call put at its position: a static instance whose world matrix (by its bits) and mesh are
  // the same keeps its inverse, root and box, and the hash resumes after the instances that did not
  // change. Every shortcut gives what a build from scratch gives.
  const size_t previousCount = instances_.size();
  size_t count = 0;
  size_t firstChanged = std::numeric_limits<size_t>::max();
  auto noteChanged = [&] { firstChanged = std::min(firstChanged, count); };
  auto addInstance = [&](const glm::mat4& world, const glm::mat4& inverse, uint32_t root, uint32_t material,
                         glm::vec3 lo, glm::vec3 hi, uint32_t meshId) {
    const RtInstance instance{inverse, world, root, material, 0, 0};
    const glm::vec3 boxLo = lo - glm::vec3(1e-4f), boxHi = hi + glm::vec3(1e-4f);
    if (count < previousCount) {
      RtInstance& slot = instances_[count];
      if (std::memcmp(&slot.objectToWorld, &world, sizeof(glm::mat4)) != 0 || slot.blasRoot != root ||
          slot.material != material) {
        noteChanged();
      }
      slot = instance;
      boxMins_[count] = boxLo;
      boxMaxs_[count] = boxHi;
      instanceMesh_[count] = meshId;
    } else {
      noteChanged();
      instances_.push_back(instance);
      boxMins_.push_back(boxLo);
      boxMaxs_.push_back(boxHi);
      instanceMesh_.push_back(meshId);
    }
    ++count;
  };
  struct Skinned {
    Entity entity;
    const MeshRenderer* renderer;
    std::vector<glm::mat4> joints;
  };
  std::vector<Skinned> skinned;
  auto traced = [](const MeshPart& part) { return part.mesh && part.material && part.mesh->Indices().size() >= 3; };
  const Storage<Template>* templates = scene.registry.FindPool<Template>();
  const Storage<Skin>* skins = scene.registry.FindPool<Skin>();

  const auto view = scene.registry.View<MeshRenderer, WorldTransform>();
  for (Entity e : view) {
    const MeshRenderer& renderer = view.Get<const MeshRenderer>(e);
    if (!renderer.visible || (templates && templates->Contains(e))) continue;
    if (const Skin* skin = skins ? skins->TryGet(e) : nullptr; skin && !skin->joints.empty()) {
      Skinned s{e, &renderer, {}};
      s.joints.reserve(skin->joints.size());
      for (size_t i = 0; i < skin->joints.size(); ++i) {
        const glm::mat4 inverseBind =
            i < skin->inverseBindMatrices.size() ? skin->inverseBindMatrices[i] : glm::mat4(1.0f);
        s.joints.push_back(scene.WorldMatrix(skin->joints[i]) * inverseBind);
      }
      skinned.push_back(std::move(s));
      continue;
    }
    const glm::mat4& world = view.Get<const WorldTransform>(e).matrix;
    glm::mat4 inverse;
    bool inverted = false;
    for (const MeshPart& part : renderer.parts) {
      if (!traced(part)) continue;
      const uint32_t meshId = part.mesh->Id();
      if (count < previousCount && instanceMesh_[count] == meshId &&
          std::memcmp(&instances_[count].objectToWorld, &world, sizeof(glm::mat4)) == 0) {
        // Same matrix and mesh as last call's instance here, so the same inverse, root and box (a
        // kept matrix was finite and inverted). Mesh serial numbers are never reused and a cached
        // tree lives until Clear, which forgets the instances too.
        const uint32_t material = MaterialIndex(*part.material);
        if (instances_[count].material != material) {
          noteChanged();
          instances_[count].material = material;
        }
        ++count;
        continue;
      }
      if (!inverted) {
        inverse = glm::inverse(world);
        inverted = true;
        // A matrix with no number in it (or none that inverts) would put NaN into the top level.
        if (!Finite(world) || !Finite(inverse)) break;
      }
      const MeshBvh b = MeshBvhFor(*part.mesh);
      if (b.boundsMin.x > b.boundsMax.x) continue;  // no triangle survived
      glm::vec3 lo, hi;
      TransformedCornerBox(world, b.boundsMin, b.boundsMax, lo, hi);
      if (!Finite(lo) || !Finite(hi)) continue;
      addInstance(world, inverse, b.root, MaterialIndex(*part.material), lo, hi, meshId);
    }
  }

  TruncateToCommitted();
  std::vector<glm::vec3> positions, normals;
  for (const Skinned& s : skinned) {
    const int jointCount = static_cast<int>(s.joints.size());
    for (const MeshPart& part : s.renderer->parts) {
      if (!traced(part)) continue;
      const std::vector<Vertex>& vertices = part.mesh->Vertices();
      positions.resize(vertices.size());
      normals.resize(vertices.size());
      for (size_t v = 0; v < vertices.size(); ++v) {
        const Vertex& vx = vertices[v];
        glm::mat4 m(0.0f);
        float total = 0.0f;
        for (int k = 0; k < 4; ++k) {
          const float w = vx.weights[k];
          const float j = vx.joints[k];
          // NaN weights fail the first test, NaN joints the second.
          if (!(w > 0.0f) || !(j >= 0.0f && j < static_cast<float>(jointCount))) continue;
          m += s.joints[static_cast<size_t>(j)] * w;
          total += w;
        }
        if (!(total > 0.0f)) m = jointCount > 0 ? s.joints[0] : glm::mat4(1.0f);
        positions[v] = glm::vec3(m * glm::vec4(vx.position, 1.0f));
        normals[v] = glm::mat3(m) * vx.normal;
      }
      const MeshBvh b = BuildMeshBvh(*part.mesh, positions, normals);
      if (b.boundsMin.x > b.boundsMax.x) continue;
      addInstance(glm::mat4(1.0f), glm::mat4(1.0f), b.root, MaterialIndex(*part.material), b.boundsMin, b.boundsMax, 0);
    }
  }

  instances_.resize(count);
  boxMins_.resize(count);
  boxMaxs_.resize(count);
  instanceMesh_.resize(count);
  instanceCount_ = static_cast<uint32_t>(count);
  BuildTlas(boxMins_, boxMaxs_);

  // The hash over the instances resumes from its state after the last unchanged one.
  const size_t unchanged = std::min(firstChanged, count);
  uint64_t hash = unchanged == 0 ? kFnvOffsetBasis : hashAfter_[unchanged - 1];
  hashAfter_.resize(count);
  for (size_t i = unchanged; i < count; ++i) {
    const RtInstance& instance = instances_[i];
    HashMatrix(hash, instance.objectToWorld);
    hash = FnvFoldLowBytes(hash, instance.blasRoot, 4);
    hash = FnvFoldLowBytes(hash, instance.material, 4);
    hashAfter_[i] = hash;
  }
  for (const Skinned& s : skinned) {
    for (const glm::mat4& m : s.joints) HashMatrix(hash, m);
  }
  if (!materials_.empty()) HashQuantized(hash, &materials_[0].baseColor.x, materials_.size() * 16, 10000.0);
  const bool changed = hash != hash_;
  hash_ = hash;
  return changed;
}

std::vector<GpuLight> RayScene::CollectLights(const Scene& scene) {
  std::vector<GpuLight> list;
  for (Entity e : scene.registry.View<WorldTransform, Light>()) {
    const Light& light = scene.registry.Get<Light>(e);
    if (light.type == LightKind::Sun) continue;
    const glm::mat4& m = scene.registry.Get<WorldTransform>(e).matrix;
    const bool area = light.type == LightKind::Area;
    const glm::vec3 color = light.color * light.intensity / ((area ? 1.0f : 4.0f) * std::numbers::pi_v<float>);
    // The raster frame's range rule, so a lamp reaches as far in traced rays as on screen.
    const float range = LightRange(light.range, color, 0.003f);
    // A lamp that is no number would turn every ray it lights, and the probes after them, into NaN.
    if (!Finite(glm::vec3(m[3])) || !Finite(color) || !std::isfinite(range)) continue;
    GpuLight record;
    record.posRange = glm::vec4(glm::vec3(m[3]), range);
    record.color = glm::vec4(color, 0.0f);
    const glm::vec3 axis(m * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
    const float length = glm::length(axis);
    record.dir = glm::vec4(length > 0.0f ? axis / length : glm::vec3(0.0f, 0.0f, -1.0f), 0.0f);
    record.params = {std::cos(light.outerAngle), std::cos(light.innerAngle), -1.0f, GpuLightType(light.type)};
    list.push_back(record);
  }
  return list;
}

void RayScene::Clear() {
  meshCache_.clear();
  meshNodes_.clear();
  tris_.clear();
  attrs_.clear();
  builtCount_ = 0;
  committedNodes_ = committedTris_ = 0;
  materialMap_.clear();
  materials_.clear();
  textureMap_.clear();
  textures_.clear();
  unlayered_.clear();
  textureVersion_ = 0;
  warnedLayers_ = false;
  instances_.clear();
  tlasNodes_.clear();
  tlasIndex_.clear();
  instanceCount_ = 0;
  hash_ = 0;
  boxMins_.clear();
  boxMaxs_.clear();
  instanceMesh_.clear();
  hashAfter_.clear();
  tlasMins_.clear();
  tlasMaxs_.clear();
  tlasKept_ = false;
  lastMesh_ = {};
  lastMaterial_ = {};
}

}  // namespace qv
