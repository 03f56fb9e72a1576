// What the context decides from what a driver lists, fed with invented drivers: the GPU, its
// features, validation, the swapchain's format, present mode, image count and extent, capture
// channel order, pass timing and the validation callback's repeat rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CaptureStderr.h"
#include "vk/Context.h"
#include "vk/DeviceChoice.h"
#include "vk/PassTiming.h"

namespace qv::vk {
namespace {

// Feeds the context's decision functions with hand-made device lists, surface properties,
// timestamps and messages, and compares the answers with tables of expected ones. No device or
// window is created, so cases that one machine could not show together can be covered. Most tests
// are independent calls; the timing and validation tests instead call one function repeatedly,
// because its result depends on what earlier calls left behind.
constexpr VkPhysicalDeviceType kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

TEST(DeviceChoice, StrictlyBetterScoresWinAndOldOrUnpresentableDevicesAreSkipped) {
  struct Case {
    const char* what;
    // Each candidate is an API version, a device type and one flag per queue family telling
    // whether that family can draw and present.
    std::vector<DeviceCandidate> devices;
    int device;
    uint32_t family;
  };
  const Case cases[] = {
      {"two discrete: the first",
       {{VK_API_VERSION_1_3, kDiscrete, {true}}, {VK_API_VERSION_1_3, kDiscrete, {true}}},
       0,
       0},
      {"discrete after integrated replaces it",
       {{VK_API_VERSION_1_3, kIntegrated, {true}}, {VK_API_VERSION_1_3, kDiscrete, {false, true}}},
       1,
       1},
      {"integrated after discrete does not",
       {{VK_API_VERSION_1_3, kDiscrete, {true}}, {VK_API_VERSION_1_3, kIntegrated, {true}}},
       0,
       0},
      {"a 1.2 device, even alone", {{VK_API_VERSION_1_2, kDiscrete, {true}}}, -1, 0},
      {"no presenting graphics family", {{VK_API_VERSION_1_3, kDiscrete, {false, false}}}, -1, 0},
      {"the first presenting family counts", {{VK_MAKE_API_VERSION(0, 1, 4, 0), kCpu, {false, true, true}}}, 0, 1},
      {"a skipped discrete leaves the CPU device",
       {{VK_API_VERSION_1_2, kDiscrete, {true}}, {VK_API_VERSION_1_3, kCpu, {true}}},
       1,
       0},
      {"no devices", {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceChoice choice = ChooseDevice(c.devices);
    EXPECT_EQ(choice.device, c.device);
    // With no device chosen the family has no meaning, so it is not compared.
    if (c.device >= 0) {
      EXPECT_EQ(choice.queueFamily, c.family);
    }
  }
}

TEST(DeviceChoice, AnisotropyShadingRatesAndRayQueries) {
  // The device's limit is used up to a cap of 8.
  EXPECT_EQ(ChooseAnisotropy(16.0f), 8.0f);
  EXPECT_EQ(ChooseAnisotropy(4.0f), 4.0f);

  VkPhysicalDeviceFragmentShadingRateFeaturesKHR features{};
  features.pipelineFragmentShadingRate = VK_TRUE;
  features.attachmentFragmentShadingRate = VK_TRUE;
  VkPhysicalDeviceFragmentShadingRatePropertiesKHR props{};
  // Tiles of 16 x 16 must lie within the device's smallest and largest size, and both features
  // must be on. Each step below breaks one of these conditions.
  props.minFragmentShadingRateAttachmentTexelSize = {8, 8};
  props.maxFragmentShadingRateAttachmentTexelSize = {16, 16};
  EXPECT_TRUE(ShadingRateUsable(features, props));
  props.maxFragmentShadingRateAttachmentTexelSize = {8, 8};  // 16 x 16 tiles not allowed
  EXPECT_FALSE(ShadingRateUsable(features, props));
  props.maxFragmentShadingRateAttachmentTexelSize = {32, 32};
  // Only the width is too large here, so both dimensions have to be checked.
  props.minFragmentShadingRateAttachmentTexelSize = {32, 16};
  EXPECT_FALSE(ShadingRateUsable(features, props));
  // The sizes fit again, which leaves the missing attachment feature as the only reason to refuse.
  props.minFragmentShadingRateAttachmentTexelSize = {16, 16};
  features.attachmentFragmentShadingRate = VK_FALSE;
  EXPECT_FALSE(ShadingRateUsable(features, props));

  EXPECT_TRUE(RayQueriesListed(
      {"VK_KHR_swapchain", "VK_KHR_ray_query", "VK_KHR_acceleration_structure", "VK_KHR_deferred_host_operations"}));
  // Acceleration structures depend on the deferred host operations extension, so the other two are
  // not enough.
  EXPECT_FALSE(RayQueriesListed({"VK_KHR_ray_query", "VK_KHR_acceleration_structure"}));
}

TEST(DeviceChoice, OnlyTheExactValuesAskForValidation) {
  EXPECT_EQ(ParseValidation(std::nullopt), Validation::kOff);
  EXPECT_EQ(ParseValidation("1"), Validation::kSync);
  EXPECT_EQ(ParseValidation("gpu"), Validation::kGpu);
  // No trimming, no case folding and no reading as a number: even an empty value leaves validation
  // off.
  for (const char* off : {"", "true", "2", "GPU", " 1", "1 ", "0"}) {
    EXPECT_EQ(ParseValidation(std::string(off)), Validation::kOff) << off;
  }
}

TEST(SwapchainChoice, FormatPresentModeImageCountAndExtent) {
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // As lavapipe lists them: sRGB first, the UNORM target second.
  EXPECT_EQ(ChooseSurfaceFormat({{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}).format,
            VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(ChooseSurfaceFormat({{VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}}).format,
            VK_FORMAT_R8G8B8A8_UNORM);
  // With no UNORM format on offer, the sRGB one is taken rather than failing.
  EXPECT_EQ(ChooseSurfaceFormat({{VK_FORMAT_B8G8R8A8_SRGB, srgb}}).format, VK_FORMAT_B8G8R8A8_SRGB);
  // Neither entry is an 8-bit UNORM format in the plain sRGB colour space, so the first one listed
  // is expected. The colour space tells which was picked.
  EXPECT_EQ(ChooseSurfaceFormat({{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT},
                                 {VK_FORMAT_R16G16B16A16_SFLOAT, srgb}})
                .colorSpace,
            VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT);

  const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR, mailbox = VK_PRESENT_MODE_MAILBOX_KHR,
                         immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
  struct ModeCase {
    bool vsync;
    std::vector<VkPresentModeKHR> listed;
    VkPresentModeKHR chosen;
  };
  // Vsync takes FIFO even when listed last. Without vsync the order of preference is mailbox,
  // immediate, FIFO, whatever the order of the list.
  for (const ModeCase& c : std::vector<ModeCase>{{true, {mailbox, immediate, fifo}, fifo},
                                                 {false, {fifo, immediate, mailbox}, mailbox},
                                                 {false, {fifo, immediate}, immediate},
                                                 {false, {fifo}, fifo}}) {
    EXPECT_EQ(ChoosePresentMode(c.vsync, c.listed), c.chosen);
  }

  struct CountCase {
    uint32_t min, max, chosen;
  };
  // One more than the minimum but at least three, then held to the maximum, where 0 means no
  // limit: {4, 8} gives 5, {1, 3} gives 3 and {2, 2} stays at 2.
  for (const CountCase& c :
       {CountCase{2, 0, 3}, CountCase{2, 2, 2}, CountCase{3, 0, 4}, CountCase{4, 8, 5}, CountCase{1, 3, 3}}) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = c.min;
    caps.maxImageCount = c.max;
    EXPECT_EQ(ChooseImageCount(caps), c.chosen) << c.min << " " << c.max;
  }

  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageExtent = {1, 1};
  caps.maxImageExtent = {800, 600};
  // A surface that states its own size wins over the window's 10 x 10.
  caps.currentExtent = {640, 360};
  EXPECT_EQ(ChooseExtent(caps, 10, 10).width, 640u);
  // Vulkan's special value for a surface that leaves its size to the swapchain, so the window's
  // size is used within the surface's limits.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  VkExtent2D fromWindow = ChooseExtent(caps, 1024, 500);  // wider than the surface allows
  EXPECT_EQ(fromWindow.width, 800u);
  EXPECT_EQ(fromWindow.height, 500u);
  caps.minImageExtent = {64, 64};
  // Each side is clamped by itself: 700 comes down to 600 while 10 goes up to 64.
  EXPECT_EQ(ChooseExtent(caps, 10, 700).height, 600u);
  EXPECT_EQ(ChooseExtent(caps, 10, 700).width, 64u);
}

TEST(SwapchainChoice, CapturesReadTheChannelsOfEveryFourByteOrderAndRefuseOthers) {
  const uint8_t pixel[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // two pixels as stored
  struct Case {
    VkFormat format;
    std::vector<uint8_t> rgb;
  };
  const Case cases[] = {
      {VK_FORMAT_B8G8R8A8_UNORM, {3, 2, 1, 7, 6, 5}},
      {VK_FORMAT_B8G8R8A8_SRGB, {3, 2, 1, 7, 6, 5}},  // red and blue must not swap on sRGB
      {VK_FORMAT_R8G8B8A8_UNORM, {1, 2, 3, 5, 6, 7}},
      {VK_FORMAT_R8G8B8A8_SRGB, {1, 2, 3, 5, 6, 7}},
      {VK_FORMAT_R16G16B16A16_SFLOAT, {}},
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, {}},
  };
  for (const Case& c : cases) {
    // An empty result stands for a refused format, and Capturable must give the same answer, so
    // the two cannot drift apart when a format is added.
    EXPECT_EQ(CaptureToRgb(c.format, pixel, 2, 1), c.rgb) << c.format;
    EXPECT_EQ(Capturable(c.format), !c.rgb.empty()) << c.format;
  }
}

TEST(PassTiming, SectionsRunFromMarkToMarkAndAreSmoothed) {
  const char* names[] = {"shadows", "opaque", "post"};
  std::vector<GpuPassTime> timings;
  float frameMs = -1.0f;
  // Ticks of 1000 ns: 1 ms each. "opaque" ends before "shadows" did.
  const uint64_t first[] = {1000, 9000, 2000, 1500, 5000};
  // The first two values are the frame's start and end, and the sections' marks follow: (9000 -
  // 1000) ticks of 1000 ns are 8 ms. The first measurement is stored as it is, without smoothing.
  AccumulatePassTimes(first, 3, names, 1000.0f, timings, frameMs);
  EXPECT_FLOAT_EQ(frameMs, 8.0f);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].label, "shadows");
  EXPECT_FLOAT_EQ(timings[0].ms, 1.0f);
  EXPECT_FLOAT_EQ(timings[1].ms, 0.0f);  // earlier than the previous mark: 0, mark kept
  EXPECT_FLOAT_EQ(timings[2].ms, 3.0f);  // from the "shadows" mark, not from the earlier one

  // The first section now takes 2000 ticks, 2 ms, and moves the stored 1 ms by a twentieth of the
  // difference. The frame time is replaced, not smoothed: 100 ticks are 0.1 ms.
  const uint64_t second[] = {0, 100, 2000, 2000, 2000};
  AccumulatePassTimes(second, 1, names, 1000.0f, timings, frameMs);
  EXPECT_FLOAT_EQ(timings[0].ms, 1.05f);  // 1 + (2 - 1) x 0.05
  EXPECT_FLOAT_EQ(frameMs, 0.1f);

  const uint64_t backwards[] = {500, 100};  // end before start: the frame time stays
  AccumulatePassTimes(backwards, 0, names, 1000.0f, timings, frameMs);
  EXPECT_FLOAT_EQ(frameMs, 0.1f);
}

// A section that recorded nothing wrote no mark: it counts 0 ms, and the next runs from the mark
// before it, whichever marks were written.
TEST(PassTiming, ASectionWithoutAMarkCountsNothing) {
  const char* names[] = {"shadows", "mirror", "opaque", "fog"};
  // For each section, the index of its mark among those after start and end, or -1 for none. So
  // "opaque" reads mark 1 and gets 7000 - 3000 ticks, 4 ms.
  const int passQueries[] = {0, -1, 1, -1};
  std::vector<GpuPassTime> timings;
  float frameMs = 0.0f;
  const uint64_t queries[] = {1000, 9000, 3000, 7000};  // start, end, then the two marks written
  AccumulatePassTimes(queries, 4, names, 1000.0f, timings, frameMs, passQueries);
  ASSERT_EQ(timings.size(), 4u);
  EXPECT_FLOAT_EQ(timings[0].ms, 2.0f);
  EXPECT_FLOAT_EQ(timings[1].ms, 0.0f);
  EXPECT_FLOAT_EQ(timings[2].ms, 4.0f);
  EXPECT_FLOAT_EQ(timings[3].ms, 0.0f);
  EXPECT_EQ(timings[3].label, "fog");
}

TEST(ValidationCallback, ARepeatedMessageIsLoggedAtItsFirstHundredthAndTwoHundredthTime) {
  test::CaptureStderr err;
  VkDebugUtilsMessengerCallbackDataEXT data{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.messageIdNumber = 0x5eed1234;
  data.pMessage = "the same complaint";
  // 250 calls pass the 1st, 100th and 200th but stop short of the 300th, hence three lines.
  for (int i = 0; i < 250; ++i) {
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it fail.
    EXPECT_EQ(DebugCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr),
              VK_FALSE);
  }
  // A new message is logged at once, however often the earlier one was repeated.
  data.messageIdNumber = 0x5eed1235;
  data.pMessage = "another one";
  DebugCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
                nullptr);
  const std::string line = "[Quorvane] warn  Vulkan validation: the same complaint\n";
  // Comparing the whole text also shows that the severity picks the log level and that nothing was
  // logged between the counted repeats.
  EXPECT_EQ(err.Text(), line + line + line + "[Quorvane] error Vulkan validation: another one\n");
}

}  // namespace
}  // namespace qv::vk
