/*
 * Turns a gathered frame into OpenGL draws for the scene passes. Upload copies the frame's
 * matrices, instance ids and indirect commands into GPU buffers and keeps pointers to the frame
 * and its lists, which Draw and DrawTransparent then read, so it has to run first and both objects
 * must stay alive until the frame's last draw. Draw takes individual items first, then instanced
 * runs, then virtual geometry, and leaves transparent parts of individual items to
 * DrawTransparent. The two share the helpers for object uniforms, morphing and materials. Skinned
 * entities also carry joint matrices from one frame to the next, keyed by the frame counter given
 * to Upload.
 */
#include "render/SceneDraw.h"

#include <algorithm>

#include "render/Gl.h"
#include "render/GlUpload.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/MeshPool.h"
#include "render/core/MorphSelection.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "render/VirtualGeometryPass.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// Storage buffer binding points; they have to match the bindings the shaders declare.
constexpr GLuint kMorphBinding = 4;
constexpr GLuint kModelBinding = 5;
constexpr GLuint kPrevModelBinding = 9;
constexpr GLuint kPrevJointBinding = 10;

// Leaves the new buffer bound to `target`, with its contents undefined until something is written.
GLuint MakeBuffer(GLenum target, size_t bytes, GLenum usage) {
  GLuint buffer = 0;
  gl::glGenBuffers(1, &buffer);
  gl::glBindBuffer(target, buffer);
  gl::glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, usage);
  return buffer;
}

// Replaces the buffer's storage but keeps its name. Draws already issued keep the old contents, so
// the driver need not wait for them. With null `data` the new storage is undefined until it is
// filled.
void Recreate(GLenum target, GLuint buffer, size_t bytes, const void* data, GLenum usage) {
  gl::glBindBuffer(target, buffer);
  gl::glBufferData(target, static_cast<GLsizeiptr>(bytes), data, usage);
}

// Binding a fallback instead of skipping the unit keeps the previous material's texture from
// showing on this one.
void BindTexture(int unit, const Texture* texture, const Texture& fallback) {
  qv::BindTexture(texture ? *texture : fallback, unit);
}

// Splits parts between Draw and DrawTransparent. Alpha-masked parts and parts without a material
// count as opaque; a material with AlphaMode::Blend or a transmission of, say, 0.1 does not.
bool IsTransparent(const Material* material) {
  return material && (material->alphaMode == AlphaMode::Blend || material->transmission > 0.0f);
}

}  // namespace

SceneDraw::SceneDraw() : defaultMaterial_(std::make_shared<Material>()) {}
// Deletes no GL buffers: Shutdown has to do that while the context is still current.
SceneDraw::~SceneDraw() = default;

void SceneDraw::Init() {
  // Re-created at their real sizes by Upload.
  prevJointBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_STREAM_DRAW);
  modelBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_DYNAMIC_DRAW);
  prevModelBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_DYNAMIC_DRAW);
  instanceBuffer_ = MakeBuffer(GL_ARRAY_BUFFER, 4, GL_STREAM_DRAW);
  indirectBuffer_ = MakeBuffer(GL_DRAW_INDIRECT_BUFFER, sizeof(DrawElementsIndirectCommand), GL_STREAM_DRAW);
  whiteSrgb_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, true);
  whiteLinear_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, false);
  // Normal maps store a direction as colour, decoded as 2c - 1, so (0.5, 0.5, 1) gives (0, 0, 1),
  // the unperturbed surface normal.
  flatNormal_ = Texture::MakeSolid({0.5f, 0.5f, 1.0f, 1.0f}, false);
  // Makes the next Upload with items take the full path; the placeholder buffers made above hold a
  // single matrix, too little for a range update.
  uploadedItems_ = 0;
}

// Each handle is zeroed after deletion, so a second call deletes nothing. Init has to run again
// before the next Upload.
void SceneDraw::Shutdown() {
  for (GLuint* buffer : {&modelBuffer_, &prevModelBuffer_, &instanceBuffer_, &indirectBuffer_, &prevJointBuffer_}) {
    if (*buffer) gl::glDeleteBuffers(1, buffer);
    *buffer = 0;
  }
  whiteSrgb_.reset();
  whiteLinear_.reset();
  flatNormal_.reset();
  frame_ = nullptr;
  lists_ = nullptr;
}

