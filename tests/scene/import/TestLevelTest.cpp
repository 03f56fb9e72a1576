// The built-in test level, as listed.
#include <gtest/gtest.h>

#include <map>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/TestLevel.h"

namespace qv {
namespace {

// Checks BuildTestLevel from the outside: each test fills its own Scene, then reads the registry
// back through entity names and components. The first test settles the overall shape: how many
// entities carry each name, how many own each component, and that the named ones are unscaled
// roots. The second leans on that, taking Transform positions directly as world positions while it
// compares heights, bodies, materials and directions.
TEST(TestLevel, BuildsTheListedEntities) {
  Scene scene;
  scene.CreateEntity("Leftover");
  BuildTestLevel(scene);
  EXPECT_EQ(scene.levelName, "Built-in test level");
  // "Leftover" is neither counted here nor among the expected names, so BuildTestLevel has to
  // empty the scene before adding its own entities.
  EXPECT_EQ(scene.registry.Size(), 43u);

  std::map<std::string, int> names;
  for (Entity e : scene.registry.View<NameComponent>()) {
    ++names[scene.registry.Get<NameComponent>(e).name];
    EXPECT_EQ(scene.registry.TryGet<Parent>(e), nullptr);
    EXPECT_EQ(scene.registry.Get<Transform>(e).scale, glm::vec3(1.0f));
  }
  const std::map<std::string, int> expected = {
      {"Floor", 1}, {"Wall_N", 1}, {"Wall_S", 1}, {"Wall_E", 1}, {"Wall_W", 1}, {"Stair", 10}, {"Platform", 1},
      {"Ramp", 1},  {"Pillar", 6}, {"Crate", 10}, {"Ball", 5},   {"Sun", 1},    {"Lamp", 3},   {"PlayerStart", 1}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(scene.registry.Count<MeshRenderer>(), 38u);
  EXPECT_EQ(scene.registry.Count<PhysicsBody>(), 38u);
  EXPECT_EQ(scene.registry.Count<Light>(), 4u);
  EXPECT_EQ(scene.registry.Count<PlayerStart>(), 1u);
  EXPECT_EQ(scene.registry.Get<Transform>(scene.FindEntity("PlayerStart")).position, glm::vec3(0, 0, 10));
}

TEST(TestLevel, GeometryBodiesAndSharedMaterials) {
  Scene scene;
  BuildTestLevel(scene);
  auto& reg = scene.registry;
  // Adds the mesh's local upper bound to the entity's height. That equals the world top only
  // without rotation, scale or parent, so use it just for upright pieces such as the stairs and
  // the platform.
  auto top = [&](Entity e) {
    const auto& r = reg.Get<MeshRenderer>(e);
    return reg.Get<Transform>(e).position.y + r.parts[0].mesh->BoundsMax().y;
  };

  float lastStairTop = 0, platformTop = top(scene.FindEntity("Platform"));
  std::map<float, int> crateRows;
  std::shared_ptr<Material> crateMaterial, stairMaterial;
  for (Entity e : reg.View<NameComponent>()) {
    const std::string& name = reg.Get<NameComponent>(e).name;
    const PhysicsBody* body = reg.TryGet<PhysicsBody>(e);
    if (name == "Stair") {
      lastStairTop = std::max(lastStairTop, top(e));
      stairMaterial = reg.Get<MeshRenderer>(e).parts[0].material;
    }
    if (name == "Crate") {
      ++crateRows[reg.Get<Transform>(e).position.y];
      EXPECT_EQ(body->type, BodyType::Dynamic);
      EXPECT_EQ(body->shape, BodyShape::Box);
      EXPECT_FLOAT_EQ(body->mass, 50.0f);
      // The first crate has nothing to compare with; each later one must hold the same Material
      // pointer as the crate before it, which ties all of them to one object.
      if (crateMaterial) {
        EXPECT_EQ(reg.Get<MeshRenderer>(e).parts[0].material, crateMaterial);
      }
      crateMaterial = reg.Get<MeshRenderer>(e).parts[0].material;
    }
    if (name == "Floor") {
      EXPECT_EQ(body->type, BodyType::Static);
      EXPECT_EQ(body->shape, BodyShape::Mesh);
      EXPECT_FLOAT_EQ(body->mass, 8 * 30 * 0.5f * 30 * 50);
    }
    if (name == "Ball") {
      EXPECT_EQ(body->shape, BodyShape::Sphere);
      EXPECT_FLOAT_EQ(body->mass, 10.0f);
      EXPECT_FLOAT_EQ(body->restitution, 0.5f);
      // Recovers the ball's index from its place in the row, x = -2 + 1.2 * i; rounding absorbs
      // float error. A ball at x = 1.6 gives 3.6 / 1.2 = 3, which is odd and so fully metallic.
      int i = static_cast<int>(std::lround((reg.Get<Transform>(e).position.x + 2) / 1.2f));
      EXPECT_EQ(reg.Get<MeshRenderer>(e).parts[0].material->metallic, i % 2 ? 1.0f : 0.0f) << i;
    }
  }
  EXPECT_FLOAT_EQ(lastStairTop, 2.0f);
  EXPECT_FLOAT_EQ(platformTop, 2.0f);
  // Crates and stairs share material C; the pyramid has rows of 4, 3, 2 and 1.
  EXPECT_EQ(crateMaterial, stairMaterial);
  // The float keys are compared exactly, which works because halves have exact binary values.
  EXPECT_EQ(crateRows, (std::map<float, int>{{0.5f, 4}, {1.5f, 3}, {2.5f, 2}, {3.5f, 1}}));
  EXPECT_EQ(crateMaterial->baseColor, glm::vec4(1.0f));  // grid: the colour is in the texture
  ASSERT_TRUE(crateMaterial->baseColorTexture);

  // The ramp's near end meets the platform's top edge, its far end reaches the floor.
  Entity ramp = scene.FindEntity("Ramp");
  glm::mat4 m = reg.Get<Transform>(ramp).Matrix();
  // Two points on the ramp's local centre line, 7.4 apart. Taking the max and min below keeps the
  // checks independent of which local end the rotation raises.
  glm::vec3 nearEnd = glm::vec3(m * glm::vec4(0, 0.1f, 3.7f, 1)), farEnd = glm::vec3(m * glm::vec4(0, 0.1f, -3.7f, 1));
  EXPECT_NEAR(std::max(nearEnd.y, farEnd.y), 2.0f, 0.05f);
  EXPECT_NEAR(std::max(nearEnd.z, farEnd.z), -16.0f, 0.05f);
  EXPECT_NEAR(std::min(nearEnd.y, farEnd.y), 0.0f, 0.05f);

  // The sun shines down along -Z of its rotation, from (0.45, 0.8, 0.35).
  glm::vec3 z = reg.Get<Transform>(scene.FindEntity("Sun")).rotation * glm::vec3(0, 0, 1);
  // A rotated unit axis keeps length 1, while this vector is about 0.98 long, so it has to be
  // normalized before the two can be compared.
  glm::vec3 d = glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f));
  EXPECT_NEAR(glm::length(z - d), 0.0f, 1e-5f);
  const Light& sun = reg.Get<Light>(scene.FindEntity("Sun"));
  EXPECT_EQ(sun.type, LightKind::Sun);
  EXPECT_FLOAT_EQ(sun.intensity, 4.0f);
}

}  // namespace
}  // namespace qv
