/*
 * Draws the sorted transparent items over the finished opaque scene. Execute first looks for a
 * transmissive part; if there is one, it copies the scene colour and builds its mipmaps before
 * drawing, since a surface cannot sample the target it is drawn into. It then blends the items
 * without depth writes by default, and restores the depth mask, blending and the lit program's
 * uniforms.
 */
#include "render/passes/TransparentPass.h"

#include <algorithm>
#include <bit>

#include "render/Gl.h"
#include "render/core/Material.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/passes/OpaquePass.h"
#include "scene/Scene.h"

namespace qv {

void TransparentPass::Resize(glm::ivec2 /*output*/, glm::ivec2 internal) {
  const int largest = std::max(internal.x, internal.y);
  // Counts the mip levels down to 1 x 1, at most 7: a largest side of 20 gives 5 (20, 10, 5, 2,
  // 1), and 1920 would give 11 but stops at 7. The inner max gives a size of 0 one level.
  const int levels = std::min(7, static_cast<int>(std::bit_width(static_cast<unsigned>(std::max(largest, 1)))));
  copy_.Build(GL_RGBA16F, internal, true, levels);
}

void TransparentPass::DestroyTargets() { copy_.Release(); }

void TransparentPass::Execute(const TransparentPassInputs& in) {
  bool transmissive = false;
  for (uint32_t index : in.items) {
    for (const MeshPart& part : *in.frame.items[index].parts) {
      if (part.material && part.material->transmission > 0.0f) transmissive = true;
    }
  }
  if (transmissive) {
    const glm::ivec2 size = copy_.size;
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, in.sceneFramebuffer);
    gl::glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, copy_.framebuffer);
    // Both rectangles have the same size because a blit that resolves a multisampled source may
    // not scale.
    gl::glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl::glBindTexture(GL_TEXTURE_2D, copy_.texture);
    gl::glGenerateMipmap(GL_TEXTURE_2D);
    // Rebinds both the read and the draw target, which the copy had split.
    gl::glBindFramebuffer(GL_FRAMEBUFFER, in.sceneFramebuffer);
  }
  if (!in.multisampled) gl::glDrawBuffer(GL_COLOR_ATTACHMENT0);
  gl::glEnable(GL_BLEND);
  gl::glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  gl::glDepthMask(GL_FALSE);
  SceneDrawStyle style = in.style;
  style.scenePass = true;
  style.transmissionTexture = copy_.texture;
  style.mirrorTexture = in.mirror.texture;
  style.mirrorMaterials = in.mirror.materials;
  in.lit.Use();
  in.draw.DrawTransparent(in.lit, in.items, style, in.scene, in.stats);

  gl::glDepthMask(GL_TRUE);
  gl::glDisable(GL_BLEND);
  BindTexture2D(14, in.screenDepth);
  // Uniforms stay in the program after the draw, so later users would otherwise inherit the last
  // item's values.
  in.lit.Set("uContactShadows", in.style.contactShadows ? 1 : 0);
  in.lit.Set("uMirror", 0);
  in.lit.Set("uTransmission", 0.0f);
}

}  // namespace qv
