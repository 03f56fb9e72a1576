// The ray scene's CPU side: the binned SAH build (split, leaf, tie and depth rules), the mesh BVH
// cache, skinned posing, the instance list and its top level, materials and texture layers, the
// ray lights and the scene hash.
#include <gtest/gtest.h>

#include <glm/ext/matrix_clip_space.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <set>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/RayScene.h"
#include "render/core/Texture.h"
#include "render/frame/FrameLights.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

struct Built {
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  uint32_t root = 0;
};

Built Build(const std::vector<glm::vec3>& mins, const std::vector<glm::vec3>& maxs, uint32_t maxLeaf) {
  Built b;
  b.root = BuildBvh(b.nodes, b.order, mins, maxs, maxLeaf, 0);
  return b;
}

// Unit boxes centred on the points.
Built BuildPoints(const std::vector<glm::vec3>& points, uint32_t maxLeaf, float half = 0.5f) {
  std::vector<glm::vec3> mins, maxs;
  for (glm::vec3 p : points) {
    mins.push_back(p - half);
    maxs.push_back(p + half);
  }
  return Build(mins, maxs, maxLeaf);
}

// Checks the tree: every primitive in exactly one leaf, every node's box holding its primitives'
// boxes; returns the deepest leaf's depth.
int CheckTree(const Built& b, const std::vector<glm::vec3>& mins, const std::vector<glm::vec3>& maxs) {
  std::multiset<uint32_t> seen;
  int deepest = 0;
  std::function<void(uint32_t, int)> walk = [&](uint32_t index, int depth) {
    const BvhNode& node = b.nodes[index];
    if (node.count == 0) {
      for (uint32_t child : {node.leftFirst, node.leftFirst + 1}) {
        EXPECT_TRUE(glm::all(glm::lessThanEqual(node.bmin, b.nodes[child].bmin)));
        EXPECT_TRUE(glm::all(glm::greaterThanEqual(node.bmax, b.nodes[child].bmax)));
        walk(child, depth + 1);
      }
      return;
    }
    deepest = std::max(deepest, depth);
    for (uint32_t i = node.leftFirst; i < node.leftFirst + node.count; ++i) {
      const uint32_t p = b.order[i];
      seen.insert(p);
      EXPECT_TRUE(glm::all(glm::lessThanEqual(node.bmin, mins[p])));
      EXPECT_TRUE(glm::all(glm::greaterThanEqual(node.bmax, maxs[p])));
    }
  };
  walk(b.root, 0);
  EXPECT_EQ(seen.size(), mins.size());
  for (uint32_t p = 0; p < mins.size(); ++p) EXPECT_EQ(seen.count(p), 1u) << p;
  return deepest;
}

TEST(BuildBvh, LeafRulesForFewCoincidingAndBarelySeparablePrimitives) {
  // Three primitives: one leaf whatever their place.
  Built three = BuildPoints({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 4);
  ASSERT_EQ(three.nodes.size(), 1u);
  EXPECT_EQ(three.nodes[0].count, 3u);

  // Twenty primitives whose centroids coincide: one leaf, far above the leaf size.
  Built same = BuildPoints(std::vector<glm::vec3>(20, glm::vec3(1, 2, 3)), 4);
  ASSERT_EQ(same.nodes.size(), 1u);
  EXPECT_EQ(same.nodes[0].count, 20u);
  EXPECT_EQ(same.nodes[0].bmin, glm::vec3(0.5f, 1.5f, 2.5f));

  // Five small boxes far apart: splitting pays.
  Built apart = BuildPoints({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0}}, 4);
  EXPECT_EQ(apart.nodes[0].count, 0u);

  // Segments along a line have no area, so no split is cheaper than the leaf: five (and sixteen)
  // stay one leaf, up to 4 x maxLeaf; seventeen always split.
  auto segments = [](int n) {
    std::vector<glm::vec3> mins, maxs;
    for (int i = 0; i < n; ++i) {
      mins.push_back({i * 2.0f, 0, 0});
      maxs.push_back({i * 2.0f + 1.0f, 0, 0});
    }
    return Build(mins, maxs, 4).nodes[0].count;
  };
  EXPECT_EQ(segments(5), 5u);
  EXPECT_EQ(segments(16), 16u);
  EXPECT_EQ(segments(17), 0u);
}