void SceneDraw::Upload(const GatheredFrame& frame, const DrawLists& lists, uint64_t frameCounter) {
  frame_ = &frame;
  lists_ = &lists;
  frameCounter_ = frameCounter;

  const size_t items = frame.items.size();
  // A range update is valid only if the buffers already hold this same set of items. A different
  // item count, or a frame not marked unchanged, rewrites everything.
  const bool partial = frame.unchanged && items == uploadedItems_ && items >= 1;
  if (partial) {
    // The changed range is half open and an empty one uploads nothing. A matrix is 16 floats, 64
    // bytes: changedFirst 3 and changedEnd 5 write 128 bytes at offset 192.
    if (frame.changedEnd > frame.changedFirst) {
      const GLintptr offset = static_cast<GLintptr>(frame.changedFirst) * 64;
      const GLsizeiptr bytes = static_cast<GLsizeiptr>(frame.changedEnd - frame.changedFirst) * 64;
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, modelBuffer_);
      gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &frame.modelMatrices[frame.changedFirst]);
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, prevModelBuffer_);
      gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &frame.prevModelMatrices[frame.changedFirst]);
    }
  } else {
    // Never zero-sized: one matrix of space without items.
    const size_t bytes = std::max<size_t>(1, items) * 64;
    Recreate(GL_SHADER_STORAGE_BUFFER, modelBuffer_, bytes, nullptr, GL_DYNAMIC_DRAW);
    if (items) gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, items * 64, frame.modelMatrices.data());
    Recreate(GL_SHADER_STORAGE_BUFFER, prevModelBuffer_, bytes, nullptr, GL_DYNAMIC_DRAW);
    if (items) gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, items * 64, frame.prevModelMatrices.data());
  }
  // Indexed binding points are shared context state, so both are set again on each upload,
  // whichever path was taken.
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kModelBinding, modelBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPrevModelBinding, prevModelBuffer_);
  instancesStill_ = ItemsStill(frame);
  uploadedItems_ = items;

  const std::vector<uint32_t>& instances = lists.InstanceItems();
  // One 4-byte item index per instance, with room for at least one so that the buffer is never
  // empty.
  Recreate(GL_ARRAY_BUFFER, instanceBuffer_, std::max<size_t>(1, instances.size()) * 4, nullptr, GL_STREAM_DRAW);
  if (!instances.empty()) {
    gl::glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(instances.size() * 4), instances.data());
  }
  MeshPool::Instance().BindInstanceIds(instanceBuffer_);

  const std::vector<DrawElementsIndirectCommand>& commands = lists.Commands();
  Recreate(GL_DRAW_INDIRECT_BUFFER, indirectBuffer_,
           std::max<size_t>(1, commands.size()) * sizeof(DrawElementsIndirectCommand), nullptr, GL_STREAM_DRAW);
  if (!commands.empty()) {
    gl::glBufferSubData(GL_DRAW_INDIRECT_BUFFER, 0,
                        static_cast<GLsizeiptr>(commands.size() * sizeof(DrawElementsIndirectCommand)),
                        commands.data());
  }
}

void SceneDraw::SweepJointHistory(uint64_t frameCounter) {
  if (frameCounter % kJointSweepFrames != 0) return;
  // Drops entries last stamped before the previous frame. At frame 240 an entry stamped 239 stays
  // and one stamped 238 goes. A dropped entity that is drawn again starts a new history without
  // motion.
  std::erase_if(jointHistory_, [frameCounter](const auto& entry) { return entry.second.stamp + 1 < frameCounter; });
}

