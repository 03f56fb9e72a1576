#pragma once
// Breakable crates in a scene with a physics world, and a stand-in for the scripts that records
// the hooks breaking calls.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "sim/Destruction.h"
#include "sim/EntityScripts.h"
#include "tests/sim/PhysicsTestScene.h"

namespace qv::test {

/// Records the hooks instead of running scripts; destroys entities with their descendants.
struct RecordingScripts final : EntityScripts {
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  std::vector<std::pair<Entity, std::string>> calls;
  std::vector<Entity> destroyed;

  void CallFunction(Entity entity, const std::string& name) override { calls.emplace_back(entity, name); }
  void DestroyEntity(Entity entity) override {
    destroyed.push_back(entity);
    std::vector<Entity> children;
    for (Entity e : scene->registry.View<Parent>())
      if (scene->registry.Get<Parent>(e).entity == entity) children.push_back(e);
    for (Entity child : children) DestroyEntity(child);
    physics->RemoveBody(entity);
    scene->registry.Destroy(entity);
  }
};

/// A scene and physics world with breakable crates, and the scripts' calls recorded.
struct Breakables {
  Breakables() {
    SetGlObjectsEnabled(false);
    scripts.scene = &t.scene;
    scripts.physics = &t.world;
  }
  Breakables(const Breakables&) = delete;
  Breakables& operator=(const Breakables&) = delete;

  /// A box mesh of the given full size.
  static MeshRenderer BoxMesh(const glm::vec3& size) {
    MeshRenderer renderer;
    renderer.parts.push_back({Mesh::MakeBox(size * 0.5f, 1.0f), nullptr});
    return renderer;
  }

  /// A breakable crate at `position` with a 1 m box mesh and the given body.
  Entity AddCrate(const char* name, const glm::vec3& position, BodyType bodyType, float mass, float strength = 80.0f,
                  float lifetime = 10.0f, const glm::vec3& scale = glm::vec3(1.0f)) {
    const Entity crate = t.scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), scale});
    t.scene.registry.Emplace<MeshRenderer>(crate, BoxMesh(glm::vec3(1.0f)));
    PhysicsBody& body = t.scene.registry.Emplace<PhysicsBody>(crate);
    body.type = bodyType;
    body.shape = BodyShape::Box;
    body.mass = mass;
    t.scene.registry.Emplace<Breakable>(crate, Breakable{strength, lifetime, false});
    return crate;
  }
  /// A hidden piece of `crate` at a local offset, with a box mesh of `size` (none when zero).
  Entity AddPiece(Entity crate, const glm::vec3& offset, const glm::vec3& size) {
    const Entity piece = t.scene.CreateEntity("Piece", Transform{offset});
    t.scene.registry.Emplace<Parent>(piece, Parent{crate});
    if (size != glm::vec3(0.0f)) {
      MeshRenderer renderer = BoxMesh(size);
      renderer.visible = false;
      t.scene.registry.Emplace<MeshRenderer>(piece, renderer);
    }
    t.scene.registry.Emplace<BreakablePiece>(piece);
    return piece;
  }
  void Build() {
    t.scene.UpdateWorldTransforms();
    t.Build();
  }
  bool Break(Entity e, const glm::vec3& point, float impact, float now) {
    return destruction::Break(t.scene, t.world, scripts, e, point, impact, now);
  }
  std::vector<BreakRequest> Process(
      const std::vector<ImpactEvent>& impacts, float now,
      const std::function<bool(Entity)>& allow = [](Entity) { return true; }) {
    return destruction::ProcessImpacts(t.scene, t.world, scripts, impacts, now, allow);
  }
  int Hooks(Entity e) {
    int n = 0;
    for (const auto& [entity, name] : scripts.calls) n += entity == e && name == "on_break";
    return n;
  }

  PhysicsTestScene t;
  RecordingScripts scripts;
};

}  // namespace qv::test