TEST(BuildBvh, SplitsAtTheCheapestBinWithTiesKeepingTheEarlierAxisAndTheRightChildFirst) {
  // Two clusters along x: the split falls between them.
  const std::vector<glm::vec3> points{{0, 0, 0}, {11, 0, 0}, {1, 0, 0}, {12, 0, 0}, {2, 0, 0}, {10, 0, 0}};
  Built b = BuildPoints(points, 1);
  const BvhNode& root = b.nodes[b.root];
  ASSERT_EQ(root.count, 0u);
  EXPECT_EQ(root.leftFirst, 1u);
  // The left child is the front part of the order: the three near x = 1.
  const BvhNode& left = b.nodes[root.leftFirst];
  EXPECT_EQ(left.bmin.x, -0.5f);
  EXPECT_EQ(left.bmax.x, 2.5f);
  EXPECT_EQ(b.nodes[root.leftFirst + 1].bmin.x, 9.5f);
  // The right child is processed first, so its children come right after it.
  EXPECT_EQ(b.nodes[root.leftFirst + 1].leftFirst, 3u);

  // A square: x and y give the same cost; x (the earlier axis) wins.
  Built square = BuildPoints({{0, 0, 0}, {0, 12, 0}, {12, 0, 0}, {12, 12, 0}}, 1);
  const BvhNode& l = square.nodes[square.nodes[0].leftFirst];
  EXPECT_EQ(l.bmax.x, 0.5f);
  EXPECT_EQ(l.bmax.y, 12.5f);
}

TEST(BuildBvh, RandomBoxesMakeAValidTreeWithLeavesOfAtMostMaxLeafAndTheOffsetApplied) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> at(-50.0f, 50.0f), size(0.0f, 2.0f);
  std::vector<glm::vec3> mins, maxs;
  for (int i = 0; i < 2000; ++i) {
    const glm::vec3 lo(at(random), at(random), at(random));
    mins.push_back(lo);
    maxs.push_back(lo + glm::vec3(size(random), size(random), size(random)));
  }
  Built b = Build(mins, maxs, 4);
  CheckTree(b, mins, maxs);
  for (const BvhNode& node : b.nodes) EXPECT_LE(node.count, 16u);

  // Appended after existing nodes, leaves numbered from the offset.
  std::vector<BvhNode> nodes(3);
  std::vector<uint32_t> order;
  const uint32_t root = BuildBvh(nodes, order, std::span(mins).first(3), std::span(maxs).first(3), 4, 100);
  EXPECT_EQ(root, 3u);
  EXPECT_EQ(nodes[3].leftFirst, 100u);
  EXPECT_EQ(nodes[3].count, 3u);
}

TEST(BuildBvh, ExponentiallySpacedPrimitivesStopAtTheDepthLimit) {
  // Each split peels off the largest few, so without a limit the tree would be ~100 deep and
  // overflow the shaders' 32-entry stacks.
  std::vector<glm::vec3> mins, maxs;
  for (int i = 0; i < 100; ++i) {
    const float x = std::pow(1.6f, static_cast<float>(i));
    mins.push_back({x, 0, 0});
    maxs.push_back({x * 1.01f, x * 0.01f, x * 0.01f});
  }
  Built b = Build(mins, maxs, 1);
  EXPECT_EQ(CheckTree(b, mins, maxs), kMaxBvhDepth);
}

// A mesh of triangles at the given x offsets: each a right triangle of size 1 in the xy plane.
std::shared_ptr<Mesh> Triangles(const std::vector<float>& xs, glm::vec3 corner = glm::vec3(0.0f)) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  for (float x : xs) {
    const uint32_t base = static_cast<uint32_t>(vertices.size());
    for (glm::vec3 p : {glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), glm::vec3(0, 1, 0)}) {
      Vertex v;
      v.position = corner + p + glm::vec3(x, 0, 0);
      v.normal = {0, 0, 1};
      v.uv = glm::vec2(p);
      vertices.push_back(v);
    }
    indices.insert(indices.end(), {base, base + 1, base + 2});
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Material> Plain(glm::vec4 colour = glm::vec4(1.0f)) {
  auto m = std::make_shared<Material>();
  m->baseColor = colour;
  return m;
}