// `shader` must be in use on entry and is in use again on return, even if variants drew some of
// the runs. The list holds ranges into the arrays of the uploaded DrawLists, not the items
// themselves.
void SceneDraw::Draw(Shader& shader, const DrawList& list, const SceneDrawStyle& style, const Scene& scene,
                     RenderStats& stats) {
  const GatheredFrame& frame = *frame_;
  const std::vector<DrawRun>& runs = lists_->Runs();
  // -1 unset, else the face-culling state last applied.
  int culling = -1;
  // Skips GL calls when the state already matches. Culling is on only if the style asks for it and
  // the material is not double-sided; a null material counts as single-sided.
  auto applyCulling = [&](const Material* material) {
    const int wanted = style.cullBackFaces && !(material && material->doubleSided) ? 1 : 0;
    if (wanted == culling) return;
    if (wanted) {
      gl::glEnable(GL_CULL_FACE);
    } else {
      gl::glDisable(GL_CULL_FACE);
    }
    culling = wanted;
  };

  for (uint64_t k = list.firstItem; k < list.endItem; ++k) {
    // The same index finds the item and its matrices in the frame's parallel arrays.
    const uint32_t index = lists_->IndividualItems()[k];
    const DrawItem& item = frame.items[index];
    // Object uniforms are set at the first part that really draws, so an item with only
    // transparent or meshless parts costs no uniforms and no joint upload.
    bool objectSet = false;
    for (const MeshPart& part : *item.parts) {
      const Material* material = part.material.get();
      if (!part.mesh || IsTransparent(material)) continue;
      if (!objectSet) {
        const glm::mat4 model =
            SetObjectUniforms(shader, style, scene, item.entity, *item.world, frame.prevModelMatrices[index]);
        // The inverse transpose keeps normals perpendicular under uneven scale: a scale of (2, 1,
        // 1) gives (0.5, 1, 1) for normals. For a skinned item the model is the identity.
        if (style.withMaterials) shader.Set("uNormalMatrix", glm::transpose(glm::inverse(model)));
        objectSet = true;
      }
      if (style.withMaterials) {
        SetMaterial(shader, style, material ? *material : *defaultMaterial_);
        // SetMaterial switches face culling by itself without looking at cullBackFaces, so the
        // cached state is unknown and applyCulling must set it again.
        culling = -1;
      }
      applyCulling(material);
      DrawMorphed(shader, scene, item.entity, *part.mesh, stats);
    }
  }

  // The individual items may have left skinning or morphing on; the instanced runs use neither.
  shader.Set("uSkinned", 0);
  shader.Set("uMorphCount", 0);
  shader.Set("uInstanced", 1);
  shader.Set("uInstancesStill", instancesStill_ ? 1 : 0);
  // The program of the runs drawn last: `shader` or a variant of it.
  Shader* program = &shader;
  const uint32_t frameOmissions = style.omissions;
  MeshPool::Instance().BindVertexArray();
  gl::glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirectBuffer_);
  // Each pass of this loop draws the runs from r up to `end` in one call, then continues at `end`.
  for (uint64_t r = list.firstRun; r < list.endRun;) {
    const Material* material = frame.batches[runs[r].batch].material;
    const bool doubleSided = material && material->doubleSided;
    uint64_t end = r + 1;
    // Runs sharing the material (with materials) or the culling (without) are one draw.
    while (end < list.endRun) {
      const Material* next = frame.batches[runs[end].batch].material;
      // With materials, runs must share the very same material pointer. Without, different
      // materials merge as long as their sidedness agrees, which gives depth-style passes fewer
      // draws.
      const bool same = style.withMaterials ? next == material : (next && next->doubleSided) == doubleSided;
      if (!same) break;
      ++end;
    }
    if (style.variants) {
      const bool normalMapped = material && material->normalTexture;
      // Without a normal texture the tangent work can be left out as well, on top of what the
      // frame already omits.
      const uint32_t omissions = frameOmissions | (normalMapped ? 0u : kLitNoTangent);
      // UseVariant must not be asked for 0 omissions. In that case, or when it returns null, the
      // runs fall back to `shader`.
      Shader* wanted = omissions != 0 ? style.variants->UseVariant(omissions) : nullptr;
      if (!wanted) wanted = &shader;
      if (wanted != program) {
        // UseVariant has already put a variant in use; only the way back to `shader` needs an
        // explicit Use.
        if (wanted == &shader) shader.Use();
        wanted->Set("uInstancesStill", instancesStill_ ? 1 : 0);
        program = wanted;
      }
    }
    if (style.withMaterials) {
      SetMaterial(*program, style, material ? *material : *defaultMaterial_);
      culling = -1;
    }
    applyCulling(material);
    // Command i belongs to run i, so the byte offset starts at command r. With r = 2 and end = 5
    // it draws commands 2, 3 and 4, and counts as one draw.
    gl::glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(r * sizeof(DrawElementsIndirectCommand)),
                                    static_cast<GLsizei>(end - r), 0);
    ++stats.draws;
    if (style.withMaterials) {
      for (uint64_t k = r; k < end; ++k) {
        // Only runs of two or more count as instanced: runs of 1, 3 and 5 instances add 8.
        if (runs[k].instanceCount >= 2) stats.instanced += runs[k].instanceCount;
      }
    }
    r = end;
  }
  // The virtual geometry and the closing uniform below go to `shader`, so it must be the current
  // program again.
  if (program != &shader) shader.Use();
  if (style.vgSet >= 0 && virtualGeometry_) {
    virtualGeometry_->Draw(
        style.vgSet,
        style.onlyMaskedVg   ? VirtualGeometryPass::Masked::kOnly
        : style.skipMaskedVg ? VirtualGeometryPass::Masked::kSkip
                             : VirtualGeometryPass::Masked::kDraw,
        [&](const Material* material) {
          if (style.withMaterials) {
            SetMaterial(shader, style, material ? *material : *defaultMaterial_);
            culling = -1;
          }
          applyCulling(material);
        },
        stats);
    // Restores this class's indirect buffer, whatever the virtual-geometry pass left bound.
    gl::glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirectBuffer_);
  }
  shader.Set("uInstanced", 0);
}

