// The Vulkan draw items kept from one frame to the next: whatever changes in the scene, the
// camera or the settings, every frame's items, matrices, statistics and histories equal those of
// a renderer that builds them from scratch every frame.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/support/ClusteredField.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

// Compares floats more strictly than == in one way and more loosely in another: 0 and -0 are equal
// as floats but differ in bits, and a NaN never equals itself but does match its own bits. The
// rows with a -0 and with a non-finite matrix depend on this.
std::array<uint32_t, 3> Bits(glm::vec3 v) {
  return {std::bit_cast<uint32_t>(v.x), std::bit_cast<uint32_t>(v.y), std::bit_cast<uint32_t>(v.z)};
}

// Every field, floats by their bits.
auto Fields(const VkRenderer::DrawItem& i) {
  // A field added to DrawItem goes unchecked until it is listed here.
  return std::make_tuple(i.object, i.material, i.firstIndex, i.indexCount, i.vertexOffset, i.jointBase, i.morph,
                         i.doubleSided, i.castsShadows, i.cameraCutout, i.glass, static_cast<uint32_t>(i.entity),
                         Bits(i.center), std::bit_cast<uint32_t>(i.radius), std::bit_cast<uint32_t>(i.distance),
                         Bits(i.halfExtents), i.occluded, i.staticId);
}

void ExpectSameItems(const std::vector<VkRenderer::DrawItem>& kept, const std::vector<VkRenderer::DrawItem>& fresh,
                     const char* list) {
  // Fatal, so the loop can't index past the shorter list. It ends only this helper; the caller
  // goes on to its other comparisons. Items are matched by index, so a different order fails as
  // well.
  ASSERT_EQ(kept.size(), fresh.size()) << list;
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Fields(kept[i]), Fields(fresh[i])) << list << " item " << i;
}

void ExpectSameMatrices(const std::vector<glm::mat4>& kept, const std::vector<glm::mat4>& fresh, const char* list) {
  ASSERT_EQ(kept.size(), fresh.size()) << list;
  // Compared as raw bytes for the same reason as Bits: a -0 must not pass for 0, and equal NaNs
  // must pass.
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(std::memcmp(&kept[i], &fresh[i], sizeof(glm::mat4)), 0) << list << " row " << i;
}

