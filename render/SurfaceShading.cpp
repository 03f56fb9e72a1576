// The lit program's uniforms: per frame (SetFrameUniforms), per object (SetObjectUniforms,
// SetMorphUniforms), per material (SetMaterial) and the light-probe inputs (SetProbeUniforms).
// Texture units and storage bindings are fixed for every program of the renderer:
//   units 0-4 material textures, 5 sun cascades, 6 environment, 7 AO, 8 shadow atlas,
//   10 lightmap, 11 light probes, 14 screen texture; bindings 4 morph deltas, 5 model matrices,
//   9 previous model matrices, 10 previous joint matrices.
#include <algorithm>
#include <cmath>

#include "render/Gl.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MorphSelection.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render/Texture.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr GLuint kMorphBinding = 4;
constexpr GLuint kPrevJointBinding = 10;

// A material without this map still rebinds the unit, so the draw cannot sample a texture left
// there by the previous material.
void BindTexture(int unit, const Texture* texture, const Texture& fallback) {
  (texture ? *texture : fallback).Bind(unit);
}

}  // namespace

MorphSelection SelectMorphWeights(const MorphWeights& weights, int meshTargetCount) {
  MorphSelection selection;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  const size_t targets = std::min(static_cast<size_t>(std::max(meshTargetCount, 0)), weights.defaults.size());
  for (size_t i = 0; i < targets; ++i) {
    const float w = weights.Weight(i);
    // Written as a negated comparison so that a NaN weight is skipped too.
    if (!(std::abs(w) >= MorphSelection::kMinWeight)) continue;
    if (selection.count < MorphSelection::kMaxTargets) {
      selection.target[selection.count] = static_cast<int>(i);
      selection.weight[selection.count] = w;
      ++selection.count;
      continue;
    }
    int smallest = 0;
    for (int k = 1; k < selection.count; ++k) {
      if (std::abs(selection.weight[k]) < std::abs(selection.weight[smallest])) smallest = k;
    }
    // Strictly greater, so of equal weights the one met first stays.
    if (std::abs(w) > std::abs(selection.weight[smallest])) {
      selection.target[smallest] = static_cast<int>(i);
      selection.weight[smallest] = w;
    }
  }
  return selection;
}

// The shader must already be in use, since every value here goes to the current program. uViewProj
// carries the jitter, while uCurViewProj comes from the matrix without it.
void Renderer::SetFrameUniforms(Shader& shader, const Scene& scene) {
  const FrameView& f = frame_;
  shader.Set("uViewProj", f.jitteredViewProj);
  shader.Set("uCurViewProj", f.viewProj);
  shader.Set("uPrevViewProj", f.previousViewProj);
  shader.Set("uCameraPos", f.cameraPosition);
  shader.Set("uCameraForward", f.cameraForward);
  shader.Set("uOrtho", f.orthographic ? 1 : 0);
  shader.Set("uScreenSize", glm::vec2(f.internal));
  shader.Set("uIBL", iblIntensity_);
  shader.Set("uEnvMaxLod", environment_.MaxLod());
  // The location of an array's name is that of its first element, so one call fills all nine
  // vectors. GL ignores the call when the location is -1.
  gl::glUniform3fv(shader.Location("uSH"), 9, environment_.SH().data());
  shader.Set("uHasLightmap", 0);
  shader.Set("uFogDensity", scene.settings.fogDensity);
  shader.Set("uFogIntensity", skyIntensity_);
  shader.Set("uUseSSAO", 0);
  shader.Set("uDebugView", settings.debug_view);
  shader.Set("uHasSun", sun_.present ? 1 : 0);
  shader.Set("uSunDir", sun_.direction);
  shader.Set("uSunColor", sun_.color);
  // No cascade covers any depth until the shadow pass exists: every pixel is lit by the sun.
  shader.Set("uCascadeSplits", glm::vec4(0.0f));
  // The angle is the full one, in radians: 0.01 gives tan(0.005), about 0.005.
  shader.Set("uSunTanHalf", std::tan(sun_.angle * 0.5f));
  shader.Set("uFastShadows", settings.fast_shadows ? 1 : 0);
  shader.Set("uNearFar", glm::vec2(f.nearPlane, f.farPlane));
  shader.Set("uClusterDims", glm::vec3(0.0f));
  SetProbeUniforms(shader);
  // SetProbeUniforms has just left unit 11 active, so the unit must be chosen again before this
  // bind.
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, environment_.Texture());
}

