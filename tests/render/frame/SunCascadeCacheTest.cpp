// Which sun cascades are drawn again: the decision table of SunCascadeCache over what changes
// between frames, and the casters each cascade is judged by.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <glm/geometric.hpp>

#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SunCascadeCache.h"
#include "render/frame/SunCascades.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/frame/FakeParts.h"

namespace qv {
namespace {

using Redraws = std::array<bool, 4>;

// One frame's cascades, what they are drawn under and their casters.
struct FrameState {
  Camera camera;
  glm::vec3 sun = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
  int resolution = 1024;
  float distance = 120.0f;
  std::array<CascadeCasters, 4> casters{{{11, false}, {22, false}, {33, false}, {44, false}}};
  CascadeSet set;

  void MakeCascades() { set = SunCascades(sun, camera, 16.0f / 9.0f, resolution, distance); }
  float Texel(int k) const { return 2.0f * set.boxes[k].w / static_cast<float>(resolution); }
};

// Runs a frame through the cache the way the renderer does; returns the cascades drawn.
Redraws RunFrame(SunCascadeCache& cache, FrameState& state, bool cacheOn = true) {
  cache.BeginFrame(state.set, {state.sun, state.resolution, state.distance}, cacheOn);
  Redraws drawn{};
  for (int k = 0; k < 4; ++k) {
    drawn[k] = cache.NeedsDraw(k, state.casters[k]);
    if (drawn[k]) cache.StoreDrawn(k, state.set, state.casters[k]);
  }
  return drawn;
}

std::string Show(const Redraws& r) {
  std::string s;
  for (bool b : r) s += b ? '1' : '0';
  return s;
}

TEST(SunCascadeCache, RedrawsExactlyTheCascadesWhoseMapsNoLongerStand) {
  const Redraws none{}, all{true, true, true, true};
  struct Case {
    const char* what;
    // Changes the next frame's state (cascades already made), or the cache itself.
    std::function<void(FrameState&, SunCascadeCache&)> change;
    Redraws expected;
  };
  const Case cases[] = {
      {"nothing moved", [](FrameState&, SunCascadeCache&) {}, none},
      {"a caster of cascade 2 moves",
       [](FrameState& s, SunCascadeCache&) { s.casters[2].dynamic = true; },
       {false, false, true, false}},
      {"a caster appears in cascade 1",
       [](FrameState& s, SunCascadeCache&) { s.casters[1].staticHash += 7; },
       {false, true, false, false}},
      {"a caster leaves cascade 3",
       [](FrameState& s, SunCascadeCache&) { s.casters[3].staticHash -= 44; },
       {false, false, false, true}},
      {"the sun turns",
       [](FrameState& s, SunCascadeCache&) {
         s.sun = glm::normalize(s.sun + glm::vec3(0.0f, 0.0f, 0.01f));
         s.MakeCascades();
       },
       all},
      {"the shadow resolution changes",
       [](FrameState& s, SunCascadeCache&) {
         s.resolution = 2048;
         s.MakeCascades();
       },
       all},
      {"the shadow distance changes",
       [](FrameState& s, SunCascadeCache&) {
         s.distance = 200.0f;
         s.MakeCascades();
       },
       all},
      {"cascade 3's box moves one texel sideways",
       [](FrameState& s, SunCascadeCache&) { s.set.boxes[3].x += s.Texel(3); },
       {false, false, false, true}},
      {"cascade 0's box moves two texels in depth",
       [](FrameState& s, SunCascadeCache&) { s.set.boxes[0].z += 2.0f * s.Texel(0); },
       {true, false, false, false}},
      {"cascade 0's box moves half a texel in depth",
       [](FrameState& s, SunCascadeCache&) { s.set.boxes[0].z += 0.5f * s.Texel(0); }, none},
      {"cascade 1's box grows",
       [](FrameState& s, SunCascadeCache&) { s.set.boxes[1].w += 0.0625f; },
       {false, true, false, false}},
      {"the camera walks 30 m: every box moves",
       [](FrameState& s, SunCascadeCache&) {
         s.camera.position.x += 30.0f;
         s.MakeCascades();
       },
       all},
      {"the level starts again", [](FrameState&, SunCascadeCache& cache) { cache.Reset(); }, all},
  };
  for (const Case& c : cases) {
    SunCascadeCache cache;
    FrameState state;
    state.MakeCascades();
    ASSERT_EQ(Show(RunFrame(cache, state)), Show(all)) << c.what << ": the first frame draws everything";
    state.MakeCascades();
    ASSERT_EQ(Show(RunFrame(cache, state)), Show(none)) << c.what << ": an unchanged frame draws nothing";
    state.MakeCascades();
    c.change(state, cache);
    EXPECT_EQ(Show(RunFrame(cache, state)), Show(c.expected)) << c.what;
  }
}

TEST(SunCascadeCache, WithTheCacheOffEveryCascadeIsDrawnEveryFrame) {
  SunCascadeCache cache;
  FrameState state;
  state.MakeCascades();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Show(RunFrame(cache, state, false)), "1111") << i;
  EXPECT_EQ(Show(RunFrame(cache, state, true)), "0000") << "the maps drawn while off stand";
}

TEST(SunCascadeCache, AMovingCasterDrawsItsCascadeEveryFrameAndOnceMoreAtRest) {
  SunCascadeCache cache;
  FrameState state;
  state.MakeCascades();
  RunFrame(cache, state);
  state.casters[1].dynamic = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Show(RunFrame(cache, state)), "0100") << "moving, frame " << i;
  // At rest again: the map still shows the caster where it last was drawn as moving.
  state.casters[1] = {99, false};
  EXPECT_EQ(Show(RunFrame(cache, state)), "0100");
  EXPECT_EQ(Show(RunFrame(cache, state)), "0000");
}