Entity Drawn(Scene& scene, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material, glm::vec3 at) {
  const Entity e = scene.CreateEntity("part", Transform{at});
  MeshRenderer r;
  r.parts.push_back({std::move(mesh), std::move(material)});
  scene.registry.Emplace<MeshRenderer>(e, std::move(r));
  return e;
}

TEST(RayScene, OneMeshDrawnManyTimesIsBuiltOnceAndTracedThroughManyInstances) {
  Scene scene;
  auto mesh = Triangles({0, 2, 4, 6, 8});
  auto material = Plain();
  for (int i = 0; i < 6; ++i) Drawn(scene, mesh, material, {0, 0, i * 3.0f});
  // Not traced: hidden, a template, no material, too few indices.
  scene.registry.Get<MeshRenderer>(Drawn(scene, mesh, material, {})).visible = false;
  scene.registry.Emplace<Template>(Drawn(scene, mesh, material, {}));
  Drawn(scene, mesh, nullptr, {});
  Drawn(scene, std::make_shared<Mesh>(std::vector<Vertex>(2), std::vector<uint32_t>{0, 1}), material, {});
  scene.UpdateWorldTransforms();

  RayScene rays;
  EXPECT_TRUE(rays.Build(scene));
  EXPECT_EQ(rays.InstanceCount(), 6u);
  EXPECT_EQ(rays.BuiltCount(), 1u);
  EXPECT_EQ(rays.Triangles().size(), 5u);
  EXPECT_EQ(rays.Materials().size(), 1u);
  for (const RtInstance& instance : rays.Instances()) EXPECT_EQ(instance.blasRoot, 0u);
  // The top level: leaves of at most 2 instances, every instance once.
  std::multiset<uint32_t> listed(rays.TopIndices().begin(), rays.TopIndices().end());
  EXPECT_EQ(listed.size(), 6u);
  for (const BvhNode& node : rays.TopNodes()) EXPECT_LE(node.count, 2u);
  // Instance boxes: the mesh box through the matrix, 1e-4 wider.
  EXPECT_NEAR(rays.TopNodes()[0].bmax.z, 15.0f + 1e-4f, 1e-6f);
  EXPECT_NEAR(rays.TopNodes()[0].bmin.x, -1e-4f, 1e-6f);

  // Nothing changed: same hash; a second build adds no mesh.
  EXPECT_FALSE(rays.Build(scene));
  EXPECT_EQ(rays.BuiltCount(), 1u);
}

TEST(RayScene, TheMeshCacheIsKeyedBySerialNumberSoAMeshAtAFreedOnesAddressGetsItsOwnTree) {
  Scene scene;
  RayScene rays;
  const Entity e = Drawn(scene, Triangles({0}), Plain(), {});
  scene.UpdateWorldTransforms();
  rays.Build(scene);
  // The mesh is freed and a different one is made, quite possibly at the same address.
  scene.registry.Get<MeshRenderer>(e).parts[0].mesh = Triangles({50, 60});
  rays.Build(scene);
  EXPECT_EQ(rays.BuiltCount(), 2u);
  EXPECT_EQ(rays.Triangles().size(), 3u);
  EXPECT_NEAR(rays.TopNodes()[0].bmax.x, 61.0f, 1e-3f);
}

