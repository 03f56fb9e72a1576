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

// An image file name that names a folder is not "missing": the warning says what is wrong.
TEST(GltfCompatibility, AnImageThatIsAFolderIsNotCalledMissing) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "wood.png");
  const auto path = dir.Write("m.gltf", R"({"asset":{"version":"2.0"},"images":[{"uri":"wood.png"},{"uri":"gone.png"}],
      "textures":[{"source":0},{"source":1}]})");
  gltf::Document doc;
  std::string error;
  ASSERT_TRUE(gltf::ParseFile(path, doc, error)) << error;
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
