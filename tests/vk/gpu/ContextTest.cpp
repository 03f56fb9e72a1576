// The device context on lavapipe: start-up, buffers, images and uploads, frames with timing,
// capture, swapchain rebuilds and the failures injected through the result seams.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/vk/gpu/VkTestSupport.h"

namespace qv::vk {
namespace {

using Context_ = test::VulkanTest;

// Copies one mip of a 2D RGBA8 image (in SHADER_READ_ONLY_OPTIMAL) into bytes.
std::vector<uint8_t> ReadMip(Context& ctx, const Image& image, uint32_t mip) {
  // The shift alone would reach 0 on the short side of a long image, so each side stops at 1. A
  // 256 x 64 image at mip 7 gives 256 >> 7 = 2 and 64 >> 7 = 0, read as 2 x 1.
  const uint32_t w = std::max(1u, image.width >> mip), h = std::max(1u, image.height >> mip);
  // The widening to VkDeviceSize comes first so that the whole product is 64-bit. The buffer may
  // be larger than asked for (a 1 x 1 mip needs 4 bytes, the smallest buffer has 16), which is why
  // the copy below counts w * h * 4 and not out.size.
  Buffer out = ctx.CreateBuffer(VkDeviceSize{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  // The commands must have finished when this returns: the mapped memory is read and the buffer
  // destroyed straight after, with no other wait.
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    // Only the one mip changes layout. The old layout named here has to be the image's real one,
    // or its contents are not guaranteed to survive the transition.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, mip, 1);
    VkBufferImageCopy region{};
    // The buffer offset, row length and image height stay zero, which in Vulkan means tightly
    // packed rows from the start of the buffer. The bytes can therefore be compared without
    // skipping any padding.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
    // The mip goes back to the layout it came in, so the same image can be read again, as the
    // loops over mips do.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_NONE, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, mip, 1);
  });
  // Makes the device's writes visible to the CPU if the memory isn't coherent; on coherent memory
  // it does nothing.
  vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
  // The bytes are copied out before DestroyBuffer, after which the mapped pointer is no longer
  // valid.
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(out.mapped),
                             static_cast<const uint8_t*>(out.mapped) + w * h * 4);
  ctx.DestroyBuffer(out);
  return bytes;
}

TEST(ContextStartUp, LavapipeStartsWithValidationAndReportsItself) {
  test::CaptureStderr err;
  Window window;
  ASSERT_TRUE(window.Create(320, 200, "Quorvane Vulkan test", false, true, false, false));
  Context ctx;
  ASSERT_TRUE(ctx.Init(window.Native(), true));
  // A snapshot of the start-up lines. The capture stays open and is read again after Shutdown, so
  // that messages from the teardown are seen too.
  const std::string text = err.Text();
  EXPECT_NE(text.find("[Quorvane] info  Vulkan validation on (with synchronization checks)\n"), std::string::npos);
  EXPECT_NE(text.find("[Quorvane] info  Vulkan 1.4 on llvmpipe"), std::string::npos) << text;
  EXPECT_NE(text.find("(variable rate shading: no, ray queries: yes)\n"), std::string::npos) << text;
  EXPECT_EQ(ctx.VendorName(), "Unknown");
  EXPECT_LE(ctx.anisotropy, 8.0f);
  EXPECT_FALSE(ctx.shadingRateSupport);
  EXPECT_EQ(ctx.extent.width, 320u);
  EXPECT_NE(ctx.queryPool, VK_NULL_HANDLE);
  EXPECT_GT(ctx.timestampPeriod, 0.0f);
  ctx.Shutdown();
  ctx.Shutdown();  // a second time does nothing
  EXPECT_EQ(ctx.device, VK_NULL_HANDLE);
  window.Destroy();
  // The colon matters: it singles out messages from the layer, while the start-up line "Vulkan
  // validation on" doesn't match.
  EXPECT_EQ(err.Text().find("Vulkan validation:"), std::string::npos) << err.Text();

  Context never;
  never.Shutdown();  // without Init: nothing to release
}

TEST(ContextStartUp, AMissingLayerOrDriverIsReported) {
  Window window;
  ASSERT_TRUE(window.Create(64, 64, "Quorvane Vulkan test", false, true, false, false));
  {
    test::ScopedEnv env;
    // The variable has to be set before Init, because the loader looks for layers while the
    // instance is made. A missing layer costs only a warning and Init still succeeds. The warning
    // also presupposes QV_VK_VALIDATION=1, which this block doesn't set itself.
    env.Set("VK_LAYER_PATH", "/nonexistent-layers");
    test::CaptureStderr err;
    Context ctx;
    EXPECT_TRUE(ctx.Init(window.Native(), true));
    ctx.Shutdown();
    EXPECT_NE(err.Text().find("[Quorvane] warn  QV_VK_VALIDATION=1, but the validation layer isn't installed "
                              "(set VK_LAYER_PATH)\n"),
              std::string::npos)
        << err.Text();
  }
  {
    test::ScopedEnv env;
    env.Set("QV_VK_VALIDATION", "GPU");  // not an exact value: off, silently
    test::CaptureStderr err;
    Context ctx;
    EXPECT_TRUE(ctx.Init(window.Native(), true));
    ctx.Shutdown();
    // The lower-case word occurs in both the "validation on" line and the missing-layer warning,
    // so this one search rules out either.
    EXPECT_EQ(err.Text().find("validation"), std::string::npos) << err.Text();
  }
  {
    test::ScopedEnv env;
    // The loader takes its drivers from this list instead of searching for them, so it finds none
    // and instance creation is the first call to fail. The result code in the message is left out
    // of the comparison.
    env.Set("VK_ICD_FILENAMES", "/nonexistent/icd.json");
    test::CaptureStderr err;
    Context ctx;
    EXPECT_FALSE(ctx.Init(window.Native(), true));
    ctx.Shutdown();  // releases what the failed start-up made
    EXPECT_NE(err.Text().find("[Quorvane] error Vulkan: vkCreateInstance failed ("), std::string::npos) << err.Text();
  }
  window.Destroy();
}

TEST_F(Context_, BuffersAreAtLeastSixteenBytesAndDeviceLocalOnesCanBeFilled) {
  Context& ctx = *ctx_;
  for (VkDeviceSize size : {VkDeviceSize{0}, VkDeviceSize{10}}) {
    Buffer buffer = ctx.CreateBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    // Sizes 0 and 10 are both raised to 16, and the size field holds the raised value. Vulkan
    // itself doesn't allow a buffer of size 0.
    EXPECT_EQ(buffer.size, 16u);
    EXPECT_EQ(buffer.mapped, nullptr);
    ctx.DestroyBuffer(buffer);
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
  }
  Buffer readback = ctx.CreateBuffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  ASSERT_NE(readback.mapped, nullptr);

  // A device-local buffer is filled through staging at an offset, then copied to the mapped one.
  Buffer local = ctx.CreateBuffer(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  std::vector<uint8_t> pattern(100);
  // Since 7 is odd, no value repeats within 256 bytes (i = 36 gives 253, i = 37 wraps to 4), so
  // data landing at a wrong offset can't match by chance.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  // Fills bytes 32 to 131. The rest of the buffer is never written, so only this range is compared
  // below.
  ctx.Upload(local, pattern.data(), pattern.size(), 32);
  ctx.Upload(local, pattern.data(), 0, 0);  // nothing at all
  ctx.SubmitNow([&](VkCommandBuffer cmd) {
    VkBufferCopy copy{0, 0, 256};
    vkCmdCopyBuffer(cmd, local.buffer, readback.buffer, 1, &copy);
  });
  vmaInvalidateAllocation(ctx.allocator, readback.allocation, 0, VK_WHOLE_SIZE);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(readback.mapped) + 32, pattern.data(), pattern.size()), 0);
  ctx.DestroyBuffer(local);
  ctx.DestroyBuffer(readback);
}

