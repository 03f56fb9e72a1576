/*
 * Pairs a setup function, which fills the scene once, with an update function that runs each
 * frame; Stages() lists the pairs. Setups place entities by index formulas or by seeded Random
 * draws, so the order of the draws is part of the scene: adding, removing or swapping one changes
 * everything drawn after it. Updates hold no entity handles. UpdateLights and UpdateAi find their
 * entities again by walking a component pool and testing a field, castShadows or hasTarget, that
 * the setup or the navigation leaves there.
 */
#include "bench/Stages.h"

#include <cmath>
#include <memory>
#include <random>

#include <glm/vec3.hpp>

#include "bench/StageBuilding.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "sim/Navigation.h"

namespace qv::bench {
namespace {

constexpr glm::quat kNoRotation(1.0f, 0.0f, 0.0f, 0.0f);

// ---- Instancing: 20,000 boxes, one mesh, eight materials -------------------------------------

constexpr int kInstancingBoxes = 20000;
// The smallest square grid that holds the boxes: 141 x 141 is 19,881, 142 x 142 is 20,164. The box
// count must not exceed this square, or the surplus is never placed.
constexpr int kInstancingColumns = 142;

void SetUpInstancing(Scene& scene) {
  scene.settings.fogDensity = 0.006f;
  AddFloor(scene, 90.0f, MakeMaterial({0.45f, 0.46f, 0.48f}, 0.9f, 0.0f));
  AddSun(scene, {-0.4f, -0.8f, -0.3f}, 4.0f);
  auto box = Mesh::MakeBox(glm::vec3(0.4f), 0.5f);
  std::shared_ptr<Material> materials[8];
  // Hues are an eighth of the circle apart; materials 0, 3 and 6 are metallic.
  for (int m = 0; m < 8; ++m) materials[m] = MakeMaterial(Hue(m * 0.125f), 0.5f, m % 3 == 0 ? 1.0f : 0.0f);
  Random random(1);
  for (int r = 0; r < kInstancingColumns; ++r) {
    // The second condition stops at exactly 20,000 boxes: row 140 gets 120 of them and row 141
    // none.
    for (int c = 0; c < kInstancingColumns && r * kInstancingColumns + c < kInstancingBoxes; ++c) {
      // One of three heights: the boxes float at 0.4, 1.2 or 2.0 m.
      const float y = std::floor(3.0f * random.Next()) * 0.8f + 0.4f;
      // A 1.2 m pitch leaves 0.4 m between the 0.8 m boxes. The grid spans -85.2 to 84 m, inside
      // the floor's 90 m half size.
      const glm::vec3 position((c - 71) * 1.2f, y, (r - 71) * 1.2f);
      // Since 7 and 8 share no factor, any eight neighbours in a row use all eight materials, so
      // equal materials are not adjacent in creation order.
      AddMesh(scene, "Box", position, box, materials[(7 * c + 3 * r) % 8]);
    }
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 100.0f});
}

// ---- Draw calls: 3,000 objects with meshes of their own --------------------------------------

void SetUpDrawCalls(Scene& scene) {
  AddFloor(scene, 70.0f, MakeMaterial({0.4f, 0.42f, 0.45f}, 0.9f, 0.0f));
  AddSun(scene, {0.3f, -0.85f, -0.4f}, 4.0f);
  Random random(2);
  std::vector<std::shared_ptr<Material>> materials;
  // Three draws per material, in the order metallic, roughness, hue. About 30 % come out metallic,
  // and roughness lies in 0.2 to 0.9.
  for (int m = 0; m < 64; ++m) {
    const float metallic = random.Next() < 0.3f ? 1.0f : 0.0f;
    const float roughness = 0.2f + 0.7f * random.Next();
    materials.push_back(MakeMaterial(Hue(random.Next()), roughness, metallic));
  }
  // Six draws per object, each stored in its own variable because C++ does not fix the order in
  // which function arguments are evaluated. Spheres use just c of the three sizes, yet a and b are
  // still drawn, so every object takes the same share of the sequence.
  for (int j = 0; j < 3000; ++j) {
    const float a = 0.2f + 0.6f * random.Next();
    const float b = 0.2f + 1.5f * random.Next();
    const float c = 0.2f + 0.6f * random.Next();
    const float pz = (random.Next() - 0.5f) * 120.0f;
    const float px = (random.Next() - 0.5f) * 120.0f;
    const float half = random.Next() * 6.283f * 0.5f;
    // A quaternion about the Y axis takes the cosine and sine of half the turn, which is why the
    // angle was halved above.
    const glm::quat yaw(std::cos(half), 0.0f, std::sin(half), 0.0f);
    // Every fourth object is a sphere; each stands on the floor.
    const bool sphere = j % 4 == 0;
    // The mesh is made inside the loop on purpose: sharing one between objects would let them be
    // instanced and defeat the stage.
    auto mesh = sphere ? Mesh::MakeSphere(c, 24, 12) : Mesh::MakeBox(glm::vec3(c, b, a), 0.5f);
    AddMesh(scene, "Unique", {px, sphere ? c : b, pz}, std::move(mesh), materials[j % 64], yaw);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 80.0f});
}

