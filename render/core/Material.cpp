#include "render/core/Material.h"

namespace qv {

Material::Material(Material&& other) noexcept : Material() { *this = std::move(other); }

Material& Material::operator=(Material&& other) noexcept {
  if (this == &other) return *this;
  // Copy the scalars, then take what owns memory; the source keeps its scalars.
  Material& self = *this;
  self = static_cast<const Material&>(other);
  name = std::move(other.name);
  other.name.clear();
  baseColorTexture = std::move(other.baseColorTexture);
  metallicRoughnessTexture = std::move(other.metallicRoughnessTexture);
  normalTexture = std::move(other.normalTexture);
  emissiveTexture = std::move(other.emissiveTexture);
  occlusionTexture = std::move(other.occlusionTexture);
  return *this;
}

}  // namespace qv