// Returns the model matrix the shader was given. A skinned entity gets the identity, because its
// joint matrices already lead to world space and applying the model as well would move it twice.
// Its previous pose comes from the joint buffer, so uPrevModel is not set for it.
glm::mat4 Renderer::SetObjectUniforms(PassContext& context, Shader& shader, Entity entity, const glm::mat4& model,
                                      const glm::mat4& previousModel) {
  const Registry& registry = context.scene->registry;
  const Skin* skin = registry.TryGet<Skin>(entity);
  shader.Set("uInstanced", 0);
  if (skin && !skin->joints.empty()) {
    // Joints beyond kMaxJoints are dropped.
    const size_t count = std::min<size_t>(skin->joints.size(), kMaxJoints);
    context.joints.resize(count);
    for (size_t j = 0; j < count; ++j) {
      // A null joint, or one without a WorldTransform, counts as the identity, as does a missing
      // inverse bind matrix.
      const WorldTransform* joint = IsNull(skin->joints[j]) ? nullptr : registry.TryGet<WorldTransform>(skin->joints[j]);
      const glm::mat4 inverseBind = j < skin->inverseBindMatrices.size() ? skin->inverseBindMatrices[j] : glm::mat4(1.0f);
      context.joints[j] = (joint ? joint->matrix : glm::mat4(1.0f)) * inverseBind;
    }
    JointHistory& history = jointHistory_[static_cast<uint32_t>(entity)];
    // Only the entity's first draw in a frame moves the history on; a second would make the
    // previous pose equal the current one and lose the motion. In frame 42 a stamp of 41 with the
    // same joint count keeps the old pose as previous, while a stamp of 40 means a gap, and the
    // current pose serves as both.
    if (history.stamp != frameCounter_) {
      const bool continuous = history.stamp + 1 == frameCounter_ && history.current.size() == count;
      history.previous = continuous ? history.current : context.joints;
      history.current = context.joints;
      history.stamp = frameCounter_;
    }
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, prevJointBuffer_);
    // A mat4 is 16 floats, 64 bytes. Giving the buffer new storage for each skinned draw leaves
    // the data of earlier draws intact for the GPU.
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(history.previous.size() * 64),
                     history.previous.data(), GL_STREAM_DRAW);
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPrevJointBinding, prevJointBuffer_);
    shader.Set("uSkinned", 1);
    shader.Set("uModel", glm::mat4(1.0f));
    gl::glUniformMatrix4fv(shader.Location("uJoints"), static_cast<GLsizei>(count), GL_FALSE, &context.joints[0][0][0]);
    return glm::mat4(1.0f);
  }
  shader.Set("uSkinned", 0);
  shader.Set("uModel", model);
  // Compares the Shader object and not its GL program, so it still holds after Swap has put
  // another program into the lit slot.
  if (&shader == programs_[kLit].get()) shader.Set("uPrevModel", previousModel);
  return model;
}

// Also issues the draw and counts it, so the object and material uniforms have to be set before
// this call.
void Renderer::SetMorphUniforms(PassContext& context, Shader& shader, Entity entity, const Mesh& mesh) {
  const MorphWeights* weights = context.scene->registry.TryGet<MorphWeights>(entity);
  MorphSelection selection;
  if (weights && mesh.MorphTargetCount() > 0) selection = SelectMorphWeights(*weights, mesh.MorphTargetCount());
  if (selection.count > 0) {
    mesh.BindMorphBuffer(kMorphBinding);
    shader.Set("uVertexCount", static_cast<int>(mesh.Vertices().size()));
    shader.Set("uBaseVertex", static_cast<int>(mesh.VertexOffset()));
    gl::glUniform1iv(shader.Location("uMorphIndex"), selection.count, selection.target.data());
    gl::glUniform1fv(shader.Location("uMorphWeight"), selection.count, selection.weight.data());
  }
  // Set even when 0, as uniforms keep their values between draws and this mesh would otherwise
  // inherit the count of the last morphed one.
  shader.Set("uMorphCount", selection.count);
  mesh.Draw();
  ++stats_.draws;
}

void Renderer::SetMaterial(Shader& shader, const Material& material) {
  shader.Set("uBaseColor", material.baseColor);
  shader.Set("uMetallic", material.metallic);
  shader.Set("uRoughness", material.roughness);
  shader.Set("uEmissive", material.emissive);
  shader.Set("uNormalScale", material.normalScale);
  shader.Set("uAlphaMode", material.alphaMode);
  shader.Set("uAlphaCutoff", material.alphaCutoff);
  shader.Set("uCameraCutout", material.cameraCutout);
  shader.Set("uHasNormalTex", material.normalTexture ? 1 : 0);
  // Only the lit pass gets these inputs; in other passes unit 14 is left as it is.
  if (litPass_) {
    // Mirrors join once the mirror pass exists; the list of this frame's mirrors is empty.
    const bool transmissive = material.transmission > 0.0f;
    shader.Set("uTransmission", std::max(material.transmission, 0.0f));
    shader.Set("uIOR", material.ior);
    gl::glActiveTexture(GL_TEXTURE14);
    // One unit serves two uses: the scene colour for a transmissive material, the depth for
    // others. This is why uContactShadows below is forced to 0 for transmissive materials, whose
    // unit 14 holds no depth.
    gl::glBindTexture(GL_TEXTURE_2D, transmissive ? targets_.transmissionColor : targets_.depthTexture);
    shader.Set("uMirror", 0);
    shader.Set("uContactShadows", !transmissive && settings.contact_shadows ? 1 : 0);
  }
  // Base colour and emissive fall back to the sRGB white, the metallic-roughness and occlusion
  // maps to the linear one.
  BindTexture(0, material.baseColorTexture.get(), *whiteSrgb_);
  BindTexture(1, material.metallicRoughnessTexture.get(), *whiteLinear_);
  BindTexture(2, material.normalTexture.get(), *flatNormal_);
  BindTexture(3, material.emissiveTexture.get(), *whiteSrgb_);
  BindTexture(4, material.occlusionTexture.get(), *whiteLinear_);
  // Culling is set both ways because the GL state persists from the material before.
  if (material.doubleSided) {
    gl::glDisable(GL_CULL_FACE);
  } else {
    gl::glEnable(GL_CULL_FACE);
  }
}

void Renderer::SetProbeUniforms(Shader& shader) {
  // Baked probes arrive with their loader; until then there is no probe texture.
  shader.Set("uHasProbes", 0);
  shader.Set("uProbeOrigin", glm::vec3(0.0f));
  shader.Set("uProbeSpacing", 1.0f);
  shader.Set("uProbeDims", glm::vec3(0.0f));
  // Unit 11 stays active on return, so a caller that binds a texture next has to select its own
  // unit.
  gl::glActiveTexture(GL_TEXTURE11);
  gl::glBindTexture(GL_TEXTURE_3D, 0);
}

}  // namespace qv
