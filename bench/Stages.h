#pragma once
// The benchmark's six stress stages, built in code: each fills an empty scene and moves the
// camera (and, in two stages, lamps or navigation targets) once a frame. Each stresses one part
// of the engine: instanced drawing, unique draw calls, many lights with shadowed lamps, rigid
// bodies, crowd navigation, particles.
//
// Main thread only. A stage keeps no state between frames besides its scene, except the crowd
// stage's target generator, which lives for the process and restarts at every frame 0.
#include <functional>
#include <string>
#include <vector>

namespace qv {

class Navigation;
class Scene;
struct Camera;

namespace bench {

/// What a stage's update gets, filled by the runner every frame.
struct StageContext {
  Scene& scene;
  Navigation& navigation;
  Camera& camera;
  /// Frame index within the stage, 0 at the first warm-up frame.
  int frame = 0;
  /// frame x 1/60, seconds.
  float time = 0.0f;
};

struct Stage {
  /// Key of "--stage", the console table and the screenshot name.
  std::string id;
  std::string name;
  /// One line on what the stage stresses.
  std::string description;
  /// Builds the stage into a cleared scene (default WorldSettings).
  std::function<void(Scene&)> setup;
  /// Called once per frame before the simulation.
  std::function<void(StageContext&)> update;
};

/// The six stages in their fixed order, built afresh on each call.
std::vector<Stage> Stages();

}  // namespace bench
}  // namespace qv