TEST(SunCascadeCache, AKeptBoxSamplesWithTheMatrixItsMapWasDrawnWith) {
  SunCascadeCache cache;
  FrameState state;
  state.MakeCascades();
  RunFrame(cache, state);
  const CascadeSet drawn = state.set;
  // The camera steps along the sun by less than the finest texel: only depth centres move.
  state.camera.position += state.sun * (0.25f * state.Texel(0));
  state.MakeCascades();
  ASSERT_NE(state.set.viewProj[0], drawn.viewProj[0]);
  EXPECT_EQ(Show(RunFrame(cache, state)), "0000");
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(state.set.viewProj[k], drawn.viewProj[k]) << k;
    EXPECT_EQ(state.set.boxes[k], drawn.boxes[k]) << k;
    EXPECT_EQ(state.set.planes[k][4], drawn.planes[k][4]) << k;
  }
}

// The casters of each cascade, from a gathered scene and the culling's cascade bits.
class CascadeCastersTest : public ::testing::Test {
 protected:
  Entity Add(glm::vec3 p) { return test::AddMeshEntity(scene, p, box); }
  const GatheredFrame& Gather() {
    scene.UpdateWorldTransforms();
    return gather.Gather(scene, camera, GatherOptions{}, ++frame);
  }

  Scene scene;
  Camera camera;
  test::FakeParts fakes;
  FrameGather gather{test::FakeParts::Describe};
  std::shared_ptr<Mesh> box = fakes.MakeMesh(glm::vec3(0.5f), 1);
  uint64_t frame = 0;
};

