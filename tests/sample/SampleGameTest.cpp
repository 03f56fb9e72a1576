// The sample game in examples/sample: its made files are what tests/support/SampleGame.h makes
// from its scripts, its game.json starts it without the launcher, and its level's keys make
// the objects the scripts use.
#include <gtest/gtest.h>

#include <set>

#include "app/GameMain.h"
#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Texture.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/SampleGame.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Checks the sample game in the source tree without opening a window or running a script. The
// first test regenerates the made files and compares them byte by byte with those in the folder,
// then looks for files nobody accounts for. The others read game.json and load the level as the
// game would, and check the options and entities that result.
const std::filesystem::path kSample = std::filesystem::path(QV_TEST_SOURCE_DIR) / "examples" / "sample";

TEST(SampleGame, TheCommittedFilesAreWhatTheGeneratorMakes) {
  const test::SampleFiles made = test::MakeSampleFiles(kSample);
  for (const auto& [name, bytes] : made) {
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the whole contents of both files
    // on a mismatch.
    EXPECT_TRUE(test::TempDir::Read(kSample / name) == bytes)
        << name << " differs from what the generator makes: run build/bin/quorvane-sample examples/sample "
        << "after changing a script or tests/support/SampleGame.h, and commit the result";
  }
  // Everything else in the folder is written by hand: game.json and the scripts.
  std::set<std::string> stray;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSample)) {
    if (!entry.is_regular_file()) continue;
    // Relative and with forward slashes on every platform, as in "sounds/chime.wav", to match the
    // generator's names.
    const std::string name = entry.path().lexically_relative(kSample).generic_string();
    // rfind from position 0 tests for a prefix: "scripts/a.lua" counts as a script,
    // "old/scripts/a.lua" does not.
    const bool script = name.rfind("scripts/", 0) == 0 && entry.path().extension() == ".lua";
    if (!made.count(name) && name != "game.json" && !script) stray.insert(name);
  }
  // The message is evaluated only on failure, so begin() is not dereferenced when the set is
  // empty.
  EXPECT_TRUE(stray.empty()) << "not made by the generator: " << *stray.begin();
}

TEST(SampleGame, GameJsonStartsTheLevelWithoutTheLauncher) {
  AppOptions options;
  launcher::Game game;
  ReadGameJson(options, game, kSample);
  EXPECT_TRUE(options.packaged);
  EXPECT_EQ(options.title, "Quorvane Sample");
  EXPECT_EQ(options.levelPath, (kSample / test::kSampleLevel).string());
  EXPECT_TRUE(game.title.empty()) << "the launcher is on";
}

TEST(SampleGame, TheLevelsKeysMakeTheObjectsItsScriptsUse) {
  // Has to come before LoadLevel, which creates the meshes and textures.
  SetGlObjectsEnabled(false);  // no OpenGL here: meshes and textures stay on the CPU
  Scene scene;
  ASSERT_TRUE(LoadLevel(scene, (kSample / test::kSampleLevel).string()));
  auto& r = scene.registry;
  auto find = [&](const char* name) {
    Entity e = scene.FindEntity(name);
    EXPECT_FALSE(IsNull(e)) << name;
    return e;
  };
  EXPECT_NE(scene.sceneScript.find("level started"), std::string::npos);
  EXPECT_TRUE(r.AllOf<PlayerStart>(find("Start")));

  const struct {
    const char* name;
    BodyType body;
    // A piece of the script's text that is searched for in the loaded source; the script itself is
    // not run.
    const char* scriptLine;
  } scripted[] = {{"Door", BodyType::Kinematic, "door: open"},
                  {"Zone", BodyType::Trigger, "zone: the player stepped in"},
                  {"Vase", BodyType::Dynamic, "vase: broken"}};
  for (const auto& c : scripted) {
    Entity e = find(c.name);
    // Stops the test here, because the Get calls below need both components to be present.
    ASSERT_TRUE(r.AllOf<PhysicsBody>(e) && r.AllOf<Script>(e)) << c.name;
    EXPECT_EQ(r.Get<PhysicsBody>(e).type, c.body) << c.name;
    EXPECT_NE(r.Get<Script>(e).source.find(c.scriptLine), std::string::npos) << c.name;
  }

  Entity vase = find("Vase");
  EXPECT_TRUE(r.AllOf<Breakable>(vase));
  int pieces = 0;
  // Counts only pieces whose parent is this vase, so pieces of another breakable object would not
  // add to the 4.
  for (Entity piece : r.View<BreakablePiece, Parent>()) pieces += r.Get<Parent>(piece).entity == vase ? 1 : 0;
  EXPECT_EQ(pieces, 4);

  EXPECT_TRUE(r.AllOf<ParticleEmitter>(find("Fountain")));
  ASSERT_TRUE(r.AllOf<SoundSource>(find("Chime")));
  // The level's sound path is expected to be resolved against the sample folder and kept with
  // forward slashes.
  EXPECT_EQ(r.Get<SoundSource>(find("Chime")).path, (kSample / "sounds" / "chime.wav").generic_string());
  for (const char* textured : {"Ground", "Crate"}) {
    const auto& parts = r.Get<MeshRenderer>(find(textured)).parts;
    ASSERT_FALSE(parts.empty());
    ASSERT_TRUE(parts[0].material && parts[0].material->baseColorTexture) << textured;
  }
}

}  // namespace
}  // namespace qv
