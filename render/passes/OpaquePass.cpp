/*
 * Clears the scene target, draws the sky into it and then the lit opaque surfaces. Begin prepares
 * the target, the lit program's uniforms and the shared drawing style; DrawOpaque adds its own
 * settings to that style and submits the list, and End undoes what must not outlast the frame's
 * lit passes. While the list is drawn, SceneDraw can call back into UseVariant for a cheaper
 * program, which copies its uniforms from the lit program. The lit program must therefore be
 * complete before DrawOpaque, and each Begin needs its End.
 */
#include "render/passes/OpaquePass.h"

#include <bit>
#include <iterator>
#include <string>
#include <utility>

#include "render/BakedLighting.h"
#include "render/Clusters.h"
#include "render/Environment.h"
#include "render/Gl.h"
#include "render/GlUpload.h"
#include "render/core/RenderSettings.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "render/passes/SkyPass.h"
#include "render/passes/ShadowPass.h"
#include "render/frame/ClusterGrid.h"
#include "render/frame/FrameLights.h"
#include "render/frame/FrameView.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// Stands in for a caller without baked inputs: no lightmap, no probes.
const BakedLighting kNoBakedLighting;

}  // namespace

OpaquePass::OpaquePass() : lit_(std::make_unique<Shader>()), litArea_(std::make_unique<Shader>()) {}
OpaquePass::~OpaquePass() = default;

bool OpaquePass::Init() {
  // The define's name is looked up by the position of the flag's bit: a flag of 8 would read entry
  // 3. The plain lit program is linked with this define and the area-light one without it.
  const std::string noAreaLights =
      std::string("#define ") + kLitOmissionDefines[std::countr_zero(kLitNoAreaLights)] + "\n";
  if (!lit_->Link("pbr.vert", "pbr.frag", noAreaLights) || !litArea_->Link("pbr.vert", "pbr.frag")) {
    return false;
  }
  white_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, false);
  return true;
}

void SelectSceneDrawBuffers(bool multisampled, bool reflections) {
  if (multisampled) return;
  const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
  // The position in the list is the shader's output number, so GL_NONE drops outputs 1 and 2 while
  // output 3 still reaches attachment 3.
  const GLenum some[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT3};
  gl::glDrawBuffers(4, reflections ? all : some);
}

void OpaquePass::Shutdown() {
  white_.reset();
  lit_ = std::make_unique<Shader>();
  litArea_ = std::make_unique<Shader>();
  // This also forgets failed links, so each variant is tried again after the next Init.
  variants_ = {};
}

void OpaquePass::Begin(const OpaquePassInputs& in, const OpaquePassTargets& out) {
  gl::glBindFramebuffer(GL_FRAMEBUFFER, out.framebuffer);
  gl::glViewport(0, 0, in.view.internal.x, in.view.internal.y);
  // Clearing depth obeys the depth mask; with writes off the old depth would survive the clear
  // below.
  gl::glDepthMask(GL_TRUE);
  const glm::vec4 zero(0.0f);
  const float farDepth = 1.0f;
  if (out.multisampled) {
    const glm::vec4 black(0.0f, 0.0f, 0.0f, 1.0f);
    gl::glClearBufferfv(GL_COLOR, 0, &black[0]);
  } else {
    const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    // glClearBufferfv addresses draw buffers, not attachments. All four are selected first, as a
    // GL_NONE slot left by the last frame would leave its attachment uncleared.
    gl::glDrawBuffers(4, all);
    for (int i = 0; i < 4; ++i) gl::glClearBufferfv(GL_COLOR, i, &zero[0]);
  }
  gl::glClearBufferfv(GL_DEPTH, 0, &farDepth);

  // The sky first, into the colour only, wherever the scene leaves the far plane.
  if (!out.multisampled) gl::glDrawBuffer(GL_COLOR_ATTACHMENT0);
  in.sky.Draw(in.skyView, in.lights, in.environment);
  SelectSceneDrawBuffers(out.multisampled, in.reflections);

  gl::glEnable(GL_DEPTH_TEST);
  gl::glDepthFunc(GL_LESS);
  gl::glDisable(GL_BLEND);
  // The area-light variant stands in the lit slot while it is needed, so every use of the lit
  // program below draws with it.
  swapped_ = in.lights.hasAreaLights;
  // The swap comes before Use and the uniforms, so both reach the program that will draw. Swapping
  // contents leaves lit_ itself in place, and a second swap in End restores the order.
  if (swapped_) lit_->Swap(*litArea_);
  lit_->Use();
  SetFrameUniforms(in);
  style_ = SceneDrawStyle{};
  style_.withMaterials = true;
  style_.cullBackFaces = true;
  style_.previousModel = true;
  style_.lit = true;
  style_.screenTexture = out.screenDepth;
  style_.contactShadows = ContactShadows(in);
}