// Runs two renderers on one context: renderer_ keeps its draw items between frames, and fresh_ is
// the reference that rebuilds them. Settings and FrameOfBoth feed both the same input, so any
// difference comes from the keeping.
class KeptDrawItems : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    // The base class comes first, since ctx_ and renderer_ are used right below.
    VulkanRendererTest::SetUp();
    fresh_ = std::make_unique<VkRenderer>();
    ASSERT_TRUE(fresh_->Init(*ctx_));
    // Both start the level at the same point because their histories, lastSeen included, are
    // compared as plain values and have to advance in step.
    renderer_->StartLevel();
    fresh_->StartLevel();
    renderer_->KeepDrawItems(true);
    fresh_->KeepDrawItems(false);
    Settings([](RenderSettings& s) {
      s = {};
      s.aa = AntiAliasing::Off;
      s.ssao = false;
    });
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, so fresh_ may not be there.
    if (fresh_) {
      // The GPU may still be working on the last frame with this renderer's resources. It must be
      // idle before they go, and they must go before the base class takes down what it owns.
      vkDeviceWaitIdle(ctx_->device);
      fresh_->Shutdown();
      fresh_.reset();
    }
    VulkanRendererTest::TearDown();
  }

  // The change runs twice, once for each renderer, so it must do the same thing both times.
  // Settings written to one renderer alone would make the comparison meaningless.
  void Settings(const std::function<void(RenderSettings&)>& change) {
    change(renderer_->settings);
    change(fresh_->settings);
  }

  /// One frame of each renderer; then everything the draw items give must be equal.
  void FrameOfBoth(Scene& scene, const Camera& camera, const std::vector<Entity>& watched) {
    // Done once for both, so the two renderers read identical world matrices.
    scene.UpdateWorldTransforms();
    // Each renderer gets a whole frame of its own, so one call takes two frames of the context.
    // The time step is fixed to keep the two alike.
    for (VkRenderer* renderer : {renderer_.get(), fresh_.get()}) {
      ASSERT_TRUE(ctx_->BeginFrame());
      renderer->Render(scene, camera, 1.0f / 60.0f);
      ctx_->EndFrame();
    }
    const VkRenderer& kept = *renderer_;
    const VkRenderer& fresh = *fresh_;
    ExpectSameItems(kept.OpaqueItems(), fresh.OpaqueItems(), "opaque");
    ExpectSameItems(kept.BlendedItems(), fresh.BlendedItems(), "blended");
    ExpectSameItems(kept.ClusterItems(), fresh.ClusterItems(), "clusters");
    ExpectSameMatrices(kept.ObjectMatrices(), fresh.ObjectMatrices(), "objects");
    ExpectSameMatrices(kept.PreviousObjectMatrices(), fresh.PreviousObjectMatrices(), "previous objects");
    // Only the number of morph draws is compared, not their contents.
    EXPECT_EQ(kept.MorphDraws().size(), fresh.MorphDraws().size());
    const RenderStats& a = kept.Report().stats;
    const RenderStats& b = fresh.Report().stats;
    EXPECT_EQ(std::tie(a.lod_reduced, a.occluders, a.occluded, a.instanced),
              std::tie(b.lod_reduced, b.occluders, b.occluded, b.instanced));
    for (Entity e : watched) {
      const VkRenderer::ObjectHistory* x = kept.History(e);
      const VkRenderer::ObjectHistory* y = fresh.History(e);
      // Either both renderers have a history for the entity or neither has, which makes checking x
      // alone enough before y is read. Watched entities may have been destroyed meanwhile.
      ASSERT_EQ(x != nullptr, y != nullptr);
      if (x) {
        EXPECT_EQ(std::tie(x->framesUnchanged, x->staticId, x->lastSeen),
                  std::tie(y->framesUnchanged, y->staticId, y->lastSeen));
      }
    }
  }

  std::unique_ptr<VkRenderer> fresh_;
};

