/*
 * Decodes images and makes textures, either on the GPU or as bytes held in memory. Encoded bytes
 * have their claimed size checked, are decoded into a vector and then handed to the pixel factory;
 * solid colours and the grid produce pixels and join the same path, while precompressed mip chains
 * have their own. Each factory asks for the active upload at the moment of the call: if there is
 * one, the texture keeps only the name it returns, otherwise it keeps the data. The destructor
 * asks again, so a GPU texture has to be destroyed while an upload is active for its name to be
 * released.
 */
#include "render/core/Texture.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include <stb_image.h>

#include "app/core/Log.h"
#include "render/core/GpuUpload.h"

namespace qv {
namespace {

// Four tiles of 64 pixels fit in the image exactly, so the pattern repeats without a cut cell.
constexpr int kGridSize = 256;
constexpr int kGridTile = 64;
constexpr int kGridLineWidth = 3;

// A rounding of 0.5 goes to the nearest byte and 0 truncates: 0.5 gives 128 or 127. The clamp
// keeps the sum at or below 255.5, which still fits a byte.
uint8_t ToByte(float x, float rounding) { return static_cast<uint8_t>(std::clamp(x, 0.0f, 1.0f) * 255.0f + rounding); }

// Decodes to `channels` values of T a pixel (8-bit or float, as `load` gives them). The header's
// size is checked first: the decoder would otherwise allocate whatever a file claims. A header
// stb cannot read is left to the decode, whose failure gives the reason.
template <typename T, typename Load>
bool DecodeImage(const uint8_t* bytes, size_t count, int channels, Load load, std::vector<T>& out, int& width,
                 int& height, std::string* reason) {
  auto fail = [&](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  // stb takes the length as an int, so a larger count must be refused before the casts below.
  if (!bytes || count == 0 || count > static_cast<size_t>(INT_MAX)) return fail("no image data");
  int fileChannels = 0;
  if (stbi_info_from_memory(bytes, static_cast<int>(count), &width, &height, &fileChannels)) {
    const std::string size = "image is " + std::to_string(width) + " x " + std::to_string(height);
    // Checking each side first also keeps the product below far from overflow.
    if (width > kMaxImageSide || height > kMaxImageSide)
      return fail(size + ", larger than " + std::to_string(kMaxImageSide) + " on a side");
    // Counts the output, not the file: 8192 x 8192 in RGBA8 is exactly 256 MiB and passes, while
    // the same size in float RGB is 768 MiB and fails.
    const size_t decodedBytes =
        static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels) * sizeof(T);
    if (decodedBytes > kMaxDecodedImageBytes)
      return fail(size + ", more than " + std::to_string(kMaxDecodedImageBytes >> 20) + " MiB decoded");
  }
  // The last argument makes stb convert to the wanted channel count; fileChannels receives what
  // the file itself had and is not used for sizes.
  T* decoded = load(bytes, static_cast<int>(count), &width, &height, &fileChannels, channels);
  if (!decoded) {
    const char* why = stbi_failure_reason();
    return fail(why && *why ? why : "unknown image format");
  }
  // Copied into the caller's vector so that stb's buffer can be released here, with stb's own
  // function.
  out.assign(decoded,
             decoded + static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
  stbi_image_free(decoded);
  return true;
}

}  // namespace

bool DecodeImageRGBA8(const uint8_t* bytes, size_t count, std::vector<uint8_t>& pixels, int& width, int& height,
                      std::string* reason) {
  // Asking for four channels makes stb fill in opaque alpha for images that have none.
  return DecodeImage(bytes, count, 4, stbi_load_from_memory, pixels, width, height, reason);
}

bool DecodeImageRGBFloat(const uint8_t* bytes, size_t count, std::vector<float>& rgb, int& width, int& height,
                         std::string* reason) {
  return DecodeImage(bytes, count, 3, stbi_loadf_from_memory, rgb, width, height, reason);
}

std::shared_ptr<Texture> Texture::FromPixels(const uint8_t* pixels, int width, int height, bool srgb) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Texture> texture(new Texture(width, height, srgb));
  if (GpuUpload* upload = ActiveGpuUpload()) {
    // No copy stays in memory on this path, so Pixels() is empty.
    texture->glName_ = upload->CreateTexture(pixels, width, height, srgb);
    return texture;
  }
  // The cast comes first so that the whole product is computed in size_t, not int.
  texture->pixels_.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  return texture;
}

std::shared_ptr<Texture> Texture::FromPixels(std::vector<uint8_t>&& pixels, int width, int height, bool srgb) {
  // The raw pointer selects the copying overload, so this is no recursion; the vector stays with
  // the caller.
  if (ActiveGpuUpload()) return FromPixels(pixels.data(), width, height, srgb);
  std::shared_ptr<Texture> texture(new Texture(width, height, srgb));
  texture->pixels_ = std::move(pixels);
  return texture;
}

std::shared_ptr<Texture> Texture::FromMemory(const uint8_t* bytes, size_t count, bool srgb, const std::string& name) {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  std::string reason;
  if (!DecodeImageRGBA8(bytes, count, pixels, width, height, &reason)) {
    if (reason.empty()) reason = "unknown image format";
    if (!name.empty()) reason += " (" + name + ")";
    Log(kLogWarn, "Could not decode image: %s", reason.c_str());
    return nullptr;
  }
  return FromPixels(std::move(pixels), width, height, srgb);
}

std::shared_ptr<Texture> Texture::FromMipChain(const std::vector<TextureMipLevel>& levels, bool srgb) {
  if (levels.empty()) return nullptr;
  // The first level is the largest and gives the texture its size.
  std::shared_ptr<Texture> texture(new Texture(levels[0].width, levels[0].height, srgb));
  if (GpuUpload* upload = ActiveGpuUpload()) {
    texture->glName_ = upload->CreateTexture(levels, srgb);
    return texture;
  }
  // Only the bytes are kept. A level's size follows from its position in the chain, so the order
  // must be preserved.
  for (const TextureMipLevel& level : levels) texture->mipLevels_.push_back(level.bytes);
  return texture;
}

std::shared_ptr<Texture> Texture::MakeSolid(glm::vec4 color, bool srgb) {
  const uint8_t pixel[4] = {ToByte(color.r, 0.5f), ToByte(color.g, 0.5f), ToByte(color.b, 0.5f), ToByte(color.a, 0.5f)};
  return FromPixels(pixel, 1, 1, srgb);
}

std::shared_ptr<Texture> Texture::MakeGrid(glm::vec3 cellColor, glm::vec3 lineColor) {
  std::vector<uint8_t> pixels(static_cast<size_t>(kGridSize) * kGridSize * 4);
  const glm::vec3 faintLine = 0.45f * lineColor + 0.55f * cellColor;
  for (int i = 0; i < kGridSize; ++i) {
    for (int j = 0; j < kGridSize; ++j) {
      // The wide line is tested first because row and column 0 are also multiples of 64. Lines
      // therefore cover pixels 0 to 2, and faint ones the single pixels 64, 128 and 192.
      const glm::vec3 color = i < kGridLineWidth || j < kGridLineWidth   ? lineColor
                              : i % kGridTile == 0 || j % kGridTile == 0 ? faintLine
                                                                         : cellColor;
      uint8_t* p = &pixels[(static_cast<size_t>(i) * kGridSize + j) * 4];
      // Truncates, unlike MakeSolid, so the same colour can differ by one between the two.
      p[0] = ToByte(color.r, 0.0f);
      p[1] = ToByte(color.g, 0.0f);
      p[2] = ToByte(color.b, 0.0f);
      p[3] = 255;
    }
  }
  return FromPixels(std::move(pixels), kGridSize, kGridSize, true);
}

Texture::~Texture() {
  // Textures held in memory have no name and need no upload to be destroyed.
  if (glName_ == 0) return;
  if (GpuUpload* upload = ActiveGpuUpload()) upload->DeleteTexture(glName_);
}

}  // namespace qv
