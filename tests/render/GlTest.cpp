// The OpenGL function table and GPU features, driven through fake lookups: Mesa's own lookup
// answers with a stub even for names it lacks, so the missing-function paths are only reachable
// this way.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "render/Gl.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

// Any non-null address will do: nothing is called through it.
void* FakeAddress(const char*) { return reinterpret_cast<void*>(&FakeAddress); }

// The fake addresses must not outlive a test: nothing in this program may call through them.
class GlFunctions : public ::testing::Test {
 protected:
  void TearDown() override {
    // The lookup below finds nothing, so every required function is reported as missing. This
    // keeps those errors out of the test output and must exist before the call.
    test::CaptureStderr quiet;
    // Loading with a lookup that returns null overwrites the fake entries with null.
    gl::LoadFunctions([](const char*) -> void* { return nullptr; });
  }
};

// Loading must carry on after the first missing name, so that one run reports them all. The lookup
// is asked for one name at a time, so the order of the messages comes from the loader's own list
// and not from this set.
TEST_F(GlFunctions, EveryMissingRequiredFunctionIsNamedInListOrder) {
  const std::set<std::string> missing = {"glUniform3ui", "glClearColor"};
  test::CaptureStderr err;
  const bool loaded =
      gl::LoadFunctions([&](const char* name) -> void* { return missing.count(name) ? nullptr : FakeAddress(name); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(err.Text(),
            "[Quorvane] error OpenGL function not available: glClearColor\n"
            "[Quorvane] error OpenGL function not available: glUniform3ui\n");
  // A missing function leaves a null entry while the others are still filled in, even though the
  // load as a whole failed.
  EXPECT_EQ(gl::glClearColor, nullptr);
  EXPECT_NE(gl::glClear, nullptr);
}

// All three are withheld at once, and the load must still succeed without a line in the log.
TEST_F(GlFunctions, OptionalFunctionsNeitherDecideNorLog) {
  const std::set<std::string> optional = {"glBindShadingRateImageNV", "glShadingRateImagePaletteNV",
                                          "glMultiDrawElementsIndirectCountARB"};
  test::CaptureStderr err;
  EXPECT_TRUE(
      gl::LoadFunctions([&](const char* name) -> void* { return optional.count(name) ? nullptr : FakeAddress(name); }));
  EXPECT_EQ(err.Text(), "");
}

// One imagined driver: the extensions it reports, the functions its lookup lacks, and the summary
// expected in the log.
struct FeatureCase {
  const char* what;
  std::set<std::string> extensions;
  std::set<std::string> missingFunctions;
  // Whether QV_NO_INDIRECT_COUNT is set at all. The test gives it the value 0 to show that its
  // presence counts and not its value.
  bool noIndirectCountEnv;
  const char* line;
};

// Variable rate shading needs its extension and its functions. The indirect count needs its
// extension, its draw function and the variable to be absent. Each of the later cases takes away
// one such condition from a driver that has everything, so exactly one flag may change to no.
TEST(GpuFeatures, FlagsFollowExtensionsFunctionsAndTheEnvironment) {
  const std::set<std::string> all = {"GL_NV_shading_rate_image", "GL_ARB_bindless_texture", "GL_NV_mesh_shader",
                                     "GL_KHR_shader_subgroup", "GL_ARB_indirect_parameters"};
  const FeatureCase cases[] = {
      {"nothing",
       {},
       {},
       false,
       "variable rate shading no, bindless textures no, mesh shaders no, subgroups no, indirect count no"},
      {"everything",
       all,
       {},
       false,
       "variable rate shading yes, bindless textures yes, mesh shaders yes, subgroups yes, indirect count yes"},
      {"shading-rate extension without its palette function",
       all,
       {"glShadingRateImagePaletteNV"},
       false,
       "variable rate shading no, bindless textures yes, mesh shaders yes, subgroups yes, indirect count yes"},
      {"indirect parameters without the count draw",
       all,
       {"glMultiDrawElementsIndirectCountARB"},
       false,
       "variable rate shading yes, bindless textures yes, mesh shaders yes, subgroups yes, indirect count no"},
      {"QV_NO_INDIRECT_COUNT=0 still switches it off",
       all,
       {},
       true,
       "variable rate shading yes, bindless textures yes, mesh shaders yes, subgroups yes, indirect count no"},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.noIndirectCountEnv) {
      platform::SetEnv("QV_NO_INDIRECT_COUNT", "0");
    } else {
      // Cleared explicitly, since the variable may be set in the shell that started the tests and
      // would then turn the expected yes into no.
      platform::UnsetEnv("QV_NO_INDIRECT_COUNT");
    }
    test::CaptureStderr err;
    // The first lookup answers for functions, the second for extensions. Keeping them apart allows
    // a driver that claims an extension but lacks one of its functions.
    gl::DetectFeatures(
        [&](const char* name) -> void* { return c.missingFunctions.count(name) ? nullptr : FakeAddress(name); },
        [&](const char* name) { return c.extensions.count(name) > 0; });
    // Compares the whole captured text, so an additional warning would fail the case too.
    EXPECT_EQ(err.Text(), std::string("[Quorvane] info  GPU features: ") + c.line + "\n");
  }
  // The last case leaves the variable set, and the environment belongs to the whole process, so
  // later tests would see it.
  platform::UnsetEnv("QV_NO_INDIRECT_COUNT");
}

}  // namespace
}  // namespace qv
