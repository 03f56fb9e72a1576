// The Vulkan renderer drawing a scene: the shared mesh buffers, the particle free list, the
// material and texture tables, the render targets, and whole frames recorded under validation
// (lights, draw items, instancing, glass, mirrors, sprites, the environment).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtx/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/frame/FrameLights.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "render/core/Texture.h"
#include "tests/support/BakedFiles.h"
#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

class LevelDraw : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    StartPlainLevel();
    // Draw counts below are the main pass's alone.
    renderer_->settings.ssao = false;
  }
};

TEST_F(LevelDraw, MeshesAreUploadedOncePerLevelIntoTheSharedBuffers) {
  const auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  const auto sphere = Mesh::MakeSphere(1.0f, 8, 4);
  const VkRenderer::GpuMesh first = renderer_->MeshFor(box);
  const VkRenderer::GpuMesh again = renderer_->MeshFor(box);
  EXPECT_EQ(again.firstIndex, first.firstIndex);
  EXPECT_EQ(renderer_->UsedVertices(), 24u);
  const VkRenderer::GpuMesh second = renderer_->MeshFor(sphere);
  EXPECT_EQ(second.baseVertex, 24);
  EXPECT_EQ(second.firstIndex, 36u);
  EXPECT_EQ(renderer_->VertexBuffer().size, 4194304u);  // the floor

  // A mesh larger than the buffer doubles it past what it needs; the old one goes later.
  std::vector<Vertex> many(60000);
  std::vector<uint32_t> indices(60000);
  for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
  const auto large = std::make_shared<Mesh>(std::move(many), std::move(indices));
  renderer_->MeshFor(large);
  EXPECT_EQ(renderer_->VertexBuffer().size, 2u * (24u + sphere->Vertices().size() + 60000u) * sizeof(Vertex));

  // With clusters the used indices advance by the mesh's and its clusters'.
  const auto clustered = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  clustered->SetClusters({Cluster{}, Cluster{}}, std::vector<uint32_t>(12, 0u));
  const uint32_t before = renderer_->UsedIndices();
  const VkRenderer::GpuMesh c = renderer_->MeshFor(clustered);
  EXPECT_EQ(renderer_->UsedIndices(), before + 36u + 12u);
  EXPECT_EQ(c.clusterCount, 2u);
  // A cluster reaching past its index data leaves the mesh without clusters: it draws whole.
  const auto overreaching = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  Cluster past{};
  past.firstIndex = 6;
  past.indexCount = 12;
  overreaching->SetClusters({past}, std::vector<uint32_t>(12, 0u));
  EXPECT_EQ(renderer_->MeshFor(overreaching).clusterCount, 0u);

  renderer_->StartLevel();
  EXPECT_EQ(renderer_->MeshFor(sphere).baseVertex, 0);
  EXPECT_EQ(renderer_->MeshFor(box).baseVertex, static_cast<int32_t>(sphere->Vertices().size()));
}

TEST_F(LevelDraw, BrokenMeshDataIsRefusedWithAWarningInsteadOfReadingPastTheBuffers) {
  std::vector<Vertex> three(3);
  const auto outside = std::make_shared<Mesh>(three, std::vector<uint32_t>{0, 1, 7});
  test::CaptureStderr log;
  EXPECT_EQ(renderer_->MeshFor(outside).indexCount, 0u);
  EXPECT_EQ(renderer_->MeshFor(outside).indexCount, 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("has indices past its 3 vertices: not drawn"), std::string::npos) << text;
  EXPECT_EQ(text.find("not drawn"), text.rfind("not drawn")) << "warned once";
  EXPECT_EQ(renderer_->UsedVertices(), 0u);
}

TEST_F(LevelDraw, ParticleRangesAreTakenFirstFitAndTheBufferGrowsWhenNoneFits) {
  const uint32_t capacity = renderer_->ParticleCapacity();
  EXPECT_EQ(renderer_->AllocParticles(100), 0u);
  EXPECT_EQ(renderer_->AllocParticles(capacity - 100), 100u);
  EXPECT_TRUE(renderer_->ParticleFreeList().empty());  // an exactly used range goes
  EXPECT_EQ(renderer_->AllocParticles(10), capacity);  // grows: the old capacity
  const uint32_t grown = std::max(2 * capacity, capacity + 10 + uint32_t{ParticleRangeAllocator::kGrowthSlack});
  EXPECT_EQ(renderer_->ParticleCapacity(), grown);
  ASSERT_EQ(renderer_->ParticleFreeList().size(), 1u);
  EXPECT_EQ(renderer_->ParticleFreeList()[0].first, capacity + 10);
  EXPECT_EQ(renderer_->ParticleFreeList()[0].count, grown - capacity - 10);
}

