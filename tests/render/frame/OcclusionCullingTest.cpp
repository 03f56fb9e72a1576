// Occlusion culling of a gathered frame: which items become occluders (score threshold, the 48
// best, opaque parts of the coarsest level only), and which items lose their camera bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/Culling.h"
#include "render/frame/FrameGather.h"
#include "render/frame/OcclusionCulling.h"
#include "render/frame/RenderStats.h"
#include "scene/Camera.h"
#include "scene/RenderComponents.h"

namespace qv {
namespace {

struct Geometry {
  std::vector<glm::vec3> positions;
  std::vector<uint32_t> indices;
};

// A box of half extents 1 around the origin; `copies` repeats its triangles (index count 36 x copies).
Geometry UnitBox(int copies = 1) {
  Geometry g;
  for (int i = 0; i < 8; ++i) g.positions.push_back({i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1});
  const uint32_t faces[36] = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                              2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
  for (int c = 0; c < copies; ++c) g.indices.insert(g.indices.end(), faces, faces + 36);
  return g;
}

enum class Surface { Opaque, Masked, Blended };

// Fake meshes and materials: addresses the pass never looks behind, answered from tables.
struct Fakes {
  static inline std::map<const void*, const Geometry*> meshes;
  static inline std::map<const void*, Surface> materials;

  static bool Describe(const MeshPart& part, OccluderMesh& mesh) {
    if (!part.mesh || !part.material || materials.at(part.material.get()) != Surface::Opaque) return false;
    const Geometry& g = *meshes.at(part.mesh.get());
    mesh = {g.positions.data(), sizeof(glm::vec3), g.positions.size(), g.indices.data(), g.indices.size()};
    return true;
  }
  template <class T>
  static std::shared_ptr<T> Make() {
    auto owner = std::make_shared<char>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
  }
};

struct ItemKind {
  bool transparent = false;
  bool deforming = false;
  bool skinned = false;  // no valid box
};

class OcclusionCullingTest : public ::testing::Test {
 protected:
  OcclusionCullingTest() {
    Fakes::meshes[box.get()] = &boxGeometry;
    Fakes::meshes[bigBox.get()] = &bigBoxGeometry;
    Fakes::materials[opaque.get()] = Surface::Opaque;
    Fakes::materials[masked.get()] = Surface::Masked;
    Fakes::materials[blended.get()] = Surface::Blended;
    camera.position = {0, 0, 0};  // looking along -Z
  }
  ~OcclusionCullingTest() override {
    Fakes::meshes.clear();
    Fakes::materials.clear();
  }

  // An item drawn with the unit box scaled to `half` at `centre`; returns its index.
  uint32_t Add(glm::vec3 centre, glm::vec3 half, std::vector<MeshPart> parts = {}, ItemKind kind = {}) {
    renderers.emplace_back();
    renderers.back().parts = parts.empty() ? std::vector<MeshPart>{{box, opaque}} : std::move(parts);
    worlds.push_back(glm::scale(glm::translate(glm::mat4(1.0f), centre), half));
    DrawItem item;
    item.entity = static_cast<Entity>(frame.items.size());
    item.world = &worlds.back();
    item.renderer = &renderers.back();
    item.parts = &renderers.back().parts;
    item.boxCenter = centre;
    item.boxHalfExtents = half;
    item.boxValid = kind.skinned ? 0 : 1;
    item.deforming = kind.deforming || kind.skinned;
    item.hasTransparent = kind.transparent;
    item.drawn = 1;
    frame.items.push_back(item);
    flags.push_back(kind.skinned ? ~0u : Culling::kCameraBit);
    return static_cast<uint32_t>(frame.items.size() - 1);
  }
  void Run() {
    stats = RenderStats{};
    const glm::mat4 viewProj = camera.Projection(16.0f / 9.0f) * camera.View();
    pass.Run(frame, flags, viewProj, camera, stats);
  }
  bool Visible(uint32_t item) const { return (flags[item] & Culling::kCameraBit) != 0; }

