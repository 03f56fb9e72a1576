// The renderer's one-time set-up, its per-level reset and the release of its GPU objects.
#include <cmath>

#include "app/core/Log.h"
#include "render/core/MeshPartShape.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkDeviceSize kFrameUniformBytes = 4096;
constexpr VkDeviceSize kMorphBytes = 65536;

// The sprite quad: a unit square in z = 0 facing +z, UVs with v down.
std::shared_ptr<Mesh> MakeQuad() {
  std::vector<Vertex> vertices(4);
  const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  const glm::vec2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    vertices[i].position = glm::vec3(corners[i], 0.0f);
    vertices[i].normal = {0.0f, 0.0f, 1.0f};
    vertices[i].uv = uvs[i];
    vertices[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
    vertices[i].lightmapUv = {-1.0f, -1.0f};
  }
  return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

}  // namespace

VkRenderer::VkRenderer() : occlusion_(DescribeMeshOccluder) {
  // No sky is drawn before the first frame: its light is zero, not the default white of an
  // empty record.
  report_.sky.intensity = 0.0f;
}
VkRenderer::~VkRenderer() = default;

bool VkRenderer::CreateSamplers() {
  struct Row {
    VkSampler* sampler;
    VkFilter filter;
    VkSamplerMipmapMode mip;
    VkSamplerAddressMode u, vw;
    bool anisotropic, compare;
    float maxLod;
  };
  const Row rows[] = {
      {&materialSampler_, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_REPEAT, true, false, 1000.0f},
      {&environmentSampler_, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&linearClampSampler_, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&nearestClampSampler_, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 1000.0f},
      {&pixelSampler_, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, false, 0.0f},
      {&shadowSampler_, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false, true, 0.0f},
  };
  bool ok = true;
  for (const Row& row : rows) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = row.filter;
    info.minFilter = row.filter;
    info.mipmapMode = row.mip;
    info.addressModeU = row.u;
    info.addressModeV = row.vw;
    info.addressModeW = row.vw;
    info.anisotropyEnable = row.anisotropic ? VK_TRUE : VK_FALSE;
    info.maxAnisotropy = row.anisotropic ? ctx_->anisotropy : 1.0f;
    info.compareEnable = row.compare ? VK_TRUE : VK_FALSE;
    info.compareOp = row.compare ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_NEVER;
    info.minLod = 0.0f;
    info.maxLod = row.maxLod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (vkCreateSampler(ctx_->device, &info, nullptr, row.sampler) != VK_SUCCESS) {
      *row.sampler = VK_NULL_HANDLE;
      ok = false;
    }
  }
  return ok;
}

void VkRenderer::CreatePipelineLayouts() {
  meshLayout_ = ctx_->CreatePipelineLayout({sceneLayout_}, 128);
  postPipelineLayout_ = ctx_->CreatePipelineLayout({postLayout_, sceneLayout_}, 128);
  cullLayout_ = ctx_->CreatePipelineLayout({cullSetLayout_}, 4);
}

void VkRenderer::CreateFixedImages() {
  vk::Context& ctx = *ctx_;
  // Baked lighting stays bound to black placeholders until a level brings its own.
  const uint8_t zeros[8] = {};
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  lightmapPlaceholder_ = ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  probePlaceholder_ = ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_3D);
  for (const vk::Image* image : {&lightmapPlaceholder_, &probePlaceholder_}) {
    if (image->image) ctx.UploadImage(*image, {zeros}, {sizeof(zeros)}, false);
  }
}

bool VkRenderer::Init(vk::Context& ctx) {
  ctx_ = &ctx;
  CreateSamplers();
  if (!CreateSetLayouts()) return false;

  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 128},
                                  {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16512}};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  poolInfo.maxSets = 8;
  poolInfo.poolSizeCount = 3;
  poolInfo.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &scenePool_) != VK_SUCCESS) scenePool_ = VK_NULL_HANDLE;

  CreatePipelineLayouts();
  CreateFixedImages();
  // Before the frame records: their scene sets name the shadow maps and the environment map.
  if (!shadowPass_.Init(*this)) return false;
  if (!environmentPass_.Init(*this)) return false;

  // Before the frame records: their scene sets name the particle buffers.
  if (!particlePass_.Init(*this)) return false;
  morphBuffer_ = ctx.CreateBuffer(
      kMorphBytes,
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);

  for (FrameData& frame : frames_) {
    if (!CreateFrameData(frame)) return false;
  }

  // Slots 0 and 1: what a material without a texture samples.
  const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t flatNormal[4] = {0x80, 0x80, 0xFF, 0xFF};
  for (const uint8_t* pixel : {white, flatNormal}) {
    vk::Image image =
        ctx.CreateImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1,
                        1, VK_IMAGE_VIEW_TYPE_2D);
    if (image.image) ctx.UploadImage(image, {pixel}, {4}, false);
    const uint32_t slot = static_cast<uint32_t>(textures_.size());
    textures_.push_back(image);
    for (FrameData& frame : frames_) {
      WriteFrameDescriptor(frame, 25, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, image.view,
                           materialSampler_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, slot);
    }
  }
  textures_.resize(kFixedTextureSlots);  // 2 to 4 belong to the render targets

  materials_ = {std::make_shared<Material>()};
  materialIndex_ = {{materials_[0].get(), 0u}};
  quad_ = MakeQuad();

  BuildPipelines();
  for (VkPipeline pipeline : pipelines_) {
    if (!pipeline) return false;
  }
  if (!depthPrepass_.Init(*this) || !opaquePass_.Init(*this) || !transparentPass_.Init(*this) ||
      !ambientOcclusionPass_.Init(*this) || !reflectionPass_.Init(*this) || !fogPass_.Init(*this) ||
      !taaPass_.Init(*this) || !motionBlurPass_.Init(*this) || !depthOfFieldPass_.Init(*this) ||
      !exposurePass_.Init(*this) || !bloomPass_.Init(*this) || !tonemapPass_.Init(*this))
    return false;

  // Without them path tracing and GI only stay off: the rasterised frame is drawn.
  rayTracing_.Init(*this);
  pathTrace_.Init(*this, rayTracing_);
  giProbes_.Init(*this, rayTracing_);
  return true;
}