TEST_F(LevelDraw, MaterialsAndNearestTwinsKeepTheirSlots) {
  EXPECT_EQ(renderer_->MaterialIndex(nullptr), 0u);
  const auto red = std::make_shared<Material>();
  const uint32_t index = renderer_->MaterialIndex(red);
  EXPECT_GT(index, 0u);
  EXPECT_EQ(renderer_->MaterialIndex(red), index);
  EXPECT_EQ(renderer_->NearestTextureIndex(-1), -1);
  const int twin = renderer_->NearestTextureIndex(0);
  EXPECT_GE(twin, static_cast<int>(VkRenderer::kFixedTextureSlots));
  EXPECT_EQ(renderer_->NearestTextureIndex(0), twin);
}

TEST_F(LevelDraw, TargetsFollowTheOutputAndTheRenderScaleOnlyWithTaa) {
  Scene scene;
  Frame(scene);
  EXPECT_EQ(renderer_->RenderSize().width, 320u);
  EXPECT_EQ(renderer_->Bloom().Down().size(), vk::BloomLevels({320, 200}).size());
  renderer_->settings.render_scale = 0.5f;
  Frame(scene);
  EXPECT_EQ(renderer_->RenderSize().width, 320u) << "without TAA the scale is 1";
  renderer_->settings.aa = AntiAliasing::Taa;
  Frame(scene);
  EXPECT_EQ(renderer_->RenderSize().width, 160u);
  EXPECT_EQ(renderer_->RenderSize().height, 100u);
  EXPECT_EQ(renderer_->LitColor().width, 160u);
  renderer_->settings.render_scale = 1.0f;
  Frame(scene);
  EXPECT_EQ(renderer_->LitColor().width, 320u);
}

TEST_F(LevelDraw, TheFirstSunLightsTheFrameAndLampRangesFollowTheSharedRule) {
  Scene scene;
  AddLight(scene, LightKind::Sun, {1.0f, 0.5f, 0.25f}, 2.0f);
  AddLight(scene, LightKind::Sun, {0.0f, 1.0f, 0.0f}, 9.0f);
  struct Row {
    LightKind type;
    glm::vec3 color;
    float intensity;
    float range;  // metres, as the OpenGL frame's list computes it
  };
  const Row rows[] = {
      {LightKind::Point, glm::vec3(1.0f), 1.0f, 5.150322f},     // 1 / (4 pi) over 0.003
      {LightKind::Spot, {0.0f, 4.0f, 0.0f}, 1.0f, 10.300644f},  // brightest channel
      {LightKind::Area, glm::vec3(1.0f), 1.0f, 10.300644f},     // / pi
      {LightKind::Point, glm::vec3(1.0f), 1e7f, 150.0f},        // clamped
      {LightKind::Point, glm::vec3(0.01f), 1.0f, 1.0f},
  };
  for (const Row& row : rows) AddLight(scene, row.type, row.color, row.intensity, {0.0f, 1.0f, 0.0f});
  // A lamp with a broken position would turn every lit pixel NaN: it is skipped.
  AddLight(scene, LightKind::Point, glm::vec3(1.0f), 1.0f, {NAN, 0.0f, 0.0f});
  Frame(scene);
  // "First" is the registry's order, which the OpenGL frame walks too.
  Entity firstSun = kNullEntity;
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    if (scene.registry.Get<Light>(e).type == LightKind::Sun) {
      firstSun = e;
      break;
    }
  }
  const Light& sun = scene.registry.Get<Light>(firstSun);
  EXPECT_TRUE(renderer_->Sun().present);
  EXPECT_EQ(renderer_->Sun().color, sun.color * sun.intensity);
  ASSERT_EQ(renderer_->LightList().size(), std::size(rows));
  const FrameLights gl =
      GatherFrameLights(scene, FrustumPlanes(Camera{}.Projection(1.6f) * Camera{}.View()), Camera{}.position, {});
  ASSERT_EQ(gl.list.size(), std::size(rows));
  std::vector<float> expected, ranges;
  for (size_t i = 0; i < std::size(rows); ++i) {
    expected.push_back(rows[i].range);
    ranges.push_back(renderer_->LightList()[i].posRange.w);
    EXPECT_EQ(renderer_->LightList()[i].posRange.w, gl.list[i].posRange.w) << i;
  }
  std::sort(expected.begin(), expected.end());
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size(); ++i) EXPECT_NEAR(ranges[i], expected[i], 1e-3f) << i;
  EXPECT_EQ(renderer_->Report().stats.lights, std::size(rows) + 1);
}