TEST_F(Context_, ImagesTakeTheirShapeFromTheViewType) {
  Context& ctx = *ctx_;
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // The sixth argument, 16, is read by view type: a 3D view makes it the depth, with the layers
  // field holding 16 as well, while a 2D array keeps depth 1 and has 16 layers.
  Image volume = ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 16, VK_IMAGE_VIEW_TYPE_3D);
  EXPECT_EQ(volume.depth, 16u);
  EXPECT_EQ(volume.layers, 16u);
  EXPECT_NE(volume.view, VK_NULL_HANDLE);
  Image array = ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 16, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_EQ(array.depth, 1u);
  EXPECT_EQ(array.layers, 16u);
  // Depth-stencil formats are viewed through their depth aspect only (a stencil aspect in the
  // view would be reported by the layer).
  Image depth =
      ctx.CreateImage(16, 16, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_SAMPLED_BIT, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  for (Image* image : {&volume, &array, &depth}) ctx.DestroyImage(*image);
  EXPECT_EQ(depth.mips, 1u);
  EXPECT_EQ(depth.image, VK_NULL_HANDLE);
}

// On a software device an image's memory is the process's own. One faulted in has all its pages
// before anything writes it; one left alone has few, and takes them as it is drawn (each page a
// fault on a rasterizer thread). Both are alive together, so neither takes the other's memory.
TEST_F(Context_, FaultedInImagesHaveTheirPagesBeforeTheyAreWritten) {
  Context& ctx = *ctx_;
  // Gives the share of the image's pages that are in memory, from 0 to 1, or -1 if the memory
  // can't be mapped or asked about. Mapping alone reads and writes no page, so measuring doesn't
  // alter the result.
  const auto residentShare = [&ctx](const Image& image) {
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(ctx.allocator, image.allocation, &info);
    void* mapped = nullptr;
    if (vmaMapMemory(ctx.allocator, image.allocation, &mapped) != VK_SUCCESS) return -1.0;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned start, and partly covered pages may belong to a neighbour. The
    // start is rounded up and the end down: with 4096-byte pages, 0x5000 bytes at 0x10100 become
    // 0x11000 to 0x15000, four whole pages.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(mapped) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(mapped) + info.size) & ~(page - 1);
    std::vector<unsigned char> resident((end - begin) / page);
    const bool read = mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) == 0;
    vmaUnmapMemory(ctx.allocator, image.allocation);
    if (!read || resident.empty()) return -1.0;
    // Only the lowest bit of each mincore byte says whether the page is resident; the others are
    // reserved.
    return static_cast<double>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) /
           static_cast<double>(resident.size());
  };
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // 2048 x 2048 x 4 bytes is 16 MiB, or 4096 pages of 4 KiB, so a few stray pages hardly move the
  // share.
  Image asDrawn = ctx.CreateImage(2048, 2048, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  Image faulted = ctx.CreateImage(2048, 2048, VK_FORMAT_R8G8B8A8_UNORM, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  ctx.FaultIn(faulted);
  EXPECT_LT(residentShare(asDrawn), 0.5);
  EXPECT_GT(residentShare(faulted), 0.99);
  for (Image* image : {&asDrawn, &faulted}) ctx.DestroyImage(*image);
}

TEST_F(Context_, UploadedLevelsLandInTheirMipsAndGeneratedMipsHalveDownToOne) {
  Context& ctx = *ctx_;
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // Three given levels of 4096, 1024 and 256 bytes, each a different colour.
  Image given = ctx.CreateImage(32, 32, VK_FORMAT_R8G8B8A8_UNORM, usage, 3, 1, VK_IMAGE_VIEW_TYPE_2D);
  std::vector<std::vector<uint8_t>> levels;
  for (uint32_t i = 0; i < 3; ++i) {
    // Sides of 32, 16 and 8 give the 4096, 1024 and 256 bytes passed below. The red values 1, 11
    // and 21 show a level that landed in the wrong mip.
    const uint32_t side = 32 >> i;
    levels.push_back({});
    for (uint32_t p = 0; p < side * side; ++p)
      levels.back().insert(levels.back().end(), {uint8_t(10 * i + 1), 2, 3, 4});
  }
  ctx.UploadImage(given, {levels[0].data(), levels[1].data(), levels[2].data()}, {4096, 1024, 256}, false);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ReadMip(ctx, given, i), levels[i]) << "mip " << i;

  // One level of a 256 x 64 image and 9 mips: 128 x 32 ... 2 x 1, 1 x 1, all of the same colour.
  Image generated = ctx.CreateImage(256, 64, VK_FORMAT_R8G8B8A8_UNORM, usage, 9, 1, VK_IMAGE_VIEW_TYPE_2D);
  std::vector<uint8_t> top;
  for (int p = 0; p < 256 * 64; ++p) top.insert(top.end(), {200, 100, 50, 255});
  ctx.UploadImage(generated, {top.data()}, {top.size()}, true);
  // The short side reaches 1 at mip 6 and stays there while the long side goes on halving.
  const uint32_t sizes[9][2] = {{256, 64}, {128, 32}, {64, 16}, {32, 8}, {16, 4}, {8, 2}, {4, 1}, {2, 1}, {1, 1}};
  for (uint32_t i = 1; i < 9; ++i) {
    std::vector<uint8_t> mip = ReadMip(ctx, generated, i);
    // Fatal, because the next line reads four bytes from the start of the mip.
    ASSERT_EQ(mip.size(), size_t{sizes[i][0]} * sizes[i][1] * 4) << "mip " << i;
    // Filtering a single colour gives that colour again, so an exact match is fair at every size.
    EXPECT_EQ(std::vector<uint8_t>(mip.begin(), mip.begin() + 4), (std::vector<uint8_t>{200, 100, 50, 255}));
  }
  ctx.DestroyImage(given);
  ctx.DestroyImage(generated);
}

