// Every test of this program runs with the validation layer (synchronisation checks) and with
// meshes and textures kept on the CPU, as in a Vulkan run.
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "render/GlObjects.h"

namespace {

class VulkanRunEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qv::platform::SetEnv("QV_VK_VALIDATION", "1");
    qv::SetGlObjectsEnabled(false);
  }
};

// Registered before main runs; gtest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new VulkanRunEnvironment());

}  // namespace
