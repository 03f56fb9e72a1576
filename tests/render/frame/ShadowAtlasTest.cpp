// The local shadow atlas without a GPU: which lights get tiles, how tiles are kept, taken over
// and reset, the tile views, and when a tile's cached picture is drawn again.
#include <gtest/gtest.h>

#include <set>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"
#include "render/frame/ShadowAtlas.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/frame/FakeParts.h"

namespace qv {
namespace {

GpuLight PointAt(glm::vec3 p, float range = 10.0f) {
  GpuLight light;
  light.posRange = glm::vec4(p, range);
  light.dir = glm::vec4(0, 0, -1, 0);
  light.params = {0.7f, 0.9f, -1.0f, GpuLight::kPoint};
  return light;
}

ShadowCandidate Candidate(uint32_t entity, uint64_t index, bool spot, float distance) {
  return {static_cast<Entity>(entity), index, static_cast<uint8_t>(spot ? 1 : 0), distance, 0.5f};
}

// 64 spot lights, entities 10..73, filling the atlas in frame 1: spot i in tile i.
std::vector<GpuLight> FillWithSpots(ShadowAtlas& atlas) {
  std::vector<GpuLight> spots(64, PointAt({0, 0, 0}));
  std::vector<ShadowCandidate> candidates;
  for (uint32_t i = 0; i < 64; ++i) {
    spots[i].params.w = GpuLight::kSpot;
    candidates.push_back(Candidate(10 + i, i, true, float(i)));
  }
  atlas.Assign(spots, candidates, 1);
  return spots;
}

TEST(ShadowAtlas, NearestLightsFirstAndALaterSpotStillFits) {
  std::vector<GpuLight> lights;
  std::vector<ShadowCandidate> candidates;
  // Eleven point lights, the 11th the farthest of them, and a spot farther still.
  for (uint32_t i = 0; i < 11; ++i) {
    lights.push_back(PointAt({float(i), 0, 0}));
    candidates.push_back(Candidate(100 + i, i, false, 10.0f - i));  // listed far to near
  }
  lights.push_back(PointAt({0, 5, 0}));
  lights.back().params.w = GpuLight::kSpot;
  candidates.push_back(Candidate(200, 11, true, 50.0f));

  ShadowAtlas atlas;
  atlas.Assign(lights, candidates, 1);
  EXPECT_EQ(lights[0].params.z, -1.0f) << "the farthest point light gets nothing";
  std::set<int> firsts;
  for (uint32_t i = 1; i < 11; ++i) {
    EXPECT_GE(lights[i].params.z, 0.0f);
    firsts.insert(static_cast<int>(lights[i].params.z));
  }
  EXPECT_EQ(firsts.size(), 10u);
  EXPECT_GE(lights[11].params.z, 60.0f) << "the spot takes one of the four tiles left";
  EXPECT_EQ(atlas.TilesInUse().size(), 61u);
  // Candidate order: the nearest light's six faces come first.
  EXPECT_EQ(atlas.TilesInUse()[0].key, ShadowAtlas::LightKey(static_cast<Entity>(110)));
  EXPECT_EQ(atlas.TilesInUse()[5].key, ShadowAtlas::LightKey(static_cast<Entity>(110)) + 5);
}

TEST(ShadowAtlas, ALightKeepsItsTilesAndAFaceCountChangeReallocates) {
  std::vector<GpuLight> lights = {PointAt({0, 0, 0}), PointAt({3, 0, 0})};
  std::vector<ShadowCandidate> candidates = {Candidate(1, 0, false, 1.0f), Candidate(2, 1, false, 2.0f)};
  ShadowAtlas atlas;
  atlas.Assign(lights, candidates, 1);
  EXPECT_EQ(lights[0].params.z, 0.0f);
  EXPECT_EQ(lights[1].params.z, 6.0f);

  // The first light turns into a spot: no owner of one tile, so it gets a fresh tile and the
  // point light's six stay cached.
  lights = {PointAt({0, 0, 0}), PointAt({3, 0, 0})};
  lights[0].params.w = GpuLight::kSpot;
  candidates[0].spot = 1;
  atlas.Assign(lights, candidates, 2);
  EXPECT_EQ(lights[0].params.z, 12.0f) << "pass 1 leaves the cached six tiles alone";
  EXPECT_EQ(lights[1].params.z, 6.0f);
  EXPECT_EQ(atlas.Owners().size(), 3u);

  // A light taking tiles only cached lights hold (pass 2) drops their owners.
  ShadowAtlas full;
  EXPECT_EQ(FillWithSpots(full)[63].params.z, 63.0f);
  std::vector<GpuLight> point = {PointAt({0, 0, 0})};
  full.Assign(point, {Candidate(500, 0, false, 0.0f)}, 2);
  EXPECT_EQ(point[0].params.z, 0.0f);
  EXPECT_EQ(full.Owners().size(), 64u - 6u + 1u);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(full.Entry(t).valid, 0);
}

TEST(ShadowAtlas, FragmentedTilesStartOverFromAnEmptyAtlas) {
  ShadowAtlas atlas;
  const std::vector<GpuLight> spots = FillWithSpots(atlas);
  for (const ShadowTile& tile : atlas.TilesInUse()) atlas.StoreDrawn(tile, 0, false);

  // Every sixth spot stays in its tile; no run of six free tiles is left for the point light.
  std::vector<GpuLight> lights;
  std::vector<ShadowCandidate> next;
  for (uint32_t i = 0; i < 64; i += 6) {
    lights.push_back(spots[i]);
    lights.back().params.z = -1.0f;
    next.push_back(Candidate(10 + i, lights.size() - 1, true, float(i)));
  }
  lights.push_back(PointAt({0, 0, 0}));
  next.push_back(Candidate(900, lights.size() - 1, false, 1000.0f));
  atlas.Assign(lights, next, 2);

  EXPECT_EQ(atlas.Owners().size(), next.size());
  for (size_t i = 0; i + 1 < lights.size(); ++i) EXPECT_EQ(lights[i].params.z, float(i)) << i;
  EXPECT_EQ(lights.back().params.z, float(lights.size() - 1));
  for (int t = 0; t < ShadowAtlas::kTiles; ++t) EXPECT_EQ(atlas.Entry(t).valid, 0) << t;
}

TEST(ShadowAtlas, TileViews) {
  GpuLight spot = PointAt({1, 2, 3}, 8.0f);
  spot.params.w = GpuLight::kSpot;
  const std::vector<ShadowTile> one = LightShadowTiles(spot, 0.5f, 80, 4);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].tile, 4);
  EXPECT_EQ(one[0].clipPlane, glm::vec4(0, 0, 0, 1));
  // A point on the axis 4 m out lands in the middle of the tile, at the near and far plane at
  // depth -1 and 1.
  auto ndc = [](const glm::mat4& m, glm::vec3 p) {
    const glm::vec4 c = m * glm::vec4(p, 1.0f);
    return glm::vec3(c) / c.w;
  };
  EXPECT_NEAR(glm::length(glm::vec2(ndc(one[0].viewProj, {1, 2, -1}))), 0.0f, 1e-5f);
  EXPECT_NEAR(ndc(one[0].viewProj, {1, 2, 3 - ShadowAtlas::kNear}).z, -1.0f, 1e-4f);
  EXPECT_NEAR(ndc(one[0].viewProj, {1, 2, -5}).z, 1.0f, 1e-4f);
  // The cone's edge (0.5 rad) lies inside the 2 x 0.5 + 4 degree field of view, near its border.
  const float edge = ndc(one[0].viewProj, glm::vec3(1, 2, 3) + glm::vec3(std::sin(0.5f), 0, -std::cos(0.5f))).x;
  EXPECT_GT(std::abs(edge), 0.9f);
  EXPECT_LT(std::abs(edge), 1.0f);

