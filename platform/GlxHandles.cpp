#include "platform/GlxHandles.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// GLFW's native access (its glfw3native.h pulls in XRandR's headers, which the build does not
// otherwise need), declared as GLFW exports it.
extern "C" {
Display* glfwGetX11Display(void);
GLXContext glfwGetGLXContext(GLFWwindow* window);
GLXWindow glfwGetGLXWindow(GLFWwindow* window);
}

namespace qv::platform {

bool WindowGlxHandles(GLFWwindow* window, GlxHandles& out) {
  out = {};
  if (window == nullptr) return false;
  Display* display = glfwGetX11Display();
  GLXContext context = glfwGetGLXContext(window);
  out.display = display;
  out.context = context;
  out.drawable = glfwGetGLXWindow(window);
  if (display == nullptr || context == nullptr) return false;
  // GLX itself is reached through GLFW's loader: the program never links a GL library.
  auto queryContext = reinterpret_cast<decltype(&glXQueryContext)>(glfwGetProcAddress("glXQueryContext"));
  auto chooseConfig = reinterpret_cast<decltype(&glXChooseFBConfig)>(glfwGetProcAddress("glXChooseFBConfig"));
  auto configAttrib = reinterpret_cast<decltype(&glXGetFBConfigAttrib)>(glfwGetProcAddress("glXGetFBConfigAttrib"));
  if (queryContext == nullptr || chooseConfig == nullptr || configAttrib == nullptr) return false;
  int configId = 0;
  if (queryContext(display, context, GLX_FBCONFIG_ID, &configId) != Success) return false;
  const int attributes[] = {GLX_FBCONFIG_ID, configId, None};
  int count = 0;
  GLXFBConfig* configs = chooseConfig(display, DefaultScreen(display), attributes, &count);
  if (configs == nullptr) return false;
  bool found = count > 0;
  if (found) {
    out.fbConfig = configs[0];
    int visual = 0;
    configAttrib(display, configs[0], GLX_VISUAL_ID, &visual);
    out.visualId = static_cast<uint32_t>(visual);
  }
  XFree(configs);
  return found;
}

}  // namespace qv::platform