void SceneDraw::DrawTransparent(Shader& shader, const std::vector<uint32_t>& items, const SceneDrawStyle& style,
                                const Scene& scene, RenderStats& stats) {
  const GatheredFrame& frame = *frame_;
  // Order matters for blending, so items are drawn exactly as given, with no merging by material.
  for (uint32_t index : items) {
    const DrawItem& item = frame.items[index];
    const glm::mat4 model =
        SetObjectUniforms(shader, style, scene, item.entity, *item.world, frame.prevModelMatrices[index]);
    shader.Set("uNormalMatrix", glm::transpose(glm::inverse(model)));
    for (const MeshPart& part : *item.parts) {
      const Material* material = part.material.get();
      if (!part.mesh || !IsTransparent(material)) continue;
      // The material cannot be null here, since IsTransparent is false for null. Culling comes
      // from SetMaterial alone, so cullBackFaces has no effect in this method.
      SetMaterial(shader, style, *material);
      gl::glDepthMask(material->transmission > 0.0f ? GL_TRUE : GL_FALSE);
      DrawMorphed(shader, scene, item.entity, *part.mesh, stats);
    }
  }
  // Depth writes must be back on for later passes; the mask would also stop a depth clear.
  gl::glDepthMask(GL_TRUE);
}

// Returns the matrix the caller derives normals from: the model matrix, or the identity for a
// skinned entity.
glm::mat4 SceneDraw::SetObjectUniforms(Shader& shader, const SceneDrawStyle& style, const Scene& scene, Entity entity,
                                       const glm::mat4& model, const glm::mat4& previousModel) {
  const Registry& registry = scene.registry;
  const Skin* skin = registry.TryGet<Skin>(entity);
  shader.Set("uInstanced", 0);
  if (skin && !skin->joints.empty()) {
    // Joints past kMaxJoints are not uploaded: a skin with 150 joints sends 128.
    const size_t count = std::min<size_t>(skin->joints.size(), kMaxJoints);
    joints_.resize(count);
    for (size_t j = 0; j < count; ++j) {
      // A null joint, or one without a world transform, counts as the identity, as does a missing
      // inverse bind matrix.
      const WorldTransform* joint =
          IsNull(skin->joints[j]) ? nullptr : registry.TryGet<WorldTransform>(skin->joints[j]);
      const glm::mat4 inverseBind =
          j < skin->inverseBindMatrices.size() ? skin->inverseBindMatrices[j] : glm::mat4(1.0f);
      joints_[j] = (joint ? joint->matrix : glm::mat4(1.0f)) * inverseBind;
    }
    JointHistory& history = jointHistory_[static_cast<uint32_t>(entity)];
    // Several passes can draw an entity in one frame; only the first one moves the history on, or
    // `previous` would become this frame's pose. At frame 42, a stamp of 41 with the same joint
    // count continues the motion. An older stamp or another count uses the current joints as
    // previous, giving no motion instead of a false jump.
    if (history.stamp != frameCounter_) {
      const bool continuous = history.stamp + 1 == frameCounter_ && history.current.size() == count;
      history.previous = continuous ? history.current : joints_;
      history.current = joints_;
      history.stamp = frameCounter_;
    }
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, prevJointBuffer_);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(history.previous.size() * 64),
                     history.previous.data(), GL_STREAM_DRAW);
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPrevJointBinding, prevJointBuffer_);
    shader.Set("uSkinned", 1);
    // The joint matrices already carry vertices into world space, so applying the entity's own
    // transform too would move them twice.
    shader.Set("uModel", glm::mat4(1.0f));
    gl::glUniformMatrix4fv(shader.Location("uJoints"), static_cast<GLsizei>(count), GL_FALSE, &joints_[0][0][0]);
    return glm::mat4(1.0f);
  }
  shader.Set("uSkinned", 0);
  shader.Set("uModel", model);
  if (style.previousModel) shader.Set("uPrevModel", previousModel);
  return model;
}

