#pragma once
// OpenGL 4.5 core entry points, filled once per process right after the window's context becomes
// current, and the optional GPU features found next to them. Every OpenGL call of the renderer,
// the cooker and VR goes through these pointers: nothing links against a GL library directly.
//
// Types and enum values come from Khronos' <GL/glcorearb.h>; it declares no functions, so the
// names below are the only ones a translation unit sees unless it includes another GL header.
#include <GL/glcorearb.h>

#include <functional>

#include "render/GlFunctionList.h"

namespace qv {

/// What the driver offers beyond the required core. All false until gl::DetectFeatures runs, and
/// in every Vulkan run. Only variable rate shading and indirect count change what is drawn; the
/// other three are reported in the log.
struct GpuFeatures {
  static inline bool variableRateShading = false;
  static inline bool bindlessTextures = false;
  static inline bool meshShaders = false;
  static inline bool subgroups = false;
  static inline bool indirectCount = false;
};

namespace gl {

/// Address of an entry point by name, null when the driver has none (some drivers answer with a
/// non-null stub for names they lack; the extension test is what decides optional features).
using ProcLookup = std::function<void*(const char* name)>;
/// Whether the current context supports an extension, by name.
using ExtensionTest = std::function<bool(const char* name)>;

#define QV_GL_DECLARE(type, name) extern type name;
QV_GL_REQUIRED_FUNCTIONS(QV_GL_DECLARE)
QV_GL_OPTIONAL_FUNCTIONS(QV_GL_DECLARE)
#undef QV_GL_DECLARE

/// Fills every required entry point through the lookup. Each missing one logs
/// "OpenGL function not available: <name>" and loading goes on, so one run names all of them.
/// True only when none was missing.
bool LoadFunctions(const ProcLookup& lookup);

/// Looks up the optional entry points, sets GpuFeatures from them and the extensions, and logs
/// the "GPU features: ..." line. QV_NO_INDIRECT_COUNT set to any value turns indirect count off.
void DetectFeatures(const ProcLookup& lookup, const ExtensionTest& hasExtension);

/// Logs "OpenGL <version> on <renderer>" for the current context.
void LogDriver();

}  // namespace gl
}  // namespace qv
