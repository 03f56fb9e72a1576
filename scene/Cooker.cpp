/*
 * Refuses every request, with an error that begins with the level path.
 */
#include "scene/Cooker.h"

namespace qv::cook {

bool CookLevel(const std::string& levelPath, std::string& error) {
  error = levelPath + ": the texture cooker is not available in this build";
  return false;
}

}  // namespace qv::cook
