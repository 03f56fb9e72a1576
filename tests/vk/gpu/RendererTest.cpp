// The Vulkan renderer's set-up on lavapipe: every pipeline, the fixed slots, the per-level
// reset, bindless textures with their failures, and the settings copied before each frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

using Renderer_ = test::VulkanRendererTest;

std::shared_ptr<Texture> Pixels(int width, int height, bool srgb) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0x7F);
  return Texture::FromPixels(rgba.data(), width, height, srgb);
}

TEST_F(Renderer_, InitBuildsEveryRequiredPipelineAndTheFixedSlots) {
  // The passes' own pipelines.
  std::vector<VkPipeline> passes;
  for (const auto& pipelines : {std::span<const VkPipeline>(renderer_->Reflections().Pipelines()),
                                std::span<const VkPipeline>(renderer_->AmbientOcclusion().Pipelines()),
                                std::span<const VkPipeline>(renderer_->Fog().Pipelines()),
                                std::span<const VkPipeline>(renderer_->DepthOfField().Pipelines()),
                                std::span<const VkPipeline>(renderer_->AutoExposure().Pipelines()),
                                std::span<const VkPipeline>(renderer_->Bloom().Pipelines())}) {
    passes.insert(passes.end(), pipelines.begin(), pipelines.end());
  }
  for (VkPipeline pipeline :
       {renderer_->Shadows().Pipelines().plain, renderer_->Shadows().Pipelines().cutout, renderer_->Taa().Pipeline(),
        renderer_->MotionBlur().Pipeline(), renderer_->Tonemap().Pipeline(), renderer_->VirtualGeometry().Pipeline(),
        renderer_->Prepass().Pipelines().plain, renderer_->Prepass().Pipelines().cutout})
    passes.push_back(pipeline);
  // The scene's mesh pipelines, for all four scene targets and for the lit colour with the normal
  // and motion alone (made on threads of their own, waited for here).
  for (const vk::SceneTargetSet set : {vk::kAllSceneTargets, vk::kLitSceneTargets}) {
    EXPECT_TRUE(renderer_->SceneSetReady(set));
    for (VkPipeline pipeline :
         {renderer_->Sky().Pipeline(set), renderer_->Opaque().Pipeline(set), renderer_->Transparent().Pipeline(set)})
      passes.push_back(pipeline);
  }
  for (size_t i = 0; i < passes.size(); ++i) EXPECT_NE(passes[i], VK_NULL_HANDLE) << "pass pipeline " << i;
  for (int i = 0; i < vk::ParticlePass::kPrograms; ++i) {
    EXPECT_NE(renderer_->ParticlePipeline(i), VK_NULL_HANDLE) << "particle program " << i;
  }
  // lavapipe has no fragment shading rates: no shading-rate pipeline, and that is no failure.
  EXPECT_EQ(renderer_->ShadingRatePipeline(), VK_NULL_HANDLE);
  EXPECT_EQ(renderer_->TextureCount(), 5u);
  EXPECT_EQ(renderer_->MaterialCount(), 1u);
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_NE(renderer_->Frame(slot).sceneSets[0], VK_NULL_HANDLE);
    EXPECT_NE(renderer_->Frame(slot).sceneSets[1], VK_NULL_HANDLE);
    EXPECT_EQ(renderer_->Frame(slot).uniforms.size, 4096u);
  }
  ASSERT_EQ(renderer_->ParticleFreeList().size(), 1u);
  EXPECT_EQ(renderer_->ParticleFreeList()[0].first, 0u);
  EXPECT_EQ(renderer_->ParticleFreeList()[0].count, 4096u);
}

TEST_F(Renderer_, TexturesGetSlotsOncePerLevelWithTheirMips) {
  auto texture = Pixels(300, 200, true);
  const int slot = renderer_->TextureIndex(texture);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(renderer_->TextureIndex(texture), slot);  // no second upload
  EXPECT_EQ(renderer_->TextureCount(), 6u);
  EXPECT_EQ(renderer_->TextureAt(slot).mips, 9u);
  EXPECT_EQ(renderer_->TextureAt(slot).format, VK_FORMAT_R8G8B8A8_SRGB);

  // Ten stored BC7 levels of a 512 x 512 sRGB texture: uploaded as they are.
  std::vector<TextureMipLevel> levels;
  for (int i = 0; i < 10; ++i) {
    const int side = 512 >> i;
    levels.push_back(
        {side, side, std::vector<uint8_t>(static_cast<size_t>((side + 3) / 4) * ((side + 3) / 4) * 16, 0)});
  }
  auto compressed = Texture::FromMipChain(levels, true);
  const int bc7 = renderer_->TextureIndex(compressed);
  ASSERT_GE(bc7, 0);
  EXPECT_EQ(renderer_->TextureAt(bc7).format, VK_FORMAT_BC7_SRGB_BLOCK);
  EXPECT_EQ(renderer_->TextureAt(bc7).mips, 10u);

  EXPECT_EQ(renderer_->TextureIndex(nullptr), -1);
  renderer_->StartLevel();
  EXPECT_EQ(renderer_->TextureCount(), 5u);
  EXPECT_EQ(renderer_->TextureIndex(Pixels(4, 4, false)), 5);  // slots start over
  renderer_->StartLevel();
}

