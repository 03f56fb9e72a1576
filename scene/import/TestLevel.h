#pragma once
// The built-in test level and the two helpers it is made with: played when the game starts
// without a level or its level fails to load.
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/GameplayComponents.h"

namespace qv {

class Scene;
struct Material;

/// Clears the scene and builds the built-in test level: a walled floor with stairs, a
/// platform, a ramp, pillars, crates, balls, a sun, three lamps and a player start.
void BuildTestLevel(Scene& scene);

/// A default Material with base colour (colour, 1), metallic and roughness; with `grid` the
/// colour goes into a grid texture (lines at 0.55 x colour) and the factor becomes white.
std::shared_ptr<Material> MakeTestMaterial(glm::vec3 colour, float roughness, float metallic, bool grid);

/// A root box entity: a MeshRenderer with one box part (UV scale 0.5) and a PhysicsBody of
/// `bodyType` (box shape when dynamic, else mesh) weighing its volume times 50 kg/m³.
Entity AddTestBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 halfExtents,
                  const std::shared_ptr<Material>& material, BodyType bodyType,
                  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

}  // namespace qv
