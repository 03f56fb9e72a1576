// What the Vulkan renderer leaves out of a frame and how: software occlusion culling through the
// shared pass (hidden items are not drawn, the picture does not change), and virtual geometry
// through the shared job lists and culling shader (the same picture as the whole mesh, shadows
// included, no clusters in the mirror, batches of at most 65535 jobs, a mesh with broken
// clusters drawn whole).
#include <gtest/gtest.h>

#include <vector>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ClusteredField.h"
#include "tests/support/PixelCompare.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using test::DifferentShare;

class Visibility : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    StartPlainLevel();
    renderer_->settings.ssao = false;
    renderer_->settings.ssr = false;
    renderer_->settings.bloom = false;
    renderer_->settings.volumetrics = false;
    renderer_->settings.motion_blur = false;
    renderer_->settings.dof = false;
  }

  static void AddSun(Scene& scene) {
    const Entity sun = AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
    scene.registry.Get<Transform>(sun).rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  }

  /// A sunlit field and a crate on it, and the camera that looks down on both at an angle.
  static Camera FieldAndCrate(Scene& scene, const char* name, std::shared_ptr<Mesh> field,
                              std::shared_ptr<Material> material = nullptr) {
    AddSun(scene);
    Box(scene, name, {}, std::move(field), std::move(material));
    Box(scene, "Crate", {0.0f, 1.0f, 4.0f}, Mesh::MakeBox(glm::vec3(1.0f), 1.0f));
    Camera camera;
    camera.position = {0.0f, 6.0f, 14.0f};
    camera.pitch = -25.0f;
    return camera;
  }
};

// A 14 x 5 m wall 6 m ahead hides ten boxes behind it; two boxes beside it stay in view.
TEST_F(Visibility, AWallHidesWhatIsWhollyBehindItAndOnlyAnOpaqueLargeEnoughWallDoes) {
  struct Row {
    const char* name;
    float transmission;
    float wallScale;  // of the 14 x 5 m wall
    uint32_t occluders, occluded;
  };
  const Row rows[] = {
      {"opaque wall", 0.0f, 1.0f, 1, 10},
      {"glass wall", 1.0f, 1.0f, 0, 0},  // see-through: hides nothing
      {"tiny wall", 0.0f, 0.01f, 0, 0},  // scores below 0.15 of the view: no occluder at all
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    renderer_->StartLevel();
    Scene scene;
    AddSun(scene);
    auto wallMaterial = std::make_shared<Material>();
    wallMaterial->transmission = row.transmission;
    const Entity wall = Box(scene, "Wall", {0.0f, 0.0f, -6.0f}, Mesh::MakeBox({7.0f, 2.5f, 0.2f}, 1.0f), wallMaterial);
    scene.registry.Get<Transform>(wall).scale = glm::vec3(row.wallScale);
    auto red = std::make_shared<Material>();
    red->baseColor = {0.8f, 0.1f, 0.1f, 1.0f};
    for (int i = 0; i < 10; ++i)
      Box(scene, "Hidden", {-4.5f + i, 0.0f, -12.0f}, Mesh::MakeBox(glm::vec3(0.3f), 1.0f), red);
    Box(scene, "Left", {-9.0f, 0.0f, -6.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f), red);
    Box(scene, "Right", {9.0f, 0.0f, -6.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f), red);
    Camera camera;

    renderer_->settings.occlusion = false;
    const std::vector<uint8_t> off = Picture(scene, camera);
    EXPECT_EQ(renderer_->Report().stats.occluded, 0u);
    const std::vector<uint32_t> inView = renderer_->Visibility();
    renderer_->settings.occlusion = true;
    const std::vector<uint8_t> on = Picture(scene, camera);
    const RenderStats& stats = renderer_->Report().stats;
    EXPECT_EQ(stats.occluders, row.occluders);
    EXPECT_EQ(stats.occluded, row.occluded);
    // Hidden: in view without occlusion, out of it with.
    uint32_t marked = 0;
    const GatheredFrame& gathered = renderer_->Gathered();
    ASSERT_EQ(inView.size(), gathered.items.size());
    for (size_t i = 0; i < gathered.items.size(); ++i) {
      if (!(inView[i] & Culling::kCameraBit) || (renderer_->Visibility()[i] & Culling::kCameraBit)) continue;
      ++marked;
      EXPECT_EQ((*gathered.items[i].parts)[0].material, red) << "only the hidden boxes";
    }
    EXPECT_EQ(marked, row.occluded);
    EXPECT_EQ(on, off) << "what is hidden does not change the picture";
  }
}

