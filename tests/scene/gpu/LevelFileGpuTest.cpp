// Whole runs of the program with a level file: a level that loads, and the two ways a level
// fails (parse, buffers), after which the built-in test level plays to the end of the run.
#include <gtest/gtest.h>

#include "tests/support/GltfWriter.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::GltfWriter;

TEST(LevelFile, LoadsOrFallsBackToTheBuiltInLevel) {
  test::TempDir dir;
  GltfWriter w;
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = nlohmann::json::array({{{"type", "point"}}});
  w.AddNode({{"name", "Tri"}, {"mesh", mesh}});
  w.AddNode({{"name", "Lamp"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
  std::string good = w.Write(dir / "good.gltf", GltfWriter::Form::GltfWithBin).string();
  std::string noBuffer = w.Write(dir / "nobuffer.gltf", GltfWriter::Form::GltfWithBin).string();
  std::filesystem::remove(dir / "nobuffer.bin");
  std::string broken = dir.Write("broken.glb", "glTF\x02").string();

  const std::pair<std::string, std::string> cases[] = {
      {good, "info  Loaded " + good + ": 1 meshes, 1 lights, 0 animations, 0 scripts\n"},
      {broken, "error Could not parse " + broken + "\n"},
      {noBuffer, "error Could not load buffers for " + noBuffer + "\n"},
  };
  for (const auto& [level, line] : cases) {
    SCOPED_TRACE(level);
    auto r = test::RunGame(dir.Path().string(), {level, "--timeout", "1", "--size", "320", "180"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[Quorvane] " + line), std::string::npos) << r.output;
    // The run goes on (with the built-in level after a failure) until its timeout.
    EXPECT_NE(r.output.find("Timed out after 1 s"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace qv
