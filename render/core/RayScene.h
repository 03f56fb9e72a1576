#pragma once
// The level as compute shaders trace rays through it (raytrace.glsl): a two-level bounding volume
// hierarchy (one BVH per mesh in the mesh's own space, built once and cached; a top level over
// the drawn instances, rebuilt every frame), the triangles with their normals and texture
// coordinates, one record per material and a texture array holding every base-colour and
// metallic-roughness texture resampled to kTextureSize texels square. Skinned meshes are posed on
// the CPU and rebuilt every frame. A 64-bit hash of everything that changes the picture tells the
// path tracer whether the scene changed.
//
// CPU only: each renderer uploads the lists its own way (the OpenGL one through GlRayScene,
// render/GlRayScene.h).
//
//   if (rayScene.Build(scene)) { /* the picture changed */ }
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/core/Bvh.h"
#include "render/frame/GpuLight.h"

namespace qv {

class Scene;
class Mesh;
class Material;
class Texture;

// GPU records (std430, every field 32 bits wide); the shaders declare them under these names.

/// A triangle as a corner and its two edges (w 0); mesh space, world space when skinned.
struct RtTri {
  glm::vec4 v0{0.0f}, e1{0.0f}, e2{0.0f};
};
static_assert(sizeof(RtTri) == 48);

/// Corner normals with the texture coordinates packed into the spare components: n0.w = u0,
/// n1.w = v0, n2.w = u1, uv = (v1, u2, v2, 0). Normals as the mesh gives them (not renormalised).
struct RtTriAttr {
  glm::vec4 n0{0.0f}, n1{0.0f}, n2{0.0f}, uv{0.0f};
};
static_assert(sizeof(RtTriAttr) == 64);

struct RtInstance {
  glm::mat4 worldToObject{1.0f};
  glm::mat4 objectToWorld{1.0f};
  uint32_t blasRoot = 0;  // root node of the mesh BVH
  uint32_t material = 0;  // index into the materials
  uint32_t pad0 = 0, pad1 = 0;
};
static_assert(sizeof(RtInstance) == 144);

/// baseColor; emissive (rgb with its strength, w alpha cutoff); params (metallic, roughness,
/// base-colour layer or -1, alpha mode 0 opaque / 1 mask / 2 blend); flags (1 double-sided,
/// metallic-roughness layer or -1, camera cutout distance, 0).
struct RtMaterial {
  glm::vec4 baseColor{0.0f}, emissive{0.0f}, params{0.0f}, flags{0.0f};
};
static_assert(sizeof(RtMaterial) == 64);

/// A cached mesh BVH: its root node and the mesh-space box of its triangles.
struct MeshBvh {
  uint32_t root = 0;
  glm::vec3 boundsMin{0.0f};
  glm::vec3 boundsMax{0.0f};
};

/// FNV-1a 64-bit offset basis; `HashQuantized` and the byte folds continue from it.
inline constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
/// Folds `count` bytes into an FNV-1a 64-bit hash.
void HashBytes(uint64_t& hash, const void* bytes, size_t count);
/// Folds each value as llround(value x scale), a signed 64-bit integer, lowest byte first: the
/// scale says which change counts (10000: a tenth of a millimetre).
void HashQuantized(uint64_t& hash, const float* values, size_t count, double scale);

class RayScene {
 public:
  /// Texels per side of every texture layer.
  static constexpr int kTextureSize = 512;
  /// Layers beyond this (or the driver's limit, when lower) are not made: 2 MiB each.
  static constexpr int kMaxTextureLayers = 256;

  RayScene();
  ~RayScene();
  RayScene(const RayScene&) = delete;
  RayScene& operator=(const RayScene&) = delete;

  /// Rebuilds the instances, the skinned meshes and the top level from the scene. True when the
  /// scene hash changed. What did not change since the last call (instances, the hash over them,
  /// the top level) is kept rather than redone; the result is the same as from a fresh RayScene.
  bool Build(const Scene& scene);
  /// Empties every list, map and counter. Level starts, mesh-cache resets and shutdown call it.
  void Clear();

