#pragma once
// A window without a client API and a Vulkan context on it, shared by the tests of one suite,
// with the validation layer on. A test that makes the layer report anything fails.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/Window.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/VkRenderer.h"

namespace qv::test {

class VulkanTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartContext(640, 360); }
  static void TearDownTestSuite() { StopContext(); }

 protected:
  /// Replaces the suite's context (tests that leave it unusable, or need another size).
  static bool StartContext(int width, int height) {
    StopContext();
    window_ = std::make_unique<Window>();
    if (!window_->Create(width, height, "Quorvane Vulkan test", false, true, false, false)) return false;
    ctx_ = std::make_unique<vk::Context>();
    return ctx_->Init(window_->Native(), true);
  }
  static void StopContext() {
    const uint64_t before = vk::ValidationMessageCount();
    if (ctx_) ctx_->Shutdown();
    ctx_.reset();
    if (window_) window_->Destroy();
    window_.reset();
    // Leaked objects are reported when the device goes.
    EXPECT_EQ(vk::ValidationMessageCount(), before) << "validation messages at shutdown";
  }

  void SetUp() override {
    ASSERT_TRUE(ctx_ && ctx_->device) << "no Vulkan device";
    messages_ = vk::ValidationMessageCount();
  }
  void TearDown() override {
    if (ctx_ && ctx_->device) vkDeviceWaitIdle(ctx_->device);
    EXPECT_EQ(vk::ValidationMessageCount(), messages_) << "the test made the validation layer report";
  }

  /// One frame that clears the acquired image and is presented; false when none began.
  static bool ClearedFrame(float r, float g, float b) {
    if (!ctx_->BeginFrame()) return false;
    RecordClear(r, g, b);
    ctx_->EndFrame();
    return true;
  }
  /// Clears the acquired image, leaving it as EndFrame expects it.
  static void RecordClear(float r, float g, float b) {
    const float rgba[4] = {r, g, b, 1.0f};
    ClearCurrentImage(*ctx_, rgba);
  }

  static inline std::unique_ptr<Window> window_;
  static inline std::unique_ptr<vk::Context> ctx_;
  uint64_t messages_ = 0;
};

/// A 320 x 200 context with one initialised renderer shared by the suite.
class VulkanRendererTest : public VulkanTest {
 public:
  static void SetUpTestSuite() { StartRenderer(320, 200); }
  /// A context of that size with a fresh renderer (suites that need another size).
  static void StartRenderer(int width, int height) {
    StartContext(width, height);
    renderer_ = std::make_unique<VkRenderer>();
    initialised_ = ctx_ && ctx_->device && renderer_->Init(*ctx_);
    // Every frame draws with the variants it asks for, so a picture does not depend on how soon
    // a thread made them.
    renderer_->Opaque().UseVariants(true, true);
  }
  static void TearDownTestSuite() {
    if (renderer_) renderer_->Shutdown();
    renderer_.reset();
    StopContext();
  }

 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ASSERT_TRUE(initialised_);
  }
  /// A new level with the default settings and anti-aliasing off; each suite then switches off
  /// what its pictures must not show.
  static void StartPlainLevel() {
    renderer_->StartLevel();
    renderer_->settings = {};
    renderer_->settings.aa = AntiAliasing::Off;
  }
  /// One recorded and presented frame of the scene.
  static void Frame(Scene& scene, const Camera& camera = {}, float dt = 1.0f / 60.0f) {
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(ctx_->BeginFrame());
    renderer_->Render(scene, camera, dt);
    ctx_->EndFrame();
  }
  /// The picture of the next frame of the scene: RGB rows of the output, top row first.
  static std::vector<uint8_t> Picture(Scene& scene, const Camera& camera) {
    scene.UpdateWorldTransforms();
    EXPECT_TRUE(ctx_->BeginFrame());
    renderer_->Render(scene, camera, 1.0f / 60.0f);
    std::vector<uint8_t> pixels;
    ctx_->SetCapture([&](std::vector<uint8_t> p, int, int) { pixels = std::move(p); });
    ctx_->EndFrame();
    return pixels;
  }

  static Entity Box(Scene& scene, const char* name, glm::vec3 at, std::shared_ptr<Mesh> mesh,
                    std::shared_ptr<Material> material = nullptr) {
    Transform t;
    t.position = at;
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<MeshRenderer>(e).parts.push_back({std::move(mesh), std::move(material)});
    return e;
  }

  static Entity AddLight(Scene& scene, LightKind type, glm::vec3 color, float intensity, glm::vec3 at = {}) {
    Transform t;
    t.position = at;
    const Entity e = scene.CreateEntity("Light", t);
    Light& light = scene.registry.Emplace<Light>(e);
    light.type = type;
    light.color = color;
    light.intensity = intensity;
    return e;
  }

  static inline std::unique_ptr<VkRenderer> renderer_;
  static inline bool initialised_ = false;
};

/// The items the camera's opaque list of the renderer's last frame draws: its runs' instances
/// and its deforming items.
inline uint32_t OpaqueListed(const VkRenderer& renderer) {
  const DrawList& list = renderer.OpaqueList();
  uint32_t count = static_cast<uint32_t>(list.endItem - list.firstItem);
  for (uint64_t r = list.firstRun; r < list.endRun; ++r) count += renderer.Lists().Runs()[r].instanceCount;
  return count;
}

}  // namespace qv::test
