// The renderer's lifecycle: construction, the programs and fixed GPU objects of Init, the
// per-level resets, shutdown, and the two values other subsystems read (exposure, ambient).
#include "render/Renderer.h"
#include "render/Shader.h"

#include <cmath>

#include "app/Log.h"
#include "render/Gl.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/ShadingMath.h"
#include "render/Texture.h"

namespace qv {
namespace {

struct ProgramSource {
  const char* vertex;    // null for a compute program
  const char* fragment;  // or the compute source
  const char* defines;
};

// Sources of the program slots, in slot order.
constexpr std::array<ProgramSource, Renderer::kProgramCount> kProgramSources = {{
    {"pbr.vert", "pbr.frag", ""},
    {"pbr.vert", "pbr.frag", "#define QV_AREA_LIGHTS 1\n"},
    {"shadow.vert", "shadow.frag", ""},
    {"fullscreen.vert", "sky.frag", ""},
    {"fullscreen.vert", "tonemap.frag", ""},
    {"fullscreen.vert", "ssao.frag", ""},
    {"fullscreen.vert", "blur.frag", ""},
    {"fullscreen.vert", "bloom_down.frag", ""},
    {"fullscreen.vert", "bloom_up.frag", ""},
    {"particle.vert", "particle.frag", ""},
    {"fullscreen.vert", "taa.frag", ""},
    {"fullscreen.vert", "ssr.frag", ""},
    {"fullscreen.vert", "ssr_composite.frag", ""},
    {"fullscreen.vert", "ssr_blur.frag", ""},
    {"fullscreen.vert", "volumetric.frag", ""},
    {"fullscreen.vert", "volumetric_apply.frag", ""},
    {"fullscreen.vert", "luminance.frag", ""},
    {"fullscreen.vert", "adapt.frag", ""},
    {"fullscreen.vert", "motion_blur.frag", ""},
    {"fullscreen.vert", "focus.frag", ""},
    {"fullscreen.vert", "dof.frag", ""},
    {"fullscreen.vert", "dof_composite.frag", ""},
    {nullptr, "particle_sim.comp", ""},
    {nullptr, "particle_keys.comp", ""},
    {nullptr, "particle_sort.comp", ""},
}};

constexpr GLenum kMaxAnisotropy = 0x84FE;  // GL_TEXTURE_MAX_ANISOTROPY (core since 4.6)

GLuint MakeTexture(GLenum format, int width, int height, int levels, GLenum minFilter, GLenum magFilter) {
  GLuint texture = 0;
  gl::glGenTextures(1, &texture);
  gl::glBindTexture(GL_TEXTURE_2D, texture);
  gl::glTexStorage2D(GL_TEXTURE_2D, levels, format, width, height);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
  return texture;
}

// A 1 x 1 float texture filled with one value and its framebuffer.
void MakeValueTarget(GLenum format, GLenum pixelFormat, const float* value, GLuint& texture, GLuint& fbo) {
  texture = MakeTexture(format, 1, 1, 1, GL_NEAREST, GL_NEAREST);
  gl::glClearTexImage(texture, 0, pixelFormat, GL_FLOAT, value);
  gl::glGenFramebuffers(1, &fbo);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

// A square DEPTH_COMPONENT32F texture sampled with comparison, in a depth-only framebuffer.
void MakeShadowTarget(int size, GLuint& texture, GLuint& fbo) {
  texture = MakeTexture(GL_DEPTH_COMPONENT32F, size, size, 1, GL_LINEAR, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  gl::glGenFramebuffers(1, &fbo);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture, 0);
  gl::glDrawBuffer(GL_NONE);
  gl::glReadBuffer(GL_NONE);
}

GLuint MakeBuffer(GLenum target, size_t bytes, GLenum usage) {
  GLuint buffer = 0;
  gl::glGenBuffers(1, &buffer);
  gl::glBindBuffer(target, buffer);
  gl::glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, usage);
  return buffer;
}

template <class... Names>
void DeleteBuffers(Names&... names) {
  ((names ? (gl::glDeleteBuffers(1, &names), names = 0) : 0u), ...);
}
template <class... Names>
void DeleteTextures(Names&... names) {
  ((names ? (gl::glDeleteTextures(1, &names), names = 0) : 0u), ...);
}
template <class... Names>
void DeleteFramebuffers(Names&... names) {
  ((names ? (gl::glDeleteFramebuffers(1, &names), names = 0) : 0u), ...);
}

}  // namespace

Renderer::Renderer()
    : clusterProgram_(std::make_unique<Shader>()),
      vgCullProgram_(std::make_unique<Shader>()),
      vrsProgram_(std::make_unique<Shader>()),
      defaultMaterial_(std::make_shared<Material>()) {
  for (auto& program : programs_) program = std::make_unique<Shader>();
}
Renderer::~Renderer() = default;

bool Renderer::Init() {
  auto link = [this](int slot) {
    const ProgramSource& source = kProgramSources[slot];
    return source.vertex ? programs_[slot]->Link(source.vertex, source.fragment, source.defines)
                         : programs_[slot]->LinkCompute(source.fragment);
  };
  // The raster programs up to particles, the sky's atmosphere, the compute programs, then the
  // post chain. The shading-rate program exists only where the GPU has shading-rate images.
  for (int slot = kLit; slot <= kParticle; ++slot) {
    if (!link(slot)) return false;
  }
  if (!environment_.Compile()) return false;
  for (int slot : {kParticleSim, kParticleKeys, kParticleSort}) {
    if (!link(slot)) return false;
  }
  if (!clusterProgram_->LinkCompute("cluster_build.comp")) return false;
  if (!vgCullProgram_->LinkCompute("vg_cull.comp")) return false;
  if (GpuFeatures::variableRateShading && !vrsProgram_->LinkCompute("vrs.comp")) return false;
  for (int slot = kTaa; slot <= kDofComposite; ++slot) {
    if (!link(slot)) return false;
  }

  // Luminance chain and the 1 x 1 exposure and focus values.
  luminanceTexture_ = MakeTexture(GL_R16F, 64, 64, 7, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST);
  gl::glGenFramebuffers(1, &luminanceFbo_);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, luminanceFbo_);
  gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, luminanceTexture_, 0);
  const float exposureStart[2] = {1.0f, 0.0f};
  const float focusStart = 10.0f;
  for (int i = 0; i < 2; ++i) {
    MakeValueTarget(GL_RG32F, GL_RG, exposureStart, exposureTexture_[i], exposureFbo_[i]);
    MakeValueTarget(GL_R32F, GL_RED, &focusStart, focusTexture_[i], focusFbo_[i]);
  }

  // Corner quad for the particle pass: four corners as a triangle strip.
  const float corners[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  gl::glGenVertexArrays(1, &cornerVao_);
  gl::glBindVertexArray(cornerVao_);
  gl::glGenBuffers(1, &cornerVbo_);
  gl::glBindBuffer(GL_ARRAY_BUFFER, cornerVbo_);
  gl::glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
  gl::glEnableVertexAttribArray(0);
  gl::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  gl::glBindVertexArray(0);

  // Unit quad of the sprite pass.
  std::vector<Vertex> quad(4);
  const glm::vec2 positions[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  const glm::vec2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    quad[i].position = glm::vec3(positions[i], 0.0f);
    quad[i].normal = {0.0f, 0.0f, 1.0f};
    quad[i].uv = uvs[i];
    quad[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
  }
  unitQuad_ = std::make_shared<Mesh>(std::move(quad), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});

  gl::glGenSamplers(2, samplers_.data());
  gl::glSamplerParameteri(samplers_[0], GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  gl::glSamplerParameteri(samplers_[0], GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glSamplerParameteri(samplers_[0], kMaxAnisotropy, 8);
  gl::glSamplerParameteri(samplers_[1], GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::glSamplerParameteri(samplers_[1], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (GLuint sampler : samplers_) {
    gl::glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl::glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }

  // Frame data, re-created at their real sizes by UploadFrameData.
  prevJointBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_STREAM_DRAW);
  modelBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_DYNAMIC_DRAW);
  prevModelBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_DYNAMIC_DRAW);
  instanceBuffer_ = MakeBuffer(GL_ARRAY_BUFFER, 4, GL_STREAM_DRAW);
  indirectBuffer_ = MakeBuffer(GL_DRAW_INDIRECT_BUFFER, sizeof(DrawElementsIndirectCommand), GL_STREAM_DRAW);
  gl::glGenBuffers(1, &scratchBuffer_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, scratchBuffer_);
  gl::glBufferStorage(GL_SHADER_STORAGE_BUFFER, 65536, nullptr, GL_DYNAMIC_STORAGE_BIT);

  gl::glGenSamplers(1, &depthSampler_);
  gl::glSamplerParameteri(depthSampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::glSamplerParameteri(depthSampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl::glSamplerParameteri(depthSampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl::glSamplerParameteri(depthSampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::glSamplerParameteri(depthSampler_, GL_TEXTURE_COMPARE_MODE, GL_NONE);

  whiteSrgb_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, true);
  whiteLinear_ = Texture::MakeSolid({1.0f, 1.0f, 1.0f, 1.0f}, false);
  flatNormal_ = Texture::MakeSolid({0.5f, 0.5f, 1.0f, 1.0f}, false);
  black_ = Texture::MakeSolid({0.0f, 0.0f, 0.0f, 1.0f}, false);
  gl::glGenVertexArrays(1, &emptyVao_);

  builtShadowResolution_ = settings.shadow_resolution;
  MakeShadowTarget(2 * builtShadowResolution_, sunShadowTexture_, sunShadowFbo_);
  MakeShadowTarget(4096, atlasTexture_, atlasFbo_);

  gl::glGenQueries(3, shadowQueries_.data());
  shadowMatrixBuffer_ = MakeBuffer(GL_SHADER_STORAGE_BUFFER, 64, GL_DYNAMIC_DRAW);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  initialised_ = true;
  return true;
}

void Renderer::ResetMeshCaches() {
  // The ray scene and the virtual-geometry caches join these when they exist.
  items_.clear();
}

void Renderer::ResetLevel() {
  ResetMeshCaches();
  historyValid_ = false;
  focusValid_ = false;
  gradingName_ = lightmapName_ = probeName_ = "?";
  autoExposureFrames_ = 0;
  jointHistory_.clear();
  // The motion history and last frame's signatures: the first frame of a level rebuilds.
  motionHistory_.clear();
  signatures_[1].clear();
}

void Renderer::Shutdown() {
  DestroyTargets();
  environment_.Release();
  DeleteFramebuffers(sunShadowFbo_, atlasFbo_);
  DeleteTextures(sunShadowTexture_, atlasTexture_);
  if (shadowQueries_[0]) gl::glDeleteQueries(3, shadowQueries_.data());
  shadowQueries_.fill(0);
  DeleteBuffers(shadowMatrixBuffer_, modelBuffer_, prevModelBuffer_, indirectBuffer_);
  for (GLuint* vao : {&emptyVao_, &cornerVao_}) {
    if (*vao) gl::glDeleteVertexArrays(1, vao);
    *vao = 0;
  }
  DeleteBuffers(cornerVbo_, scratchBuffer_);
  if (depthSampler_) gl::glDeleteSamplers(1, &depthSampler_);
  depthSampler_ = 0;
  if (samplers_[0]) gl::glDeleteSamplers(2, samplers_.data());
  samplers_.fill(0);
  unitQuad_.reset();
  timer_.Destroy();
  DeleteBuffers(instanceBuffer_, prevJointBuffer_);
  DeleteFramebuffers(luminanceFbo_, focusFbo_[0], focusFbo_[1], exposureFbo_[0], exposureFbo_[1]);
  DeleteTextures(focusTexture_[0], focusTexture_[1], luminanceTexture_, exposureTexture_[0], exposureTexture_[1]);
  whiteSrgb_.reset();
  whiteLinear_.reset();
  flatNormal_.reset();
  black_.reset();
  for (auto& program : programs_) program = std::make_unique<Shader>();
  for (auto* program : {&clusterProgram_, &vgCullProgram_, &vrsProgram_}) *program = std::make_unique<Shader>();
  items_.clear();
  entries_.clear();
  initialised_ = false;
}

float Renderer::Exposure() const {
  if (exposureOverride) return exposureOverride();
  if (!autoExposure_ || !initialised_) return 1.0f;
  float value[2] = {1.0f, 0.0f};
  gl::glBindTexture(GL_TEXTURE_2D, exposureTexture_[exposureIndex_]);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, value);
  return value[0];
}

glm::vec3 Renderer::AmbientAt(glm::vec3 direction) const {
  if (ambientOverride) return ambientOverride(direction);
  const float length = glm::length(direction);
  const glm::vec3 n = length > 0.0f ? direction / length : glm::vec3(0.0f, 1.0f, 0.0f);
  return EvaluateSh(environment_.SH().data(), n) * skyIntensity_;
}

}  // namespace qv