TEST_F(CascadeCastersTest, ACasterCountsInTheCascadesThatHoldItOnly) {
  const Entity near = Add({0, 0, 0});
  const Entity far = Add({0, 0, -40});
  const Entity hidden = Add({5, 0, 0});
  scene.registry.Get<MeshRenderer>(hidden).castShadows = false;
  // The culling's bits per gathered item: the near one in cascades 0 and 1, the far one in 3.
  const auto flagsOf = [&](const GatheredFrame& g) {
    std::vector<uint32_t> flags(g.items.size(), 0);
    for (size_t i = 0; i < g.items.size(); ++i) {
      const Entity e = g.items[i].entity;
      if (e == near) flags[i] = Culling::CascadeBit(0) | Culling::CascadeBit(1);
      if (e == far) flags[i] = Culling::CascadeBit(3);
      if (e == hidden) flags[i] = 0x1e;  // every cascade, but it casts no shadow
    }
    return flags;
  };
  std::array<CascadeCasters, 4> casters;
  for (int i = 0; i <= MotionHistory::kStableFrames; ++i) {
    const GatheredFrame& g = Gather();
    FindCascadeCasters(g, gather, flagsOf(g), 0, casters);
  }
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(casters[k].dynamic) << k;
  EXPECT_EQ(casters[0].staticHash, casters[1].staticHash);
  EXPECT_NE(casters[0].staticHash, 0u);
  EXPECT_EQ(casters[2].staticHash, 0u) << "no casters";
  EXPECT_NE(casters[3].staticHash, 0u);
  const std::array<CascadeCasters, 4> atRest = casters;

  // The far caster moves: cascade 3 is dynamic, 0 and 1 keep their hash.
  scene.registry.Get<Transform>(far).position.x += 0.01f;
  const GatheredFrame& moved = Gather();
  FindCascadeCasters(moved, gather, flagsOf(moved), 0, casters);
  EXPECT_FALSE(casters[0].dynamic);
  EXPECT_EQ(casters[0].staticHash, atRest[0].staticHash);
  EXPECT_TRUE(casters[3].dynamic);

  // Clusters chosen for the camera: the view is folded into the cascades holding one.
  GatheredFrame clustered = moved;
  for (uint32_t i = 0; i < clustered.items.size(); ++i) {
    if (clustered.items[i].entity == near) clustered.vgInstances.push_back({nullptr, nullptr, i});
  }
  FindCascadeCasters(clustered, gather, flagsOf(clustered), 5, casters);
  EXPECT_EQ(casters[0].staticHash, atRest[0].staticHash + 5);
  EXPECT_EQ(casters[1].staticHash, atRest[1].staticHash + 5);
  EXPECT_EQ(casters[2].staticHash, 0u);
}

// A level that stands still keeps its cascades from its third frame, not after thirty: a caster
// counts as still from its first gathered frame without a move. Its place is in the hash, so a
// caster that comes back to the same cascade elsewhere is drawn again even with no moving frame
// seen (a cache that was off, say).
TEST_F(CascadeCastersTest, AStillCasterCountsFromItsSecondFrameAndItsPlaceIsInTheHash) {
  const Entity e = Add({0, 0, -10});
  const auto flagsOf = [](const GatheredFrame& g) {
    return std::vector<uint32_t>(g.items.size(), Culling::CascadeBit(2));
  };
  std::array<CascadeCasters, 4> casters;
  const GatheredFrame& first = Gather();
  FindCascadeCasters(first, gather, flagsOf(first), 0, casters);
  EXPECT_TRUE(casters[2].dynamic) << "no history yet";
  const GatheredFrame& second = Gather();
  FindCascadeCasters(second, gather, flagsOf(second), 0, casters);
  EXPECT_FALSE(casters[2].dynamic);
  const uint64_t here = casters[2].staticHash;
  EXPECT_NE(here, 0u);

  SunCascadeCache cache;
  FrameState state;
  state.MakeCascades();
  state.casters = casters;
  EXPECT_EQ(Show(RunFrame(cache, state)), "1111");
  EXPECT_EQ(Show(RunFrame(cache, state)), "0000") << "kept from the next frame";

  scene.registry.Get<Transform>(e).position.x += 2.0f;
  const GatheredFrame& moved = Gather();
  FindCascadeCasters(moved, gather, flagsOf(moved), 0, casters);
  EXPECT_TRUE(casters[2].dynamic);
  const GatheredFrame& after = Gather();
  FindCascadeCasters(after, gather, flagsOf(after), 0, casters);
  EXPECT_FALSE(casters[2].dynamic);
  EXPECT_NE(casters[2].staticHash, here) << "the same caster at another place";
  state.casters = casters;
  EXPECT_EQ(Show(RunFrame(cache, state)), "0010") << "moved while the cache was not looking";
}

}  // namespace
}  // namespace qv