TEST(RayScene, TheHashFollowsMaterialsAndMovesBeyondATenthOfAMillimetre) {
  Scene scene;
  auto material = Plain({0.5f, 0.5f, 0.5f, 1.0f});
  const Entity e = Drawn(scene, Triangles({0}), material, {1, 2, 3});
  scene.UpdateWorldTransforms();
  RayScene rays;
  rays.Build(scene);
  const uint64_t first = rays.Hash();

  struct Case {
    const char* what;
    std::function<void()> change;
    bool changes;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a move of 0.00004 m", [&] { scene.registry.Get<Transform>(e).position.x += 0.00004f; }, false},
      {"a move of 0.001 m", [&] { scene.registry.Get<Transform>(e).position.x += 0.001f; }, true},
      {"a colour edit", [&] { material->baseColor.r = 0.6f; }, true},
      {"an emission edit",
       [&] {
         material->emissive = {1, 0, 0};
       },
       true},
      {"hidden", [&] { scene.registry.Get<MeshRenderer>(e).visible = false; }, true},
  };
  for (const Case& c : cases) {
    c.change();
    scene.UpdateWorldTransforms();
    EXPECT_EQ(rays.Build(scene), c.changes) << c.what;
  }
  EXPECT_NE(rays.Hash(), first);
}

TEST(RayScene, HashQuantizedFoldsRoundedValuesAsEightLittleEndianBytes) {
  // FNV-1a 64 of eight zero bytes.
  uint64_t hash = kFnvOffsetBasis;
  const float zero = 0.0f;
  HashQuantized(hash, &zero, 1, 10000.0);
  EXPECT_EQ(hash, 12161962213042174405ull);

  auto hashOf = [](float v, double scale) {
    uint64_t h = kFnvOffsetBasis;
    HashQuantized(h, &v, 1, scale);
    return h;
  };
  EXPECT_EQ(hashOf(0.00004f, 10000.0), hashOf(0.0f, 10000.0));
  EXPECT_NE(hashOf(0.00006f, 10000.0), hashOf(0.0f, 10000.0));
  EXPECT_NE(hashOf(-1.0f, 1.0), hashOf(1.0f, 1.0));
  // The byte order: 1 folds as 01 00 .. 00.
  uint64_t manual = kFnvOffsetBasis;
  const unsigned char one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  HashBytes(manual, one, 8);
  EXPECT_EQ(hashOf(1.0f, 1.0), manual);
}

TEST(RayScene, TrianglesAndInstancesThatAreNoNumberAreLeftOut) {
  Scene scene;
  std::vector<Vertex> vertices(6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  vertices[1].position = {1, 0, 0};
  vertices[2].position = {0, 1, 0};
  vertices[3].position = {nan, 0, 0};
  vertices[4].position = {1, 0, 0};
  vertices[5].position = {0, 1, 0};
  Drawn(scene, std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), Plain(), {});
  const Entity bad = Drawn(scene, Triangles({0}), Plain(), {});
  scene.UpdateWorldTransforms();
  scene.registry.Get<WorldTransform>(bad).matrix[3][0] = nan;

  RayScene rays;
  rays.Build(scene);
  EXPECT_EQ(rays.InstanceCount(), 1u);
  EXPECT_EQ(rays.Triangles().size(), 1u);
  for (const BvhNode& node : rays.TopNodes()) {
    EXPECT_TRUE(std::isfinite(node.bmin.x) && std::isfinite(node.bmax.x));
  }
}

