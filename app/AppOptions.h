#pragma once
// The run's options: defaults, then game.json, then the command line.
#include <glm/vec3.hpp>
#include <string>
#include <vector>

namespace qv {

struct AppOptions {
  std::string levelPath;
  std::string screenshotPath;
  int frames = 120;
  glm::vec3 cameraPosition{0.0f};
  bool cameraGiven = false;
  float cameraYaw = -90.0f;  // degrees
  float cameraPitch = 0.0f;  // degrees
  int width = 1600;
  int height = 900;
  bool fullscreen = false;
  bool packaged = false;  // game.json was read as an object
  std::string title = "Quorvane";
  std::vector<std::string> scripts;
  std::vector<std::string> pluginFolders;
  bool vulkan = false;
  float timeout = 0.0f;  // seconds, 0 = none
  bool benchmark = false;
  std::string benchmarkOut = "benchmark";
  std::string benchmarkStage;
  int benchmarkFrames = 600;
  std::string antiAliasing;  // empty = no override
  int reflections = -1;      // -1 = no override
  std::string assetFolder;
  int hostPort = 0;      // 0 = not hosting
  std::string joinHost;  // empty = not joining
  int joinPort = 27960;
  bool vr = false;
  float vrScale = 0.0f;    // 0 = no override
  std::string vrGraphics;  // empty = no override
  bool help = false;       // "--help": print the options and quit
  bool windowed = false;   // the windowed program: a fatal start-up error shows a dialog
};

}  // namespace qv
