// The camera's matrices for a full-screen pass both renderers run. OpenGL sets them as uniforms;
// Vulkan reads the Frame block of the scene set (set 1 in its post passes), so they take no
// push-constant room. The uniform lines are indented: the Vulkan dialect rewrite turns only
// unindented ones into push constants, and the preprocessor drops these there anyway.
// uViewProj and uInvViewProj are this frame's jittered ones, the ones the depth was drawn with.
#ifdef VULKAN
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#define uInvCurViewProj frame.invViewProj
#define uPrevViewProj frame.prevViewProj
#define uViewProj frame.viewProj
#define uInvViewProj frame.invViewProjJ
#define uCameraPos frame.cameraPos.xyz
#define uCameraForward frame.cameraForward.xyz
#define uOrtho (frame.cameraPos.w > 0.5 ? 1 : 0)
#else
  uniform mat4 uInvCurViewProj;
  uniform mat4 uPrevViewProj;
  uniform mat4 uViewProj;
  uniform mat4 uInvViewProj;
  uniform vec3 uCameraPos;
  uniform vec3 uCameraForward;
  uniform int uOrtho;
#endif