TEST(RayScene, SkinnedMeshesArePosedEveryFrameIgnoringBadInfluences) {
  Scene scene;
  const Entity joint = scene.CreateEntity("joint", Transform{{10, 0, 0}});
  std::vector<Vertex> vertices(3);
  vertices[1].position = {1, 0, 0};
  vertices[2].position = {0, 1, 0};
  // Vertex 0 follows the joint; vertex 1 names joint 300 and vertex 2 has a NaN weight: both fall
  // back to the first joint (their weights sum to nothing usable).
  vertices[0].weights = {1, 0, 0, 0};
  vertices[1].joints = {300, 0, 0, 0};
  vertices[1].weights = {1, 0, 0, 0};
  vertices[2].weights = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  const Entity body = Drawn(scene, std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2}), Plain(), {});
  Skin skin;
  skin.joints.push_back(joint);
  scene.registry.Emplace<Skin>(body, skin);
  const auto still = Triangles({0});
  Drawn(scene, still, Plain(), {});
  scene.UpdateWorldTransforms();

  RayScene rays;
  rays.Build(scene);
  ASSERT_EQ(rays.InstanceCount(), 2u);
  // The static mesh is committed; the posed one follows it and is world space.
  EXPECT_EQ(rays.CommittedTriangles(), 1u);
  ASSERT_EQ(rays.Triangles().size(), 2u);
  EXPECT_EQ(glm::vec3(rays.Triangles()[1].v0), glm::vec3(10, 0, 0));
  EXPECT_EQ(glm::vec3(rays.Triangles()[1].e1), glm::vec3(1, 0, 0));
  EXPECT_EQ(rays.Instances()[1].objectToWorld, glm::mat4(1.0f));

  // Moving the joint changes the hash and the posed triangle; the cache is not rebuilt.
  scene.registry.Get<Transform>(joint).position.y = 2.0f;
  scene.UpdateWorldTransforms();
  EXPECT_TRUE(rays.Build(scene));
  EXPECT_EQ(rays.Triangles().size(), 2u);
  EXPECT_EQ(glm::vec3(rays.Triangles()[1].v0), glm::vec3(10, 2, 0));
  EXPECT_EQ(rays.BuiltCount(), 1u);
}

TEST(RayScene, MaterialRecordsAndTextureLayersWithTheLayerLimit) {
  RayScene rays;
  rays.SetMaxTextureLayers(2);
  auto a = Texture::MakeSolid(glm::vec4(1.0f), true);
  auto b = Texture::MakeSolid(glm::vec4(0.5f), false);
  auto c = Texture::MakeSolid(glm::vec4(0.2f), true);
  Material m;
  m.baseColor = {0.1f, 0.2f, 0.3f, 0.4f};
  m.metallic = 0.7f;
  m.roughness = 0.3f;
  m.emissive = {2, 3, 4};
  m.alphaMode = AlphaMode::Blend;
  m.alphaCutoff = 0.25f;
  m.doubleSided = true;
  m.cameraCutout = 0.6f;
  m.baseColorTexture = a;
  m.metallicRoughnessTexture = b;
  EXPECT_EQ(rays.MaterialIndex(m), 0u);
  const RtMaterial& r = rays.Materials()[0];
  EXPECT_EQ(r.baseColor, m.baseColor);
  EXPECT_EQ(r.emissive, glm::vec4(2, 3, 4, 0.25f));
  EXPECT_EQ(r.params, glm::vec4(0.7f, 0.3f, 0, 2));
  EXPECT_EQ(r.flags, glm::vec4(1, 1, 0.6f, 0));
  EXPECT_EQ(rays.TextureVersion(), 2u);

  // The same material again: same index, record refreshed; the same texture keeps its layer.
  m.alphaMode = AlphaMode::Mask;
  EXPECT_EQ(rays.MaterialIndex(m), 0u);
  EXPECT_EQ(rays.Materials()[0].params.w, 1.0f);
  EXPECT_EQ(rays.TextureLayer(a), 0);
  EXPECT_EQ(rays.TextureLayer(nullptr), -1);

  // Beyond the limit: -1 and one warning.
  test::CaptureStderr err;
  EXPECT_EQ(rays.TextureLayer(c), -1);
  EXPECT_EQ(rays.TextureLayer(Texture::MakeSolid(glm::vec4(0.9f), true)), -1);
  const std::string text = err.Text();
  EXPECT_NE(text.find("more than 2 textures"), std::string::npos) << text;
  EXPECT_EQ(text.find("more than 2 textures"), text.rfind("more than 2 textures"));
  EXPECT_EQ(rays.TextureVersion(), 2u);
}