TEST_F(LevelDraw, ObjectsAtRestGetAStaticIdOnTheirThirtiethFrameAndDeformingOnesNever) {
  Scene scene;
  const auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  const Entity still = Box(scene, "Still", {-1.0f, 0.0f, 0.0f}, box);
  const Entity morphing = Box(scene, "Morphing", {1.0f, 0.0f, 0.0f}, box);
  scene.registry.Emplace<MorphWeights>(morphing);
  for (int frame = 1; frame <= 31; ++frame) {
    Frame(scene);
    const MotionHistory* history = renderer_->History(still);
    ASSERT_NE(history, nullptr);
    // Frame 1 stores the matrix; frames 2 to 31 count 1 to 30.
    EXPECT_EQ(history->stableFrames == 30, frame >= 31) << frame;
    EXPECT_EQ(renderer_->History(morphing)->stableFrames, 0);
  }
  const int32_t id = renderer_->History(still)->staticId;
  EXPECT_GT(id, 0);
  scene.registry.Get<Transform>(still).position.x += 0.5f;
  Frame(scene);
  EXPECT_EQ(renderer_->History(still)->stableFrames, 0);

  // A new object taking a removed one's entity index starts a history of its own, even where
  // the removed one stood still long enough for an id.
  for (int frame = 0; frame < 30; ++frame) Frame(scene);
  ASSERT_EQ(renderer_->History(still)->stableFrames, 30);
  const glm::vec3 at = scene.registry.Get<Transform>(still).position;
  scene.registry.Destroy(still);
  const Entity reborn = Box(scene, "Reborn", at, box);
  ASSERT_EQ(EntityIndex(reborn), EntityIndex(still));
  Frame(scene);
  EXPECT_EQ(renderer_->History(still), nullptr);
  ASSERT_NE(renderer_->History(reborn), nullptr);
  EXPECT_EQ(renderer_->History(reborn)->stableFrames, 0);
  for (const DrawItem& item : renderer_->Gathered().items)
    EXPECT_LT(renderer_->History(item.entity)->stableFrames, MotionHistory::kStableFrames);
}

TEST_F(LevelDraw, FarObjectsDrawTheirCoarserLevelOfDetail) {
  Scene scene;
  const auto fine = Mesh::MakeSphere(1.0f, 32, 16);
  const auto coarse = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  const Entity e = Box(scene, "Statue", {0.0f, 0.0f, 2.0f}, fine);
  scene.registry.Get<MeshRenderer>(e).InsertLod({{{coarse, nullptr}}, 0.25f});
  const auto drawn = [this] {
    EXPECT_EQ(renderer_->Gathered().items.size(), 1u);
    return renderer_->Gathered().items.empty() ? nullptr : (*renderer_->Gathered().items[0].parts)[0].mesh.get();
  };
  Frame(scene);
  EXPECT_EQ(drawn(), fine.get());
  scene.registry.Get<Transform>(e).position.z = -200.0f;
  Frame(scene);
  EXPECT_EQ(drawn(), coarse.get());
  EXPECT_EQ(renderer_->Report().stats.lod_reduced, 1u);
  renderer_->settings.lods = false;
  Frame(scene);
  EXPECT_EQ(drawn(), fine.get());

  // The lod_bias setting divides the screen size the levels are chosen by, as in the OpenGL
  // renderer: 4 takes the coarse level already where the statue covers much of the view.
  renderer_->settings.lods = true;
  scene.registry.Get<Transform>(e).position.z = 2.0f;
  struct Row {
    float bias;
    const Mesh* expected;
  };
  for (const Row& row : {Row{1.0f, fine.get()}, Row{4.0f, coarse.get()}, Row{0.25f, fine.get()}}) {
    renderer_->settings.lod_bias = row.bias;
    Frame(scene);
    EXPECT_EQ(drawn(), row.expected) << "lod_bias " << row.bias;
  }
}

TEST_F(LevelDraw, EqualNeighboursDrawAsOneInstancedRunUnlessOneHasShapeKeys) {
  Scene scene;
  const auto box = Mesh::MakeBox(glm::vec3(0.3f), 1.0f);
  const auto material = std::make_shared<Material>();
  Box(scene, "A", {-1.0f, 0.0f, 0.0f}, box, material);
  const Entity b = Box(scene, "B", {0.0f, 0.0f, 0.0f}, box, material);
  Box(scene, "C", {1.0f, 0.0f, 0.0f}, box, material);
  Frame(scene);
  EXPECT_EQ(renderer_->Report().stats.instanced, 3u);
  EXPECT_EQ(renderer_->Report().stats.draws, 1u);

  // Shape keys: a keyed mesh draws alone, its neighbours still together.
  const auto keyed = Mesh::MakeBox(glm::vec3(0.3f), 1.0f);
  keyed->SetMorphTargets({std::vector<glm::vec3>(24, glm::vec3(0.1f))}, {});
  scene.registry.Get<MeshRenderer>(b).parts[0].mesh = keyed;
  scene.registry.Emplace<MorphWeights>(b).defaults = {1.0f};
  Frame(scene);
  EXPECT_EQ(renderer_->Report().stats.instanced, 2u);
  EXPECT_EQ(renderer_->Report().stats.draws, 2u);
  ASSERT_EQ(renderer_->MorphDraws().size(), 1u);
  EXPECT_EQ(renderer_->MorphDraws()[0].count, 1u);

  // With ambient occlusion on, the depth pre-pass draws the same runs once more and the main
  // pass keeps its depth.
  renderer_->settings.ssao = true;
  Frame(scene);
  EXPECT_TRUE(renderer_->Counts().depthPrepass);
  EXPECT_EQ(renderer_->Report().stats.draws, 4u);
  EXPECT_EQ(renderer_->Report().stats.instanced, 4u);
}