// A wall hiding three boxes, a box that moves, glass, a blended box, an object with a coarser
// level, a clustered field and a sprite (its matrix row follows the items'). Each row changes one
// input; its frame and two still ones after it are compared.
TEST_F(KeptDrawItems, EveryFrameEqualsTheItemsBuiltFromScratchWhateverChanged) {
  Scene scene;
  const Entity sun = AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  scene.registry.Get<Transform>(sun).rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  const auto box = Mesh::MakeBox(glm::vec3(0.3f), 1.0f);
  const auto sphere = Mesh::MakeSphere(0.4f, 8, 4);
  auto red = std::make_shared<Material>();
  auto green = std::make_shared<Material>();
  auto wallMaterial = std::make_shared<Material>();
  auto glass = std::make_shared<Material>();
  glass->transmission = 1.0f;
  auto fadedMaterial = std::make_shared<Material>();
  fadedMaterial->alphaMode = AlphaMode::Blend;
  auto coarse = std::make_shared<Material>();  // only on the statue's coarser level
  const Entity wall = Box(scene, "Wall", {0.0f, 0.0f, -6.0f}, Mesh::MakeBox({7.0f, 2.5f, 0.2f}, 1.0f), wallMaterial);
  // These stand at x = -1, 0 and 1, six units behind the wall.
  for (int i = 0; i < 3; ++i) Box(scene, "Hidden", {-1.0f + i, 0.0f, -12.0f}, box, red);
  Entity mover = Box(scene, "Mover", {-3.0f, 0.0f, -2.0f}, box, red);
  const Entity pane = Box(scene, "Glass", {2.0f, 0.0f, -2.0f}, box, glass);
  const Entity faded = Box(scene, "Faded", {3.0f, 0.0f, -3.0f}, box, fadedMaterial);
  const Entity statue = Box(scene, "Statue", {0.0f, 0.0f, 2.0f}, Mesh::MakeSphere(1.0f, 16, 8));
  scene.registry.Get<MeshRenderer>(statue).InsertLod({{{Mesh::MakeBox(glm::vec3(1.0f), 1.0f), coarse}}, 0.25f});
  Box(scene, "Field", {0.0f, -3.0f, -20.0f}, test::ClusteredField(32, 32), green);
  Transform at;
  at.position = {1.0f, 2.0f, -4.0f};
  scene.registry.Emplace<Sprite>(scene.CreateEntity("Sprite", at));
  Camera camera;
  std::vector<Entity> watched = {wall, mover, pane, statue, faded};

  // Still frames: the static ids come on the thirtieth.
  for (int frame = 0; frame < 32; ++frame) {
    SCOPED_TRACE(frame);
    FrameOfBoth(scene, camera, watched);
    if (frame > 0) {
      EXPECT_TRUE(renderer_->DrawItemsKept());
    }
  }
  // The rows below start from an object that has been still this long, so they also cover what a
  // change does to a settled history.
  ASSERT_EQ(renderer_->History(wall)->framesUnchanged, 30);
  // These checks make sure the scene exercises occlusion, clusters and blending; without them the
  // lists could match simply by being empty. The two blended items are the glass pane and the
  // faded box.
  ASSERT_GT(renderer_->Report().stats.occluded, 0u) << "the wall hides the boxes behind it";
  ASSERT_EQ(renderer_->ClusterItems().size(), 1u);
  ASSERT_EQ(renderer_->BlendedItems().size(), 2u);

  // Looks the component up again on each call, so no row holds a reference across an Emplace or
  // Destroy made by another.
  auto transform = [&](Entity e) -> Transform& { return scene.registry.Get<Transform>(e); };
  auto parts = [&](Entity e) -> std::vector<MeshPart>& { return scene.registry.Get<MeshRenderer>(e).parts; };
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  // The rows build on each other and their order matters. The mover takes the green material in
  // one row, which is how the later cut-out change reaches it, and red can be blended in place
  // because the hidden boxes still use it.
  const Row rows[] = {
      {"nothing", [] {}},
      {"a matrix", [&] { transform(mover).position.x += 0.5f; }},
      {"a -0 for a 0 in a matrix", [&] { transform(mover).position.y = -0.0f; }},
      {"a mesh", [&] { parts(mover)[0].mesh = sphere; }},
      {"a material", [&] { parts(mover)[0].material = green; }},
      {"a material's blending", [&] { red->alphaMode = AlphaMode::Blend; }},
      {"and back", [&] { red->alphaMode = AlphaMode::Opaque; }},
      {"a material's sides", [&] { wallMaterial->doubleSided = true; }},
      {"a material's cut-out", [&] { green->cameraCutout = 1.0f; }},
      {"hidden", [&] { scene.registry.Get<MeshRenderer>(pane).visible = false; }},
      {"shown", [&] { scene.registry.Get<MeshRenderer>(pane).visible = true; }},
      {"a part added",
       [&] {
         // The second part adds an item to the mover, which shifts the items that follow it; the
         // next row takes it away again.
         parts(mover).push_back({box, wallMaterial});
       }},
      {"a part removed", [&] { parts(mover).pop_back(); }},
      {"casting no shadows", [&] { scene.registry.Get<MeshRenderer>(mover).castShadows = false; }},
      // Each writing path to a renderer, then a material changed in place behind an unwritten pool.
      {"hidden through TryGet", [&] { scene.registry.TryGet<MeshRenderer>(faded)->visible = false; }},
      {"shown through a view",
       [&] {
         const auto view = scene.registry.View<MeshRenderer, Transform>();
         for (Entity e : view) {
           if (e == faded) view.Get<MeshRenderer>(e).visible = true;
         }
       }},
      {"a material through Each",
       [&] {
         // Red is opaque again by now, so this moves the faded box from the blended items to the
         // opaque ones.
         scene.registry.View<MeshRenderer>().Each([&](Entity e, MeshRenderer& r) {
           if (e == faded) r.parts[0].material = red;
         });
       }},
      {"a mesh through the pool's position",
       [&] {
         // At gives the entity at a position and AtPosition its component, so this write never
         // looks the component up by entity.
         Storage<MeshRenderer>& pool = scene.registry.Pool<MeshRenderer>();
         for (size_t i = 0; i < pool.Size(); ++i) {
           if (pool.At(i) == faded) pool.AtPosition(i).parts[0].mesh = sphere;
         }
       }},
      {"a renderer replaced by Emplace",
       [&] {
         // The entity already has a renderer. The new one has default fields and the blended
         // material, which takes the box back to the blended items.
         MeshRenderer renderer;
         renderer.parts.push_back({box, fadedMaterial});
         scene.registry.Emplace<MeshRenderer>(faded, std::move(renderer));
       }},
      {"a level's material in place: blended", [&] { coarse->alphaMode = AlphaMode::Blend; }},
      {"a level's material in place: glass", [&] { coarse->transmission = 0.5f; }},
      {"the statue drawn coarse: the level's material opaque again",
       [&] {
         // The two rows before changed this material while the near level was drawn. Here the
         // statue is seen from about 198 units away, so its coarser level comes into use in the
         // same frame as its material turns opaque.
         camera.position.z = 200.0f;
         coarse->alphaMode = AlphaMode::Opaque;
         coarse->transmission = 0.0f;
       }},
      {"and two-sided while far", [&] { coarse->doubleSided = true; }},
      {"the camera back near", [&] { camera = Camera{}; }},
      {"the camera moved", [&] { camera.position.x += 1.0f; }},
      {"the camera turned", [&] { camera.yaw += 20.0f; }},
      {"the camera far away: a coarser level", [&] { camera.position.z = 200.0f; }},
      {"the camera back", [&] { camera = Camera{}; }},
      {"the wall lifted: nothing hidden", [&] { transform(wall).position.y = 50.0f; }},
      {"the wall back", [&] { transform(wall).position.y = 0.0f; }},
      {"everything moved",
       [&] {
         for (Entity e : scene.registry.View<MeshRenderer, Transform>()) transform(e).position.x += 0.1f;
       }},
      {"a non-finite matrix", [&] { transform(mover).scale = glm::vec3(NAN); }},
      {"finite again", [&] { transform(mover).scale = glm::vec3(1.0f); }},
      {"an entity without a mesh created", [&] { scene.CreateEntity("Empty", Transform{}); }},
      {"a name removed", [&] { scene.registry.Remove<NameComponent>(pane); }},
      {"a template", [&] { scene.registry.Emplace<Template>(pane); }},
      {"no template", [&] { scene.registry.Remove<Template>(pane); }},
      {"shape keys", [&] { scene.registry.Emplace<MorphWeights>(statue); }},
      {"no shape keys", [&] { scene.registry.Remove<MorphWeights>(statue); }},
      {"a destroyed entity's index reused",
       [&] {
         // A copy and not a reference, since Destroy removes the component it comes from.
         const Transform was = transform(mover);
         scene.registry.Destroy(mover);
         const Entity reborn = Box(scene, "Reborn", was.position, box, red);
         // The row tests nothing unless the new entity gets the old index, where a history kept by
         // index alone would be mistaken for its own.
         ASSERT_EQ(EntityIndex(reborn), EntityIndex(mover));
         // The destroyed entity stays in the list, so both renderers must also agree on what is
         // left of its history.
         watched.push_back(reborn);
         mover = reborn;
       }},
      {"levels of detail off", [&] { Settings([](RenderSettings& s) { s.lods = false; }); }},
      {"occlusion culling off", [&] { Settings([](RenderSettings& s) { s.occlusion = false; }); }},
      {"virtual geometry off", [&] { Settings([](RenderSettings& s) { s.virtual_geometry = false; }); }},
      {"all on again", [&] { Settings([](RenderSettings& s) { s.lods = s.occlusion = s.virtual_geometry = true; }); }}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    // Frame 0 draws the change itself; the two still frames show whether anything stale was kept
    // from it.
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      FrameOfBoth(scene, camera, watched);
      // While the statue has shape keys the items are expected to be rebuilt every frame.
      // Otherwise they must be kept again from the first still frame, whatever the row changed.
      const bool deforming = scene.registry.AllOf<MorphWeights>(statue);
      if (frame > 0) {
        EXPECT_EQ(renderer_->DrawItemsKept(), !deforming);
      }
    }
  }
  // With the wall back and all settings on, occlusion must be at work again, so the last rows
  // really restored what earlier ones switched off.
  EXPECT_GT(renderer_->Report().stats.occluded, 0u);
}

}  // namespace
}  // namespace qv
