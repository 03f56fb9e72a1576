#include "tests/render/gpu/GpuTestWindow.h"

namespace {
// Registered before main runs; gtest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const kWindow =
    ::testing::AddGlobalTestEnvironment(new qv::test::GpuTestWindow());
}  // namespace