// A clustered field seen from above at an angle, lit by a sun that casts its bumps' shadows.
TEST_F(Visibility, ClustersDrawTheSamePictureAsTheWholeMeshShadowsIncluded) {
  Scene scene;
  auto green = std::make_shared<Material>();
  green->baseColor = {0.3f, 0.6f, 0.3f, 1.0f};
  const auto field = test::ClusteredField(96, 96);
  ASSERT_GT(field->Clusters().size(), 8u);
  const Camera camera = FieldAndCrate(scene, "Field", field, green);

  renderer_->settings.virtual_geometry = false;
  const std::vector<uint8_t> whole = Picture(scene, camera);
  EXPECT_EQ(renderer_->Report().stats.vg_instances, 0);
  EXPECT_TRUE(renderer_->Gathered().vgInstances.empty());

  renderer_->settings.virtual_geometry = true;
  std::vector<uint8_t> clustered;
  for (int i = 0; i < 4; ++i) clustered = Picture(scene, camera);  // the counters come back a frame late
  const RenderStats& stats = renderer_->Report().stats;
  EXPECT_EQ(stats.vg_instances, 1);
  EXPECT_GT(stats.vg_clusters, 0);
  EXPECT_GT(stats.vg_triangles, 0u);
  EXPECT_LE(stats.vg_triangles, 96u * 96u * 2u);
  EXPECT_EQ(renderer_->Gathered().vgInstances.size(), 1u);
  EXPECT_EQ(test::OpaqueListed(*renderer_), 1u) << "the crate alone is an ordinary item";
  ASSERT_EQ(renderer_->ClusterList().size(), field->Clusters().size());
  const VkRenderer::GpuMesh placed = renderer_->MeshFor(field);
  EXPECT_EQ(renderer_->ClusterList()[3].firstIndex,
            field->Clusters()[3].firstIndex + placed.firstIndex + placed.indexCount)
      << "clusters index the data uploaded after the mesh's own indices";
  EXPECT_EQ(renderer_->ClusterDispatches(), 1u);
  // The crate's shadow falls on the field through the cascades either way, and the field's own
  // cascade runs shade its far slopes.
  EXPECT_TRUE(renderer_->SunShadowsOn());
  EXPECT_LT(DifferentShare(whole, clustered), 0.02);
  EXPECT_NE(whole, std::vector<uint8_t>(whole.size(), whole[0])) << "something was drawn";
}

// Clusters the upload must refuse (one reaching past the cluster indices, or an index past the
// vertices) leave the mesh to the ordinary batches from its first frame: the same picture as
// without virtual geometry, and a warning naming it once.
TEST_F(Visibility, AMeshWhoseClustersAreRefusedIsDrawnWholeFromItsFirstFrame) {
  struct Case {
    const char* name;
    bool pastIndices;  // else an index past the vertices
  };
  for (const Case& c : {Case{"cluster past its indices", true}, Case{"index past the vertices", false}}) {
    SCOPED_TRACE(c.name);
    renderer_->StartLevel();
    const auto field = test::ClusteredField(32, 32);
    std::vector<Cluster> clusters = field->Clusters();
    std::vector<uint32_t> indices = field->ClusterIndices();
    ASSERT_GT(clusters.size(), 2u);
    if (c.pastIndices) {
      clusters[1].indexCount = static_cast<uint32_t>(indices.size());
    } else {
      indices[clusters[1].firstIndex] = static_cast<uint32_t>(field->Vertices().size());
    }
    field->SetClusters(clusters, indices);
    Scene scene;
    const Camera camera = FieldAndCrate(scene, "Broken field", field);

    renderer_->settings.virtual_geometry = false;
    const std::vector<uint8_t> whole = Picture(scene, camera);
    renderer_->StartLevel();
    renderer_->settings.virtual_geometry = true;
    test::CaptureStderr log;
    const std::vector<uint8_t> first = Picture(scene, camera);
    EXPECT_TRUE(renderer_->Gathered().vgInstances.empty());
    EXPECT_EQ(test::OpaqueListed(*renderer_), 2u) << "the field is an ordinary item beside the crate";
    EXPECT_EQ(first, whole);
    EXPECT_EQ(Picture(scene, camera), whole) << "and stays one";
    const std::string text = log.Text();
    const std::string warning =
        "\"Broken field\" has clusters reaching past its cluster indices or vertices: drawn whole";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned once";
  }
}

TEST_F(Visibility, TheMirrorDrawsTheWholeMeshButNeverItsClusters) {
  Scene scene;
  Box(scene, "Field", {0.0f, -1.0f, 0.0f}, test::ClusteredField(32, 32));
  const Entity mirror = Box(scene, "Mirror", {0.0f, 1.0f, -4.0f}, Mesh::MakeBox({1.0f, 1.0f, 0.05f}, 1.0f));
  scene.registry.Emplace<qv::Mirror>(mirror).normal = {0.0f, 0.0f, 1.0f};
  renderer_->settings.ssr = true;
  const Camera camera;
  for (const bool clusters : {false, true}) {
    renderer_->settings.virtual_geometry = clusters;
    for (int i = 0; i < 3; ++i) Picture(scene, camera);  // the counters come back a frame late
    ASSERT_EQ(renderer_->Mirror().entity, mirror);
    EXPECT_EQ(renderer_->Gathered().vgInstances.size(), clusters ? 1u : 0u);
    EXPECT_EQ(renderer_->Counts().mirrorItems, clusters ? 0u : 1u);
  }
  EXPECT_GT(renderer_->Report().stats.vg_clusters, 0) << "the camera still draws the field's clusters";
}

TEST_F(Visibility, SeventyThousandClusterJobsTakeTwoDispatches) {
  Scene scene;
  const auto mesh = test::ClusteredField(8, 16);  // 256 triangles: a few clusters
  ASSERT_FALSE(mesh->Clusters().empty());
  for (int i = 0; i < 70000; ++i) {
    const Entity e =
        Box(scene, "Tile", {static_cast<float>(i % 280) * 0.1f - 14.0f, -2.0f, -30.0f - (i / 280) * 0.1f}, mesh);
    scene.registry.Get<Transform>(e).scale = glm::vec3(0.004f);
    scene.registry.Get<MeshRenderer>(e).castShadows = false;
  }
  renderer_->settings.occlusion = false;
  Picture(scene, Camera{});
  EXPECT_EQ(renderer_->Report().stats.vg_instances, 70000);
  EXPECT_EQ(renderer_->ClusterJobs().Jobs().size(), 70000u);
  EXPECT_EQ(renderer_->ClusterDispatches(), 2u);
}

}  // namespace
}  // namespace qv