  GpuLight area = PointAt({0, 1, 0}, 5.0f);
  area.params.w = GpuLight::kArea;
  area.dir = glm::vec4(0, -1, 0, 0);
  const std::vector<ShadowTile> six = LightShadowTiles(area, 0.0f, 16, 10);
  ASSERT_EQ(six.size(), 6u);
  const glm::vec3 faces[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(six[f].tile, 10 + f);
    EXPECT_EQ(six[f].key, 16u + f);
    const glm::vec3 c = ndc(six[f].viewProj, glm::vec3(0, 1, 0) + faces[f] * 2.0f);
    EXPECT_NEAR(c.x, 0.0f, 1e-5f) << f;
    EXPECT_NEAR(c.y, 0.0f, 1e-5f) << f;
    // The plane keeps only what lies in front of the emitting side (below the light here).
    EXPECT_EQ(six[f].clipPlane, glm::vec4(0, -1, 0, 0.02f + 1.0f));
  }
}

class ShadowCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    floor = Add({0, -1, 0});
    crate = Add({0, 0, 0});
    light = PointAt({0, 3, 0}, 10.0f);
    light.params.w = GpuLight::kSpot;
    light.dir = glm::vec4(0, -1, 0, 0);
  }
  Entity Add(glm::vec3 p) { return test::AddMeshEntity(scene, p, box); }
  // One frame: returns whether the spot's tile was drawn.
  bool Frame(bool cacheOn) {
    ++frame;
    scene.UpdateWorldTransforms();
    std::vector<GpuLight> lights = {light};
    atlas.Assign(lights, {Candidate(7, 0, true, 1.0f)}, frame);
    const GatheredFrame& gathered = gather.Gather(scene, camera, GatherOptions{}, frame);
    const ShadowTile& tile = atlas.TilesInUse().at(0);
    FindTileCasters(gathered, gather, FrustumPlanes(tile.viewProj), casters);
    if (!atlas.NeedsDraw(tile, casters, cacheOn)) return false;
    atlas.StoreDrawn(tile, casters.staticHash, casters.dynamic);
    return true;
  }

  Scene scene;
  Camera camera;
  test::FakeParts fakes;
  FrameGather gather{test::FakeParts::Describe};
  std::shared_ptr<Mesh> box = fakes.MakeMesh(glm::vec3(0.5f), 1);
  ShadowAtlas atlas;
  TileCasters casters;
  GpuLight light;
  Entity floor, crate;
  uint64_t frame = 0;
};