TEST_F(Context_, DeferredDeletionsRunWhenTheirSlotComesRound) {
  Context& ctx = *ctx_;
  int ran = 0;
  ASSERT_TRUE(ctx.BeginFrame());
  // Called inside a frame, so the deletion belongs to that frame's slot. The next frame uses the
  // other slot and leaves the count at 0; the third returns to the first slot and runs it.
  ctx.Defer([&ran] { ++ran; });
  RecordClear(0, 0, 0);
  ctx.EndFrame();
  ASSERT_TRUE(ClearedFrame(0, 0, 0));
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(ClearedFrame(0, 0, 0));  // the deferring slot again
  EXPECT_EQ(ran, 1);
}

TEST_F(Context_, PassesAreTimedUpToTwentyFourAFrame) {
  Context& ctx = *ctx_;
  static const char* const kNames[25] = {"p0",  "p1",  "p2",  "p3",  "p4",  "p5",  "p6",  "p7",  "p8",
                                         "p9",  "p10", "p11", "p12", "p13", "p14", "p15", "p16", "p17",
                                         "p18", "p19", "p20", "p21", "p22", "p23", "p24"};
  ctx.passTimings.clear();
  // A frame's timestamps can be read only once the GPU has finished it. With two slots, frames 2
  // and 3 come back to the slots of frames 0 and 1.
  for (int frame = 0; frame < 4; ++frame) {
    ASSERT_TRUE(ctx.BeginFrame());
    RecordClear(0, 0, 0);
    for (const char* name : kNames) ctx.Timestamp(name);
    EXPECT_EQ(ctx.frames[ctx.currentSlot].passCount, 24);
    ctx.EndFrame();
  }
  ASSERT_EQ(ctx.passTimings.size(), 24u);  // the 25th mark of each frame was ignored
  EXPECT_EQ(ctx.passTimings.front().label, "p0");
  EXPECT_EQ(ctx.passTimings.back().label, "p23");
  for (const GpuPassTime& pass : ctx.passTimings) EXPECT_GE(pass.ms, 0.0f);
  EXPECT_GE(ctx.gpuFrameMs, 0.0f);
}

}  // namespace
}  // namespace qv::vk
