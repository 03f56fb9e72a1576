#pragma once
// A glTF level whose materials use PNG images written beside it ("image<i>.png"), for the tests and
// benchmarks of texture loading and the texture cooker: one textured quad per material.
#include <stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/GltfWriter.h"

namespace qv::test {

/// Image indices of one material's slots; -1 leaves a slot empty.
struct TexturedMaterial {
  int baseColor = -1;
  int metallicRoughness = -1;
  int normal = -1;
  int occlusion = -1;
  int emissive = -1;
};

/// RGBA8 pixels with a pattern that differs per seed: smooth gradients, a checker and some
/// noise, so that a PNG of it costs a decoder about what a real texture does.
inline std::vector<uint8_t> PatternPixels(int width, int height, int seed) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  uint32_t noise = 2166136261u ^ static_cast<uint32_t>(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = static_cast<uint8_t>(((x / 16 + y / 16 + seed) % 2) * 160 + (noise >> 27));
      p[3] = 255;
    }
  }
  return rgba;
}

inline std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgba, int width, int height) {
  std::vector<uint8_t> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &png, width, height, 4, rgba.data(), width * 4);
  return png;
}

/// Writes the level (a .gltf with its .bin) and "image<i>.png" of each size beside it; returns the
/// level's path.
inline std::string WriteTexturedLevel(const std::filesystem::path& path,
                                      const std::vector<std::pair<int, int>>& imageSizes,
                                      const std::vector<TexturedMaterial>& materials) {
  GltfWriter w;
  std::filesystem::create_directories(path.parent_path());
  for (size_t i = 0; i < imageSizes.size(); ++i) {
    const std::string name = "image" + std::to_string(i) + ".png";
    const auto [width, height] = imageSizes[i];
    const auto png = EncodePng(PatternPixels(width, height, static_cast<int>(i)), width, height);
    std::ofstream(path.parent_path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    w.Append("images", {{"uri", name}});
    w.Append("textures", {{"source", i}});
  }
  const int positions = w.AddFloats({-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1}, "VEC3");
  const int normals = w.AddFloats({0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}, "VEC3");
  const int uvs = w.AddFloats({0, 0, 1, 0, 1, 1, 0, 1}, "VEC2");
  const int indices = w.AddAccessor(std::vector<uint32_t>{0, 2, 1, 0, 3, 2}, "SCALAR", GltfWriter::kUnsignedInt);
  for (size_t m = 0; m < materials.size(); ++m) {
    const TexturedMaterial& slots = materials[m];
    nlohmann::json material = {{"pbrMetallicRoughness", nlohmann::json::object()}};
    if (slots.baseColor >= 0) material["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", slots.baseColor}};
    if (slots.metallicRoughness >= 0)
      material["pbrMetallicRoughness"]["metallicRoughnessTexture"] = {{"index", slots.metallicRoughness}};
    if (slots.normal >= 0) material["normalTexture"] = {{"index", slots.normal}};
    if (slots.occlusion >= 0) material["occlusionTexture"] = {{"index", slots.occlusion}};
    if (slots.emissive >= 0) material["emissiveTexture"] = {{"index", slots.emissive}};
    w.Append("materials", material);
    nlohmann::json primitive = {{"attributes", {{"POSITION", positions}, {"NORMAL", normals}, {"TEXCOORD_0", uvs}}},
                                {"indices", indices},
                                {"material", m}};
    const int mesh = w.Append("meshes", {{"primitives", nlohmann::json::array({primitive})}});
    w.AddNode({{"name", "Quad" + std::to_string(m)}, {"mesh", mesh}, {"translation", {2.5 * double(m), 0, 0}}});
  }
  return w.Write(path, GltfWriter::Form::GltfWithBin).string();
}

}  // namespace qv::test