TEST_F(ShadowCacheTest, AMovingCasterRedrawsEveryFrameThenOnceMoreAtRestThenNever) {
  // Everything is new on the first frames: redrawn until at rest for 30 frames, once more, then
  // cached.
  int draws = 0;
  for (int i = 0; i < 40; ++i) draws += Frame(true);
  EXPECT_EQ(draws, 31);
  EXPECT_FALSE(Frame(true));
  ASSERT_EQ(casters.mask.size(), 2u);
  EXPECT_TRUE(casters.mask[0] && casters.mask[1]);

  for (int i = 0; i < 5; ++i) {
    scene.registry.Get<Transform>(crate).position.x += 0.01f;
    EXPECT_TRUE(Frame(true)) << "moving, frame " << i;
  }
  std::vector<bool> drawn;
  for (int i = 0; i < 35; ++i) drawn.push_back(Frame(true));
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(drawn[i]) << "still moving in the history, frame " << i;
  EXPECT_TRUE(drawn[29]) << "at rest: drawn once more (the entry had dynamic casters)";
  for (int i = 30; i < 35; ++i) EXPECT_FALSE(drawn[i]) << i;

  // A caster leaving the tile changes the hash of the casters at rest: drawn again.
  scene.registry.Get<MeshRenderer>(crate).castShadows = false;
  EXPECT_TRUE(Frame(true));
}

TEST_F(ShadowCacheTest, WithoutTheCacheEveryTileIsDrawnEveryFrame) {
  for (int i = 0; i < 45; ++i) EXPECT_TRUE(Frame(false)) << i;
  EXPECT_FALSE(Frame(true));
}

}  // namespace
}  // namespace qv
