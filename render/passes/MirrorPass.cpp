/*
 * Draws the scene from the camera's mirror image into a half-size texture, with the same light
 * clusters and lit program that the camera's own view uses. Because both are shared, Execute has
 * two halves: it sets them for the mirror, draws, then sets them back for the camera. Each uniform
 * changed in the first half is set again in the second, so one added to the first needs its
 * partner there. Resize must have built the target first.
 */
#include "render/passes/MirrorPass.h"

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "render/Clusters.h"
#include "render/Gl.h"
#include "render/PassTargets.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameView.h"
#include "render/frame/SceneOrder.h"
#include "render/passes/SkyPass.h"

namespace qv {

void MirrorPass::Resize(glm::ivec2 /*output*/, glm::ivec2 internal) {
  // glTexStorage2D fixes a texture's size for good, so a new size needs new objects and the old
  // ones go first.
  DestroyTargets();
  size_ = HalfSize(internal);
  gl::glGenTextures(1, &color_);
  gl::glBindTexture(GL_TEXTURE_2D, color_);
  gl::glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16F, size_.x, size_.y);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glGenTextures(1, &depth_);
  gl::glBindTexture(GL_TEXTURE_2D, depth_);
  gl::glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, size_.x, size_.y);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl::glGenFramebuffers(1, &framebuffer_);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_, 0);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth_, 0);
  if (gl::glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log(kLogError, "Framebuffer incomplete");
}

void MirrorPass::DestroyTargets() {
  if (framebuffer_) gl::glDeleteFramebuffers(1, &framebuffer_);
  if (color_) gl::glDeleteTextures(1, &color_);
  if (depth_) gl::glDeleteTextures(1, &depth_);
  // Zero marks a target that does not exist, so a second call, or one before the first Resize,
  // deletes nothing.
  framebuffer_ = color_ = depth_ = 0;
}

void MirrorPass::Execute(const MirrorPassInputs& in, uint32_t sceneFramebuffer) {
  const FrameView& f = in.view;
  const glm::vec3 n(in.mirror.plane);
  const float d = in.mirror.plane.w;
  // The matrix on the right acts first: a world point is mirrored, then seen through the unchanged
  // camera.
  const glm::mat4 reflectedView = f.view * in.mirror.reflection;
  // Moves the camera to the other side by twice its distance from the plane, which needs a normal
  // of length 1. With plane (0, 1, 0, -1), a mirror at height 1, a camera at height 3 goes to 3 -
  // 2 x (3 - 1) = -1.
  const glm::vec3 position = f.cameraPosition - 2.0f * (glm::dot(n, f.cameraPosition) + d) * n;
  // A direction has no position, so d is left out: (0, -0.6, 0.8) against a normal of (0, 1, 0)
  // becomes (0, 0.6, 0.8).
  const glm::vec3 forward = f.cameraForward - 2.0f * glm::dot(n, f.cameraForward) * n;
  const glm::mat4 viewProj = f.jitteredProjection * reflectedView;

  // Cluster cells belong to one view, so the lights are sorted again for the reflected one before
  // the lit draw looks them up.
  in.clusters.Build(in.lights.list, reflectedView, in.tanHalf, glm::vec2(0.0f), in.nearPlane, in.clusterFar);

  gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl::glViewport(0, 0, size_.x, size_.y);
  const glm::vec4 black(0.0f, 0.0f, 0.0f, 1.0f);
  const float farDepth = 1.0f;
  gl::glDepthMask(GL_TRUE);
  gl::glClearBufferfv(GL_COLOR, 0, &black[0]);
  gl::glClearBufferfv(GL_DEPTH, 0, &farDepth);
  in.sky.Draw({glm::inverse(viewProj), position}, in.lights, in.environment);

  Shader& lit = in.lit;
  lit.Use();
  lit.Set("uViewProj", viewProj);
  lit.Set("uCameraPos", position);
  lit.Set("uCameraForward", forward);
  lit.Set("uUseSSAO", 0);
  lit.Set("uContactShadows", 0);
  lit.Set("uScreenSize", glm::vec2(size_));
  lit.Set("uFogDensity", in.worldFogDensity);
  // The 0.002 moves the cut slightly in front of the mirror, so the mirror's own surface is
  // clipped and cannot cover its reflection. A point 0.001 in front gives -0.001 and is cut; one
  // at 0.01 gives 0.008 and stays.
  lit.Set("uClipPlane", glm::vec4(n, d - 0.002f));
  in.clusters.Bind();
  gl::glEnable(GL_DEPTH_TEST);
  // Without this switch GL ignores the clip distance, and geometry behind the mirror would show up
  // in the reflection.
  gl::glEnable(GL_CLIP_DISTANCE0);
  // The reflection flips the winding: front faces are the ones facing away.
  gl::glCullFace(GL_FRONT);
  SceneDrawStyle style;
  style.withMaterials = true;
  style.cullBackFaces = true;
  style.previousModel = true;
  style.lit = true;
  in.draw.Draw(lit, in.list, style, in.scene, in.stats);
  // Culling and clipping go back to the normal state here, as the camera's view has the usual
  // winding.
  gl::glCullFace(GL_BACK);
  gl::glDisable(GL_CLIP_DISTANCE0);

  // The clusters still hold the reflected view, and the camera's lit surfaces would pick the wrong
  // lights from them.
  in.clusters.Build(in.lights.list, f.view, in.tanHalf, glm::vec2(0.0f), in.nearPlane, in.clusterFar);
  in.clusters.Bind();
  lit.Use();
  lit.Set("uViewProj", f.jitteredViewProj);
  lit.Set("uCameraPos", f.cameraPosition);
  lit.Set("uCameraForward", f.cameraForward);
  lit.Set("uUseSSAO", in.ssao ? 1 : 0);
  lit.Set("uContactShadows", in.contactShadows ? 1 : 0);
  lit.Set("uScreenSize", glm::vec2(f.internal));
  lit.Set("uFogDensity", in.fogDensity);
  // Gives 1 for each point with w = 1, so nothing is clipped even where clipping is on.
  lit.Set("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  gl::glBindFramebuffer(GL_FRAMEBUFFER, sceneFramebuffer);
  gl::glViewport(0, 0, f.internal.x, f.internal.y);
}

}  // namespace qv