void VkRenderer::StartLevel() {
  if (!ctx_) return;
  vkDeviceWaitIdle(ctx_->device);
  for (auto& [texture, cached] : textureCache_) {
    if (cached.slot >= 0 && static_cast<size_t>(cached.slot) < textures_.size()) {
      ctx_->DestroyImage(textures_[cached.slot]);
    }
  }
  textureCache_.clear();
  if (textures_.size() > kFixedTextureSlots) textures_.resize(kFixedTextureSlots);
  nearestTwins_.clear();
  materials_.resize(std::min<size_t>(materials_.size(), 1));
  materialIndex_.clear();
  if (!materials_.empty()) materialIndex_[materials_[0].get()] = 0;
  environmentPass_.StartLevel();
  shadowPass_.StartLevel();
  meshCache_.clear();
  warnedEntities_.clear();
  refusedMeshes_.clear();
  meshNames_.clear();
  maxJoints_.clear();
  warnedJoints_.clear();
  usedVertices_ = usedIndices_ = usedMorphs_ = 0;
  vgJobs_.Reset();
  ++clusterVersion_;
  gather_.ResetLevel();
  lists_.Clear();
  opaqueList_ = prepassList_ = mirrorList_ = {};
  cascadeLists_ = {};
  transparent_.clear();
  batchDraws_.clear();
  partDraws_.clear();
  partFirst_.clear();
  packValid_ = false;
  jointHistory_.clear();
  spriteList_.ResetLevel();
  previousValid_ = false;
  taaPass_.Invalidate();
  exposurePass_.Restart();
  mirror_ = {};
  particlePass_.StartLevel();
  lightmapName_ = probeName_ = gradingName_ = "?";
  baked_.grid.Clear();
  for (FrameData& frame : frames_) frame.particleReadback = false;
  rayTracing_.Reset();
  giProbes_.Reset();
}

void VkRenderer::Shutdown() {
  if (!ctx_) return;
  vk::Context& ctx = *ctx_;
  vkDeviceWaitIdle(ctx.device);
  StartLevel();
  giProbes_.Shutdown(ctx);
  pathTrace_.Shutdown(ctx);
  rayTracing_.Shutdown(ctx);
  for (vk::Image& image : textures_) ctx.DestroyImage(image);
  textures_.clear();
  DestroyBakedImages();
  shadowPass_.Shutdown(ctx);
  for (vk::Image* image : {&lightmapPlaceholder_, &probePlaceholder_}) ctx.DestroyImage(*image);
  for (FrameData& frame : frames_) DestroyFrameData(frame);
  particlePass_.Shutdown(ctx);
  environmentPass_.Shutdown(ctx);
  for (FrameData& frame : frames_) frame.particleSteps.buffer = frame.particleSort.buffer = VK_NULL_HANDLE;
  for (vk::Buffer* buffer : {&morphBuffer_, &vertexBuffer_, &indexBuffer_}) {
    ctx.DestroyBuffer(*buffer);
  }
  DestroyTargets();
  gather_.Clear();
  depthPrepass_.Shutdown(ctx);
  opaquePass_.Shutdown(ctx);
  transparentPass_.Shutdown(ctx);
  ambientOcclusionPass_.Shutdown(ctx);
  reflectionPass_.Shutdown(ctx);
  fogPass_.Shutdown(ctx);
  taaPass_.Shutdown(ctx);
  motionBlurPass_.Shutdown(ctx);
  depthOfFieldPass_.Shutdown(ctx);
  exposurePass_.Shutdown(ctx);
  bloomPass_.Shutdown(ctx);
  tonemapPass_.Shutdown(ctx);
  shadingRates_.Shutdown(ctx);
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  for (VkPipelineLayout* layout : {&meshLayout_, &postPipelineLayout_, &cullLayout_}) {
    if (*layout) vkDestroyPipelineLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  if (scenePool_) vkDestroyDescriptorPool(ctx.device, scenePool_, nullptr);
  scenePool_ = VK_NULL_HANDLE;
  for (VkDescriptorSetLayout* layout : {&sceneLayout_, &postLayout_, &cullSetLayout_}) {
    if (*layout) vkDestroyDescriptorSetLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  for (VkSampler* sampler : {&materialSampler_, &environmentSampler_, &linearClampSampler_, &nearestClampSampler_,
                             &pixelSampler_, &shadowSampler_}) {
    if (*sampler) vkDestroySampler(ctx.device, *sampler, nullptr);
    *sampler = VK_NULL_HANDLE;
  }
  materials_.clear();
  materialIndex_.clear();
  quad_.reset();
  ctx_ = nullptr;
}

}  // namespace qv
