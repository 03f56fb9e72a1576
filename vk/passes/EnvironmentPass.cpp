/*
 * Keeps the sky as a 512 x 256 mipmapped map, together with the spherical harmonics of its light.
 * `Record` rebuilds them only when the key made from the world settings and the sun changes. A
 * physical sky is drawn on the GPU, and its harmonics follow later through a copy of a small mip
 * that `ReadBack` projects. A texture or procedural sky is filled on the CPU, which has its
 * harmonics at once and uploads the pixels. Between builds the map rests in the shader-read
 * layout, which `Record`'s barriers take as their starting point.
 */
#include "vk/passes/EnvironmentPass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "render/core/EnvironmentMath.h"
#include "render/core/Texture.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

// One 64 x 32 level at 8 bytes a texel (four half floats): 64 * 32 * 8 = 16384.
constexpr VkDeviceSize kShReadbackBytes = 16384;

// Levels down to 1 x 1, counted from the longer side: 512 x 256 gives log2(512) + 1 = 10.
uint32_t MipCount(uint32_t width, uint32_t height) {
  return static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(std::max(width, height))))) + 1;
}

constexpr uint32_t kEnvWidth = 512;
constexpr uint32_t kEnvHeight = 256;
// 512 >> 3 and 256 >> 3. These have to agree with the level 3 written out in the copy and its
// barriers.
constexpr uint32_t kShWidth = 64;  // mip 3 of the map
constexpr uint32_t kShHeight = 32;

/// The atmosphere pass's push block (52 bytes): atmosphere.frag's loose uniforms in their order.
struct AtmospherePush {
  glm::vec4 sunDir;    // towards the sun; w altitude (m)
  glm::vec4 sunIllum;  // sun colour x strength; w air density
  glm::vec4 ground;    // albedo; w dust density
  float ozone;
};
// Three vec4 and a float, 48 + 4 bytes, matching the push size the pipeline layout is created
// with.
static_assert(sizeof(AtmospherePush) == 52);

// False when the file cannot be opened or decoded. The whole file is read into memory first, as
// the decoder works on a block of bytes.
bool LoadSky(const std::string& path, std::vector<float>& rgb, int& width, int& height) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return DecodeImageRGBFloat(bytes.data(), bytes.size(), rgb, width, height);
}

}  // namespace

bool EnvironmentPass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.ctx_;
  map_ = ctx.CreateImage(kEnvWidth, kEnvHeight, VK_FORMAT_R16G16B16A16_SFLOAT,
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                         MipCount(kEnvWidth, kEnvHeight), 1, VK_IMAGE_VIEW_TYPE_2D);
  // Clears all levels to black and leaves them readable, so the map can be sampled before the
  // first build and `Record` can name a known old layout.
  if (map_.image) {
    const VkImage image = map_.image;
    ctx.SubmitNow([image](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0,
                   VK_REMAINING_MIP_LEVELS);
      VkClearColorValue black{};
      VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &all);
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
    });
  }
  // One buffer for each frame slot, so a copy still waiting to be read is not overwritten by the
  // next slot's.
  for (Buffer& readback : readback_) {
    readback = ctx.CreateBuffer(kShReadbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  }
  layout_ = ctx.CreatePipelineLayout({}, 52);
  VkRenderer::PipelineDesc desc;
  desc.colorFormats = {VK_FORMAT_R16G16B16A16_SFLOAT};
  desc.glDialect = desc.glDialectVertex = true;
  pipeline_ = renderer.CreatePipeline("fullscreen.vert", "atmosphere.frag", desc, layout_);
  return pipeline_ != VK_NULL_HANDLE;
}

void EnvironmentPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const WorldSettings& world, glm::vec3 toSun,
                             glm::vec3 sunColor) {
  const bool physical = UsesPhysicalSky(world);
  const float length = glm::length(toSun);
  // A zero, infinite or NaN direction cannot be normalised; the sun then stands straight overhead.
  const glm::vec3 sun = length > 0.0f && std::isfinite(length) ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f);
  const std::string key = EnvironmentKey(world, physical, sun, sunColor);
  if (key == key_ || !map_.image) return;
  // Stored before the build, so a sky texture that fails to load is not read again, and warned
  // about again, in each frame with the same key.
  key_ = key;
  physical_ = physical;
  ++renderer.frame_.counts.environmentBuilds;
  Context& ctx = *renderer.ctx_;
  const int slot = ctx.currentSlot;

  if (physical) {
    // Level 0 becomes the render target while the levels below it become transfer destinations.
    // The upload path also hands `GenerateMips` its lower levels in that layout; only the layout
    // of level 0 differs, and it is passed in.
    ImageBarrier(cmd, map_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    ImageBarrier(cmd, map_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 1,
                 VK_REMAINING_MIP_LEVELS);
    // A view of level 0 alone, because the other levels are in a different layout by now.
    const VkImageView mip0 =
        ctx.CreateImageView(map_.image, VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    VkDevice device = ctx.device;
    // The recorded commands refer to the view until the GPU has run them, so its destruction is
    // put off.
    ctx.Defer([device, mip0]() { vkDestroyImageView(device, mip0, nullptr); });
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = mip0;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old sky need not be loaded, as the fullscreen draw replaces it.
    color.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {kEnvWidth, kEnvHeight}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    vkCmdBeginRendering(cmd, &info);
    SetViewportAndScissor(cmd, {{0, 0}, {kEnvWidth, kEnvHeight}}, false);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const AtmospherePush push{glm::vec4(sun, world.skyAltitude), glm::vec4(sunColor, world.skyAir),
                              glm::vec4(world.ground, world.skyDust), world.skyOzone};
    vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, sizeof(push), &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    GenerateMips(cmd, map_.image, kEnvWidth, kEnvHeight, map_.mips, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // Mip 3 goes back to the CPU for the harmonics; it lands when this slot comes round.
    ImageBarrier(cmd, map_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 3, 1);
    // The row length and image height stay zero, which means tightly packed rows; `ReadBack`
    // relies on that when it steps through the texels.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 3, 0, 1};
    region.imageExtent = {kShWidth, kShHeight, 1};
    vkCmdCopyImageToBuffer(cmd, map_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_[slot].buffer, 1, &region);
    // Level 3 rejoins the others in the shader-read layout, so that the whole map can be sampled
    // again.
    ImageBarrier(cmd, map_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 3, 1);
    pending_[slot] = true;
    // The first build has no harmonics until its copy arrives, so a dim constant light stands in.
    // Dividing by the constant basis value 0.282095 makes it evaluate to 0.02 of the sun colour: a
    // channel of 1 stores 0.0709, and 0.0709 * 0.282095 = 0.02. Later builds keep the previous
    // harmonics meanwhile.
    if (!shValid_) {
      sh_.fill(0.0f);
      for (int ch = 0; ch < 3; ++ch) sh_[static_cast<size_t>(ch)] = 0.02f * sunColor[ch] / 0.282095f;
      shValid_ = true;
    }
    return;
  }

  std::vector<float> image(size_t{kEnvWidth} * kEnvHeight * 3, 0.0f);
  bool loaded = false;
  if (!world.skyTexture.empty()) {
    std::vector<float> source;
    int width = 0, height = 0;
    if (LoadSky(world.skyTexture, source, width, height) && width > 0 && height > 0) {
      // Projected from the source at its own resolution, not from the resampled map.
      EnvironmentMath::ProjectSH(source.data(), width, height, sh_.data());
      for (uint32_t y = 0; y < kEnvHeight; ++y) {
        // Takes the nearest source row at the texel's centre. For a source 1024 rows high, y = 0
        // gives 0.5 / 256 * 1024 = row 2 and y = 255 gives row 1022; the clamp keeps a rounded-up
        // result inside the image.
        const int sy = std::min(static_cast<int>((y + 0.5f) / kEnvHeight * height), height - 1);
        for (uint32_t x = 0; x < kEnvWidth; ++x) {
          const int sx = std::min(static_cast<int>((x + 0.5f) / kEnvWidth * width), width - 1);
          std::memcpy(&image[(size_t{y} * kEnvWidth + x) * 3], &source[(static_cast<size_t>(sy) * width + sx) * 3],
                      3 * sizeof(float));
        }
      }
      loaded = true;
    } else {
      Log(kLogWarn, "Could not load sky texture %s - using procedural sky", world.skyTexture.c_str());
    }
  }
  // Reached with no texture named as well as after a failed load. The colours are evaluated at
  // texel centres, and the harmonics come from the finished pixels.
  if (!loaded) {
    for (uint32_t y = 0; y < kEnvHeight; ++y) {
      for (uint32_t x = 0; x < kEnvWidth; ++x) {
        const glm::vec3 c = EnvironmentMath::ProceduralColor(
            world, EnvironmentMath::UVToDir({(x + 0.5f) / kEnvWidth, (y + 0.5f) / kEnvHeight}));
        std::memcpy(&image[(size_t{y} * kEnvWidth + x) * 3], &c, 3 * sizeof(float));
      }
    }
    EnvironmentMath::ProjectSH(image.data(), static_cast<int>(kEnvWidth), static_cast<int>(kEnvHeight), sh_.data());
  }

  // Four half floats a texel, 512 * 256 * 8 = 1048576 bytes, for level 0 only; the other levels
  // are made from it on the GPU.
  Buffer staging = ctx.CreateBuffer(size_t{kEnvWidth} * kEnvHeight * 8, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.mapped) return;
  RgbToHalfRgba(image.data(), size_t{kEnvWidth} * kEnvHeight, static_cast<uint16_t*>(staging.mapped));
  // Makes the CPU's writes visible to the device where the memory is not host-coherent.
  vmaFlushAllocation(ctx.allocator, staging.allocation, 0, VK_WHOLE_SIZE);
  Context* context = &ctx;
  // The copy recorded below reads the staging buffer when the GPU runs it, so the buffer has to
  // outlive this call. The lambda holds its own `Buffer` value and is mutable so that it can hand
  // it over for destruction.
  ctx.Defer([context, staging]() mutable { context->DestroyBuffer(staging); });
  ImageBarrier(cmd, map_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0,
               VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {kEnvWidth, kEnvHeight, 1};
  vkCmdCopyBufferToImage(cmd, staging.buffer, map_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  GenerateMips(cmd, map_.image, kEnvWidth, kEnvHeight, map_.mips, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  shValid_ = true;
}

// Does nothing when no copy is ready to be taken. Otherwise the half-float RGBA texels are widened
// to packed RGB, dropping alpha (texel 2 moves from halves 8 to 10 to floats 6 to 8), and their
// projection replaces the harmonics.
void EnvironmentPass::ReadBack(Context& ctx) {
  const void* bytes = TakeReadback(ctx, readback_, pending_);
  if (!bytes) return;
  const auto* halves = static_cast<const uint16_t*>(bytes);
  std::vector<float> rgb(size_t{kShWidth} * kShHeight * 3);
  for (size_t i = 0; i < size_t{kShWidth} * kShHeight; ++i) {
    for (size_t ch = 0; ch < 3; ++ch) rgb[i * 3 + ch] = HalfToFloat(halves[i * 4 + ch]);
  }
  EnvironmentMath::ProjectSH(rgb.data(), static_cast<int>(kShWidth), static_cast<int>(kShHeight), sh_.data());
}

// Destroys the pipeline and its layout at once instead of deferring, so the GPU must have finished
// with them. Clearing `pending_` keeps a later `ReadBack` from expecting data in buffers that are
// gone.
void EnvironmentPass::Shutdown(Context& ctx) {
  ctx.DestroyImage(map_);
  for (Buffer& readback : readback_) ctx.DestroyBuffer(readback);
  pending_[0] = pending_[1] = false;
  if (pipeline_) vkDestroyPipeline(ctx.device, pipeline_, nullptr);
  pipeline_ = VK_NULL_HANDLE;
  if (layout_) vkDestroyPipelineLayout(ctx.device, layout_, nullptr);
  layout_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
