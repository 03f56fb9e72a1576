/*
 * Defines the OpenGL function pointers and fills them at run time through a lookup the caller
 * passes in. The same macro lists drive both definition and loading, so a name in the required
 * list is defined, loaded and reported when missing without a separate line here. LoadFunctions
 * has to come before LogDriver, which already calls through one of the pointers.
 */
#include "render/Gl.h"

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "render/GlUpload.h"

namespace qv::gl {

#define QV_GL_DEFINE(type, name) type name = nullptr;
QV_GL_REQUIRED_FUNCTIONS(QV_GL_DEFINE)
QV_GL_OPTIONAL_FUNCTIONS(QV_GL_DEFINE)
#undef QV_GL_DEFINE

bool LoadFunctions(const ProcLookup& lookup) {
  // From here on meshes and textures can go to the GPU (while GL objects are on).
  InstallGlUpload();
  // Can only go from true to false, so a later success does not hide an earlier miss.
  bool complete = true;
#define QV_GL_LOAD(type, function)                                  \
  function = reinterpret_cast<type>(lookup(#function));             \
  if (function == nullptr) {                                        \
    Log(kLogError, "OpenGL function not available: %s", #function); \
    complete = false;                                               \
  }
  QV_GL_REQUIRED_FUNCTIONS(QV_GL_LOAD)
#undef QV_GL_LOAD
  return complete;
}

void DetectFeatures(const ProcLookup& lookup, const ExtensionTest& hasExtension) {
#define QV_GL_LOAD_OPTIONAL(type, function) function = reinterpret_cast<type>(lookup(#function));
  // Filled before the flags below, because two of those flags also test a pointer. A null here is
  // not logged.
  QV_GL_OPTIONAL_FUNCTIONS(QV_GL_LOAD_OPTIONAL)
#undef QV_GL_LOAD_OPTIONAL

  GpuFeatures::variableRateShading = hasExtension("GL_NV_shading_rate_image") && glBindShadingRateImageNV != nullptr &&
                                     glShadingRateImagePaletteNV != nullptr;
  // This flag and the next two rest on the extension name alone; no entry point is checked for
  // them.
  GpuFeatures::bindlessTextures = hasExtension("GL_ARB_bindless_texture");
  GpuFeatures::meshShaders = hasExtension("GL_NV_mesh_shader");
  GpuFeatures::subgroups = hasExtension("GL_KHR_shader_subgroup");
  GpuFeatures::indirectCount = hasExtension("GL_ARB_indirect_parameters") &&
                               glMultiDrawElementsIndirectCountARB != nullptr &&
                               !platform::GetEnv("QV_NO_INDIRECT_COUNT").has_value();

  auto yesNo = [](bool value) { return value ? "yes" : "no"; };
  Log(kLogInfo,
      "GPU features: variable rate shading %s, bindless textures %s, mesh shaders %s, subgroups %s, "
      "indirect count %s",
      yesNo(GpuFeatures::variableRateShading), yesNo(GpuFeatures::bindlessTextures), yesNo(GpuFeatures::meshShaders),
      yesNo(GpuFeatures::subgroups), yesNo(GpuFeatures::indirectCount));
}

void LogDriver() {
  // glGetString returns null on an error, and a null must not reach the %s below.
  const GLubyte* version = glGetString(GL_VERSION);
  const GLubyte* renderer = glGetString(GL_RENDERER);
  Log(kLogInfo, "OpenGL %s on %s", version ? reinterpret_cast<const char*>(version) : "?",
      renderer ? reinterpret_cast<const char*>(renderer) : "?");
}

}  // namespace qv::gl
