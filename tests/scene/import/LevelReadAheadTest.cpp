// A level read ahead on another thread, with a worker pool of its own, while the caller does
// something else: the import must come out as when LoadLevel reads the file itself, with the
// cooked textures the cache has, the other images decoded and every mesh's geometry; a failed
// read is reported by the load that uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/core/WorkerPool.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "scene/Scene.h"
#include "scene/import/Cooker.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/TextureCache.h"
#include "tests/support/CacheFile.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/support/TexturedLevel.h"

namespace qv {
namespace {

/// What a loaded level shows of its meshes and textures, in entity order.
struct Imported {
  std::vector<std::string> names;
  std::vector<size_t> vertices, indices;
  /// Per texture slot: 1 cooked, 0 decoded, -1 absent; and its first row of pixels or mip bytes.
  std::vector<int> cooked;
  std::vector<std::vector<uint8_t>> bytes;

  bool operator==(const Imported&) const = default;
};

Imported Describe(Scene& scene) {
  Imported out;
  scene.registry.View<MeshRenderer>().Each([&](Entity e, MeshRenderer& renderer) {
    const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
    out.names.push_back(name ? name->name : "");
    for (const MeshPart& part : renderer.parts) {
      out.vertices.push_back(part.mesh ? part.mesh->Vertices().size() : 0);
      out.indices.push_back(part.mesh ? part.mesh->Indices().size() : 0);
      if (!part.material) continue;
      for (const auto& texture :
           {part.material->baseColorTexture, part.material->metallicRoughnessTexture, part.material->normalTexture}) {
        out.cooked.push_back(!texture ? -1 : texture->MipLevels().empty() ? 0 : 1);
        out.bytes.push_back(!texture                       ? std::vector<uint8_t>{}
                            : texture->MipLevels().empty() ? texture->Pixels()
                                                           : texture->MipLevels().front());
      }
    }
  });
  return out;
}

std::shared_ptr<LevelFile> ReadOnAnotherThread(const std::string& path) {
  return std::async(std::launch::async,
                    [path] {
                      WorkerPool pool(3, true);
                      return ReadLevelFile(path, pool);
                    })
      .get();
}

TEST(LevelReadAhead, ImportsAsAReadByTheLoadWithCookedAndDecodedTexturesAndEveryMesh) {
  test::TempDir dir;
  // Two materials over two images; the cache covers only its first entry (image 0 as data), so
  // the level takes one texture from it and decodes the others.
  const std::string level = test::WriteTexturedLevel(dir / "level.gltf", {{8, 4}, {4, 4}}, {{0, 0, 1}, {1, -1, 0}});
  test::CacheLayout cache;
  cache.entries = {{0, 0, test::CacheChain(8, 4)}, {0, 1, test::CacheChain(8, 4)}, {1, 0, test::CacheChain(4, 4)}};
  cache.entryCount = 1;
  dir.Write("level.qvcache", test::CacheBytes(cache, cook::LevelHash(level)));

  Scene direct;
  ASSERT_TRUE(LoadLevel(direct, level));
  const Imported expected = Describe(direct);
  ASSERT_EQ(expected.names.size(), 2u);
  // Image 0 as data is the first material's metallic-roughness and the second one's normal map.
  EXPECT_EQ(std::count(expected.cooked.begin(), expected.cooked.end(), 1), 2);
  EXPECT_EQ(std::count(expected.cooked.begin(), expected.cooked.end(), 0), 3);

  std::shared_ptr<LevelFile> read = ReadOnAnotherThread(level);
  Scene ahead;
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(ahead, level, nullptr, read.get()));
  EXPECT_EQ(Describe(ahead), expected);
  EXPECT_NE(err.Text().find("Using 1 cooked (BC7) textures"), std::string::npos) << err.Text();

  // The read is used up; loading with it again reads the file anew.
  Scene again;
  ASSERT_TRUE(LoadLevel(again, level, nullptr, read.get()));
  EXPECT_EQ(Describe(again), expected);
}

TEST(LevelReadAhead, AFailedReadIsReportedByTheLoadAndAReadOfAnotherFileIsNotUsed) {
  test::TempDir dir;
  const std::string level = test::WriteTexturedLevel(dir / "level.gltf", {{4, 4}}, {{0, -1, -1}});
  dir.Write("broken.gltf", "{ not json");
  const std::string broken = (dir / "broken.gltf").string();

  std::shared_ptr<LevelFile> read = ReadOnAnotherThread(broken);
  {
    Scene scene;
    test::CaptureStderr err;
    EXPECT_FALSE(LoadLevel(scene, broken, nullptr, read.get()));
    EXPECT_NE(err.Text().find("Could not parse " + broken), std::string::npos) << err.Text();
  }
  // A read of another file: the load reads its own path.
  Scene scene;
  ASSERT_TRUE(LoadLevel(scene, level, nullptr, read.get()));
  EXPECT_EQ(Describe(scene).names.size(), 1u);
}

}  // namespace
}  // namespace qv
