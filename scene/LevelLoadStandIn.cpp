// Reading glTF levels arrives with the glTF importer; until then every level falls back to the
// built-in test level.
#include "app/Log.h"
#include "scene/Scene.h"

namespace qv {

bool Scene::LoadLevel(const std::string& path) {
  Log(kLogError, "Could not load %s: glTF levels cannot be read by this build", path.c_str());
  return false;
}

}  // namespace qv