// Runs of different meshes are one indirect draw while they cull alike: in a depth-only pass
// whatever their materials, in the lit pass while they share one (its variants take the material
// from the draw, as OpenGL's runs do). Every instance still shows its own batch's material.
TEST_F(LevelDraw, RunsOfManyMeshesAreOneIndirectDrawPerCullingAndLitMaterial) {
  struct Row {
    glm::vec3 color;
    float x;
    int pixelX;  // the box's centre in the 320 x 200 picture from the origin, 60 degrees high
  };
  const Row rows[] = {
      {{1.0f, 0.0f, 0.0f}, -2.0f, 91}, {{0.0f, 1.0f, 0.0f}, 0.0f, 160}, {{0.0f, 0.0f, 1.0f}, 2.0f, 229}};
  Camera camera;
  camera.position = glm::vec3(0.0f);
  camera.fov = 60.0f;
  struct Case {
    const char* name;
    bool oneMaterial;  // the red one for all three meshes
    bool greenDoubleSided;
    bool prepass;  // ambient occlusion on: the depth pre-pass draws the runs first
    uint32_t draws;
  };
  for (const Case& c : {Case{"a material each", false, false, false, 3u}, Case{"one material", true, false, false, 1u},
                        Case{"a material each, pre-pass", false, false, true, 1u + 3u},
                        Case{"the middle one culls none, pre-pass", false, true, true, 3u + 3u}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    std::shared_ptr<Material> shared;
    for (const Row& row : rows) {
      std::shared_ptr<Material> material = c.oneMaterial ? shared : nullptr;
      if (!material) {
        material = std::make_shared<Material>();
        material->baseColor = glm::vec4(row.color, 1.0f);
        material->emissive = row.color * 0.5f;
        material->doubleSided = c.greenDoubleSided && row.color.g > 0.0f;
        shared = material;
      }
      const auto mesh = Mesh::MakeBox(glm::vec3(0.5f + 0.01f * row.x), 1.0f);  // a mesh of its own
      Box(scene, "Box", {row.x, 0.0f, -5.0f}, mesh, material);
      Box(scene, "Twin", {row.x, -1.5f, -5.0f}, mesh, material);
    }
    renderer_->settings.ssao = c.prepass;
    const std::vector<uint8_t> pixels = Picture(scene, camera);
    EXPECT_EQ(renderer_->Counts().depthPrepass, c.prepass);
    EXPECT_EQ(renderer_->Report().stats.draws, c.draws);
    EXPECT_EQ(renderer_->Report().stats.instanced, c.prepass ? 12u : 6u);  // counted in each pass
    ASSERT_EQ(pixels.size(), 320u * 200u * 3u);
    for (const Row& row : rows) {
      const size_t at = (100u * 320u + static_cast<size_t>(row.pixelX)) * 3u;
      const int own = c.oneMaterial || row.color.r > 0.0f ? 0 : row.color.g > 0.0f ? 1 : 2;
      for (int channel = 0; channel < 3; ++channel) {
        if (channel != own) {
          EXPECT_GT(pixels[at + own], pixels[at + channel] + 60)
              << "box at x " << row.x << ": " << int{pixels[at]} << " " << int{pixels[at + 1]} << " "
              << int{pixels[at + 2]};
        }
      }
    }
  }
}

TEST_F(LevelDraw, TheEightStrongestShapeKeysDraw) {
  Scene scene;
  const auto keyed = Mesh::MakeBox(glm::vec3(0.3f), 1.0f);
  keyed->SetMorphTargets(std::vector<std::vector<glm::vec3>>(10, std::vector<glm::vec3>(24, glm::vec3(0.01f))), {});
  const Entity e = Box(scene, "Face", {0.0f, 0.0f, 0.0f}, keyed);
  scene.registry.Emplace<MorphWeights>(e).defaults = {0.1f, -0.9f, 0.2f, 0.8f, 0.3f, 0.7f, 0.05f, 0.6f, -0.5f, 0.4f};
  Frame(scene);
  ASSERT_EQ(renderer_->MorphDraws().size(), 1u);
  const VkRenderer::MorphDraw& draw = renderer_->MorphDraws()[0];
  EXPECT_EQ(draw.count, 8u);
  std::vector<int> targets(draw.target, draw.target + 8);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9}));  // 0.1 and 0.05 drop out
}

