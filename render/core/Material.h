#pragma once
// How a surface is shaded: glTF 2.0 metallic-roughness with the extensions the importer reads,
// plus the engine's camera cutout and mirror flags. Held by shared ownership
// (std::shared_ptr<Material>) by every mesh part that uses the same glTF material; carries no GPU
// objects. Colours are linear.
//
//   auto material = std::make_shared<qv::Material>();
//   material->baseColor = {0.8f, 0.2f, 0.2f, 1.0f};
#include <cstdint>
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/core/ResourceId.h"
#include "render/core/Texture.h"

namespace qv {

/// glTF's alpha modes: alpha ignored, cut at alphaCutoff, or blended over what is behind.
enum class AlphaMode : std::uint8_t { Opaque, Mask, Blend };

struct Material {
  std::string name;
  glm::vec4 baseColor{1.0f};  // multiplies the base colour texture; alpha is coverage
  float metallic = 0.0f;
  float roughness = 0.5f;    // perceptual
  glm::vec3 emissive{0.0f};  // already multiplied by the emissive strength
  float normalScale = 1.0f;  // scales the tangent-space normal's x and y
  AlphaMode alphaMode = AlphaMode::Opaque;
  float alphaCutoff = 0.5f;                           // mask mode discards below it
  bool doubleSided = false;                           // back faces drawn, no culling
  float cameraCutout = 0.0f;                          // > 0: fragments closer to the camera (metres) are discarded
  float transmission = 0.0f;                          // glass: how much of the scene behind shows through
  float ior = 1.5f;                                   // index of refraction
  bool mirror = false;                                // a planar mirror
  std::shared_ptr<Texture> baseColorTexture;          // sRGB, texture unit 0
  std::shared_ptr<Texture> metallicRoughnessTexture;  // linear, unit 1
  std::shared_ptr<Texture> normalTexture;             // linear, unit 2
  std::shared_ptr<Texture> emissiveTexture;           // sRGB, unit 3
  std::shared_ptr<Texture> occlusionTexture;          // linear, unit 4

  Material() = default;
  /// Copies the name and scalars and shares the five textures (not the id).
  Material(const Material&) = default;
  Material& operator=(const Material&) = default;
  /// Takes the name and textures, leaving the source with an empty name and no textures.
  Material(Material&& other) noexcept;
  Material& operator=(Material&& other) noexcept;

  /// Stable in creation order, never 0; the draw order's sort key. A copy gets its own.
  uint32_t Id() const { return id_.Value(); }

 private:
  ResourceId<Material> id_;
};

}  // namespace qv
