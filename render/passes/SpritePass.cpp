/*
 * Draws each sprite with its own draw call on one shared quad, placed and sized by the sprite's
 * matrix. Init makes the quad and the samplers, and Draw returns early while the quad is missing.
 * Draw first switches off lit-program features that do not apply to sprites, then walks the list
 * and changes the blend and depth-write state just where cutout and blended sprites meet. At the
 * end it resets the texture transform, unlit factor, sampler and blend state for the draws that
 * follow.
 */
#include "render/passes/SpritePass.h"

#include <vector>

#include "render/Gl.h"
#include "render/GlUpload.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/SceneDraw.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// The lower left corner has uv (0, 1) and the upper left (0, 0), so v grows downward. The corners
// run counter-clockwise seen from +Z, the side the normal faces.
std::shared_ptr<Mesh> MakeUnitQuad() {
  std::vector<Vertex> vertices(4);
  const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  const glm::vec2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    vertices[i].position = glm::vec3(corners[i], 0.0f);
    vertices[i].normal = glm::vec3(0.0f, 0.0f, 1.0f);
    vertices[i].uv = uvs[i];
    vertices[i].tangent = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  }
  return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

// A bound sampler object overrides the texture's own filter and wrap settings, so one image can be
// drawn pixelated by one sprite and smooth by another.
GLuint MakeSampler(GLint minFilter, GLint magFilter) {
  GLuint sampler = 0;
  gl::glGenSamplers(1, &sampler);
  gl::glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, minFilter);
  gl::glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, magFilter);
  gl::glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return sampler;
}

}  // namespace

SpritePass::SpritePass() : material_(std::make_unique<Material>()) {}
SpritePass::~SpritePass() = default;

void SpritePass::Init() {
  quad_ = MakeUnitQuad();
  nearest_ = MakeSampler(GL_NEAREST, GL_NEAREST);
  trilinear_ = MakeSampler(GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR);
  // These values hold for every sprite; Draw changes just the base colour, alpha mode and texture.
  Material& m = *material_;
  m.metallic = 0.0f;
  m.roughness = 0.9f;
  m.emissive = glm::vec3(0.0f);
  m.normalScale = 1.0f;
  m.alphaCutoff = 0.5f;
  m.doubleSided = true;
  m.cameraCutout = 0.0f;
  m.transmission = 0.0f;
  m.ior = 1.5f;
  m.mirror = false;
}

void SpritePass::Shutdown() {
  quad_.reset();
  // The material lives on until the destructor, so its hold on the last image is dropped here.
  material_->baseColorTexture.reset();
  for (uint32_t* sampler : {&nearest_, &trilinear_}) {
    if (*sampler) gl::glDeleteSamplers(1, sampler);
    *sampler = 0;
  }
}

void SpritePass::Draw(const SpriteList& list, Shader& lit, SceneDraw& draw, const SceneDrawStyle& litStyle,
                      const std::function<void(bool blended)>& blendedChanged, RenderStats& stats) {
  const std::vector<SpriteDraw>& sprites = list.Sprites();
  // Written before the early return, so an empty list reports 0 instead of an older count.
  stats.sprites = static_cast<uint32_t>(sprites.size());
  if (sprites.empty() || !quad_) return;
  lit.Use();
  lit.Set("uUseSSAO", 0);
  lit.Set("uContactShadows", 0);
  lit.Set("uInstanced", 0);
  lit.Set("uSkinned", 0);
  lit.Set("uMorphCount", 0);
  SceneDrawStyle style = litStyle;
  style.contactShadows = false;
  Material& material = *material_;
  // -1 equals neither state, so the first sprite sets the blend state and reaches the callback.
  int blended = -1;
  for (const SpriteDraw& d : sprites) {
    const Sprite& sprite = *d.sprite;
    const int nowBlended = sprite.cutout ? 0 : 1;
    if (nowBlended != blended) {
      blended = nowBlended;
      if (blendedChanged) blendedChanged(blended == 1);
      if (blended == 1) {
        gl::glEnable(GL_BLEND);
        gl::glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      } else {
        gl::glDisable(GL_BLEND);
      }
      gl::glDepthMask(blended == 1 ? GL_FALSE : GL_TRUE);
    }
    material.baseColor = sprite.color;
    material.alphaMode = sprite.cutout ? AlphaMode::Mask : AlphaMode::Blend;
    material.baseColorTexture = sprite.image;
    draw.SetMaterial(lit, style, material);
    gl::glBindSampler(0, sprite.pixelated ? nearest_ : trilinear_);

    const int width = sprite.image ? sprite.image->Width() : 1;
    const int height = sprite.image ? sprite.image->Height() : 1;
    const FlipbookFrame cell =
        SpriteFrame(sprite.grid, sprite.currentFrame, sprite.flipX, sprite.flipY, {width, height}, sprite.pixelated);
    lit.Set("uUVTransform", cell.uvTransform);
    lit.Set("uUVClamp", cell.uvClamp);
    // 0 selects lighting, so an unlit sprite of brightness 0 sends 0.0001 to stay unlit and nearly
    // black.
    lit.Set("uUnlit", sprite.lit ? 0.0f : std::max(sprite.brightness, 0.0001f));
    lit.Set("uModel", d.model);
    lit.Set("uPrevModel", d.previousModel);
    // The inverse transpose keeps normals perpendicular to the quad when the model scales
    // unevenly.
    lit.Set("uNormalMatrix", glm::transpose(glm::inverse(d.model)));
    DrawMesh(*quad_);
    ++stats.draws;
  }
  // Without this the pass would keep the last sprite's image alive between frames.
  material.baseColorTexture.reset();
  // A sampler left on unit 0 would go on overriding the filtering of textures bound there later.
  gl::glBindSampler(0, 0);
  lit.Set("uUVTransform", glm::vec4(1.0f, 1.0f, 0.0f, 0.0f));
  lit.Set("uUVClamp", glm::vec4(-1e6f, -1e6f, 1e6f, 1e6f));
  lit.Set("uUnlit", 0.0f);
  gl::glDisable(GL_BLEND);
  gl::glDepthMask(GL_TRUE);
}

}  // namespace qv
