// What the context keeps between runs in the data folder (the pipeline cache), and uploads through the staging ring:
// pieces larger than a part of the ring, many small ones across its parts, and resources released right after their
// upload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/DiskCaches.h"

namespace qv::vk {
namespace {

// One start-up and shutdown of the context and the renderer on this data folder.
struct StartUp {
  bool ready = false;
  std::string log;
};
StartUp StartOnce(const std::filesystem::path& folder) {
  test::CaptureStderr err;
  StartUp result;
  Window window;
  if (!window.Create(320, 200, "Quorvane Vulkan test", false, true, false, false)) return result;
  Context ctx;
  ctx.cacheDir = folder;
  if (ctx.Init(window.Native(), true)) {
    VkRenderer renderer;
    result.ready = renderer.Init(ctx);
    renderer.Shutdown();
  }
  ctx.Shutdown();
  window.Destroy();
  result.log = err.Text();
  return result;
}

TEST(DataFolderCaches, TheNextStartUpReadsThePipelineCacheAndABadOneIsReplaced) {
  test::TempDir dir;
  const std::filesystem::path pipelineFile = dir / kPipelineCacheFileName;

  const StartUp first = StartOnce(dir.Path());
  ASSERT_TRUE(first.ready) << first.log;
  ASSERT_TRUE(std::filesystem::exists(pipelineFile));
  const std::string written = test::TempDir::Read(pipelineFile);

  const StartUp second = StartOnce(dir.Path());
  ASSERT_TRUE(second.ready) << second.log;
  EXPECT_EQ(second.log.find("cache"), std::string::npos) << second.log;
  EXPECT_EQ(second.log.find("Vulkan validation:"), std::string::npos) << second.log;

  // Another GPU's file is not handed to the driver; the run writes its own in its place.
  std::string data, reason;
  ASSERT_TRUE(OpenCacheFile("QVPC", written, data, reason)) << reason;
  ASSERT_GE(data.size(), 16u);
  data[8] ^= 0x55;  // the device id
  dir.Write(kPipelineCacheFileName, SealCacheFile("QVPC", data));
  const StartUp third = StartOnce(dir.Path());
  ASSERT_TRUE(third.ready) << third.log;
  EXPECT_NE(third.log.find("is not used (made for another GPU); starting a new one"), std::string::npos) << third.log;
  ASSERT_TRUE(OpenCacheFile("QVPC", test::TempDir::Read(pipelineFile), data, reason)) << reason;

  const StartUp fourth = StartOnce(dir.Path());
  EXPECT_TRUE(fourth.ready) << fourth.log;
  EXPECT_EQ(fourth.log.find("cache"), std::string::npos) << fourth.log;
}

using Uploads_ = test::VulkanTest;

// The buffer's bytes, read back through a mapped copy.
std::vector<uint8_t> ReadBack(Context& ctx, const Buffer& buffer, VkDeviceSize size) {
  Buffer out = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    const VkBufferCopy copy{0, 0, size};
    vkCmdCopyBuffer(cmd, buffer.buffer, out.buffer, 1, &copy);
  });
  vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(out.mapped), static_cast<const uint8_t*>(out.mapped) + size);
  ctx.DestroyBuffer(out);
  return bytes;
}

TEST_F(Uploads_, LargeAndManySmallUploadsLandWhateverTheRingsPartsHold) {
  Context& ctx = *ctx_;
  // Larger than two parts of the ring: it goes through in pieces.
  const VkDeviceSize large = Context::kUploadPartBytes * 2 + 1000;
  std::vector<uint8_t> pattern(large);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  Buffer big = ctx.CreateBuffer(large, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  ctx.Upload(big, pattern.data(), large, 0);
  // The caller's bytes may change at once: the ring holds its own copy.
  std::vector<uint8_t> expected = pattern;
  std::fill(pattern.begin(), pattern.end(), 0);
  EXPECT_EQ(ReadBack(ctx, big, large), expected);

  // Many small uploads into one buffer, more than the whole ring holds, each a different byte.
  constexpr size_t kPiece = 1000, kPieces = 20000;
  Buffer many = ctx.CreateBuffer(kPiece * kPieces, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < kPieces; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(i % 251));
    ctx.Upload(many, piece.data(), kPiece, i * kPiece);
  }
  const std::vector<uint8_t> bytes = ReadBack(ctx, many, kPiece * kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(bytes[i * kPiece], i % 251) << "piece " << i;
    ASSERT_EQ(bytes[i * kPiece + kPiece - 1], i % 251) << "piece " << i;
  }
  ctx.DestroyBuffer(big);
  ctx.DestroyBuffer(many);
}

TEST_F(Uploads_, AnImageLargerThanAPartAndResourcesReleasedRightAfterTheirUpload) {
  Context& ctx = *ctx_;
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const uint32_t side = 1200;  // 5.5 MiB of RGBA: its own staging buffer
  ASSERT_GT(VkDeviceSize{side} * side * 4, Context::kUploadPartBytes);
  std::vector<uint8_t> pixels(size_t{side} * side * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 4 % 253);
  Image image = ctx.CreateImage(side, side, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  ctx.UploadImage(image, {pixels.data()}, {pixels.size()}, false);
  Buffer out = ctx.CreateBuffer(pixels.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {side, side, 1};
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
  });
  vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
  EXPECT_EQ(std::memcmp(out.mapped, pixels.data(), pixels.size()), 0);
  ctx.DestroyBuffer(out);
  ctx.DestroyImage(image);

  // Released before anything was submitted: the batched copies run first (the layer would report
  // a destroyed object in a submitted command buffer).
  const uint8_t pixel[4] = {1, 2, 3, 4};
  Image small = ctx.CreateImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  ctx.UploadImage(small, {pixel}, {4}, false);
  ctx.DestroyImage(small);
  Buffer buffer = ctx.CreateBuffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  ctx.Upload(buffer, pixel, 4, 0);
  ctx.DestroyBuffer(buffer);
  // A frame after uploads submits them first.
  Buffer frameBuffer = ctx.CreateBuffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  ctx.Upload(frameBuffer, pixel, 4, 0);
  EXPECT_TRUE(ClearedFrame(0, 0, 0));
  ctx.FinishUploads();
  ctx.DestroyBuffer(frameBuffer);
}

}  // namespace
}  // namespace qv::vk
