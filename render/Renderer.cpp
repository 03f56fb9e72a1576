// The renderer's lifecycle: construction, the passes' Init, the per-level resets, shutdown, and
// what it answers the application about the GPU and the picture.
#include "render/Renderer.h"

#include "render/Gl.h"
#include "render/core/MeshPartShape.h"

namespace qv {
namespace {

// glGetString returns null on failure, and a std::string must not be built from null.
std::string DriverString(GLenum name) {
  const GLubyte* text = gl::glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

Renderer::Renderer() : core_(DescribeMeshPart, DescribeMeshOccluder) {}
Renderer::~Renderer() = default;

bool Renderer::Init() {
  GLint maxTexture = 0;
  gl::glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  // If the query leaves 0, the default from the class stays in force. The limit is settled first
  // because the environment and the shadow resolution below depend on it.
  if (maxTexture > 0) maxTextureSize_ = maxTexture;
  environment_.SetMaxTextureSize(maxTextureSize_);
  if (!environment_.Compile()) return false;
  baked_.Init();
  if (!clusters_.Compile()) return false;
  if (!shadowPass_.Init()) return false;
  if (!depthPrepass_.Init() || !aoPass_.Init() || !skyPass_.Init()) return false;
  if (!opaquePass_.Init()) return false;
  if (!reflectionPass_.Init() || !fogPass_.Init() || !taaPass_.Init()) return false;
  if (!motionBlurPass_.Init() || !dofPass_.Init()) return false;
  if (!exposurePass_.Init() || !bloomPass_.Init()) return false;
  if (!tonemapPass_.Init()) return false;
  if (!particlePass_.Init() || !shadingRatePass_.Init()) return false;
  sceneDraw_.Init();
  if (!virtualGeometry_.Init()) return false;
  // The draw code is handed the address of a member of this renderer, which is one reason the
  // object must not be copied or moved. It is passed once virtual geometry has initialised
  // successfully.
  sceneDraw_.SetVirtualGeometry(&virtualGeometry_);
  builtVirtualGeometry_ = settings.virtual_geometry;
  spritePass_.Init();
  // Records the resolution after the texture limit is applied, not the raw setting.
  builtShadowResolution_ = ShadowResolutionInUse(settings.shadow_resolution, maxTextureSize_);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Set last, so an early return above leaves it false.
  initialised_ = true;
  return true;
}

void Renderer::EnsureTargets(glm::ivec2 output, glm::ivec2 internal) {
  // targetsAa_ is empty until the first build, so the first call can't match, whatever the sizes.
  if (internal == internalSize_ && output == outputSize_ && settings.aa == targetsAa_) return;
  DestroyTargets();
  const bool msaa = settings.aa == AntiAliasing::Msaa;
  targets_.Build(internal, msaa, settings.msaa_samples);
  // With MSAA these two passes get no targets, yet DestroyTargets calls them in either mode.
  if (!msaa) {
    reflectionPass_.Resize(output, internal);
    taaPass_.Resize(output, internal);
  }
  fogPass_.Resize(output, internal);
  dofPass_.Resize(output, internal);
  postChain_.Resize(output);
  aoPass_.Resize(output, internal);
  bloomPass_.Resize(output, internal);
  opaquePass_.Resize(output, internal);
  mirrorPass_.Resize(output, internal);
  transparentPass_.Resize(output, internal);
  tonemapPass_.Resize(output, internal);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Stored after the build because DestroyTargets above zeroes both sizes.
  internalSize_ = internal;
  outputSize_ = output;
  targetsAa_ = settings.aa;
  historyValid_ = false;
}

void Renderer::DestroyTargets() {
  if (internalSize_ == glm::ivec2(0)) return;
  targets_.Destroy();
  reflectionPass_.DestroyTargets();
  taaPass_.DestroyTargets();
  fogPass_.DestroyTargets();
  dofPass_.DestroyTargets();
  postChain_.DestroyTargets();
  aoPass_.DestroyTargets();
  bloomPass_.DestroyTargets();
  mirrorPass_.DestroyTargets();
  transparentPass_.DestroyTargets();
  internalSize_ = glm::ivec2(0);
  outputSize_ = glm::ivec2(0);
}

// Leaves the TAA history, shadow tiles and exposure alone, so streaming doesn't disturb the
// running picture.
void Renderer::ResetMeshCaches() {
  core_.gather.ResetMeshCaches();
  virtualGeometry_.Reset();
  rayScene_.Clear();
}

// Programs and size-dependent targets survive; what goes is state derived from the old level's
// content.
void Renderer::StartLevel() {
  core_.gather.ResetLevel();
  warnedMirrors_.clear();
  sceneDraw_.ResetLevel();
  virtualGeometry_.Reset();
  shadowAtlas_.Reset();
  cascadeCache_.Reset();
  baked_.Forget();
  rayScene_.Clear();
  // Keeps the first frame from blending with the previous level's last picture.
  historyValid_ = false;
  dofPass_.ForgetFocus();
  exposurePass_.Reset();
  spritePass_.ResetLevel();
  particlePass_.ResetLevel();
  shadingRatePass_.ClearFences();
}

// The size-dependent targets go first, then the passes' remaining objects.
void Renderer::Shutdown() {
  DestroyTargets();
  environment_.Release();
  baked_.Shutdown();
  shadowPass_.Shutdown();
  cascadeCache_.Reset();
  clusters_.Release();
  depthPrepass_.Shutdown();
  aoPass_.Shutdown();
  skyPass_.Shutdown();
  opaquePass_.Shutdown();
  reflectionPass_.Shutdown();
  fogPass_.Shutdown();
  taaPass_.Shutdown();
  motionBlurPass_.Shutdown();
  dofPass_.Shutdown();
  exposurePass_.Shutdown();
  bloomPass_.Shutdown();
  tonemapPass_.Shutdown();
  sceneDraw_.Shutdown();
  virtualGeometry_.Shutdown();
  spritePass_.Shutdown();
  particlePass_.Shutdown();
  shadingRatePass_.Shutdown();
  // This is the name of a TAA texture, which must not be used once that pass is shut down.
  lastHistory_ = 0;
  rayScene_.Clear();
  giProbes_.Release();
  if (giLightBuffer_ != 0) gl::glDeleteBuffers(1, &giLightBuffer_);
  // Zeroed so that a repeated Shutdown doesn't delete the name again.
  giLightBuffer_ = 0;
  pathTracer_.Release();
  timer_.Destroy();
  core_.gather.Clear();
  initialised_ = false;
}

GpuIdentity Renderer::Gpu() const {
  // The order follows the fields of GpuIdentity: renderer, vendor, version.
  return {DriverString(GL_RENDERER), DriverString(GL_VENDOR), DriverString(GL_VERSION)};
}

std::vector<unsigned char> Renderer::ReadOutputPixels(glm::ivec2 size) const {
  std::vector<unsigned char> pixels;
  if (size.x <= 0 || size.y <= 0) return pixels;
  // The cast comes first so the product is computed as size_t; 1920x1080 needs 6,220,800 bytes.
  pixels.resize(static_cast<size_t>(size.x) * size.y * 3);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glReadBuffer(GL_BACK);
  // The default alignment of 4 pads rows: a width of 5 takes 15 bytes but would be stepped as 16,
  // running past the tightly sized vector.
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

}  // namespace qv
