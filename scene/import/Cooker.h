#pragma once
// The texture cooker: compresses every material texture of a glTF level to BPTC (BC7) mip chains
// through the OpenGL driver and writes them to the level's texture cache (scene/import/TextureCache.h),
// which later loads upload as they are instead of decoding the images.
//
//   std::string error;
//   if (!qv::cook::CookLevel("levels/hall.glb", &error)) Log(kLogError, "Cooking failed: %s", error.c_str());
#include <cstdint>
#include <string>
#include <vector>

#include "render/core/Texture.h"
#include "scene/import/TextureCache.h"
#include "scene/gltf/Gltf.h"

namespace qv::cook {

/// The encoded bytes of a glTF image: the glTF reader's own lookup (buffer view, data URI or
/// a file beside the level).
using gltf::ImageBytes;

/// The next mip level of an RGBA8 image: max(1, w / 2) x max(1, h / 2), each texel the rounded
/// mean (a + b + c + d + 2) >> 2 of its 2 x 2 source block per channel, source columns and rows
/// clamped to the image (so a 1-wide or 1-high image averages a texel with itself); an odd last
/// column or row is dropped.
DecodedImage Downsample(const uint8_t* pixels, int width, int height);

/// Writes the level's texture cache. Needs a current OpenGL context on this thread. Images decode
/// on the worker pool a few ahead of the compressor; compression and read-back stay on this
/// thread, in entry order. The cache is written beside the level under a temporary name and
/// renamed over the old one only when it is complete, so an interrupted cook never leaves a
/// cache that loads would trust. On failure returns false and sets `error`, when given, to
/// "could not read <level>" or "could not write <cache>". An image that is missing or does not
/// decode is written with no levels (the load decodes it itself) and logged as a warning.
bool CookLevel(const std::string& levelPath, std::string* error = nullptr);

}  // namespace qv::cook
