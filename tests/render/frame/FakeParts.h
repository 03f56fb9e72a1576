#pragma once
// Mesh parts for the frame core's tests without the render library: a fake mesh or material is
// an address the frame core never looks behind, and `Describe` answers for it from a table, as
// a renderer's DescribePart does. Ids are given by the test, so an order by id can be made to
// differ from the order of addresses.
#include <cstdint>
#include <map>
#include <memory>

#include <glm/vec3.hpp>

#include "render/frame/DrawItems.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"

namespace qv::test {

class FakeParts {
 public:
  FakeParts() { tables_ = this; }
  ~FakeParts() { tables_ = nullptr; }
  FakeParts(const FakeParts&) = delete;
  FakeParts& operator=(const FakeParts&) = delete;

  /// A mesh of a box of these half extents around the origin.
  std::shared_ptr<Mesh> MakeMesh(glm::vec3 halfExtents, uint32_t id, uint32_t indexCount = 36, uint32_t firstIndex = 0,
                                 uint32_t baseVertex = 0) {
    auto mesh = Fake<Mesh>();
    PartShape& shape = meshes_[mesh.get()];
    shape.boundsMin = -halfExtents;
    shape.boundsMax = halfExtents;
    shape.meshId = id;
    shape.indexCount = indexCount;
    shape.firstIndex = firstIndex;
    shape.baseVertex = baseVertex;
    return mesh;
  }
  std::shared_ptr<Material> MakeMaterial(uint32_t id, bool transparent = false) {
    auto material = Fake<Material>();
    materials_[material.get()] = {id, transparent};
    return material;
  }

  void SetId(const std::shared_ptr<Mesh>& mesh, uint32_t id) { meshes_.at(mesh.get()).meshId = id; }
  void SetClusterCount(const std::shared_ptr<Mesh>& mesh, uint32_t count) {
    meshes_.at(mesh.get()).clusterCount = count;
  }
  void SetId(const std::shared_ptr<Material>& material, uint32_t id) { materials_.at(material.get()).id = id; }

  /// The DescribePart of the fakes made by the living FakeParts.
  static PartShape Describe(const MeshPart& part) {
    PartShape shape;
    if (part.mesh) {
      shape = tables_->meshes_.at(part.mesh.get());
      shape.hasMesh = true;
    }
    if (part.material) {
      const MaterialEntry& entry = tables_->materials_.at(part.material.get());
      shape.materialId = entry.id;
      shape.transparent = entry.transparent;
    }
    return shape;
  }

 private:
  struct MaterialEntry {
    uint32_t id = 0;
    bool transparent = false;
  };

  // Owns a byte whose address stands for the resource; never dereferenced as one.
  template <class T>
  static std::shared_ptr<T> Fake() {
    auto owner = std::make_shared<char>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
  }

  static inline FakeParts* tables_ = nullptr;
  std::map<const void*, PartShape> meshes_;
  std::map<const void*, MaterialEntry> materials_;
};

/// An entity at `position` drawing `mesh` with the default material.
inline Entity AddMeshEntity(Scene& scene, glm::vec3 position, std::shared_ptr<Mesh> mesh) {
  const Entity e = scene.CreateEntity("caster", Transform{position});
  MeshRenderer renderer;
  renderer.parts.push_back({std::move(mesh), nullptr});
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  return e;
}

}  // namespace qv::test