  Geometry boxGeometry = UnitBox();
  Geometry bigBoxGeometry = UnitBox(342);  // 12312 indices: too many for an occluder
  std::shared_ptr<Mesh> box = Fakes::Make<Mesh>();
  std::shared_ptr<Mesh> bigBox = Fakes::Make<Mesh>();
  std::shared_ptr<Material> opaque = Fakes::Make<Material>();
  std::shared_ptr<Material> masked = Fakes::Make<Material>();
  std::shared_ptr<Material> blended = Fakes::Make<Material>();
  std::deque<MeshRenderer> renderers;
  std::deque<glm::mat4> worlds;
  GatheredFrame frame;
  std::vector<uint32_t> flags;
  Camera camera;
  RenderStats stats;
  OcclusionCulling pass{Fakes::Describe};
};

TEST_F(OcclusionCullingTest, AWallHidesWhatLiesWhollyBehindIt) {
  const uint32_t wall = Add({0, 0, -4}, {3, 2, 0.1f});
  const uint32_t behind = Add({0, 0, -15}, glm::vec3(0.5f));
  const uint32_t besideIt = Add({14, 0, -15}, glm::vec3(0.5f));    // seen past the wall's edge
  const uint32_t inFront = Add({0.5f, 0, -2}, glm::vec3(0.1f));    // between camera and wall
  const uint32_t atCamera = Add({0, -1, -5}, {0.5f, 0.3f, 5.5f});  // reaches behind the camera
  const uint32_t offScreen = Add({200, 0, -15}, glm::vec3(0.5f));  // frustum culling's business
  const uint32_t skinned = Add({0, 0, -15}, glm::vec3(0.5f), {}, {.skinned = true});
  Run();

  // The wall, and the box reaching behind the camera (so near it covers the bottom of the view).
  EXPECT_EQ(pass.Occluders(), (std::vector<uint32_t>{atCamera, wall}));
  EXPECT_EQ(stats.occluders, 2u);
  EXPECT_FALSE(Visible(behind));
  EXPECT_EQ(stats.occluded, 1u);
  for (uint32_t seen : {wall, besideIt, inFront, atCamera, offScreen, skinned}) EXPECT_TRUE(Visible(seen)) << seen;
  EXPECT_EQ(flags[skinned], ~0u);
  EXPECT_GE(stats.occlusion_ms, 0.0f);
}

TEST_F(OcclusionCullingTest, OnlyScoresAboveTheThresholdMakeOccluders) {
  // Orthographic: score = 2 |half extents| / view height; 2 x 0.75 / 10 is exactly 0.15.
  camera.orthographic = true;
  camera.orthoSize = 10.0f;
  const uint32_t atThreshold = Add({-3, 0, -5}, {0.75f, 0, 0});
  const uint32_t above = Add({3, 0, -5}, {0.76f, 0, 0});
  Run();
  EXPECT_EQ(pass.Occluders(), std::vector<uint32_t>{above});
  (void)atThreshold;

  // Nothing above it: no occluder, nothing tested.
  frame.items.pop_back();
  flags.pop_back();
  Add({0, 0, -20}, glm::vec3(0.1f));
  Run();
  EXPECT_TRUE(pass.Occluders().empty());
  EXPECT_EQ(stats.occluders, 0u);
  EXPECT_EQ(stats.occluded, 0u);
}

TEST_F(OcclusionCullingTest, TheFortyEightBestAreRasterised) {
  // 49 eligible items of distinct sizes at one distance, in an order unrelated to their sizes.
  std::vector<std::pair<float, uint32_t>> bySize;
  for (int i = 0; i < 49; ++i) {
    const float half = 0.5f + 0.01f * float((i * 17) % 49);
    const float angle = float(i) * 0.128f;
    bySize.emplace_back(half, Add({3 * std::cos(angle), 3 * std::sin(angle), -6}, glm::vec3(half)));
  }
  Run();
  std::sort(bySize.rbegin(), bySize.rend());
  ASSERT_EQ(pass.Occluders().size(), OcclusionCulling::kMaxOccluders);
  for (size_t k = 0; k < OcclusionCulling::kMaxOccluders; ++k) EXPECT_EQ(pass.Occluders()[k], bySize[k].second);
  const uint32_t smallest = bySize.back().second;
  EXPECT_EQ(std::count(pass.Occluders().begin(), pass.Occluders().end(), smallest), 0);
}

TEST_F(OcclusionCullingTest, TransparentDeformingAndMaskedWallsHideNothing) {
  struct Case {
    const char* name;
    std::vector<MeshPart> parts;
    ItemKind kind;
  };
  const Case cases[] = {
      {"transparent part", {{box, opaque}, {box, blended}}, {.transparent = true}},
      {"deforming", {{box, opaque}}, {.deforming = true}},
      {"masked only", {{box, masked}}, {}},
      {"no material", {{box, nullptr}}, {}},
      {"too many indices", {{bigBox, opaque}}, {}},
  };
  for (const Case& c : cases) {
    frame.items.clear();
    flags.clear();
    Add({0, 0, -4}, {3, 2, 0.1f}, c.parts, c.kind);
    const uint32_t behind = Add({0, 0, -15}, glm::vec3(0.5f));
    Run();
    EXPECT_TRUE(pass.Occluders().empty()) << c.name;
    EXPECT_TRUE(Visible(behind)) << c.name;
  }
}

TEST_F(OcclusionCullingTest, OccludersDrawOnlyTheOpaquePartsOfTheirCoarsestLevel) {
  // The wall's own part has too many indices and a masked part; its coarsest level has an opaque
  // left half (a box scaled into x < 0) and a masked right half.
  std::vector<MeshPart> fine = {{bigBox, opaque}, {box, masked}};
  const uint32_t wall = Add({0, 0, -4}, {3, 2, 0.1f}, fine);
  renderers.back().lods.push_back({{{bigBox, opaque}}, 0.5f});
  renderers.back().lods.push_back({{{box, masked}}, 0.2f});
  // Coarsest level: the left half as its own mesh.
  Geometry leftHalf = UnitBox();
  for (glm::vec3& p : leftHalf.positions) p.x = p.x < 0 ? -1.0f : 0.0f;
  auto leftMesh = Fakes::Make<Mesh>();
  Fakes::meshes[leftMesh.get()] = &leftHalf;
  renderers.back().lods.back().parts.push_back({leftMesh, opaque});
  const uint32_t behindLeft = Add({-1.5f, 0, -15}, glm::vec3(0.5f));
  const uint32_t behindRight = Add({1.5f, 0, -15}, glm::vec3(0.5f));
  Run();
  EXPECT_EQ(pass.Occluders(), std::vector<uint32_t>{wall});
  EXPECT_FALSE(Visible(behindLeft));
  EXPECT_TRUE(Visible(behindRight));
}

TEST_F(OcclusionCullingTest, NonFiniteItemsNeitherHideNorVanish) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const uint32_t wall = Add({0, 0, -4}, {3, 2, 0.1f});
  const uint32_t brokenWall = Add({0, 0, -3}, {3, 2, 0.1f});
  worlds.back()[3][0] = nan;  // its matrix only: the box still looks like a fine occluder
  const uint32_t brokenBox = Add({nan, 0, -15}, glm::vec3(0.5f));
  const uint32_t behind = Add({0, 0, -15}, glm::vec3(0.5f));
  Run();
  EXPECT_TRUE(Visible(brokenBox));
  EXPECT_TRUE(Visible(brokenWall));
  EXPECT_FALSE(Visible(behind));  // the sound wall still hides it
  EXPECT_TRUE(Visible(wall));
}

TEST(OcclusionCullingTimingTest, TheTimeIsKeptWhenThePassIsLeftByAnException) {
  OcclusionCulling pass{[](const MeshPart&, OccluderMesh&) -> bool { throw std::runtime_error("describe failed"); }};
  MeshRenderer renderer;
  renderer.parts.push_back({});
  const glm::mat4 world(1.0f);
  GatheredFrame frame;
  DrawItem item;
  item.world = &world;
  item.renderer = &renderer;
  item.parts = &renderer.parts;
  item.boxCenter = {0, 0, -4};
  item.boxHalfExtents = {3, 2, 0.1f};
  item.boxValid = item.drawn = 1;
  frame.items.push_back(item);
  std::vector<uint32_t> flags = {Culling::kCameraBit};
  Camera camera;
  camera.position = {0, 0, 0};
  RenderStats stats;
  stats.occlusion_ms = -1.0f;
  EXPECT_THROW(pass.Run(frame, flags, camera.Projection(1.0f) * camera.View(), camera, stats), std::runtime_error);
  EXPECT_GE(stats.occlusion_ms, 0.0f);
}

}  // namespace
}  // namespace qv
