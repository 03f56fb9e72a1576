#pragma once
// One peer of a networked game with its own running level: a scene with two replicated dynamic
// boxes, "Crate" and "Barrel", physics, running scripts and the service. Each tick is one
// application frame's network step of 1/60 s.
#include <string>
#include <vector>

#include "net/Net.h"
#include "net/NetImpl.h"
#include "scene/GameplayComponents.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"
#include "tests/net/NetTestSupport.h"

namespace qv::test {

struct LevelPeer : Tickable {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  GameContext context;
  Net net;
  LocalPlayerState local;
  std::vector<NetEvent> events;
  Entity crate = kNullEntity;
  Entity barrel = kNullEntity;
  float dt = 1.0f / 60.0f;
  std::string assets = "assets";  // where the default avatar model is looked for

  LevelPeer() {
    net.ImplForTests().lanPort = 0;
    crate = Box("Crate", {0, 0.5f, 0});
    barrel = Box("Barrel", {3, 0.5f, 0});
  }
  ~LevelPeer() override { net.Leave(); }

  Entity Box(const char* name, const glm::vec3& at) {
    const Entity e = scene.CreateEntity(name, Transform{at, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
    scene.registry.Emplace<Sprite>(e);
    scene.registry.Emplace<MeshRenderer>(e);
    auto& body = scene.registry.Emplace<PhysicsBody>(e);
    body.type = BodyType::Dynamic;
    body.shape = BodyShape::Box;
    scene.registry.Emplace<Replicated>(e, Replicated{0, name, {}, false});
    return e;
  }
  void Start(const char* file = "arena.glb") {
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    context.services.scene = &scene;
    context.services.physics = &physics;
    scripts.StartLevel(context);
    net.StartLevel(scene, physics, scripts, file, assets);
  }
  void Tick() override {
    net.Update(dt, local);
    scene.UpdateWorldTransforms();
    for (auto& e : net.TakeEvents()) events.push_back(std::move(e));
  }
  Net::Impl& Impl() { return net.ImplForTests(); }
  glm::vec3 Position(Entity e) const { return scene.registry.Get<Transform>(e).position; }
};

}  // namespace qv::test