// ---- Lights: 1,000 small point lights, 8 moving shadowed lamps, 400 pillars at night ---------

void SetUpLights(Scene& scene) {
  // A nearly black sky, weak ambient light and no sun leave the point lights to do the lighting.
  WorldSettings& world = scene.settings;
  world.skyZenith = {0.01f, 0.01f, 0.03f};
  world.skyHorizon = {0.03f, 0.03f, 0.06f};
  world.ground = {0.02f, 0.02f, 0.02f};
  world.ambient = 0.05f;
  AddFloor(scene, 60.0f, MakeMaterial({0.5f, 0.5f, 0.52f}, 0.6f, 0.0f));
  auto stone = MakeMaterial({0.7f, 0.68f, 0.65f}, 0.7f, 0.0f);
  auto pillar = Mesh::MakeBox({0.35f, 1.5f, 0.35f}, 0.5f);
  for (int r = 0; r < 20; ++r) {
    // Centred on the origin, the pillars span -47.5 to 47.5 m both ways; a centre at 1.5 m puts
    // their feet at y = 0.
    for (int c = 0; c < 20; ++c) AddMesh(scene, "Pillar", {(c - 9.5f) * 5.0f, 1.5f, (r - 9.5f) * 5.0f}, pillar, stone);
  }
  for (int i = 0; i < 1000; ++i) {
    Transform transform;
    // Forty columns by 25 rows. Light 45 is column 5, row 1: x = -36.25, z = -44.
    transform.position = {((i % 40) - 19.5f) * 2.5f, 0.35f, ((i / 40) - 12) * 4.0f};
    Entity entity = scene.CreateEntity("Light", transform);
    Light light;
    light.type = LightKind::Point;
    // The hue runs far past 1 (136.863 for the last light) and relies on Hue wrapping it; the
    // 0.137 step keeps neighbours different in colour.
    light.color = Hue(i * 0.137f);
    light.intensity = 25.0f;
    light.range = 4.0f;
    // UpdateLights tells lamps from grid lights by this flag alone, so a grid light that cast
    // shadows would be pulled into the orbit.
    light.castShadows = false;
    scene.registry.Emplace<Light>(entity, light);
  }
  for (int k = 0; k < 8; ++k) {
    // No position is given here: UpdateLights sets it from the first frame on.
    Entity entity = scene.CreateEntity("Lamp");
    Light lamp;
    lamp.type = LightKind::Point;
    lamp.color = {1.0f, 0.8f, 0.6f};
    lamp.intensity = 600.0f;
    lamp.range = 16.0f;
    lamp.castShadows = true;
    scene.registry.Emplace<Light>(entity, lamp);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 70.0f});
}

