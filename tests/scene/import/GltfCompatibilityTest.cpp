// What a file asks for that the engine may not honour is said, not silently dropped, and a node
// matrix of the wrong shape counts as absent.
#include <gtest/gtest.h>

#include "render/core/Texture.h"
#include "scene/Scene.h"
#include "scene/gltf/Gltf.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

gltf::Document Parsed(const std::string& text) {
  gltf::Document doc;
  std::string error;
  EXPECT_TRUE(gltf::ParseBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), doc, error)) << error;
  return doc;
}

TEST(GltfCompatibility, AVersionOtherThan2xAndUnsupportedRequiredExtensionsAreNamed) {
  struct Row {
    const char* document;
    std::vector<std::string> warnings;
  } rows[] = {
      {R"({"asset":{"version":"2.0"}})", {}},
      {R"({"asset":{"version":"2.1"},"extensionsRequired":["KHR_lights_punctual","KHR_mesh_quantization"]})", {}},
      {R"({"asset":{"version":"1.0"}})", {"asset.version \"1.0\" is not 2.x"}},
      {R"({"asset":{"version":"2."}})", {"asset.version \"2.\" is not 2.x"}},
      {R"({"asset":{}})", {"asset.version \"\" is not 2.x"}},
      {R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_texture_transform"]})", {}},  // used is optional
      {R"({"asset":{"version":"3.0"},"extensionsRequired":["KHR_draco_mesh_compression","KHR_lights_punctual",
          "KHR_texture_basisu"]})",
       {"asset.version \"3.0\" is not 2.x", "requires the unsupported extension KHR_draco_mesh_compression",
        "requires the unsupported extension KHR_texture_basisu"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(gltf::CompatibilityWarnings(Parsed(row.document)), row.warnings) << row.document;
}