// Every frame asks for a level's textures again: a refused one is checked and named once.
TEST_F(Renderer_, TexturesTheDeviceCannotHoldOrThatAreDamagedGetNoSlotAndOneWarning) {
  test::CaptureStderr err;
  // Wider than lavapipe's 16384 texels.
  const auto wide = Pixels(16385, 1, true);
  // A cooked level cut short (a damaged cache): never read past its bytes.
  std::vector<TextureMipLevel> levels = {{64, 64, std::vector<uint8_t>(4096)}, {32, 32, std::vector<uint8_t>(100)}};
  const auto damaged = Texture::FromMipChain(levels, false);
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(renderer_->TextureIndex(wide), -1);
    EXPECT_EQ(renderer_->TextureIndex(damaged), -1);
  }
  EXPECT_EQ(renderer_->TextureCount(), 5u);  // nothing was written
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::string text = err.Text();
  EXPECT_EQ(count(text, "[Quorvane] warn  Vulkan: a 16385 x 1 texture is larger than this GPU's 16384 texels"), 1u)
      << text;
  EXPECT_EQ(
      count(text, "[Quorvane] warn  Vulkan: a compressed 64 x 64 texture's level 1 has 100 bytes instead of 1024"), 1u)
      << text;
  renderer_->StartLevel();
  EXPECT_EQ(renderer_->TextureIndex(wide), -1);
  EXPECT_EQ(count(err.Text(), "larger than this GPU's"), 2u) << "a new level asks afresh";
}

TEST_F(Renderer_, APipelineWhoseShaderFailsIsNullAndNamesItsShaders) {
  test::CaptureStderr err;
  VkRenderer::PipelineDesc desc;
  desc.colorFormats = {VK_FORMAT_R8G8B8A8_UNORM};
  desc.glDialectVertex = true;
  EXPECT_EQ(renderer_->CreatePipeline("fullscreen.vert", "missing.frag", desc, renderer_->MeshLayout()),
            VK_NULL_HANDLE);
  EXPECT_EQ(renderer_->CreateComputePipeline("missing.comp", false, VK_NULL_HANDLE), VK_NULL_HANDLE);
  EXPECT_NE(err.Text().find("Vulkan: no shader missing.frag"), std::string::npos);
  // Extra attachments beyond the write masks write all channels; the layer checks the rest.
  desc.colorFormats = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM};
  desc.writeMasks = {1};
  desc.blend = vk::BlendMode::Additive;
  VkPipeline pipeline = renderer_->CreatePostPipeline("blur.frag", VK_FORMAT_R8_UNORM, vk::BlendMode::Alpha, true);
  EXPECT_NE(pipeline, VK_NULL_HANDLE);
  vkDestroyPipeline(ctx_->device, pipeline, nullptr);
}

TEST(VkSettings, TheRendererTakesTheSettingsAndKeepsDefaultsForNonFiniteFloats) {
  RenderSettings from;
  from.aa = AntiAliasing::Msaa;
  from.ssao = false;
  from.shadow_distance = 80.0f;
  from.render_scale = std::numeric_limits<float>::quiet_NaN();
  from.shutter = std::numeric_limits<float>::infinity();
  from.path_bounces = 9;
  from.vrs_threshold = 0.2f;
  VkRenderer renderer;
  test::CaptureStderr err;
  renderer.UseSettings(from);
  renderer.UseSettings(from);
  const RenderSettings& to = renderer.settings;
  EXPECT_EQ(to.aa, AntiAliasing::Msaa);
  EXPECT_FALSE(to.ssao);
  EXPECT_EQ(to.shadow_distance, 80.0f);
  EXPECT_EQ(to.render_scale, 1.0f);
  EXPECT_EQ(to.shutter, 0.5f);
  EXPECT_EQ(to.path_bounces, 9);
  EXPECT_EQ(to.vrs_threshold, 0.2f);
  // Once per field while it stays broken, in the order of the record.
  EXPECT_EQ(err.Text(),
            "[Quorvane] warn  Vulkan: graphics setting shutter is not a number; using 0.5\n"
            "[Quorvane] warn  Vulkan: graphics setting render_scale is not a number; using 1\n");
  // The cascades keep their own reach when the distance breaks; a sane value is taken again.
  from.shadow_distance = std::numeric_limits<float>::quiet_NaN();
  from.render_scale = 0.75f;
  renderer.UseSettings(from);
  EXPECT_EQ(to.shadow_distance, 150.0f);
  EXPECT_EQ(to.render_scale, 0.75f);
}

}  // namespace
}  // namespace qv
