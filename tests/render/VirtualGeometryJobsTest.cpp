// The culling jobs of virtual geometry without a GPU: groups by material and mesh, which view
// sets take an instance, command ranges with and without indirect count, the cluster cache, and
// the culling pass's dispatch split, pixel threshold and shader parameters.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/VirtualGeometryPass.h"
#include "render/frame/Culling.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "scene/Camera.h"

namespace qv {
namespace {

std::shared_ptr<Mesh> ClusteredMesh(uint32_t clusters) {
  auto mesh = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  std::vector<Cluster> records(clusters);
  for (uint32_t c = 0; c < clusters; ++c) records[c] = Cluster{.firstIndex = 3 * c, .indexCount = 3};
  mesh->SetClusters(records, std::vector<uint32_t>(3 * clusters, 0u));
  return mesh;
}

class VirtualGeometryJobsTest : public ::testing::Test {
 protected:
  // An item per instance, with its visibility bits.
  void AddInstance(const std::shared_ptr<Mesh>& mesh, const Material* material, uint32_t bits, bool castsShadows) {
    DrawItem item;
    item.castsShadows = castsShadows ? 1 : 0;
    frame.vgInstances.push_back({mesh, material, static_cast<uint32_t>(frame.items.size())});
    frame.items.push_back(item);
    flags.push_back(bits);
  }

