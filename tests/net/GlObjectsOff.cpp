// Every test of this program runs without OpenGL objects: meshes and textures keep their data on
// the CPU and make no GL call.
#include "render/GlObjects.h"

namespace {
const bool kGlObjectsOff = [] {
  qv::SetGlObjectsEnabled(false);
  return true;
}();
}  // namespace