TEST(RayScene, LightsSkipTheSunAndUseTheFixedCutoffForTheirRange) {
  Scene scene;
  auto add = [&](Light light, glm::vec3 at) {
    const Entity e = scene.CreateEntity("light", Transform{at});
    scene.registry.Emplace<Light>(e, light);
  };
  Light sun;
  sun.type = LightKind::Sun;
  add(sun, {});
  Light point;
  point.color = {1, 0.5f, 0};
  point.intensity = 4.0f * std::numbers::pi_v<float> * 0.3f;  // radiant 0.3: range sqrt(100) = 10
  add(point, {1, 2, 3});
  Light spot;
  spot.type = LightKind::Spot;
  spot.range = 7.0f;
  spot.innerAngle = 0.2f;
  spot.outerAngle = 0.5f;
  add(spot, {});
  Light area;
  area.type = LightKind::Area;
  area.intensity = std::numbers::pi_v<float> * 1000.0f;  // radiant 1000: clamped to 150
  area.areaWidth = 2.0f;
  add(area, {});
  scene.UpdateWorldTransforms();

  std::vector<GpuLight> lights = RayScene::CollectLights(scene);
  ASSERT_EQ(lights.size(), 3u);
  std::sort(lights.begin(), lights.end(), [](const GpuLight& a, const GpuLight& b) { return a.params.w < b.params.w; });
  EXPECT_EQ(glm::vec3(lights[0].posRange), glm::vec3(1, 2, 3));
  EXPECT_NEAR(lights[0].posRange.w, 10.0f, 1e-3f);
  EXPECT_NEAR(lights[0].color.r, 0.3f, 1e-6f);
  EXPECT_EQ(lights[0].params, glm::vec4(std::cos(0.785f), 1.0f, -1, 0));
  EXPECT_EQ(lights[0].dir, glm::vec4(0, 0, -1, 0));
  EXPECT_EQ(lights[1].posRange.w, 7.0f);
  EXPECT_EQ(lights[1].params, glm::vec4(std::cos(0.5f), std::cos(0.2f), -1, 1));
  EXPECT_EQ(lights[2].posRange.w, 150.0f);
  EXPECT_NEAR(lights[2].color.g, 1000.0f, 1e-2f);
  EXPECT_EQ(lights[2].params.w, 2.0f);
  EXPECT_EQ(lights[2].axis, glm::vec4(0.0f));
}

TEST(RayScene, LampsReachAsFarInTracedRaysAsOnScreenAndBrokenOnesAreLeftOut) {
  Scene scene;
  auto add = [&](LightKind type, glm::vec3 color, float intensity, float range, glm::vec3 at) {
    const Entity e = scene.CreateEntity("lamp", Transform{at});
    Light& light = scene.registry.Emplace<Light>(e);
    light.type = type;
    light.color = color;
    light.intensity = intensity;
    light.range = range;
  };
  add(LightKind::Point, {1, 1, 1}, 50.0f, 0.0f, {0, 1, 0});
  add(LightKind::Spot, {0.2f, 0.1f, 1}, 400.0f, 0.0f, {2, 1, 0});
  add(LightKind::Area, {1, 0.5f, 0.5f}, 5.0f, 0.0f, {4, 1, 0});
  add(LightKind::Point, {1, 1, 1}, 1e-6f, 0.0f, {6, 1, 0});  // dim: the 1 m floor
  add(LightKind::Point, {1, 1, 1}, 10.0f, 3.5f, {8, 1, 0});  // its own range
  const float nan = std::numeric_limits<float>::quiet_NaN();
  add(LightKind::Point, {1, 1, 1}, 10.0f, 0.0f, {nan, 1, 0});
  add(LightKind::Point, {nan, 1, 1}, 10.0f, 0.0f, {0, 1, 5});
  add(LightKind::Spot, {1, 1, 1}, std::numeric_limits<float>::infinity(), 0.0f, {0, 1, 6});
  scene.UpdateWorldTransforms();

  const std::vector<GpuLight> traced = RayScene::CollectLights(scene);
  const FrameLights raster =
      GatherFrameLights(scene, FrustumPlanes(glm::ortho(-1e4f, 1e4f, -1e4f, 1e4f, -1e4f, 1e4f)), {}, {});
  ASSERT_EQ(traced.size(), 5u);
  ASSERT_EQ(raster.list.size(), 5u);
  for (size_t i = 0; i < traced.size(); ++i) {
    EXPECT_EQ(traced[i].posRange, raster.list[i].posRange) << i;
    EXPECT_EQ(traced[i].color, raster.list[i].color) << i;
  }
}

}  // namespace
}  // namespace qv