void SceneDraw::DrawMorphed(Shader& shader, const Scene& scene, Entity entity, const Mesh& mesh, RenderStats& stats) {
  const MorphWeights* weights = scene.registry.TryGet<MorphWeights>(entity);
  MorphSelection selection;
  // Without weights or morph targets the selection keeps its default and the mesh is drawn
  // unmorphed.
  if (weights && mesh.MorphTargetCount() > 0) selection = SelectMorphWeights(*weights, mesh.MorphTargetCount());
  if (selection.count > 0) {
    BindMorphBuffer(mesh, kMorphBinding);
    shader.Set("uVertexCount", static_cast<int>(mesh.Vertices().size()));
    shader.Set("uBaseVertex", static_cast<int>(mesh.VertexOffset()));
    gl::glUniform1iv(shader.Location("uMorphIndex"), selection.count, selection.target.data());
    gl::glUniform1fv(shader.Location("uMorphWeight"), selection.count, selection.weight.data());
  }
  // Set even when nothing is morphed, or the count of the mesh drawn before would stay in effect.
  shader.Set("uMorphCount", selection.count);
  DrawMesh(mesh);
  ++stats.draws;
}

void SceneDraw::SetMaterial(Shader& shader, const SceneDrawStyle& style, const Material& material) {
  shader.Set("uBaseColor", material.baseColor);
  shader.Set("uMetallic", material.metallic);
  shader.Set("uRoughness", material.roughness);
  shader.Set("uEmissive", material.emissive);
  shader.Set("uNormalScale", material.normalScale);
  shader.Set("uAlphaMode", static_cast<int>(material.alphaMode));
  shader.Set("uAlphaCutoff", material.alphaCutoff);
  shader.Set("uCameraCutout", material.cameraCutout);
  shader.Set("uHasNormalTex", material.normalTexture ? 1 : 0);
  if (style.lit) {
    const bool transmissive = material.transmission > 0.0f;
    // Mirror materials are recognised by address, so an equal copy of a listed material does not
    // match.
    const bool mirror = style.scenePass && style.mirrorTexture != 0 && style.mirrorMaterials &&
                        std::find(style.mirrorMaterials->begin(), style.mirrorMaterials->end(), &material) !=
                            style.mirrorMaterials->end();
    // The mirror wins over transmission, and transmission over the screen. With screen 7,
    // transmission 9 and mirror 12, a transmissive material gets 9, a listed one 12, and outside
    // the scene passes both get 7.
    uint32_t screen = style.screenTexture;
    if (style.scenePass && transmissive && style.transmissionTexture != 0) screen = style.transmissionTexture;
    if (mirror) screen = style.mirrorTexture;
    shader.Set("uTransmission", std::max(material.transmission, 0.0f));
    shader.Set("uIOR", material.ior);
    gl::glActiveTexture(GL_TEXTURE14);
    gl::glBindTexture(GL_TEXTURE_2D, screen);
    shader.Set("uMirror", mirror ? 1 : 0);
    shader.Set("uContactShadows", !transmissive && style.contactShadows ? 1 : 0);
  }
  if (style.shadingRates) {
    // One condition is enough: a non-metal with roughness 0.25 already shades at full rate. The
    // other branch must switch the image back on, because the state carries over to the next
    // material.
    if (material.metallic > 0.5f || material.roughness < 0.3f || material.mirror) {
      gl::glDisable(GL_SHADING_RATE_IMAGE_NV);
    } else {
      gl::glEnable(GL_SHADING_RATE_IMAGE_NV);
    }
  }
  BindTexture(0, material.baseColorTexture.get(), *whiteSrgb_);
  BindTexture(1, material.metallicRoughnessTexture.get(), *whiteLinear_);
  BindTexture(2, material.normalTexture.get(), *flatNormal_);
  BindTexture(3, material.emissiveTexture.get(), *whiteSrgb_);
  BindTexture(4, material.occlusionTexture.get(), *whiteLinear_);
  // Set straight from the material; Draw corrects it afterwards for styles that do not cull.
  if (material.doubleSided) {
    gl::glDisable(GL_CULL_FACE);
  } else {
    gl::glEnable(GL_CULL_FACE);
  }
}

}  // namespace qv