// Moves the shadowed lamps on widening circles, then the camera. Positions follow from the time
// alone, so a given time gives the same picture.
void UpdateLights(StageContext& context) {
  Registry& registry = context.scene.registry;
  if (const Storage<Light>* lights = registry.FindPool<Light>()) {
    // Newest first, as the storage is walked everywhere: the lamps are met before the grid.
    int k = 0;
    // Testing before decrementing visits Size() - 1 down to 0 without the unsigned index wrapping,
    // and an empty pool runs no pass.
    for (std::size_t position = lights->Size(); position-- > 0;) {
      const Entity entity = lights->At(position);
      Transform* transform = registry.TryGet<Transform>(entity);
      if (!transform || !lights->AtPosition(position).castShadows) continue;
      // Lamps start about an eighth of a turn apart and move at 0.5 rad/s. At 4 s lamp 2 is at
      // 1.57 + 2 = 3.57 rad on a circle of 16 m.
      const float angle = 0.785f * k + 0.5f * context.time;
      const float radius = 3.0f * k + 10.0f;
      transform->position = {std::cos(angle) * radius, 2.2f, std::sin(angle) * radius};
      // Counts lamps moved, not lights visited, so skipped lights leave no gaps in the spacing.
      ++k;
    }
  }
  Orbit(context.camera, context.time, glm::vec3(0.0f), 34.0f, 9.0f, 0.1f);
}

// ---- Physics: 2,000 crates falling into a walled pit -----------------------------------------

void SetUpPhysics(Scene& scene) {
  AddFloor(scene, 40.0f, MakeMaterial({0.45f, 0.46f, 0.48f}, 0.9f, 0.0f));
  AddSun(scene, {-0.3f, -0.85f, -0.4f}, 4.0f);
  auto wall = MakeMaterial({0.6f, 0.58f, 0.55f}, 0.8f, 0.0f);
  // The four walls stand 12 m from the centre and are 1 m thick, so the pit is 23 m wide inside
  // and 4 m deep.
  AddBody(scene, "Wall", {0.0f, 2.0f, -12.0f}, {12.0f, 2.0f, 0.5f}, wall, BodyType::Static);
  AddBody(scene, "Wall", {0.0f, 2.0f, 12.0f}, {12.0f, 2.0f, 0.5f}, wall, BodyType::Static);
  AddBody(scene, "Wall", {-12.0f, 2.0f, 0.0f}, {0.5f, 2.0f, 12.0f}, wall, BodyType::Static);
  AddBody(scene, "Wall", {12.0f, 2.0f, 0.0f}, {0.5f, 2.0f, 12.0f}, wall, BodyType::Static);
  const glm::vec3 half(0.35f);
  auto crate = Mesh::MakeBox(half, 0.5f);
  std::shared_ptr<Material> materials[6];
  for (int m = 0; m < 6; ++m) materials[m] = MakeMaterial(Hue(m / 6.0f), 0.5f, 0.0f);
  // Scales the axis (1, 2, 3) to unit length, as 1 + 4 + 9 = 14; otherwise the quaternions below
  // would not be rotations.
  const float k = 1.0f / std::sqrt(14.0f);
  for (int j = 0; j < 2000; ++j) {
    // Twenty layers of 10 x 10 crates, with odd layers shifted by 0.3 m. Crate 257 is in layer 2,
    // column 7, row 5: position (2.25, 4.7, 0.45).
    const int layer = j / 100;
    const glm::vec3 position(((j % 10) - 4.5f) * 0.9f + (layer % 2) * 0.3f, layer * 0.85f + 3.0f,
                             (((j / 10) % 10) - 4.5f) * 0.9f);
    // A turn of 0.37 j rad about (1, 2, 3) / sqrt(14), so the crates tumble as they land.
    const float h = 0.37f * j * 0.5f;
    const float s = std::sin(h);
    const glm::quat rotation(std::cos(h), s * k, 2.0f * s * k, 3.0f * s * k);
    // All crates share one mesh, passed in so that AddBody does not build 2,000 equal boxes.
    AddBody(scene, "Crate", position, half, materials[j % 6], BodyType::Dynamic, rotation, crate);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 30.0f});
}

