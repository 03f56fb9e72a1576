#pragma once
// A 2D image that materials, sprites and particles hold by shared ownership
// (std::shared_ptr<Texture>). With an active GpuUpload (render/core/GpuUpload.h: the OpenGL
// renderer while GL objects are on) it is a GPU texture with a full mip chain (trilinear, repeat,
// anisotropy 8) and must be made and destroyed on that upload's thread; otherwise it keeps its
// pixels (RGBA8) or precompressed BPTC levels on the CPU for the Vulkan renderer. Immutable once
// made.
//
//   auto texture = qv::Texture::FromPixels(rgba.data(), width, height, /*srgb=*/true);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

/// One level of a BPTC-compressed mip chain (from the texture cache), largest first.
struct TextureMipLevel {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

class Texture {
 public:
  /// From width x height x 4 bytes of RGBA8, rows from the top. sRGB for colour (base colour,
  /// emissive, sprites), linear for data (normals, metallic-roughness, occlusion).
  static std::shared_ptr<Texture> FromPixels(const uint8_t* pixels, int width, int height, bool srgb);
  /// The same from pixels the texture may keep (width x height x 4 bytes): without an upload
  /// they are moved in rather than copied.
  static std::shared_ptr<Texture> FromPixels(std::vector<uint8_t>&& pixels, int width, int height, bool srgb);
  /// From encoded image bytes (PNG, JPEG, ...); empty after the warning
  /// "Could not decode image: <reason>" when they cannot be decoded.
  /// `name` (a file name, "image 3"), when given, ends the warning of an image that cannot be
  /// decoded, so the player can tell which one it was.
  static std::shared_ptr<Texture> FromMemory(const uint8_t* bytes, size_t count, bool srgb,
                                             const std::string& name = {});
  /// From BPTC levels; empty when there are none. One level is sampled without mip filtering.
  static std::shared_ptr<Texture> FromMipChain(const std::vector<TextureMipLevel>& levels, bool srgb);
  /// A 1 x 1 texture of one colour (channels clamped to 0..1, rounded to bytes).
  static std::shared_ptr<Texture> MakeSolid(glm::vec4 color, bool srgb);
  /// A 256 x 256 sRGB grid: 3-pixel lines at the start of each tile in the line colour, and
  /// fainter lines every 64 pixels dividing the tile into 4 x 4 cells.
  static std::shared_ptr<Texture> MakeGrid(glm::vec3 cellColor, glm::vec3 lineColor);

  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  /// The name the upload gave it (an OpenGL texture name); 0 without an upload.
  uint32_t GlName() const { return glName_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Srgb() const { return srgb_; }
  /// RGBA8 rows from the top; only without an upload, for textures made from pixels.
  const std::vector<uint8_t>& Pixels() const { return pixels_; }
  /// BPTC blocks per level, largest first; only without an upload, for mip chains.
  const std::vector<std::vector<uint8_t>>& MipLevels() const { return mipLevels_; }

 private:
  Texture(int width, int height, bool srgb) : width_(width), height_(height), srgb_(srgb) {}

  uint32_t glName_ = 0;
  int width_ = 1;
  int height_ = 1;
  std::vector<uint8_t> pixels_;
  std::vector<std::vector<uint8_t>> mipLevels_;
  bool srgb_ = false;
};

/// An image decoded to RGBA8, rows from the top.
struct DecodedImage {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
};

/// Largest side of an image the decoder accepts, in pixels. The size in a file's header is
/// checked before decoding, so a tiny file claiming a huge image never allocates for it.
inline constexpr int kMaxImageSide = 16384;
/// Largest decoded image accepted, in the decoder's output bytes (4 a pixel in RGBA8, 12 in float
/// RGB): a small level file with one huge image would otherwise take minutes and gigabytes to load.
inline constexpr size_t kMaxDecodedImageBytes = size_t{256} << 20;

/// Decodes an encoded image to RGBA8 (rows from the top) into `pixels`. False when it cannot be
/// decoded, a side is above kMaxImageSide or it would decode to more than kMaxDecodedImageBytes;
/// nothing is logged and the reason goes to `reason`
/// when given. No GL call: safe on any thread.
bool DecodeImageRGBA8(const uint8_t* bytes, size_t count, std::vector<uint8_t>& pixels, int& width, int& height,
                      std::string* reason = nullptr);
/// The same to linear float RGB (Radiance HDR as stored, 8-bit images converted from sRGB), with
/// the same limits; non-finite values are kept as they are.
bool DecodeImageRGBFloat(const uint8_t* bytes, size_t count, std::vector<float>& rgb, int& width, int& height,
                         std::string* reason = nullptr);

}  // namespace qv
