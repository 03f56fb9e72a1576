// A streamed level in a whole run: a 3 x 3 grid of 64 m cells and one far cell whose file is
// missing, seen from the start and from a camera standing over the far cell.
#include <gtest/gtest.h>

#include "tests/support/GltfWriter.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::GltfWriter;

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StreamingProgram, CellsLoadAroundTheStartAndAMissingCellIsNamedOnce) {
  test::TempDir dir;
  nlohmann::json cells = nlohmann::json::array();
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      const float x0 = -96.0f + 64.0f * i, z0 = -96.0f + 64.0f * j;  // the engine's Y-up frame
      const std::string name = "cell_" + std::to_string(i) + "_" + std::to_string(j);
      GltfWriter cell;
      const int mesh = cell.AddTriangles({x0, 0, z0, x0 + 64, 0, z0, x0, 0, z0 + 64});
      cell.AddNode({{"name", "Floor_" + name}, {"mesh", mesh}});
      cell.Write(dir / "cells" / (name + ".glb"), GltfWriter::Form::Glb);
      // Boxes are written in Blender's Z-up frame: the engine's (x, y, z) is Blender's (x, -z, y).
      cells.push_back({{"file", "cells/" + name + ".glb"}, {"min", {x0, -(z0 + 64), -1}}, {"max", {x0 + 64, -z0, 10}}});
    }
  }
  cells.push_back({{"file", "cells/far_away.glb"}, {"min", {1000, -64, -1}}, {"max", {1064, 0, 10}}});
  GltfWriter level;
  level.AddNode({{"name", "Cube"}});
  level.doc["scenes"][0]["extras"] = {{"qv_player", "none"},
                                      {"qv_stream", {{"distance", 100}, {"cell", 64}, {"cells", cells}}}};
  const std::string path = level.Write(dir / "grid.gltf", GltfWriter::Form::GltfWithBin).string();
  const std::string missing = (dir / "cells/far_away.glb").string();

  auto start = test::RunGame(dir.Path().string(), {path, "--timeout", "2", "--size", "320", "180"});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  EXPECT_NE(start.output.find("[Quorvane] info  World streaming: 10 cells, 9 loaded around the start\n"),
            std::string::npos)
      << start.output;
  EXPECT_EQ(Occurrences(start.output, "could not load"), 0) << start.output;
  // A development run with a level file listens for the editor (another run may hold the port).
  EXPECT_TRUE(start.output.find("Live link listening on 127.0.0.1:47777") != std::string::npos ||
              start.output.find("Live link: port 47777 is busy") != std::string::npos)
      << start.output;

  // Standing over the far cell: it is tried at once and named once, although the camera stays.
  auto far = test::RunGame(dir.Path().string(),
                           {path, "--timeout", "3", "--size", "320", "180", "--camera", "1030", "5", "30", "0", "0"});
  EXPECT_EQ(far.exitCode, 0) << far.output;
  EXPECT_EQ(Occurrences(far.output, "[Quorvane] warn  World streaming: could not load " + missing + "\n"), 1)
      << far.output;
}

}  // namespace
}  // namespace qv