TEST_F(LevelDraw, AShapeKeyedMeshAppearingMidRunGrowsTheMorphBufferWithoutValidationMessages) {
  Scene scene;
  auto keyed = [](float size, int segments) {
    auto mesh = Mesh::MakeSphere(size, segments, segments / 2);
    // 40 keys x vertices x 2 vec4: the second mesh outgrows the buffer the first one made.
    mesh->SetMorphTargets(
        std::vector<std::vector<glm::vec3>>(40, std::vector<glm::vec3>(mesh->Vertices().size(), glm::vec3(0.01f))), {});
    return mesh;
  };
  const Entity first = Box(scene, "First", {-1.0f, 0.0f, 0.0f}, keyed(0.5f, 32));
  scene.registry.Emplace<MorphWeights>(first).defaults = std::vector<float>(40, 0.5f);
  for (int frame = 1; frame <= 24; ++frame) {
    if (frame == 20) {
      const Entity second = Box(scene, "Second", {1.0f, 0.0f, 0.0f}, keyed(0.4f, 96));
      scene.registry.Emplace<MorphWeights>(second).defaults = std::vector<float>(40, 0.5f);
    }
    Frame(scene);
  }
  EXPECT_EQ(renderer_->MorphDraws().size(), 2u);
  EXPECT_GT(renderer_->MorphBuffer().size, 4194304u) << "the second mesh grew the buffer";
  // The fixture fails the test on any validation message.
}

TEST_F(LevelDraw, OnlyAFrameWithGlassInViewCopiesTheSceneColourOnce) {
  Scene scene;
  const auto box = Mesh::MakeBox(glm::vec3(0.3f), 1.0f);
  Box(scene, "Opaque", {0.0f, 0.0f, 0.0f}, box);
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().colorCopies, 0u);
  const auto glass = std::make_shared<Material>();
  glass->transmission = 0.9f;  // opaque alpha mode: still blended
  const auto blend = std::make_shared<Material>();
  blend->alphaMode = AlphaMode::Blend;
  Box(scene, "Glass1", {-1.0f, 0.0f, 1.0f}, box, glass);
  Box(scene, "Glass2", {1.0f, 0.0f, 1.0f}, box, glass);
  Box(scene, "Tinted", {0.0f, 0.0f, 2.0f}, box, blend);
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().colorCopies, 1u);
  const std::vector<uint32_t>& transparent = renderer_->TransparentOrder();
  ASSERT_EQ(transparent.size(), 3u);
  EXPECT_EQ(test::OpaqueListed(*renderer_), 1u);
  // Farthest first.
  const std::vector<DrawItem>& items = renderer_->Gathered().items;
  EXPECT_GE(items[transparent[0]].cameraDistance2, items[transparent[2]].cameraDistance2);
}

TEST_F(LevelDraw, TheNearestMirrorReflectsEverythingButItself) {
  Scene scene;
  const auto plate = Mesh::MakeBox(glm::vec3(1.0f, 1.0f, 0.01f), 1.0f);
  const auto mirrorMaterial = std::make_shared<Material>();
  const auto farMaterial = std::make_shared<Material>();
  const Entity mirror = Box(scene, "Mirror", {0.0f, 1.5f, -3.0f}, plate, mirrorMaterial);
  scene.registry.Emplace<Mirror>(mirror);
  const Entity far = Box(scene, "FarMirror", {3.0f, 1.5f, -9.0f}, plate, farMaterial);
  scene.registry.Emplace<Mirror>(far);
  // Scaled to nothing along its normal's axes: no plane, never chosen.
  const Entity flat = Box(scene, "Flat", {0.0f, 1.5f, -1.0f}, plate);
  scene.registry.Emplace<Mirror>(flat);
  scene.registry.Get<Transform>(flat).scale = glm::vec3(0.0f);
  Box(scene, "Crate", {0.0f, 0.5f, 0.0f}, Mesh::MakeBox(glm::vec3(0.3f), 1.0f));
  Frame(scene);
  EXPECT_EQ(renderer_->Mirror().entity, mirror);
  EXPECT_NEAR(renderer_->Mirror().plane.z, 1.0f, 1e-5f);
  // Reflected: the crate and the flat plate in front of the mirror (one indirect draw). Not the
  // mirror itself, and not the far mirror behind its plane.
  EXPECT_EQ(renderer_->Counts().mirrorItems, 2u);
  const auto& table = renderer_->MaterialTable();
  EXPECT_EQ(table[renderer_->MaterialIndex(mirrorMaterial)].params3.z, 1.0f);
  EXPECT_EQ(table[renderer_->MaterialIndex(farMaterial)].params3.z, 0.0f);
  renderer_->settings.ssr = false;
  Frame(scene);
  EXPECT_EQ(renderer_->Mirror().entity, kNullEntity);
}

