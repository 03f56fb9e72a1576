#pragma once
// What the simulation asks of the scripts without depending on them: an entity's script
// function, and the removal of an entity with everything attached to it. The script system
// implements it; tests may record the calls instead.
#include <string>

#include "scene/Entity.h"

namespace qv {

class EntityScripts {
 public:
  /// Calls the function `name` of the entity's script with the entity as self, if it has one.
  virtual void CallFunction(Entity entity, const std::string& name) = 0;
  /// Destroys the entity and its descendants with their bodies and scripts.
  virtual void DestroyEntity(Entity entity) = 0;

 protected:
  ~EntityScripts() = default;
};

}  // namespace qv
