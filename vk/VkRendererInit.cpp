// The renderer's one-time set-up, its per-level reset and the release of its GPU objects.
#include <cmath>

#include "app/core/Log.h"
#include "render/core/MeshPartShape.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkDeviceSize kFrameUniformBytes = 4096;
// A delta takes 16 bytes (see MeshFor), so this holds 4096 of them: 500 vertices with 4 shape keys
// need 500 x 4 x 2 = 4000. GrowMeshBuffer replaces the buffer when a level needs more.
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
  // Both triangles run counter-clockwise seen from +z, in agreement with the normals.
  return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

}  // namespace

VkRenderer::VkRenderer() {
  // No sky is drawn before the first frame: its light is zero, not the default white of an
  // empty record.
  report_.sky.intensity = 0.0f;
}
// Does not call Shutdown, which has to run earlier, while the context still exists.
VkRenderer::~VkRenderer() = default;

void VkRenderer::CreatePipelineLayouts() {
  layouts_.meshPipeline = ctx_->CreatePipelineLayout({layouts_.scene}, 128);
  // The scene layout comes second here but first in the mesh layout, so its set number differs
  // between the two.
  layouts_.postPipeline = ctx_->CreatePipelineLayout({layouts_.post, layouts_.scene}, 128);
}

void VkRenderer::CreateFixedImages() {
  vk::Context& ctx = *ctx_;
  // Baked lighting stays bound to black placeholders until a level brings its own.
  const uint8_t zeros[8] = {};
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  baked_.lightmapPlaceholder = ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  // A view's dimension must match the sampler type the shader declares, so the 3D probe input
  // cannot share the 2D placeholder.
  baked_.probePlaceholder = ctx.CreateImage(1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, 1, VK_IMAGE_VIEW_TYPE_3D);
  for (const vk::Image* image : {&baked_.lightmapPlaceholder, &baked_.probePlaceholder}) {
    // One texel of four 16-bit floats is 8 bytes, exactly the size of the zero array.
    if (image->image) ctx.UploadImage(*image, {zeros}, {sizeof(zeros)}, false);
  }
}

// Stores the context before any step that can fail, so that after a false return Shutdown does not
// leave at its null check.
bool VkRenderer::Init(vk::Context& ctx) {
  ctx_ = &ctx;
  samplers_.Create(ctx);
  if (!CreateSetLayouts()) return false;

  // These counts are totals for the whole pool, shared by all sets allocated from it, not limits
  // per set.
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
  passes_.StartPipelines(*this);
  if (!CreateFrameResources()) {
    // Pipeline work was already started with this renderer, so it is waited for before the failure
    // is reported.
    passes_.WaitForPipelines();
    return false;
  }
  return passes_.Init(*this);
}

bool VkRenderer::CreateFrameResources() {
  vk::Context& ctx = *ctx_;
  CreateFixedImages();
  if (!passes_.InitSceneInputs(*this)) return false;
  meshBuffers_.morphs = ctx.CreateBuffer(
      kMorphBytes,
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);

  for (FrameData& frame : frames_) {
    if (!CreateFrameData(frame)) return false;
  }

  // Slots 0 and 1: what a material without a texture samples.
  const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Decoded as 2c - 1, 0x80 gives about 0.004 and 0xFF gives 1: almost exactly the unperturbed
  // normal (0, 0, 1).
  const uint8_t flatNormal[4] = {0x80, 0x80, 0xFF, 0xFF};
  for (const uint8_t* pixel : {white, flatNormal}) {
    vk::Image image =
        ctx.CreateImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1,
                        1, VK_IMAGE_VIEW_TYPE_2D);
    if (image.image) ctx.UploadImage(image, {pixel}, {4}, false);
    // Taken before the push, so the vector index and the descriptor array element are the same
    // number.
    const uint32_t slot = static_cast<uint32_t>(bindless_.images.size());
    bindless_.images.push_back(image);
    for (FrameData& frame : frames_) {
      WriteFrameDescriptor(frame, kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                           image.view, samplers_.material, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, slot);
    }
  }
  bindless_.images.resize(kFixedTextureSlots);  // 2 to 4 belong to the render targets

  // Entry 0 is the fallback: MaterialIndex returns 0 for a null material, so this entry has to
  // survive level changes.
  materials_ = {std::make_shared<Material>()};
  materialIndex_ = {{materials_[0].get(), 0u}};
  quad_ = MakeQuad();
  return true;
}

