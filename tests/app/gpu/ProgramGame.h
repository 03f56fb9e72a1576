#pragma once
// A game folder for a program test: the built program copied in with a player model in its own
// assets folder, and a test script put together with the shared steps (scripts/steps.lua).
#include <filesystem>
#include <string>

#include "tests/support/GltfWriter.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv::test {

/// Copies the built program into `game`, with `model` as its assets' player.glb; returns the copy.
inline std::filesystem::path ProgramWithPlayerModel(const TempDir& game, const GltfWriter& model) {
  const std::filesystem::path exe = game / "quorvane-console";
  std::filesystem::copy_file(BuiltProgram("quorvane-console"), exe);
  model.Write(game / "assets" / "player.glb", GltfWriter::Form::Glb);
  return exe;
}

/// The folder of the program tests' scripts.
inline std::filesystem::path TestScripts() {
  return std::filesystem::path(QV_TEST_SOURCE_DIR) / "tests" / "app" / "gpu" / "scripts";
}

/// Writes the test script `name` behind the shared steps into `game`; returns its path.
inline std::string StepScript(const TempDir& game, const std::string& name) {
  return game.Write(name, TempDir::Read(TestScripts() / "steps.lua") + "\n" + TempDir::Read(TestScripts() / name))
      .string();
}

}  // namespace qv::test