  /// The cached BVH of a mesh, built on first use. Keyed by the mesh's serial number, which is
  /// never reused, so a mesh made where a freed one lived gets its own.
  MeshBvh MeshBvhFor(const Mesh& mesh);
  /// Builds one BVH over the mesh's triangles with these vertex positions and normals and appends
  /// its triangles. Triangles with a non-finite corner are left out.
  MeshBvh BuildMeshBvh(const Mesh& mesh, std::span<const glm::vec3> positions, std::span<const glm::vec3> normals);
  /// The top level over instance boxes. Boxes the same to the bit as last time keep the tree.
  void BuildTlas(std::span<const glm::vec3> mins, std::span<const glm::vec3> maxs);
  /// The material's index, its record refreshed on every call.
  uint32_t MaterialIndex(const Material& material);
  /// The texture's layer (-1 without one). A new texture is appended; beyond the layer limit it
  /// gets -1 (one warning).
  int TextureLayer(const std::shared_ptr<Texture>& texture);
  /// One light record per point, spot and area light in view order (the sun travels as
  /// uniforms); the range cutoff is a fixed 0.003.
  static std::vector<GpuLight> CollectLights(const Scene& scene);

  /// The driver's array layer limit; the OpenGL upload reads it, tests lower it.
  void SetMaxTextureLayers(int layers) { maxLayers_ = layers; }

  // The lists as built, for the uploads and the Vulkan renderer.
  const std::vector<BvhNode>& MeshNodes() const { return meshNodes_; }
  const std::vector<RtTri>& Triangles() const { return tris_; }
  const std::vector<RtTriAttr>& TriangleAttributes() const { return attrs_; }
  const std::vector<RtInstance>& Instances() const { return instances_; }
  const std::vector<BvhNode>& TopNodes() const { return tlasNodes_; }
  const std::vector<uint32_t>& TopIndices() const { return tlasIndex_; }
  const std::vector<RtMaterial>& Materials() const { return materials_; }
  const std::vector<std::shared_ptr<Texture>>& Textures() const { return textures_; }
  uint32_t InstanceCount() const { return instanceCount_; }
  uint32_t BuiltCount() const { return builtCount_; }
  uint32_t TextureVersion() const { return textureVersion_; }
  uint64_t Hash() const { return hash_; }
  size_t CommittedNodes() const { return committedNodes_; }
  size_t CommittedTriangles() const { return committedTris_; }

 protected:
  // The OpenGL upload (GlRayScene) reads the lists and what is committed of them.
  void TruncateToCommitted();

  std::unordered_map<uint32_t, MeshBvh> meshCache_;  // by Mesh::Id()
  std::vector<BvhNode> meshNodes_;
  std::vector<RtTri> tris_;
  std::vector<RtTriAttr> attrs_;
  uint32_t builtCount_ = 0;
  size_t committedNodes_ = 0;
  size_t committedTris_ = 0;
  std::unordered_map<uint32_t, uint32_t> materialMap_;  // by Material::Id()
  std::vector<RtMaterial> materials_;
  std::unordered_map<const Texture*, int> textureMap_;  // the list below keeps each alive
  std::vector<std::shared_ptr<Texture>> textures_;
  std::vector<std::shared_ptr<Texture>> unlayered_;  // beyond the layer limit
  uint32_t textureVersion_ = 0;
  std::vector<RtInstance> instances_;
  std::vector<BvhNode> tlasNodes_;
  std::vector<uint32_t> tlasIndex_;
  uint32_t instanceCount_ = 0;
  uint64_t hash_ = 0;
  int maxLayers_ = kMaxTextureLayers;
  bool warnedLayers_ = false;
  // The instance boxes of the last Build, one per instance.
  std::vector<glm::vec3> boxMins_, boxMaxs_;
  // What the last Build and BuildTlas left, so the next call redoes only what changed. Clear
  // forgets all of it.
  std::vector<uint32_t> instanceMesh_;          // per instance: its Mesh::Id, 0 when posed
  std::vector<uint64_t> hashAfter_;             // the scene hash after each instance
  std::vector<glm::vec3> tlasMins_, tlasMaxs_;  // the boxes the top level was built over
  bool tlasKept_ = false;
  struct {
    uint32_t id = 0;  // Mesh::Id, 0 for none
    MeshBvh bvh;
  } lastMesh_;
  struct {
    uint32_t id = 0;  // Material::Id, 0 for none
    uint32_t index = 0;
  } lastMaterial_;
};

}  // namespace qv
