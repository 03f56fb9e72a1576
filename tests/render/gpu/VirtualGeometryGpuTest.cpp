// Virtual geometry on a real context: a clustered height field draws the same picture as the
// whole mesh, with and without indirect count; far away the roots alone are drawn; many
// instances take several dispatches.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "render/Gl.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "render/core/VirtualGeometry.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/ClusteredField.h"
#include "tests/support/PixelCompare.h"

namespace qv {
namespace {

// Draws clustered height fields through the whole Renderer and judges the result by its
// statistics, its pictures and its pre-pass depth. Each test fills a Scene with AddField, updates
// the world transforms, sets up a camera and renders at this small size. Cluster and triangle
// counts come back from the GPU some frames late, so tests that need them go through
// RenderSettled. Settings are changed after Init and before the frames they should affect.
constexpr glm::ivec2 kOutput{160, 120};

using test::ClusteredField;
using test::DifferentShare;

// Just the picture comparison adds a sun; the other tests look at counts or depth, which need no
// lighting.
void AddSun(Scene& scene) {
  Transform t;
  t.rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  const Entity sun = scene.CreateEntity("sun", t);
  Light light;
  light.type = LightKind::Sun;
  light.intensity = 3.0f;
  scene.registry.Emplace<Light>(sun, light);
}

// The mesh is shared between entities and the material may be null. The caller has to run
// UpdateWorldTransforms once all fields are added or moved.
Entity AddField(Scene& scene, const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Material>& material,
                glm::vec3 position, float scale = 1.0f) {
  Transform t{position};
  t.scale = glm::vec3(scale);
  const Entity e = scene.CreateEntity("field", t);
  MeshRenderer renderer;
  renderer.parts.push_back({mesh, material});
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  return e;
}

// Renders enough frames for the statistics to come back, then reads the picture.
std::vector<unsigned char> RenderSettled(Renderer& renderer, Scene& scene, const Camera& camera) {
  for (int i = 0; i < 4; ++i) renderer.Render(scene, camera, kOutput, 1.0f / 60.0f);
  renderer.ReadOutputPixels(kOutput);  // waits for the GPU: the statistics' fences have signalled
  // One more frame lets the renderer pick up the statistics that are now ready; the report could
  // otherwise still describe an older state.
  renderer.Render(scene, camera, kOutput, 1.0f / 60.0f);
  return renderer.ReadOutputPixels(kOutput);
}

TEST(VirtualGeometryGpu, DrawsTheSamePictureAsTheWholeMeshWithAndWithoutIndirectCount) {
  Scene scene;
  AddSun(scene);
  auto green = std::make_shared<Material>();
  green->baseColor = {0.3f, 0.6f, 0.3f, 1.0f};
  auto mesh = ClusteredField(96, 96);
  ASSERT_GT(mesh->Clusters().size(), 8u);
  AddField(scene, mesh, green, {0.0f, 0.0f, 0.0f});
  scene.UpdateWorldTransforms();
  Camera camera;
  camera.position = {0.0f, 6.0f, 14.0f};
  camera.pitch = -25.0f;

  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.settings.aa = AntiAliasing::Off;
  renderer.settings.virtual_geometry = false;
  const std::vector<unsigned char> whole = RenderSettled(renderer, scene, camera);
  // Zero instances proves that the reference picture came from the ordinary mesh path.
  EXPECT_EQ(renderer.Report().stats.vg_instances, 0);

  renderer.settings.virtual_geometry = true;  // the change resets the mesh caches
  const std::vector<unsigned char> clustered = RenderSettled(renderer, scene, camera);
  const RenderStats& stats = renderer.Report().stats;
  EXPECT_EQ(stats.vg_instances, 1);
  EXPECT_GT(stats.vg_clusters, 0);
  EXPECT_GT(stats.vg_triangles, 0u);
  // Clusters may be drawn at a coarser level than the whole mesh, so a small difference is
  // allowed. The limit further down is tighter, because there the same clusters are drawn in two
  // ways.
  EXPECT_LT(DifferentShare(whole, clustered), 0.02);

  const bool indirectCount = GpuFeatures::indirectCount;
  // Flipped so that both ways of issuing the draws run, whichever one this machine starts with.
  // The flag is shared by the whole process, so it is put back right after the frames that need
  // it.
  GpuFeatures::indirectCount = !indirectCount;
  const std::vector<unsigned char> other = RenderSettled(renderer, scene, camera);
  GpuFeatures::indirectCount = indirectCount;
  EXPECT_LT(DifferentShare(clustered, other), 0.005);
  // Two blank pictures would pass the comparisons above, so at least one byte has to differ from
  // the first.
  EXPECT_NE(whole, std::vector<unsigned char>(whole.size(), whole[0]));  // something was drawn
  renderer.Shutdown();
}

TEST(VirtualGeometryGpu, FarAwayOnlyRootsAreDrawnAndThresholdZeroActsAsAFloor) {
  Scene scene;
  auto mesh = ClusteredField(64, 64);
  uint32_t rootTriangles = 0, finestTriangles = 0;
  int roots = 0;
  for (const Cluster& c : mesh->Clusters()) {
    // The error is stored as the bits of a float, hence the cast. A root has no coarser parent to
    // give way to, which shows as a huge parent error.
    if (std::bit_cast<float>(c.parentError) >= 1e29f) {
      ++roots;
      rootTriangles += c.indexCount / 3;
    }
    // No error of its own means the cluster is not simplified, so these add up to the full mesh.
    if (c.selfError == 0) finestTriangles += c.indexCount / 3;
  }
  const Entity field = AddField(scene, mesh, nullptr, {0.0f, -50.0f, -20000.0f});
  scene.UpdateWorldTransforms();
  Camera camera;
  camera.position = {0.0f, 0.0f, 0.0f};
  camera.farPlane = 100000.0f;
  // 50 units down over 20000 units of distance is about 0.14 degrees, so this pitch keeps the
  // field near the middle of the view. The far plane is moved out for the same distance.
  camera.pitch = -0.15f;

  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.settings.sun_shadows = false;
  RenderSettled(renderer, scene, camera);
  // Exact equality shows both that no root was culled and that no finer cluster was drawn with
  // them.
  EXPECT_EQ(renderer.Report().stats.vg_clusters, roots);
  EXPECT_EQ(renderer.Report().stats.vg_triangles, rootTriangles);

  // Up close with vg_error 0 the floor of 0.05 pixels still leaves the finest level drawn,
  // never more than the mesh.
  scene.registry.Get<Transform>(field).position = {0.0f, -3.0f, -12.0f};
  scene.UpdateWorldTransforms();
  renderer.settings.vg_error = 0.0f;
  RenderSettled(renderer, scene, camera);
  EXPECT_GT(renderer.Report().stats.vg_triangles, 0u);
  // Each part of the surface should be drawn at a single level, and coarser levels have fewer
  // triangles. Drawing parents together with their children could exceed this bound.
  EXPECT_LE(renderer.Report().stats.vg_triangles, finestTriangles);
  renderer.Shutdown();
}

TEST(VirtualGeometryGpu, SeventyThousandInstancesTakeTwoDispatchesAndTheFrameDraws) {
  Scene scene;
  auto mesh = ClusteredField(8, 16);  // 256 triangles: a few clusters
  ASSERT_FALSE(mesh->Clusters().empty());
  for (int i = 0; i < 70000; ++i) {
    // A grid of 280 columns and 250 rows: i = 281 is column 1 of row 1, at x = -13.9 and z =
    // -30.1. The integer division picks the row.
    AddField(scene, mesh, nullptr, {static_cast<float>(i % 280) * 0.1f - 14.0f, -2.0f, -30.0f - (i / 280) * 0.1f},
             0.004f);
  }
  scene.UpdateWorldTransforms();
  Camera camera;
  camera.position = {0.0f, 0.0f, 0.0f};
  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.settings.sun_shadows = false;
  renderer.Render(scene, camera, kOutput, 1.0f / 60.0f);
  EXPECT_EQ(renderer.Report().stats.vg_instances, 70000);
  // 70000 is more than 65535, the number of work groups OpenGL guarantees per dimension, and less
  // than twice that. This and the instance count are there after a single frame, unlike the
  // cluster counts.
  EXPECT_EQ(renderer.VirtualGeometryForTests().LastDispatches(), 2u);
  renderer.Shutdown();
}

TEST(VirtualGeometryGpu, OnlySingleSidedClustersFacingAwayAreRejectedByTheirCone) {
  auto mesh = ClusteredField(64, 64);
  auto single = std::make_shared<Material>();
  auto doubled = std::make_shared<Material>();
  doubled->doubleSided = true;
  Camera camera;  // under the field, looking up at its back faces
  camera.position = {0.0f, -8.0f, 0.0f};
  camera.pitch = 89.0f;
  int32_t drawn[2] = {0, 0};
  // A new scene and renderer for each material, so the two counts differ by the material's sides
  // and nothing carries over.
  for (int i = 0; i < 2; ++i) {
    Scene scene;
    AddField(scene, mesh, i == 0 ? single : doubled, {0.0f, 0.0f, 0.0f});
    scene.UpdateWorldTransforms();
    Renderer renderer;
    ASSERT_TRUE(renderer.Init());
    renderer.settings.sun_shadows = false;
    RenderSettled(renderer, scene, camera);
    drawn[i] = renderer.Report().stats.vg_clusters;
    renderer.Shutdown();
  }
  EXPECT_GT(drawn[1], 0);
  // Fewer, not zero: a cluster whose normals spread widely can't be rejected by its cone, even
  // when seen from behind.
  EXPECT_LT(drawn[0], drawn[1]);
}

TEST(VirtualGeometryGpu, DepthPrePassDrawsAlphaMaskedGroupsWithTheirCutOut) {
  // Seen from above, the field fills the view. An alpha-masked material whose alpha passes its
  // cutoff writes the pre-pass depth as an opaque one does; one whose alpha is below it none.
  auto mesh = ClusteredField(64, 64);
  struct Case {
    const char* name;
    AlphaMode alphaMode;
    float alpha;
  };
  const Case cases[] = {{"opaque", AlphaMode::Opaque, 1.0f},
                        {"masked, kept", AlphaMode::Mask, 1.0f},
                        {"masked, cut out", AlphaMode::Mask, 0.2f}};
  // Starts at 0, not 1, so a read that fails can't pass for the far depth in the cut-out case.
  float depth[3] = {0.0f, 0.0f, 0.0f};
  Camera camera;
  camera.position = {0.0f, 8.0f, 0.0f};
  camera.pitch = -89.0f;
  for (int i = 0; i < 3; ++i) {
    Scene scene;
    auto material = std::make_shared<Material>();
    material->alphaMode = cases[i].alphaMode;
    material->baseColor.a = cases[i].alpha;
    // Alpha 1.0 passes this cutoff and 0.2 does not, which separates the two masked cases.
    material->alphaCutoff = 0.5f;
    AddField(scene, mesh, material, {0.0f, 0.0f, 0.0f});
    scene.UpdateWorldTransforms();
    Renderer renderer;
    ASSERT_TRUE(renderer.Init());
    renderer.settings.aa = AntiAliasing::Off;
    renderer.settings.ssao = true;  // the pre-pass runs
    renderer.settings.sun_shadows = false;
    RenderSettled(renderer, scene, camera);
    EXPECT_EQ(renderer.Report().stats.vg_instances, 1) << cases[i].name;
    // The size comes from the render targets themselves, and the pixel read is their centre: (80,
    // 60) if they match the output. The read has to come before Shutdown, while the framebuffer
    // still exists.
    const glm::ivec2 size = renderer.TargetsForTests().Size();
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.TargetsForTests().DepthPrepassFramebuffer());
    gl::glReadPixels(size.x / 2, size.y / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth[i]);
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    renderer.Shutdown();
  }
  EXPECT_LT(depth[0], 1.0f);
  EXPECT_NEAR(depth[1], depth[0], 1e-4f) << "a kept alpha-masked group is in the pre-pass depth";
  EXPECT_EQ(depth[2], 1.0f) << "a cut-out one leaves the far depth";
}

}  // namespace
}  // namespace qv
