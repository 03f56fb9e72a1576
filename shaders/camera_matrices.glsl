// The camera's matrices for a full-screen pass both renderers run. OpenGL sets them as uniforms;
// Vulkan reads the Frame block of the scene set (set 1 in its post passes), so they take no
// push-constant room. The uniform lines are indented: the Vulkan dialect rewrite turns only
// unindented ones into push constants, and the preprocessor drops these there anyway.
#ifdef VULKAN
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#define uInvCurViewProj frame.invViewProj
#define uPrevViewProj frame.prevViewProj
#else
  uniform mat4 uInvCurViewProj;
  uniform mat4 uPrevViewProj;
#endif
