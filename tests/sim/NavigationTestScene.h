#pragma once
// A scene and a navigation with helpers that add a walkable floor, box bodies and agents in one
// line. Box bodies are drawn with a box mesh centred on their origin.
#include <memory>
#include <regex>
#include <string>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/Navigation.h"
#include "sim/NavigationImpl.h"

namespace qv::test {

struct NavigationTestScene {
  Scene scene;
  Navigation navigation;

  NavigationTestScene() { SetGlObjectsEnabled(false); }

  Entity AddBody(const char* name, BodyType type, const glm::vec3& position, const glm::vec3& halfExtents,
                 const glm::vec3& scale = glm::vec3(1.0f)) {
    const Entity e = scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), scale});
    scene.registry.Emplace<MeshRenderer>(e).parts.push_back({Mesh::MakeBox(halfExtents, 1.0f), nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(e);
    body.type = type;
    body.shape = BodyShape::Box;
    return e;
  }
  /// A static floor of size x size metres whose top is at y = 0, centred on the origin.
  Entity AddFloor(float size = 20.0f) {
    return AddBody("Floor", BodyType::Static, {0, -0.5f, 0}, {0.5f * size, 0.5f, 0.5f * size});
  }
  /// A static slab standing on y = 0 (x by z footprint, 2 m tall) with a script: a closable door.
  Entity AddDoor(const glm::vec3& centre, float width, float depth) {
    const Entity door = AddBody("Door", BodyType::Static, centre + glm::vec3(0, 1, 0), {0.5f * width, 1, 0.5f * depth});
    scene.registry.Emplace<Script>(door);
    return door;
  }
  Entity AddAgent(const char* name, const glm::vec3& position, float radius = 0.4f) {
    const Entity e = scene.CreateEntity(name, Transform{position});
    scene.registry.Emplace<NavAgent>(e).radius = radius;
    return e;
  }
  void MoveTo(Entity e, const glm::vec3& position) {
    scene.registry.Get<Transform>(e).position = position;
    scene.UpdateWorldTransforms();
  }

  bool Build() {
    scene.UpdateWorldTransforms();
    return navigation.Build(scene);
  }
  void Frames(int count, float dt = 1.0f / 60.0f, PhysicsWorld* physics = nullptr) {
    for (int i = 0; i < count; ++i) {
      navigation.Update(scene, physics, dt);
      scene.UpdateWorldTransforms();
    }
  }
  Navigation::Impl& Impl() { return navigation.ImplForTests(); }
  glm::vec3 WorldPosition(Entity e) const { return glm::vec3(scene.WorldMatrix(e)[3]); }
};

}  // namespace qv::test