// ---- Navmesh AI: 300 crowd agents re-planning across a maze ----------------------------------

void SetUpAi(Scene& scene) {
  AddFloor(scene, 40.0f, MakeMaterial({0.42f, 0.44f, 0.4f}, 0.9f, 0.0f));
  AddSun(scene, {0.4f, -0.8f, -0.3f}, 4.0f);
  Random random(5);
  auto wall = MakeMaterial({0.62f, 0.6f, 0.56f}, 0.8f, 0.0f);
  for (int i = 0; i < 90; ++i) {
    // The first draw picks whether the 5 m wall runs along X or Z; the next two place its centre
    // within 35 m of the origin.
    const glm::vec3 half = random.Next() < 0.5f ? glm::vec3(2.5f, 1.0f, 0.3f) : glm::vec3(0.3f, 1.0f, 2.5f);
    const float x = (random.Next() - 0.5f) * 70.0f;
    const float z = (random.Next() - 0.5f) * 70.0f;
    AddBody(scene, "Wall", {x, 1.0f, z}, half, wall, BodyType::Static);
  }
  auto body = Mesh::MakeBox({0.3f, 0.85f, 0.3f}, 0.5f);
  auto orange = MakeMaterial({0.9f, 0.4f, 0.15f}, 0.5f, 0.0f, {0.3f, 0.08f, 0.0f});
  for (int i = 0; i < 300; ++i) {
    // Here z is drawn before x, the reverse of the walls; swapping them would move every agent.
    const float z = (random.Next() - 0.5f) * 70.0f;
    const float x = (random.Next() - 0.5f) * 70.0f;
    const float speed = 2.5f + 1.5f * random.Next();
    // Agents come from AddMesh, so they get no physics body and are moved as NavAgents.
    Entity entity = AddMesh(scene, "Agent", {x, 0.85f, z}, body, orange);
    NavAgent agent;
    agent.radius = 0.35f;
    agent.height = 1.8f;
    agent.speed = speed;
    agent.acceleration = 10.0f;
    scene.registry.Emplace<NavAgent>(entity, agent);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 45.0f});
}

// The targets' generator lives for the process; re-seeding at frame 0 makes every run of the
// stage replay the same targets.
Random& TargetRandom() {
  // This seed has no effect on a stage that starts at frame 0, where UpdateAi replaces it before
  // the first draw.
  static Random random(std::mt19937::default_seed);
  return random;
}

// Gives each agent without a target a new random one, then moves the camera. Re-seeding must come
// before the loop, since agents already draw at frame 0.
void UpdateAi(StageContext& context) {
  Random& random = TargetRandom();
  if (context.frame == 0) random.Engine().seed(7);
  Registry& registry = context.scene.registry;
  if (const Storage<NavAgent>* agents = registry.FindPool<NavAgent>()) {
    for (std::size_t position = agents->Size(); position-- > 0;) {
      if (agents->AtPosition(position).hasTarget) continue;
      // Agents still under way take no draws, so who gets which target depends on the order of
      // arrival. The first number becomes z and the second x, each from -34 up to 34.
      const float u1 = random.Next();
      const float u2 = random.Next();
      // No navigation-mesh point near it: the agent draws again next frame.
      context.navigation.MoveTo(context.scene, agents->At(position), {68.0f * u2 - 34.0f, 0.0f, 68.0f * u1 - 34.0f});
    }
  }
  Orbit(context.camera, context.time, glm::vec3(0.0f), 42.0f, 28.0f, 0.1f);
}

// ---- Particles: 30 emitters on a ring, ~90,000 live particles --------------------------------

