// The `Entity` members that change how an entity looks: its lamp (energy, colour, shadows, sun
// disk) and the tint of its model. Materials are shared between every entity a glTF material
// made, so a tinted entity first gets private copies; the originals wait in MaterialOverride
// until reset_material puts them back.
#include <algorithm>
#include <memory>

#include "render/core/Material.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;
constexpr float kMaxSunAngleDegrees = 60.0f;
/// Alpha below this needs blending to show.
constexpr float kOpaqueAlpha = 0.999f;

/// Every mesh part of the renderer in the saved order: the parts, then each level of detail's.
template <class Visit>
void ForEachPart(MeshRenderer& renderer, Visit&& visit) {
  for (MeshPart& part : renderer.parts) visit(part);
  for (MeshLod& lod : renderer.lods) {
    for (MeshPart& part : lod.parts) visit(part);
  }
}

/// What one set_material call changes; absent members stay.
struct Tint {
  std::optional<glm::vec3> color;
  std::optional<glm::vec3> emission;
  std::optional<float> strength;
  std::optional<float> alpha;
};

void ApplyTint(Material& material, const Material* saved, const Tint& tint) {
  if (tint.color) {
    material.baseColor.r = tint.color->x;
    material.baseColor.g = tint.color->y;
    material.baseColor.b = tint.color->z;
  }
  if (tint.emission || tint.strength) {
    // Strength alone keeps the glow's hue; emission alone sets the colour at strength 1.
    glm::vec3 direction(1.0f);
    if (tint.emission) {
      direction = *tint.emission;
    } else if (const float length = glm::length(material.emissive); length > 0.0f) {
      direction = material.emissive / length;
    }
    material.emissive = direction * tint.strength.value_or(1.0f);
  }
  if (tint.alpha) {
    material.baseColor.a = std::clamp(*tint.alpha, 0.0f, 1.0f);
    material.alphaMode = *tint.alpha < kOpaqueAlpha ? AlphaMode::Blend : (saved ? saved->alphaMode : AlphaMode::Opaque);
  }
}

}  // namespace

void ScriptSystem::Impl::BindEntityLook() {
  Registry& registry = context->services.scene->registry;
  sol::usertype<Ent> type = (*lua)["Entity"];
  // A destroyed entity, or one without a lamp, reads as the defaults and ignores writes.
  auto light = [this, &registry](const Ent& e) {
    return IsAlive(e.entity) ? registry.TryGet<Light>(e.entity) : nullptr;
  };

  type["light_energy"] = sol::property(
      [light](const Ent& e) {
        const Light* l = light(e);
        return l ? l->intensity : 0.0f;
      },
      [this, light](const Ent& e, double value) {
        Light* l = light(e);
        if (l && CheckFinite("light_energy", "the energy", {value}))
          l->intensity = std::max(0.0f, static_cast<float>(value));
      });
  // Colours cross unconverted: x, y, z are red, green, blue.
  type["light_color"] = sol::property(
      [light](const Ent& e) {
        const Light* l = light(e);
        return l ? l->color : glm::vec3(0.0f);
      },
      [this, light](const Ent& e, const glm::vec3& value) {
        Light* l = light(e);
        if (l && CheckFinite("light_color", "the colour", {value.x, value.y, value.z}))
          l->color = glm::max(value, glm::vec3(0.0f));
      });
  type["light_shadows"] = sol::property(
      [light](const Ent& e) {
        const Light* l = light(e);
        return l && l->castShadows;
      },
      [light](const Ent& e, bool value) {
        if (Light* l = light(e)) l->castShadows = value;
      });
  type["sun_angle"] = sol::property(
      [light](const Ent& e) {
        const Light* l = light(e);
        return l ? l->sunAngle * kRadiansToDegrees : 0.0f;
      },
      [this, light](const Ent& e, double degrees) {
        Light* l = light(e);
        if (l && CheckFinite("sun_angle", "the angle", {degrees})) {
          l->sunAngle = std::clamp(static_cast<float>(degrees), 0.0f, kMaxSunAngleDegrees) * kDegreesToRadians;
        }
      });

  type["set_material"] = [this, &registry](const Ent& e, sol::object options) {
    const auto v = ReadFields(options, "set_material", {"color", "emission", "strength", "alpha"});
    Tint tint;
    auto vector = [this](const sol::object& value) -> std::optional<glm::vec3> {
      if (!value.is<glm::vec3>()) return std::nullopt;
      const glm::vec3 c = value.as<glm::vec3>();
      if (!CheckFinite("set_material", "a colour", {c.x, c.y, c.z})) return std::nullopt;
      return c;
    };
    auto number = [this](const sol::object& value) -> std::optional<float> {
      if (value.get_type() != sol::type::number || !CheckFinite("set_material", "a number", {value.as<double>()}))
        return std::nullopt;
      return value.as<float>();
    };
    tint.color = vector(v[0]);
    tint.emission = vector(v[1]);
    tint.strength = number(v[2]);
    tint.alpha = number(v[3]);
    if (IsNull(e.entity) || !registry.Valid(e.entity)) return;
    ForEachInTree(e.entity, [&](Entity node) {
      MeshRenderer* renderer = registry.TryGet<MeshRenderer>(node);
      if (!renderer) return;
      if (!registry.AllOf<MaterialOverride>(node)) {
        MaterialOverride saved;
        ForEachPart(*renderer, [&saved](MeshPart& part) {
          saved.savedMaterials.push_back(part.material);
          if (part.material) part.material = std::make_shared<Material>(*part.material);
        });
        registry.Emplace<MaterialOverride>(node, std::move(saved));
      }
      const auto& saved = registry.Get<MaterialOverride>(node).savedMaterials;
      std::size_t index = 0;
      ForEachPart(*renderer, [&](MeshPart& part) {
        const Material* original = index < saved.size() ? saved[index].get() : nullptr;
        ++index;
        if (part.material) ApplyTint(*part.material, original, tint);
      });
    });
  };
  type["reset_material"] = [this, &registry](const Ent& e) {
    if (IsNull(e.entity) || !registry.Valid(e.entity)) return;
    ForEachInTree(e.entity, [&registry](Entity node) {
      MeshRenderer* renderer = registry.TryGet<MeshRenderer>(node);
      const MaterialOverride* saved = registry.TryGet<MaterialOverride>(node);
      if (!renderer || !saved) return;
      std::size_t index = 0;
      ForEachPart(*renderer, [&](MeshPart& part) {
        if (index < saved->savedMaterials.size()) part.material = saved->savedMaterials[index];
        ++index;
      });
      registry.Remove<MaterialOverride>(node);
    });
  };
}

}  // namespace qv