TEST_F(LevelDraw, AMirrorJustBehindTheCameraLeavesTheReflectionToTheOneInViewAndAFlatOneIsToldOnce) {
  Scene scene;
  const auto plate = Mesh::MakeBox(glm::vec3(1.0f, 1.0f, 0.01f), 1.0f);
  const Entity inView = Box(scene, "Mirror", {0.0f, 1.5f, -3.0f}, plate);
  scene.registry.Emplace<Mirror>(inView);
  // Its bounding sphere reaches past the camera (at z = 5), its thin box does not: out of view.
  const Entity behind = Box(scene, "Behind", {0.0f, 1.5f, 5.4f}, plate);
  scene.registry.Emplace<Mirror>(behind);
  const Entity flat = Box(scene, "Flat", {0.0f, 1.5f, -1.0f}, plate);
  scene.registry.Emplace<Mirror>(flat);
  scene.registry.Get<Transform>(flat).scale = glm::vec3(0.0f);
  test::CaptureStderr log;
  Frame(scene);
  Frame(scene);
  EXPECT_EQ(renderer_->Mirror().entity, inView);
  const std::string text = log.Text();
  const std::string warning = "\"Flat\" is a mirror without a plane (scaled to nothing): not reflecting";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "once, not every frame";
}

TEST_F(LevelDraw, SpritesSortByLayerThenOrderThenFarthestFirst) {
  Scene scene;
  auto sprite = [&](const char* name, float z, int layer, int order) {
    Transform t;
    t.position = {0.0f, 1.5f, z};
    const Entity e = scene.CreateEntity(name, t);
    Sprite& s = scene.registry.Emplace<Sprite>(e);
    s.layer = layer;
    s.order = order;
    return e;
  };
  sprite("NearTop", 2.0f, 1, 0);
  sprite("Far", -8.0f, 0, 0);
  sprite("Near", 2.0f, 0, 0);
  sprite("Ordered", -8.0f, 0, 1);
  sprite("Invisible", 0.0f, 0, 0);
  scene.registry.Get<Sprite>(scene.FindEntity("Invisible")).color.a = 0.0f;
  Frame(scene);
  std::vector<int> layers, orders;
  std::vector<float> depths;
  for (const auto& draw : renderer_->Sprites()) {
    layers.push_back(draw.sprite->layer);
    orders.push_back(draw.sprite->order);
    depths.push_back(draw.depth);
  }
  EXPECT_EQ(layers, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(orders, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_GT(depths[0], depths[1]);  // within layer 0, order 0: the far one first
  EXPECT_EQ(renderer_->Report().stats.sprites, 4u);
}

// The lit surfaces share one pipeline for draws with and without depth writes, set as each
// binds. What draws after them shows it: a cut-out sprite behind a box is hidden where the box
// wrote depth (opaque, with or without the pre-pass's depth; glass) and shows through a blended
// box, which writes none.
TEST_F(LevelDraw, OnlyBlendedSurfacesLeaveTheSpritesBehindThemVisible) {
  Scene scene;
  Transform at;
  at.position = {0.0f, 1.7f, -3.0f};
  const Entity behind = scene.CreateEntity("Behind", at);
  Sprite& sprite = scene.registry.Emplace<Sprite>(behind);
  sprite.size = {4.0f, 4.0f};
  sprite.color = {1.0f, 0.0f, 0.0f, 1.0f};
  sprite.brightness = 4.0f;
  sprite.cutout = true;
  const auto material = std::make_shared<Material>();
  material->baseColor = {0.0f, 0.0f, 1.0f, 0.5f};
  Box(scene, "Front", {0.0f, 1.7f, 2.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f), material);
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  renderer_->settings.bloom = false;
  renderer_->settings.ssr = false;
  const auto centreRed = [&](bool spriteShown) {
    scene.registry.Get<Sprite>(behind).visible = spriteShown;
    const std::vector<uint8_t> pixels = Picture(scene, Camera{});
    const size_t centre = (static_cast<size_t>(200 / 2) * 320 + 320 / 2) * 3;
    return pixels.size() > centre ? static_cast<int>(pixels[centre]) : -1;
  };
  struct Row {
    const char* surface;
    AlphaMode mode;
    float transmission;
    bool ssao;  // the pre-pass then fills the depth and the opaque draws only test it
    bool spriteShows;
  };
  for (const Row& row :
       {Row{"opaque", AlphaMode::Opaque, 0.0f, false, false},
        Row{"opaque after the pre-pass", AlphaMode::Opaque, 0.0f, true, false},
        Row{"glass", AlphaMode::Opaque, 0.9f, false, false}, Row{"blended", AlphaMode::Blend, 0.0f, false, true}}) {
    material->alphaMode = row.mode;
    material->transmission = row.transmission;
    renderer_->settings.ssao = row.ssao;
    const int without = centreRed(false);
    const int with = centreRed(true);
    ASSERT_GE(without, 0) << row.surface;
    if (row.spriteShows) {
      EXPECT_GT(with, without + 40) << row.surface;
    } else {
      EXPECT_NEAR(with, without, 2) << row.surface;
    }
  }
}

TEST_F(LevelDraw, TheSkyFillsThePixelsNoOpaqueSurfaceCoversAndLiesUnderBlendedOnes) {
  Scene scene;
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  renderer_->settings.bloom = false;
  renderer_->settings.ssr = false;
  renderer_->settings.volumetrics = false;
  const size_t centre = (static_cast<size_t>(200 / 2) * 320 + 320 / 2) * 3;
  const auto centreOf = [&](const std::vector<uint8_t>& pixels) {
    return pixels.size() > centre + 2 ? glm::ivec3(pixels[centre], pixels[centre + 1], pixels[centre + 2])
                                      : glm::ivec3(-1000);
  };
  const glm::ivec3 sky = centreOf(Picture(scene, Camera{}));
  ASSERT_GE(sky.r, 0);
  const auto material = std::make_shared<Material>();
  Box(scene, "Box", {0.0f, 1.7f, 2.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f), material);
  struct Row {
    const char* surface;
    AlphaMode mode;
    float alpha;
    bool ssao;  // the pre-pass then fills the depth before the sky is drawn
    bool skyShows;
  };
  for (const Row& row : {Row{"opaque", AlphaMode::Opaque, 1.0f, false, false},
                         Row{"opaque after the pre-pass", AlphaMode::Opaque, 1.0f, true, false},
                         Row{"cut away", AlphaMode::Mask, 0.2f, false, true},
                         Row{"cut away after the pre-pass", AlphaMode::Mask, 0.2f, true, true},
                         Row{"blended", AlphaMode::Blend, 0.5f, false, false}}) {
    material->baseColor = {1.0f, 0.0f, 0.0f, row.alpha};
    material->alphaMode = row.mode;
    renderer_->settings.ssao = row.ssao;
    Picture(scene, Camera{});  // a frame for the exposure to settle on the new picture
    const glm::ivec3 seen = centreOf(Picture(scene, Camera{}));
    const int difference = std::max({std::abs(seen.r - sky.r), std::abs(seen.g - sky.g), std::abs(seen.b - sky.b)});
    if (row.skyShows) {
      EXPECT_LE(difference, 3) << row.surface;
    } else {
      EXPECT_GT(difference, 10) << row.surface;
    }
  }
}

// The opaque list's instanced runs draw with variants of the lit pipeline that leave out the
// vertex outputs their material and the frame cannot use (a normal map's tangent, the lightmap
// UV, the motion of a still frame, the area-light path and the lamp shadows of a frame without
// them). Through TAA, which reprojects its history by the motion, each picture must be the full
// pipeline's, byte for byte: a normal-mapped box beside a plain one under a point light, still,
// with a box or the camera moving, over a lightmapped floor, with an area light added, and with
// the lamp casting no shadow.
TEST_F(LevelDraw, LitVariantsDrawWhatTheFullPipelineDraws) {
  test::TempDir dir;
  const std::string lightmap = test::WriteHdr(dir, "lm.hdr", 2, 2, {0.0f, 2.0f, 1.0f}).string();
  Scene scene;
  std::vector<Vertex> vertices = Mesh::MakeBox({3.0f, 0.1f, 3.0f}, 1.0f)->Vertices();
  for (Vertex& v : vertices) v.lightmapUv = v.uv;
  const auto floorMaterial = std::make_shared<Material>();
  floorMaterial->baseColor = {0.6f, 0.6f, 0.6f, 1.0f};
  Box(scene, "Floor", {0.0f, -0.1f, 0.0f},
      std::make_shared<Mesh>(std::move(vertices), Mesh::MakeBox({3.0f, 0.1f, 3.0f}, 1.0f)->Indices()), floorMaterial);
  const auto plain = std::make_shared<Material>();
  plain->baseColor = {0.7f, 0.5f, 0.3f, 1.0f};
  plain->roughness = 0.5f;
  // Stripes along u, so that a variant's UV shows.
  plain->baseColorTexture = Texture::FromPixels(
      std::vector<uint8_t>{255, 255, 255, 255, 40, 40, 40, 255, 255, 255, 255, 255, 40, 40, 40, 255}, 4, 1, true);
  Box(scene, "Plain", {-0.7f, 0.4f, 0.0f}, Mesh::MakeBox(glm::vec3(0.4f), 1.0f), plain);
  const auto bumpy = std::make_shared<Material>();
  bumpy->baseColor = {0.3f, 0.5f, 0.7f, 1.0f};
  bumpy->roughness = 0.5f;
  bumpy->normalTexture = Texture::MakeSolid({0.85f, 0.3f, 0.7f, 1.0f}, false);
  const Entity mapped = Box(scene, "Mapped", {0.7f, 0.4f, 0.0f}, Mesh::MakeBox(glm::vec3(0.4f), 1.0f), bumpy);
  Light& lamp =
      scene.registry.Get<Light>(AddLight(scene, LightKind::Point, {1.0f, 0.8f, 0.6f}, 30.0f, {1.5f, 2.0f, 1.5f}));
  lamp.range = 10.0f;

  Transform areaAt{{-1.5f, 1.5f, 1.5f}};
  areaAt.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(glm::vec3(1, -1, -1)));

  // Bits of the variants drawn: plain and normal-mapped, each leaving out kLitNoTangent (1),
  // kLitNoLightmapUv (2), kLitNoMotion (4), without an area light kLitNoAreaLights (8), and
  // without a lamp that casts a shadow kLitNoLampShadows (16).
  struct Case {
    const char* name;
    glm::vec3 boxMove, cameraMove;
    bool lightmap, areaLight, lampShadow;
    uint32_t plainVariant, mappedVariant;
  };
  const Case cases[] = {
      {"still", {}, {}, false, false, true, 8 + 7, 8 + 6},
      {"a box moves", {0.05f, 0.02f, 0.1f}, {}, false, false, true, 8 + 3, 8 + 2},
      {"the camera moves", {}, {0.1f, 0.05f, 0.0f}, false, false, true, 8 + 3, 8 + 2},
      {"lightmapped", {}, {}, true, false, true, 8 + 5, 8 + 4},
      {"area light", {0.05f, 0.0f, 0.0f}, {}, false, true, true, 3, 2},
      {"no lamp shadow", {0.05f, 0.0f, 0.0f}, {}, false, false, false, 16 + 8 + 3, 16 + 8 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lamp.castShadows = c.lampShadow;
    Entity areaLight{};
    if (c.areaLight) {
      areaLight = scene.CreateEntity("Area", areaAt);
      Light& area = scene.registry.Emplace<Light>(areaLight);
      area.type = LightKind::Area;
      area.intensity = 40.0f;
      area.range = 10.0f;
      area.areaWidth = area.areaHeight = 1.0f;
    }
    std::vector<uint8_t> pictures[2];
    for (const bool variants : {true, false}) {
      // Both runs start from a new level, so TAA's history and the exposure are alike in both.
      StartPlainLevel();
      renderer_->settings.aa = AntiAliasing::Taa;
      renderer_->Opaque().UseVariants(variants, true);
      scene.settings.lightmap = c.lightmap ? lightmap : "";
      scene.registry.Get<Transform>(mapped).position = {0.7f, 0.4f, 0.0f};
      Camera camera;
      camera.position = {0.0f, 1.0f, 3.5f};
      // TAA's jitter, eight frames long, is at the same step in both runs' last frame.
      for (int i = 0; i < 7; ++i) Frame(scene, camera);
      scene.registry.Get<Transform>(mapped).position += c.boxMove;
      camera.position += c.cameraMove;
      pictures[variants] = Picture(scene, camera);
      EXPECT_EQ(renderer_->Opaque().VariantsDrawn(), variants ? (1u << c.plainVariant) | (1u << c.mappedVariant) : 0u);
    }
    ASSERT_FALSE(pictures[0].empty());
    EXPECT_TRUE(pictures[0] == pictures[1]);
    if (c.areaLight) scene.registry.Destroy(areaLight);
  }
  renderer_->Opaque().UseVariants(true, true);
}

TEST_F(LevelDraw, TheEnvironmentIsRebuiltOnlyWhenItsKeyChanges) {
  Scene scene;
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().environmentBuilds, 1u);
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().environmentBuilds, 0u);
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);  // the sun is not in a gradient's key
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().environmentBuilds, 0u);
  scene.settings.skyZenith = {0.1f, 0.2f, 0.9f};
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().environmentBuilds, 1u);
  // The ambient light follows the new sky: brighter up than down for a blue zenith.
  EXPECT_GT(renderer_->AmbientAt({0.0f, 1.0f, 0.0f}).b, 0.0f);
  EXPECT_EQ(renderer_->AmbientAt(glm::vec3(0.0f)), glm::vec3(0.0f));

  scene.settings.skyTexture = "/nonexistent/sky.hdr";
  test::CaptureStderr log;
  Frame(scene);
  Frame(scene);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Could not load sky texture /nonexistent/sky.hdr - using procedural sky"), std::string::npos);
  EXPECT_EQ(text.find("Could not load"), text.rfind("Could not load")) << "one warning per settings change";
}

TEST_F(LevelDraw, ObjectsWithABrokenMatrixAreNeitherDrawnNorCrashTheFrame) {
  Scene scene;
  const Entity broken = Box(scene, "Broken", {0.0f, 0.0f, 0.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f));
  scene.registry.Get<Transform>(broken).scale = glm::vec3(NAN);
  Box(scene, "Fine", {1.0f, 0.0f, 0.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f));
  Frame(scene);
  EXPECT_EQ(test::OpaqueListed(*renderer_), 1u);
}

}  // namespace
}  // namespace qv
