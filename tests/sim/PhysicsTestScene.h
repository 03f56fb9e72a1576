#pragma once
// A scene and a physics world with helpers that build a body in one line.
#include <btBulletDynamicsCommon.h>

#include "scene/Scene.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"

namespace qv::test {

/// A body whose collider is a box of the given full size (a default sprite's collider is a
/// unit cube; the scale stretches it).
inline Entity AddBoxBody(Scene& scene, const char* name, BodyType type, const glm::vec3& position,
                         const glm::vec3& size = glm::vec3(1.0f)) {
  const Entity entity = scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), size});
  scene.registry.Emplace<Sprite>(entity);
  PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
  body.type = type;
  body.shape = BodyShape::Box;
  return entity;
}

struct PhysicsTestScene {
  Scene scene;
  PhysicsWorld world;
  CharacterInput input;

  Entity AddBox(const char* name, BodyType type, const glm::vec3& position, const glm::vec3& size = glm::vec3(1.0f)) {
    return AddBoxBody(scene, name, type, position, size);
  }
  /// A static floor whose top is at y = 0.
  Entity AddFloor() { return AddBox("Floor", BodyType::Static, {0, -0.5f, 0}, {40, 1, 40}); }

  void Build() { world.StartLevel(scene); }
  void Frames(int count, float dt = kFixedStep) {
    for (int i = 0; i < count; ++i) {
      scene.UpdateWorldTransforms();
      world.Step(dt, scene, input);
    }
  }

  btRigidBody* Body(Entity entity) {
    const BodyRecord* record = world.FindBody(entity);
    BodySlot* slot = record ? world.ImplForTests().Slot(record->bodyId) : nullptr;
    return slot ? slot->body.get() : nullptr;
  }
  glm::vec3 Velocity(Entity entity) { return ToGlm(Body(entity)->getLinearVelocity()); }
  void SetVelocity(Entity entity, const glm::vec3& velocity) {
    Body(entity)->setLinearVelocity(ToBt(velocity));
    Body(entity)->activate(true);
  }
  glm::vec3 Position(Entity entity) { return scene.registry.Get<Transform>(entity).position; }
  /// Contact points Bullet holds between all bodies now.
  int ContactPoints() {
    btDispatcher& dispatcher = *world.ImplForTests().dispatcher;
    int points = 0;
    for (int i = 0; i < dispatcher.getNumManifolds(); ++i)
      points += dispatcher.getManifoldByIndexInternal(i)->getNumContacts();
    return points;
  }
};

}  // namespace qv::test
