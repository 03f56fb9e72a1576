#pragma once
// The `qv_` keys of a level's scene and of its nodes as component records and world settings.
// These readers only read properties: they make no entity, touch no file and log nothing, so the
// importer decides what to add and reports what they noticed.
#include <string>

#include "scene/Components.h"
#include "scene/WorldSettings.h"
#include "scene/import/CustomProperties.h"

namespace qv {

/// The scene script and its file name, which only feeds the embedded-script check.
struct SceneScriptProperties {
  std::string source;
  std::string fileName;
};

/// Fills `settings` from a level's scene properties; every field keeps its current value as
/// the default. "qv_stream" cells and the paths are resolved against the properties' folder.
void ReadWorldSettings(const CustomProperties& props, WorldSettings& settings, SceneScriptProperties& script);

/// The body a node asks for; its type is BodyType::None when it wants none. `hasSkin` and
/// `hasMesh` choose the default type, `belowJoint` turns a static body into none and marks a
/// kinematic one as following its joint.
PhysicsBody ReadPhysicsBody(const CustomProperties& props, bool hasMesh, bool hasSkin, bool belowJoint);

/// An area light when the properties hold "qv_area_power" (of any kind); type LightKind::Point (no light)
/// otherwise, so callers test `type == LightKind::Area`.
Light ReadAreaLight(const CustomProperties& props);

Vehicle ReadVehicle(const CustomProperties& props);
Breakable ReadBreakable(const CustomProperties& props);
CharacterAnimation ReadCharacterAnimation(const CustomProperties& props);
NavAgent ReadNavAgent(const CustomProperties& props);
/// The sound's path is resolved; empty when "qv_sound" is absent or empty (no SoundSource).
SoundSource ReadSoundSource(const CustomProperties& props);

/// Most particles an emitter may ask for: the renderer allocates that many slots, and this is
/// its own cap for a sub-emitter.
inline constexpr int kMaxEmitterParticles = 200000;

/// What ReadParticleEmitter changed from the properties to keep the emitter usable.
struct EmitterCorrections {
  bool maxParticles = false;  ///< "qv_p_max" outside 1..kMaxEmitterParticles
  bool flipbook = false;      ///< "qv_p_flip_rows" or "qv_p_flip_cols" below 1
  bool Any() const { return maxParticles || flipbook; }
};

/// The emitter without its texture; `texturePath` receives "qv_p_texture" resolved (empty when
/// none).
ParticleEmitter ReadParticleEmitter(const CustomProperties& props, std::string& texturePath,
                                    EmitterCorrections& corrections);

/// Most columns and rows of a sprite sheet.
inline constexpr int kMaxSpriteGrid = 4096;

/// The sprite of a "qv_sprite" node without its image: size, centre, axes, colour, sheet and
/// flipbook, layer and flags. `imagePath` receives "qv_sprite_image" as written (empty when
/// none); the importer resolves and loads it.
Sprite ReadSprite(const CustomProperties& props, std::string& imagePath);

/// The script file named in a script name's final parentheses ("Door (door.lua)" gives
/// "door.lua"); empty when the name does not end with ")" or has no "(".
std::string ScriptFileInName(const std::string& name);

/// The node's own properties: every key of at most two characters or not beginning with "qv_",
/// as compact JSON with sorted keys (64-bit integers intact); empty when there are none.
std::string CustomPropsText(const CustomProperties& props);

}  // namespace qv