void SetUpParticles(Scene& scene) {
  scene.settings.ambient = 0.25f;
  AddFloor(scene, 40.0f, MakeMaterial({0.3f, 0.3f, 0.32f}, 0.9f, 0.0f));
  AddSun(scene, {0.2f, -0.9f, -0.3f}, 1.5f);
  for (int i = 0; i < 30; ++i) {
    const float angle = (i / 30.0f) * 6.283f;
    Transform transform;
    transform.position = {std::cos(angle) * 14.0f, 0.2f, std::sin(angle) * 14.0f};
    Entity entity = scene.CreateEntity("Emitter", transform);
    const glm::vec3 hue = Hue(i / 30.0f);
    ParticleEmitter emitter;
    // 2,000 particles a second living about 1.5 s make 3,000 per emitter and 90,000 over 30
    // emitters. Keep rate x life below maxParticles when changing either.
    emitter.rate = 2000.0f;
    emitter.burst = 0;
    emitter.life = 1.5f;
    emitter.lifeRandom = 0.3f;
    emitter.speed = 6.0f;
    emitter.speedRandom = 0.3f;
    emitter.spread = 20.0f;
    emitter.gravity = 0.4f;
    emitter.drag = 0.5f;
    emitter.colorStart = glm::vec4(hue, 1.0f);
    // Fades to a darker shade of the same hue at zero alpha.
    emitter.colorEnd = glm::vec4(0.3f * hue, 0.0f);
    emitter.sizeStart = 0.15f;
    emitter.sizeEnd = 0.5f;
    // Even emitters add their light, odd ones are sorted and blended.
    emitter.additive = i % 2 == 0;
    emitter.brightness = emitter.additive ? 2.0f : 1.0f;
    emitter.lit = -1;
    emitter.emitting = true;
    emitter.maxParticles = 4000;
    scene.registry.Emplace<ParticleEmitter>(entity, emitter);
  }
  AddPlayerStart(scene, {0.0f, 0.0f, 40.0f});
}

/// A stage whose update only orbits the camera.
std::function<void(StageContext&)> OrbitOnly(glm::vec3 center, float radius, float height, float speed) {
  // Captures by value, because the function outlives this call and its parameters.
  return [=](StageContext& context) { Orbit(context.camera, context.time, center, radius, height, speed); };
}

}  // namespace

// The counts in the descriptions are plain text, not taken from the setups, so change both
// together.
std::vector<Stage> Stages() {
  std::vector<Stage> stages;
  stages.push_back({"instancing", "Instancing", "20,000 boxes sharing one mesh, sun shadows on", SetUpInstancing,
                    OrbitOnly({0.0f, 0.0f, 0.0f}, 70.0f, 30.0f, 0.12f)});
  stages.push_back({"drawcalls", "Draw calls", "3,000 unique meshes (no instancing), sun shadows on", SetUpDrawCalls,
                    OrbitOnly({0.0f, 0.0f, 0.0f}, 45.0f, 14.0f, 0.15f)});
  stages.push_back({"lights", "Lights", "1,000 point lights + 8 moving shadowed lamps among 400 pillars, night",
                    SetUpLights, UpdateLights});
  // The description names the physics engine the runtime actually uses.
  stages.push_back({"physics", "Physics", "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)", SetUpPhysics,
                    OrbitOnly({0.0f, 3.0f, 0.0f}, 26.0f, 12.0f, 0.15f)});
  stages.push_back({"ai", "Navmesh AI", "300 Detour crowd agents re-planning across a maze", SetUpAi, UpdateAi});
  stages.push_back({"particles", "Particles", "30 emitters, ~90,000 live particles (additive + sorted alpha)",
                    SetUpParticles, OrbitOnly({0.0f, 4.0f, 0.0f}, 26.0f, 8.0f, 0.12f)});
  return stages;
}

}  // namespace qv::bench