TEST(GltfCompatibility, ANodeMatrixThatIsNot16FiniteNumbersCountsAsAbsent) {
  const gltf::Document doc = Parsed(R"({"asset":{"version":"2.0"},"nodes":[
      {"matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1]},
      {"matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7], "translation":[1,2,3]},
      {"matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1,0]},
      {"matrix":"identity"},
      {"matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,"1"]}]})");
  ASSERT_EQ(doc.nodes.size(), 5u);
  ASSERT_TRUE(doc.nodes[0].matrix.has_value());
  EXPECT_EQ((*doc.nodes[0].matrix)[12], 5.0f);
  for (size_t i = 1; i < doc.nodes.size(); ++i) EXPECT_FALSE(doc.nodes[i].matrix.has_value()) << "node " << i;
  EXPECT_EQ(doc.nodes[1].translation[2], 3.0f) << "the node keeps its translation";
}

TEST(GltfCompatibility, ALevelThatRequiresMoreStillLoadsWithAWarningNamingIt) {
  test::TempDir dir;
  const auto path =
      dir.Write("future.gltf", R"({"asset":{"version":"2.0"},"extensionsRequired":["KHR_draco_mesh_compression"],
      "scenes":[{"nodes":[0]}],"scene":0,"nodes":[{"name":"Empty"}]})");
  Scene scene;
  test::CaptureStderr err;
  EXPECT_TRUE(LoadLevel(scene, path.string()));
  EXPECT_NE(
      err.Text().find("warn  " + path.string() + ": requires the unsupported extension KHR_draco_mesh_compression\n"),
      std::string::npos)
      << err.Text();
}

// Blender's default light units (photometric) make a level white; the file says so once, naming
// the first such light's node, and raw values say nothing.
TEST(GltfCompatibility, LightsInPhotometricUnitsAreNamedOncePerLevel) {
  const std::string tail =
      ", which looks like Blender's default (Standard) light units; export with Lighting Mode 'Raw (Deprecated)' "
      "or the level will be far too bright";
  auto level = [](const std::string& lights, const std::string& nodes) {
    return R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_lights_punctual"],
        "extensions":{"KHR_lights_punctual":{"lights":[)" +
           lights + R"(]}},"scenes":[{"nodes":[0,1,2]}],"scene":0,"nodes":[)" + nodes + "]}";
  };
  const std::string nodes =
      R"({"name":"Sun","extensions":{"KHR_lights_punctual":{"light":0}}},
         {"name":"Lamp","extensions":{"KHR_lights_punctual":{"light":1}}},
         {"name":"Spot","extensions":{"KHR_lights_punctual":{"light":2}}})";
  struct Row {
    const char* lights;
    std::string warning;  // empty: none
  } rows[] = {
      // Blender's raw values: a sun of strength 100 and 1000 W lamps are the most that pass.
      {R"({"type":"directional","intensity":100},{"type":"point","intensity":1000},
          {"type":"spot","intensity":1000})",
       ""},
      // A sun of strength 2 and a 100 W lamp as the exporter writes them by default: one text.
      {R"({"type":"directional","intensity":1366},{"type":"point","intensity":5435},
          {"type":"spot","intensity":5435})",
       "light 'Sun' has intensity 1366" + tail},
      {R"({"type":"directional","intensity":3},{"type":"point","intensity":1000},
          {"type":"spot","intensity":5434.91})",
       "light 'Spot' has intensity 5434.91" + tail},
      // 500 is bright for a lamp but still raw; for a sun it is not.
      {R"({"type":"directional","intensity":2},{"type":"point","intensity":500},{"type":"spot","intensity":50})", ""},
      {R"({"type":"directional","intensity":500},{"type":"point","intensity":5},{"type":"spot","intensity":5})",
       "light 'Sun' has intensity 500" + tail},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> warnings = gltf::CompatibilityWarnings(Parsed(level(row.lights, nodes)));
    EXPECT_EQ(warnings, row.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.warning})
        << row.lights;
  }

  // Loading the level: the one warning, named by the level's path; the lights are kept as stored.
  test::TempDir dir;
  const auto path = dir.Write("hall.gltf", level(rows[1].lights, nodes));
  Scene scene;
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(scene, path.string()));
  const std::string log = err.Text();
  EXPECT_EQ(log.substr(0, log.find("[Quorvane] info ")),
            "[Quorvane] warn  " + path.string() + ": light 'Sun' has intensity 1366" + tail + "\n");
  float sun = 0.0f;
  for (Entity e : scene.registry.View<Light>()) {
    if (scene.registry.Get<Light>(e).type == LightKind::Sun) sun = scene.registry.Get<Light>(e).intensity;
  }
  EXPECT_EQ(sun, 1366.0f);
}

// An image file name that names a folder is not "missing": the warning says what is wrong.
TEST(GltfCompatibility, AnImageThatIsAFolderIsNotCalledMissing) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "wood.png");
  const auto path = dir.Write("m.gltf", R"({"asset":{"version":"2.0"},"images":[{"uri":"wood.png"},{"uri":"gone.png"}],
      "textures":[{"source":0},{"source":1}]})");
  gltf::Document doc;
  std::string error;
  ASSERT_TRUE(gltf::ParseFile(path, doc, error)) << error;
  ASSERT_TRUE(gltf::LoadBuffers(doc, {dir.Path()}, error)) << error;
  Scene scene;
  GltfImporter importer(scene, doc, dir.Path().string(), {}, nullptr);
  test::CaptureStderr err;
  gltf::TextureRef folder, missing;
  folder.texture = 0;
  missing.texture = 1;
  EXPECT_EQ(importer.TextureFor(folder, true), nullptr);
  EXPECT_EQ(importer.TextureFor(missing, true), nullptr);
  EXPECT_EQ(err.Text(),
            "[Quorvane] warn  Texture file is not a regular file: wood.png\n"
            "[Quorvane] warn  Missing texture file: gone.png\n");
}

}  // namespace
}  // namespace qv