void VkRenderer::StartLevel() {
  if (!ctx_) return;
  // The images below are destroyed at once rather than through Defer, so no submitted frame may
  // still be using them.
  vkDeviceWaitIdle(ctx_->device);
  for (auto& [texture, cached] : bindless_.cache) {
    // Nearest twins live in their own map and hold empty images, so a shared image is destroyed
    // once, through its cached slot.
    if (cached.slot >= 0 && static_cast<size_t>(cached.slot) < bindless_.images.size()) {
      ctx_->DestroyImage(bindless_.images[cached.slot]);
    }
  }
  bindless_.cache.clear();
  // Only ever shrinks: after an Init that failed early, a plain resize would append empty entries.
  if (bindless_.images.size() > kFixedTextureSlots) bindless_.images.resize(kFixedTextureSlots);
  // Slot numbers are handed out again in the next level, so an old pair would point at an
  // unrelated texture.
  bindless_.nearestTwins.clear();
  // Keeps the default material. The minimum leaves an empty list empty, where resizing to 1 would
  // add a null pointer.
  materials_.resize(std::min<size_t>(materials_.size(), 1));
  materialIndex_.clear();
  if (!materials_.empty()) materialIndex_[materials_[0].get()] = 0;
  passes_.StartLevel();
  // The mesh maps are keyed by raw address. A new mesh allocated at an old address would otherwise
  // inherit the former one's record or refusal.
  meshBuffers_.cache.clear();
  frame_.warnedEntities.clear();
  meshBuffers_.refused.clear();
  meshBuffers_.clustersRefused.clear();
  meshBuffers_.names.clear();
  // The buffers keep their size and are refilled from the start, so the next level's first mesh
  // gets base vertex 0. This is valid only together with the cleared cache, whose records hold
  // offsets into the old contents.
  meshBuffers_.usedVertices = meshBuffers_.usedIndices = meshBuffers_.usedMorphs = 0;
  frame_.gather.ResetLevel();
  frame_.lists.Clear();
  frame_.opaqueList = frame_.prepassList = frame_.mirrorList = {};
  frame_.cascadeLists = {};
  packing_.StartLevel();
  previous_.valid = false;
  frame_.mirror = {};
  baked_.lightmapName = baked_.probeName = baked_.gradingName = "?";
  baked_.grid.Clear();
  for (FrameData& frame : frames_) frame.particleReadback = false;
}

void VkRenderer::Shutdown() {
  if (!ctx_) return;
  vk::Context& ctx = *ctx_;
  vkDeviceWaitIdle(ctx.device);
  // Needs ctx_ still set. It destroys the level's textures and cuts the list back, so the loop
  // below meets only the fixed slots and destroys nothing twice.
  StartLevel();
  for (vk::Image& image : bindless_.images) ctx.DestroyImage(image);
  bindless_.images.clear();
  DestroyBakedImages();
  for (vk::Image* image : {&baked_.lightmapPlaceholder, &baked_.probePlaceholder}) ctx.DestroyImage(*image);
  for (FrameData& frame : frames_) DestroyFrameData(frame);
  passes_.Shutdown(ctx);
  // Freed with the particle pass's command pool.
  for (FrameData& frame : frames_) frame.particleSteps.buffer = frame.particleSort.buffer = VK_NULL_HANDLE;
  for (vk::Buffer* buffer : {&meshBuffers_.morphs, &meshBuffers_.vertices, &meshBuffers_.indices}) {
    ctx.DestroyBuffer(*buffer);
  }
  for (vk::Buffer& buffer : packing_.commandBuffers) ctx.DestroyBuffer(buffer);
  DestroyTargets();
  frame_.gather.Clear();
  for (VkPipelineLayout* layout : {&layouts_.meshPipeline, &layouts_.postPipeline}) {
    if (*layout) vkDestroyPipelineLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  // Destroying the pool also frees the descriptor sets allocated from it, so they are not released
  // one by one.
  if (scenePool_) vkDestroyDescriptorPool(ctx.device, scenePool_, nullptr);
  scenePool_ = VK_NULL_HANDLE;
  for (VkDescriptorSetLayout* layout : {&layouts_.scene, &layouts_.post}) {
    if (*layout) vkDestroyDescriptorSetLayout(ctx.device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  samplers_.Destroy(ctx);
  materials_.clear();
  materialIndex_.clear();
  quad_.reset();
  // Makes a second Shutdown or a late StartLevel return at once.
  ctx_ = nullptr;
}

}  // namespace qv