void OpaquePass::DrawOpaque(const OpaquePassInputs& in, const MirrorImage& mirror) {
  Shader& lit = *lit_;
  lit.Use();
  lit.Set("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  style_.scenePass = true;
  style_.mirrorTexture = mirror.texture;
  style_.mirrorMaterials = mirror.materials;
  style_.vgSet = 0;
  style_.variants = useVariants_ ? this : nullptr;
  variantsDrawn_ = 0;
  const bool lightmap = in.baked && in.baked->Lightmap() != 0;
  style_.omissions =
      FrameLitOmissions(CameraStill(in.view.viewProj, in.view.previousViewProj), in.draw.InstancesStill(), lightmap,
                        in.lights.hasAreaLights, !in.lights.candidates.empty());
  // A new number makes every variant's copied uniforms stale. Counting starts at 1 here, so a new
  // variant, whose draw is 0, never passes as up to date.
  ++draws_;
  in.draw.Draw(lit, in.list, style_, in.scene, in.stats);
  // Other lit passes read the same style through Style(), so the settings meant for the opaque
  // list alone are taken back.
  style_.variants = nullptr;
  style_.omissions = 0;
  style_.vgSet = -1;
}

bool OpaquePass::LinkVariant(Shader& program, uint32_t omissions) {
  // Only the opaque list's instanced runs draw with it: no skin, morph targets or clip plane.
  const auto lines = [omissions](bool vertex) {
    std::string text;
    for (const char* define : LitVariantDefines(omissions, vertex)) text += std::string("#define ") + define + "\n";
    return text;
  };
  return program.Link("pbr.vert", "pbr.frag", lines(false), lines(true));
}

// Links the variant on first use and remembers a failure, so a broken one is not linked again on
// every run. Null tells the caller that no variant can be used.
Shader* OpaquePass::UseVariant(uint32_t omissions) {
  Variant& variant = variants_[omissions];
  if (!variant.program && !variant.failed) {
    auto program = std::make_unique<Shader>();
    if (LinkVariant(*program, omissions)) {
      variant.program = std::move(program);
    } else {
      variant.failed = true;
    }
  }
  if (!variant.program) return nullptr;
  variant.program->Use();
  // Uniforms are copied once per DrawOpaque: the first run with a variant pays for it, later runs
  // in the same call only bind the program.
  if (variant.draw != draws_) {
    if (!variant.program->TakeUniformsFrom(*lit_)) {
      variant.program.reset();
      variant.failed = true;
      // The variant was made current above, so the lit program has to be bound again before giving
      // up.
      lit_->Use();
      return nullptr;
    }
    variant.draw = draws_;
  }
  // Omissions 5 sets bit 5, which is 32, so the mask names combinations and not single omissions.
  variantsDrawn_ |= 1u << omissions;
  return variant.program.get();
}

void OpaquePass::End() {
  gl::glDisable(GL_CULL_FACE);
  ShadowPass::UnbindRawSamplers();
  style_.scenePass = false;
  // The flag guards the swap: a second End without a Begin would otherwise put the area-light
  // program back in the lit slot.
  if (swapped_) lit_->Swap(*litArea_);
  swapped_ = false;
}

bool OpaquePass::ContactShadows(const OpaquePassInputs& in) {
  // They march the depth pre-pass, which runs only with ssao.
  return in.settings.contact_shadows && in.lights.sun.present && in.settings.ssao;
}

void OpaquePass::SetFrameUniforms(const OpaquePassInputs& in) {
  Shader& shader = *lit_;
  const FrameView& f = in.view;
  const FrameSun& sun = in.lights.sun;
  shader.Set("uViewProj", f.jitteredViewProj);
  shader.Set("uCurViewProj", f.viewProj);
  shader.Set("uPrevViewProj", f.previousViewProj);
  shader.Set("uCameraPos", f.cameraPosition);
  shader.Set("uCameraForward", f.cameraForward);
  shader.Set("uOrtho", f.orthographic ? 1 : 0);
  shader.Set("uScreenSize", glm::vec2(f.internal));
  shader.Set("uIBL", in.lights.iblIntensity);
  shader.Set("uEnvMaxLod", in.environment.MaxLod());
  // The raw GL call writes nine vec3, 27 floats, to the program in use, which is why Begin calls
  // Use before this method.
  gl::glUniform3fv(shader.Location("uSH"), 9, in.environment.SH().data());
  shader.Set("uFogDensity", in.volumetricFog ? 0.0f : in.scene.settings.fogDensity);
  shader.Set("uFogIntensity", in.lights.skyIntensity);
  shader.Set("uUseSSAO", in.ambientOcclusion != 0 ? 1 : 0);
  shader.Set("uContactShadows", ContactShadows(in) ? 1 : 0);
  // Uniforms keep their values between frames, so those that single draws may change start again
  // from neutral ones: no mirror or transmission, an identity matrix, a UV scale of 1 with offset
  // 0. The clip plane (0, 0, 0, 1) gives a distance of 1 for any point with w = 1, so it cuts
  // nothing.
  shader.Set("uMirror", 0);
  shader.Set("uTransmission", 0.0f);
  shader.Set("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  shader.Set("uPrevModel", glm::mat4(1.0f));
  shader.Set("uUVTransform", glm::vec4(1.0f, 1.0f, 0.0f, 0.0f));
  shader.Set("uUVClamp", glm::vec4(-1e6f, -1e6f, 1e6f, 1e6f));
  shader.Set("uUnlit", 0.0f);
  if (in.ambientOcclusion != 0) {
    gl::glActiveTexture(GL_TEXTURE7);
    gl::glBindTexture(GL_TEXTURE_2D, in.ambientOcclusion);
  } else {
    // White reads as 1, no occlusion, and keeps a valid texture on unit 7.
    BindTexture(*white_, 7);
  }
  shader.Set("uDebugView", in.settings.debug_view);
  shader.Set("uHasSun", sun.present ? 1 : 0);
  shader.Set("uSunDir", sun.direction);
  shader.Set("uSunColor", sun.color);
  in.shadows.BindForLighting(shader, {in.cascades, in.shadowResolution, sun.angle, in.settings.fast_shadows});
  shader.Set("uNearFar", glm::vec2(f.nearPlane, f.farPlane));
  in.clusters.Bind();
  shader.Set("uClusterDims", glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices));
  shader.Set("uClusterNear", in.clusters.Near());
  shader.Set("uClusterScale", in.clusters.DepthScale());
  const BakedLighting& baked = in.baked ? *in.baked : kNoBakedLighting;
  baked.BindLightmap(shader);
  baked.SetProbeUniforms(shader, in.settings.light_probes);
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, in.environment.Texture());
}

}  // namespace qv
