#pragma once
// The sizing and ordering rules of the Vulkan renderer's frame that need no device: buffer
// growth, the render targets' extents and bloom levels, the TAA jitter, the environment key,
// sprite flipbook frames and the instanced runs of a sorted draw list. Pure functions, any
// thread; the renderer and its tests share them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/SpriteList.h"
#include "scene/Entity.h"

namespace qv {

struct WorldSettings;

namespace vk {

/// 64-bit FNV-1a over a key's bytes: the renderer's caches are keyed by addresses and entities.
inline uint64_t Fnv1a(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}
struct AddressHash {
  size_t operator()(const void* address) const { return static_cast<size_t>(Fnv1a(&address, sizeof(address))); }
};

/// Bytes of a shared mesh buffer (vertex, index, morph) that must hold `needed` bytes: twice
/// that, at least 4 MiB.
uint64_t MeshBufferBytes(uint64_t needed);
/// Bytes of a buffer replaced by `VkRenderer::EnsureBuffer`: 1.5 x size, at least 4096.
uint64_t EnsuredBufferBytes(uint64_t size);

/// One side pair of an image.
struct Extent {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Extent&) const = default;
};
/// Halves rounded down, at least 1 each.
Extent HalfExtent(Extent e);
/// The bloom chain's levels from HO: a level while both sides are at least 8, at most 6, each
/// half the one before (rounded down). The up steps add onto the same levels.
std::vector<Extent> BloomLevels(Extent output);
/// Mips of a full chain: floor(log2(max side)) + 1.
uint32_t FullMipCount(uint32_t width, uint32_t height);

/// The text the environment is rebuilt on: "phys:..." for the physical sky, else the whole sky
/// image path and the three gradient colours.
std::string EnvironmentKey(const WorldSettings& world, bool physical, glm::vec3 toSun, glm::vec3 sunColor);
/// True for the physical sky: switched on and no sky image named.
bool UsesPhysicalSky(const WorldSettings& world);

/// A float as a half float: clamped to -60000..60000, rounded by adding half a unit of the last
/// kept bit (ties away from zero); below the half range a subnormal or signed zero; NaN stays NaN.
uint16_t ToHalf(float value);
/// ToHalf with NaN and infinities made 0, as the environment map, the lightmap and the probe
/// volume store their texels: a broken file draws black there instead of a NaN that TAA spreads.
uint16_t EnvironmentHalf(float value);
/// `texels` RGB floats as RGBA halves (EnvironmentHalf) with alpha 1.
void RgbToHalfRgba(const float* rgb, size_t texels, uint16_t* rgba);
/// A half float's value.
float HalfToFloat(uint16_t half);

/// A sprite's frame in its sheet: shared with the OpenGL renderer.
using ::qv::FlipbookFrame;
using ::qv::SpriteFrame;

}  // namespace vk
}  // namespace qv
