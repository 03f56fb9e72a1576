// The level's baked light and grading table as Vulkan images: the lightmap (scene binding 17),
// the light-probe volume (binding 18) and the grading table the tone map reads. Each is
// loaded when its path changes, so the frame calls the loaders every frame for the price of a text
// comparison; a path that failed stays unlit until it changes. Images the device cannot make (past
// its image limits or its memory) take the same way as a file that cannot be read: a warning and
// the black placeholder, never a null view in a set.
#include <algorithm>
#include <vector>

#include "app/core/Log.h"
#include "render/core/BakedFiles.h"
#include "render/core/ColorGradingTable.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkFormat kHalfRgba = VK_FORMAT_R16G16B16A16_SFLOAT;
// Transfer source as well: what was uploaded can be read back (tests, captures of a frame).
constexpr VkImageUsageFlags kUploaded =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// The largest side of an uploaded half-float image of this type: the device's limit, lowered to
// the format's own where that is smaller. Asking for more is a usage error, not a failure the
// driver would report.
int64_t MaxSide(const vk::Context& ctx, VkImageType type) {
  const bool volume = type == VK_IMAGE_TYPE_3D;
  uint32_t side = volume ? ctx.properties.limits.maxImageDimension3D : ctx.properties.limits.maxImageDimension2D;
  VkImageFormatProperties format{};
  if (vkGetPhysicalDeviceImageFormatProperties(ctx.physicalDevice, kHalfRgba, type, VK_IMAGE_TILING_OPTIMAL, kUploaded,
                                               0, &format) != VK_SUCCESS) {
    return 0;
  }
  side = std::min({side, format.maxExtent.width, format.maxExtent.height});
  if (volume) side = std::min(side, format.maxExtent.depth);
  return side;
}

}  // namespace

void VkRenderer::LoadBakedLighting(const WorldSettings& world) {
  if (!ctx_ || (world.lightmap == baked_.lightmapName && world.lightProbes == baked_.probeName)) return;
  // Frames in flight may still sample the images about to go.
  vkDeviceWaitIdle(ctx_->device);
  if (world.lightmap != baked_.lightmapName) LoadLightmap(world.lightmap);
  if (world.lightProbes != baked_.probeName) LoadProbes(world.lightProbes);
  const VkImageView lightmap = baked_.lightmap.view ? baked_.lightmap.view : baked_.lightmapPlaceholder.view;
  const VkImageView probes = baked_.probes.view ? baked_.probes.view : baked_.probePlaceholder.view;
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  for (FrameData& frame : frames_) {
    WriteFrameDescriptor(frame, 17, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, lightmap,
                         samplers_.linearClamp, read, 0);
    WriteFrameDescriptor(frame, 18, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, probes,
                         samplers_.linearClamp, read, 0);
  }
}

void VkRenderer::LoadLightmap(const std::string& path) {
  baked_.lightmapName = path;
  ctx_->DestroyImage(baked_.lightmap);
  if (path.empty()) return;
  std::vector<float> rgb;
  int width = 0, height = 0;
  const int64_t side = MaxSide(*ctx_, VK_IMAGE_TYPE_2D);
  if (ReadLightmapImage(path, rgb, width, height) && width <= side && height <= side) {
    baked_.lightmap = ctx_->CreateImage(static_cast<uint32_t>(width), static_cast<uint32_t>(height), kHalfRgba,
                                        kUploaded, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  }
  if (!baked_.lightmap.image) {
    Log(kLogWarn, "Could not load lightmap %s", path.c_str());
    return;
  }
  const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint16_t> halves(texels * 4);
  vk::RgbToHalfRgba(rgb.data(), texels, halves.data());
  ctx_->UploadImage(baked_.lightmap, {halves.data()}, {halves.size() * sizeof(uint16_t)}, false);
  Log(kLogInfo, "Baked lighting: %s (%dx%d)", path.c_str(), width, height);
}

void VkRenderer::LoadProbes(const std::string& path) {
  baked_.probeName = path;
  ctx_->DestroyImage(baked_.probes);
  baked_.grid.Clear();
  baked_.origin = glm::vec3(0.0f);
  baked_.spacing = 1.0f;
  baked_.counts = glm::ivec3(0);
  baked_.lit = 0.0f;
  LightProbeGrid& grid = baked_.grid;
  if (path.empty() || !grid.Load(path) || !ProbeVolumeFits(grid, path, MaxSide(*ctx_, VK_IMAGE_TYPE_3D))) return;
  const uint32_t width = 9 * static_cast<uint32_t>(grid.nx);
  baked_.probes = ctx_->CreateImage(width, static_cast<uint32_t>(grid.ny), kHalfRgba, kUploaded, 1,
                                    static_cast<uint32_t>(grid.nz), VK_IMAGE_VIEW_TYPE_3D);
  if (!baked_.probes.image) {
    Log(kLogWarn, "Light probes %s: the graphics card could not make their %ux%dx%d image: not used", path.c_str(),
        width, grid.ny, grid.nz);
    return;
  }
  const std::vector<float> texels = PackProbeVolume(grid);
  std::vector<uint16_t> halves(texels.size());
  std::transform(texels.begin(), texels.end(), halves.begin(), vk::EnvironmentHalf);
  ctx_->UploadImage(baked_.probes, {halves.data()}, {halves.size() * sizeof(uint16_t)}, false);
  baked_.origin = grid.origin;
  baked_.spacing = grid.spacing;
  baked_.counts = {grid.nx, grid.ny, grid.nz};
  baked_.lit = 1.0f;
  Log(kLogInfo, "Light probes: %s (%dx%dx%d, %.2f m)", path.c_str(), grid.nx, grid.ny, grid.nz,
      static_cast<double>(grid.spacing));
}

void VkRenderer::LoadColorLut(const std::string& path) {
  if (!ctx_ || path == baked_.gradingName) return;
  baked_.gradingName = path;
  if (baked_.colorLut.image) {
    vkDeviceWaitIdle(ctx_->device);
    ctx_->DestroyImage(baked_.colorLut);
  }
  if (path.empty()) return;
  std::vector<uint8_t> strip;
  int width = 0, height = 0;
  ReadColorStrip(path, strip, width, height);
  const int side = ColorLutSide(width, height);
  if (side != 0) {
    const auto n = static_cast<uint32_t>(side);
    baked_.colorLut = ctx_->CreateImage(n, n, VK_FORMAT_R8G8B8A8_UNORM, kUploaded, 1, n, VK_IMAGE_VIEW_TYPE_3D);
  }
  if (!baked_.colorLut.image) {
    const int expected = ColorLutExpectedSide(height);
    Log(kLogWarn, "Colour grading LUT %s must be a %dx%d strip", path.c_str(), expected * expected, expected);
    return;
  }
  const std::vector<uint8_t> volume = ColorLutVolume(strip.data(), side);
  ctx_->UploadImage(baked_.colorLut, {volume.data()}, {volume.size()}, false);
}

void VkRenderer::DestroyBakedImages() {
  for (vk::Image* image : {&baked_.lightmap, &baked_.probes, &baked_.colorLut}) ctx_->DestroyImage(*image);
  static_cast<vk::LoadedBakedLighting&>(baked_) = {};
}

}  // namespace qv