  GatheredFrame frame;
  std::vector<uint32_t> flags;
  DrawLists lists;
  VirtualGeometryJobs jobs;
};

TEST_F(VirtualGeometryJobsTest, GroupsTakeTheirInstancesPerViewSet) {
  auto small = ClusteredMesh(2);
  auto large = ClusteredMesh(5);
  Material materials[2];
  materials[1].doubleSided = true;
  const Material* single = &materials[0];
  const Material* doubled = &materials[1];
  const uint32_t camera = Culling::kCameraBit;
  AddInstance(small, doubled, camera | Culling::CascadeBit(1), true);  // item 0
  AddInstance(small, single, camera, true);                            // item 1
  AddInstance(small, single, Culling::CascadeBit(0), true);            // item 2: not seen, casts
  AddInstance(large, single, camera | Culling::CascadeBit(0), false);  // item 3: casts nothing

  struct Case {
    int cascadeSets;
    bool localTiles, indirectCount;
  };
  for (const Case c : {Case{4, true, true}, Case{0, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.cascadeSets << " cascades, tiles " << c.localTiles);
    lists.Clear();
    EXPECT_EQ(jobs.Build(frame, flags, c.cascadeSets, c.localTiles, c.indirectCount, lists), 3u);

    // Groups by material address, then mesh address.
    const std::vector<VgGroup>& groups = jobs.Groups();
    ASSERT_EQ(groups.size(), 3u);
    const bool singleFirst = single < doubled;
    const VgGroup& doubleGroup = groups[singleFirst ? 2 : 0];
    EXPECT_EQ(doubleGroup.material, doubled);

    // Per job: the set it is for and its item; every job's instance slot holds its item.
    std::vector<std::pair<uint32_t, uint32_t>> setItems;
    for (const VgJob& job : jobs.Jobs()) {
      const uint32_t group = job.b.w / 6, set = job.b.w % 6;
      setItems.emplace_back(set, job.a.z);
      EXPECT_EQ(lists.InstanceItems()[job.b.y], job.a.z);
      EXPECT_EQ(job.b.z, groups[group].material == doubled ? 0u : VirtualGeometryJobs::kCullBackFaces);
      EXPECT_EQ(job.a.y, job.a.z == 3 ? 5u : 2u);
      if (c.indirectCount) {
        EXPECT_EQ(job.b.x, groups[group].firstCommand[set]);
      }
    }
    std::sort(setItems.begin(), setItems.end());
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {0, 1}, {0, 3}};
    if (c.cascadeSets == 4) expected.insert(expected.end(), {{1, 2}, {2, 0}});
    if (c.localTiles) expected.insert(expected.end(), {{5, 0}, {5, 1}, {5, 2}});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(setItems, expected);

    // Without indirect count every job owns its own slots, one after another.
    uint64_t slots = 0;
    for (const VgJob& job : jobs.Jobs()) {
      if (!c.indirectCount) {
        EXPECT_EQ(job.b.x, slots);
      }
      slots += job.a.y;
    }
    EXPECT_EQ(jobs.CommandSlots(), slots);
    EXPECT_EQ(jobs.LargestClusterCount(), 5u);
    uint64_t counted = 0;
    for (const VgGroup& g : groups) {
      for (int s = 0; s < 6; ++s) counted += g.commandCount[s];
    }
    EXPECT_EQ(counted, slots);
  }
}

TEST_F(VirtualGeometryJobsTest, EachMeshIsRegisteredOnceAndHeldUntilReset) {
  auto mesh = ClusteredMesh(3);
  AddInstance(mesh, nullptr, Culling::kCameraBit, false);
  AddInstance(mesh, nullptr, Culling::kCameraBit, false);
  jobs.Build(frame, flags, 0, false, true, lists);
  jobs.MarkUploaded();
  jobs.Build(frame, flags, 0, false, true, lists);
  EXPECT_EQ(jobs.MeshCount(), 1u);
  EXPECT_EQ(jobs.Clusters().size(), 3u);
  EXPECT_FALSE(jobs.ClustersDirty());  // nothing new to upload
  ASSERT_EQ(jobs.Groups().size(), 1u);
  EXPECT_EQ(jobs.Groups()[0].commandCount[0], 6u);
  EXPECT_EQ(jobs.Jobs()[0].b.z, VirtualGeometryJobs::kCullBackFaces);  // the default material culls

  const long held = mesh.use_count();
  frame.vgInstances.clear();
  jobs.Reset();
  EXPECT_EQ(mesh.use_count(), held - 3);  // the cache's and the two instances'
  EXPECT_TRUE(jobs.Clusters().empty());
  EXPECT_TRUE(jobs.ClustersDirty());
}

TEST(VirtualGeometryCulling, DispatchesSplitAtTheRowLimitAndTheThresholdHasAFloor) {
  EXPECT_EQ(VirtualGeometryPass::DispatchRows(70000), (std::vector<uint32_t>{65535, 4465}));
  EXPECT_EQ(VirtualGeometryPass::DispatchRows(65535), (std::vector<uint32_t>{65535}));
  EXPECT_TRUE(VirtualGeometryPass::DispatchRows(0).empty());

  EXPECT_EQ(VirtualGeometryPass::Threshold(0.0f), 0.05f);
  EXPECT_EQ(VirtualGeometryPass::Threshold(-3.0f), 0.05f);
  EXPECT_EQ(VirtualGeometryPass::Threshold(std::numeric_limits<float>::quiet_NaN()), 0.05f);
  EXPECT_EQ(VirtualGeometryPass::Threshold(2.0f), 2.0f);
}

// The parameters both renderers hand the culling shader: the error scale and the switches sit in
// the last rows, where a moved field would silently change every cut.
TEST(VirtualGeometryCulling, TheShaderParametersCarryTheViewTheScaleAndTheSwitches) {
  Camera camera;
  camera.position = {1.0f, 2.0f, 3.0f};
  camera.fov = 90.0f;
  camera.nearPlane = 0.25f;
  const glm::mat4 viewProj = camera.Projection(2.0f) * camera.View();
  std::array<glm::mat4, 4> cascades;
  cascades.fill(glm::mat4(1.0f));
  const VgCullParameters p = MakeVgCullParameters(camera, viewProj, cascades, 720.0f, 0.0f, true, false);
  EXPECT_EQ(p.cameraNear, glm::vec4(1.0f, 2.0f, 3.0f, 0.25f));
  EXPECT_NEAR(p.viewScale.w, 360.0f, 1e-3f) << "pixels per unit of error at distance 1: height / (2 tan(fov / 2))";
  EXPECT_NEAR(glm::length(glm::vec3(p.viewScale) - camera.Forward()), 0.0f, 1e-6f);
  EXPECT_EQ(p.misc, glm::vec4(0.0f, 0.05f, 1.0f, 0.0f));
  // The camera's near plane keeps points ahead of it and drops the camera's own position.
  const glm::vec4 nearPlane = p.planes[4];
  EXPECT_NEAR(glm::length(glm::vec3(nearPlane)), 1.0f, 1e-5f);
  EXPECT_GT(glm::dot(glm::vec3(nearPlane), camera.position + camera.Forward()) + nearPlane.w, 0.0f);
  EXPECT_LT(glm::dot(glm::vec3(nearPlane), camera.position) + nearPlane.w, 0.0f);
  // Identity cascades: the unit cube's planes, x >= -1 first.
  EXPECT_EQ(p.planes[6], glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));

  camera.orthographic = true;
  camera.orthoSize = 10.0f;
  const VgCullParameters ortho = MakeVgCullParameters(camera, viewProj, cascades, 720.0f, 3.0f, false, true);
  EXPECT_EQ(ortho.misc, glm::vec4(1.0f, 3.0f, 0.0f, 1.0f));
  EXPECT_NEAR(ortho.viewScale.w, 72.0f, 1e-3f) << "pixels per unit: height / view height";
}

}  // namespace
}  // namespace qv
