/*
 * Loads baked lighting images into the caller's vectors through one size-capped file reader, and
 * checks a probe grid's texture size against the card's limit.
 */
#include "render/core/BakedFiles.h"

#include "app/core/Log.h"
#include "platform/Files.h"
#include "render/core/Texture.h"

namespace qv {
namespace {

bool ReadFile(const std::string& path, std::string& bytes) {
  return platform::ReadRegularFile(path, bytes, kMaxDecodedImageBytes);
}

const uint8_t* Bytes(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

}  // namespace

bool ReadLightmapImage(const std::string& path, std::vector<float>& rgb, int& width, int& height) {
  std::string bytes;
  return ReadFile(path, bytes) && DecodeImageRGBFloat(Bytes(bytes), bytes.size(), rgb, width, height);
}

bool ReadColorStrip(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height) {
  std::string bytes;
  if (ReadFile(path, bytes) && DecodeImageRGBA8(Bytes(bytes), bytes.size(), rgba, width, height)) return true;
  // The pixel vector is not cleared here, so the return value decides whether it may be used.
  width = height = 0;
  return false;
}

bool ProbeVolumeFits(const LightProbeGrid& grid, const std::string& path, int64_t maxSide) {
  // Widened before multiplying, so a large nx cannot overflow int. With nx 230 the width is 2070,
  // which a maxSide of 2048 rejects.
  const int64_t width = int64_t{9} * grid.nx;
  if (width <= maxSide && grid.ny <= maxSide && grid.nz <= maxSide) return true;
  Log(kLogWarn, "Light probes %s need a %lldx%dx%d texture, more than this graphics card's %lld a side: not used",
      path.c_str(), static_cast<long long>(width), grid.ny, grid.nz, static_cast<long long>(maxSide));
  return false;
}

}  // namespace qv
