#pragma once
// The native X11 and GLX handles behind a GLFW window's OpenGL context, for APIs that bind to the
// context themselves (an OpenXR session). Opaque here so that no caller sees an X11 header.
#include <cstdint>

struct GLFWwindow;

namespace qv::platform {

struct GlxHandles {
  void* display = nullptr;     // Display*
  uint32_t visualId = 0;       // the visual of the context's frame-buffer configuration
  void* fbConfig = nullptr;    // GLXFBConfig
  unsigned long drawable = 0;  // GLXDrawable: the window
  void* context = nullptr;     // GLXContext
};

/// The handles of `window` (GLFW's native access, the configuration asked from GLX); false when
/// the window is null, not on X11/GLX, or GLX does not name its configuration. `out` is filled
/// as far as it could be either way.
bool WindowGlxHandles(GLFWwindow* window, GlxHandles& out);

}  // namespace qv::platform
