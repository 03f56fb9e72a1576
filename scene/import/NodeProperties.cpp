/*
 * Looks up `qv_` keys one by one and turns their values into plain records, with a fallback passed
 * to the lookup where one is wanted. Choices written as words go through comparison chains whose
 * last branch catches unknown words, so a misspelt word yields a definite value instead of an
 * error. Some values are then reworked: axes are turned from Blender's Z-up, sizes and counts are
 * limited, and corner pairs are sorted. The readers share no state and can be called in any order.
 * ReadWorldSettings updates a record the caller supplies, while the component readers build and
 * return a new one.
 */
#include "scene/import/NodeProperties.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

namespace qv {

// Most fields pass their current value as the fallback, so what the caller put in `s` survives an
// absent key. The path fields, the tone mapping, the player and view choices and the script texts
// do not: they are overwritten even when their keys are missing. Stream cells are appended to
// those already in `s`, so reading twice into one record would list them twice.
void ReadWorldSettings(const CustomProperties& p, WorldSettings& s, SceneScriptProperties& script) {
  s.skyZenith = p.Triple("qv_sky_zenith", s.skyZenith);
  s.skyHorizon = p.Triple("qv_sky_horizon", s.skyHorizon);
  s.ground = p.Triple("qv_ground", s.ground);
  s.ambient = p.Number("qv_ambient", s.ambient);
  s.exposure = p.Number("qv_exposure", s.exposure);
  // Blender users type gravity as a positive strength; it always pulls down.
  s.gravity = glm::vec3(0.0f, -std::fabs(p.Number("qv_gravity", -s.gravity.y)), 0.0f);
  s.bloom = p.Number("qv_bloom", s.bloom);
  s.fogDensity = p.Number("qv_fog", s.fogDensity);
  s.autoplayClips = p.Bool("qv_autoplay", s.autoplayClips);
  s.skyTexture = p.Path("qv_sky_texture");
  s.lightmap = p.Path("qv_lightmap");
  s.lightProbes = p.Path("qv_light_probes");
  s.depthOfField = p.Bool("qv_dof", s.depthOfField);
  s.focusDistance = p.Number("qv_dof_focus", s.focusDistance);
  s.fStop = p.Number("qv_dof_fstop", s.fStop);
  s.saturation = p.Number("qv_saturation", s.saturation);
  s.contrast = p.Number("qv_contrast", s.contrast);
  s.temperature = p.Number("qv_temperature", s.temperature);
  s.tint = p.Number("qv_tint", s.tint);
  s.vignette = p.Number("qv_vignette", s.vignette);
  s.gradingLut = p.Path("qv_grade_lut");
  // Only the exact word "standard" turns the filmic curve off; an absent key or an unknown word
  // leaves it on.
  s.filmicToneMapping = p.Text("qv_tonemap", "filmic") != "standard";
  s.skyStrength = p.Number("qv_sky_strength", s.skyStrength);
  s.physicalSky = p.Bool("qv_sky_physical", s.physicalSky);
  s.skyAir = p.Number("qv_sky_air", s.skyAir);
  s.skyDust = p.Number("qv_sky_dust", s.skyDust);
  s.skyOzone = p.Number("qv_sky_ozone", s.skyOzone);
  s.skyAltitude = p.Number("qv_sky_altitude", s.skyAltitude);
  // The key is tested first so that a level without it keeps the current sun direction. The zero
  // vector can therefore matter only when the key exists.
  if (p.Has("qv_sky_sun_dir")) s.sunDirection = p.ZUpTriple("qv_sky_sun_dir", glm::vec3(0.0f));
  s.volumetricFog = p.Bool("qv_fog_volumetric", s.volumetricFog);
  s.fogHeight = p.Number("qv_fog_height", s.fogHeight);
  s.fogFalloff = p.Number("qv_fog_falloff", s.fogFalloff);
  s.fogAnisotropy = p.Number("qv_fog_anisotropy", s.fogAnisotropy);
  s.fogLamps = p.Number("qv_fog_lamps", s.fogLamps);
  s.fogDistance = p.Number("qv_fog_distance", s.fogDistance);
  s.autoExposure = p.Bool("qv_auto_exposure", s.autoExposure);
  s.exposureBias = p.Number("qv_exposure_bias", s.exposureBias);
  s.exposureRange = p.Number("qv_exposure_range", s.exposureRange);
  script.source = p.Text("qv_scene_script");
  script.fileName = p.Text("qv_scene_script_name");
  // Any word except "none" enables the player, and in the next line any word except "third" means
  // the first-person view.
  s.playerEnabled = p.Text("qv_player", "first_person") != "none";
  s.thirdPersonView = p.Text("qv_player_view", "first") == "third";
  s.viewSwitchAllowed = p.Bool("qv_view_switch", true);

  // The streaming settings are a nested object, which the flat lookups above do not reach, so the
  // raw JSON is searched and the inner object gets a reader of its own.
  const nlohmann::json& all = p.Object();
  if (auto it = all.find("qv_stream"); it != all.end() && it->is_object()) {
    CustomProperties stream(*it);
    s.streamDistance = stream.Number("distance", s.streamDistance);
    s.cellSize = stream.Number("cell", s.cellSize);
    if (auto cells = it->find("cells"); cells != it->end() && cells->is_array()) {
      for (const nlohmann::json& element : *cells) {
        // An element that is not an object is an empty cell at the origin.
        CustomProperties cell(element, p.Folder());
        // Turning the axes negates one of them, so the file's lower corner need not stay the lower
        // one: a range of 1 to 3 on that axis becomes -1 to -3. The componentwise min and max
        // below restore the order, giving -3 to -1, and also accept corners written the wrong way
        // round.
        glm::vec3 a = cell.ZUpTriple("min", glm::vec3(0.0f)), b = cell.ZUpTriple("max", glm::vec3(0.0f));
        s.streamCells.push_back(StreamCell{cell.Path("file"), glm::min(a, b), glm::max(a, b)});
      }
    }
  }

  // The position key alone switches the fixed camera on. A target or an orthographic size without
  // it is ignored, and `fixedCamera` keeps the value it came with.
  if (p.Has("qv_camera_position")) {
    s.fixedCamera = true;
    s.cameraPosition = p.ZUpTriple("qv_camera_position", glm::vec3(0.0f));
    // The fallback target is a point one unit along the file's Y axis from the world origin, not
    // from the camera's position.
    s.cameraTarget = p.ZUpTriple("qv_camera_target", FromZUp(glm::vec3(0.0f, 1.0f, 0.0f)));
    // A negative size becomes 0, the same value an absent key gives.
    s.orthographicSize = std::max(0.0f, p.Number("qv_camera_ortho", 0.0f));
  }
}

// The type is settled in two steps: the node's word or a default picks it, then `belowJoint` may
// change it. The other fields are filled in even when the result is None, so callers must test the
// type first.
PhysicsBody ReadPhysicsBody(const CustomProperties& p, bool hasMesh, bool hasSkin, bool belowJoint) {
  PhysicsBody body;
  // A node with a mesh and no skin is static unless it says otherwise; a skinned node or one
  // without a mesh has no body. An unknown word is not treated like an absent key: it falls
  // through to Static below, even on a node without a mesh.
  std::string type = p.Text("qv_body", hasSkin || !hasMesh ? "none" : "static");
  body.type = type == "dynamic"     ? BodyType::Dynamic
              : type == "kinematic" ? BodyType::Kinematic
              : type == "trigger"   ? BodyType::Trigger
              : type == "none"      ? BodyType::None
                                    : BodyType::Static;
  // Parts of an animated rig: a static body would stay behind while the joint moves.
  if (belowJoint && body.type == BodyType::Static) body.type = BodyType::None;
  // Dynamic and trigger bodies below a joint pass through both tests unchanged.
  if (belowJoint && body.type == BodyType::Kinematic) body.followsJoint = true;
  // The default shape follows the word in the file, not the adjusted `body.type`. Only "dynamic"
  // defaults to a convex hull; the other types default to the mesh itself.
  std::string shape = p.Text("qv_shape", type == "dynamic" ? "convex" : "mesh");
  body.shape = shape == "convex"    ? BodyShape::Convex
               : shape == "box"     ? BodyShape::Box
               : shape == "sphere"  ? BodyShape::Sphere
               : shape == "capsule" ? BodyShape::Capsule
                                    : BodyShape::Mesh;
  body.mass = p.Number("qv_mass", 1.0f);
  body.friction = p.Number("qv_friction", 0.6f);
  body.restitution = p.Number("qv_restitution", 0.1f);
  body.grabbable = p.Bool("qv_grabbable", true);
  body.navIgnore = p.Bool("qv_nav_ignore", false);
  std::string lock = p.Text("qv_lock_2d");
  body.lock2d = lock == "plane" ? Lock2D::Plane : lock == "fixed" ? Lock2D::Fixed : Lock2D::None;
  return body;
}

Light ReadAreaLight(const CustomProperties& p) {
  Light light;
  // The presence of the key decides, not its value: a power of 0 still makes an area light, with
  // intensity 0.
  if (!p.Has("qv_area_power")) return light;
  light.type = LightKind::Area;
  light.color = p.Triple("qv_area_color", glm::vec3(1.0f));
  light.intensity = p.Number("qv_area_power", 10.0f);
  const nlohmann::json& all = p.Object();
  // Left uninitialised, so it may be read only after AsNumbers has succeeded. In the other cases
  // the light keeps the width and height it was constructed with.
  float size[2];
  // Exactly two numbers: Blender writes a square light's size as one number and a disk's as
  // one too, which give no area.
  if (auto it = all.find("qv_area_size");
      it != all.end() && it->is_array() && it->size() == 2 && CustomProperties::AsNumbers(*it, size, 2)) {
    light.areaWidth = size[0];
    light.areaHeight = size[1];
  }
  light.disk = p.Text("qv_area_shape", "rectangle") == "disk";
  light.castShadows = p.Bool("qv_cast_shadows", true);
  return light;
}

// The fallbacks come from a freshly built Vehicle, so changing its initial values also changes
// vehicles whose nodes omit these keys.
Vehicle ReadVehicle(const CustomProperties& p) {
  Vehicle v;
  v.engineTorque = p.Number("qv_vehicle_torque", v.engineTorque);
  v.maxRpm = p.Number("qv_vehicle_max_rpm", v.maxRpm);
  v.steeringAngle = p.Number("qv_vehicle_steer", v.steeringAngle);
  v.fourWheelDrive = p.Bool("qv_vehicle_4wd", v.fourWheelDrive);
  v.suspension = p.Number("qv_vehicle_suspension", v.suspension);
  v.stiffness = p.Number("qv_vehicle_stiffness", v.stiffness);
  v.damping = p.Number("qv_vehicle_damping", v.damping);
  v.grip = p.Number("qv_vehicle_grip", v.grip);
  return v;
}

// Leaves `image` and `imageSize` unset; ImportSprite fills them once it has loaded the file behind
// `imagePath`.
Sprite ReadSprite(const CustomProperties& p, std::string& imagePath) {
  Sprite s;
  imagePath = p.Text("qv_sprite_image");
  const glm::vec2 size = p.Pair("qv_sprite_size", glm::vec2(1.0f));
  // Keeps both sides positive, so (-2, 3) becomes (0.0001, 3). A negative size therefore cannot
  // mirror the sprite; the flip flags exist for that.
  s.size = glm::max(size, glm::vec2(0.0001f));
  s.center = p.ZUpTriple("qv_sprite_center", glm::vec3(0.0f));
  const std::string axis = p.Text("qv_sprite_axis", "y");
  // Right cross up gives the side the sprite faces. Here (0, 0, -1) x (0, 1, 0) is (1, 0, 0), so
  // it faces +X. With "y" or an unknown word the sprite keeps its initial axes.
  if (axis == "x") {
    s.rightAxis = {0.0f, 0.0f, -1.0f};
    s.upAxis = {0.0f, 1.0f, 0.0f};
  } else if (axis == "z") {
    // The axis letter is the file's Z, which is up: (1, 0, 0) x (0, 0, -1) is (0, 1, 0), so the
    // sprite lies flat and faces upwards.
    s.rightAxis = {1.0f, 0.0f, 0.0f};
    s.upAxis = {0.0f, 0.0f, -1.0f};
  }
  s.color = p.Quad("qv_sprite_color", glm::vec4(1.0f));
  s.brightness = p.Number("qv_sprite_brightness", 1.0f);
  // Clamped before the cast: a float of 1e30 does not fit an int.
  const glm::vec2 grid = glm::clamp(p.Pair("qv_sprite_grid", glm::vec2(1.0f)), glm::vec2(1.0f),
                                    glm::vec2(static_cast<float>(kMaxSpriteGrid)));
  // The cast drops fractions, so 3.7 columns become 3. The clamp above ensures at least one column
  // and one row.
  s.grid = glm::ivec2(grid);
  const int first = p.Int("qv_sprite_first", 1);  // counted from 1 in the file
  // Frame 5 in the file becomes index 4, while 1, 0 and negative numbers become 0. Comparing
  // before subtracting also avoids overflow at the smallest int.
  s.firstFrame = first > 1 ? first - 1 : 0;
  s.currentFrame = s.firstFrame;
  s.frameCount = std::max(p.Int("qv_sprite_count", 1), 1);
  s.fps = p.Number("qv_sprite_fps", 0.0f);
  s.loop = p.Bool("qv_sprite_loop", true);
  s.playing = p.Bool("qv_sprite_play", true);
  s.layer = p.Int("qv_sprite_layer", 0);
  s.order = p.Int("qv_sprite_order", 0);
  s.pixelated = p.Bool("qv_sprite_pixelated", false);
  s.lit = p.Bool("qv_sprite_lit", false);
  s.cutout = p.Bool("qv_sprite_cutout", false);
  s.flipX = p.Bool("qv_sprite_flip_x", false);
  s.flipY = p.Bool("qv_sprite_flip_y", false);
  s.visible = p.Bool("qv_visible", true);
  s.frameTime = 0.0f;
  return s;
}

Breakable ReadBreakable(const CustomProperties& p) {
  Breakable b;
  b.strength = p.Number("qv_break_strength", b.strength);
  b.lifetime = p.Number("qv_break_lifetime", b.lifetime);
  return b;
}

CharacterAnimation ReadCharacterAnimation(const CustomProperties& p) {
  CharacterAnimation a;
  a.idleClip = p.Text("qv_anim_idle");
  a.walkClip = p.Text("qv_anim_walk");
  a.runClip = p.Text("qv_anim_run");
  a.jumpClip = p.Text("qv_anim_jump");
  a.walkSpeed = p.Number("qv_anim_walk_speed", a.walkSpeed);
  a.runSpeed = p.Number("qv_anim_run_speed", a.runSpeed);
  return a;
}

// The fallbacks are written here instead of being taken from NavAgent, so changing that struct's
// initial values does not affect imported agents.
NavAgent ReadNavAgent(const CustomProperties& p) {
  NavAgent agent;
  agent.speed = p.Number("qv_ai_speed", 3.0f);
  agent.radius = p.Number("qv_ai_radius", 0.4f);
  agent.height = p.Number("qv_ai_height", 1.8f);
  return agent;
}

SoundSource ReadSoundSource(const CustomProperties& p) {
  SoundSource sound;
  sound.path = p.Path("qv_sound");
  sound.volume = p.Number("qv_sound_volume", 1.0f);
  sound.range = p.Number("qv_sound_radius", 10.0f);
  sound.loop = p.Bool("qv_sound_loop", false);
  sound.autoplay = p.Bool("qv_sound_autoplay", false);
  sound.spatial = p.Bool("qv_sound_spatial", true);
  return sound;
}

namespace {

/// Every element of an array in the number sense; false (no curve) when the value is not an
/// array or one element is not a number.
bool NumberList(const nlohmann::json& all, const char* key, std::vector<float>& out) {
  // On failure `out` may hold an earlier list or a partly filled one, so callers use it only after
  // a true result.
  auto it = all.find(key);
  if (it == all.end() || !it->is_array()) return false;
  out.assign(it->size(), 0.0f);
  return CustomProperties::AsNumbers(*it, out.data(), out.size());
}

}  // namespace

// Values are first stored as the file gives them; the slot count and flipbook size are brought
// into range at the end. Both flags in `corrections` are assigned on each call, so the caller need
// not reset them.
ParticleEmitter ReadParticleEmitter(const CustomProperties& p, std::string& texturePath,
                                    EmitterCorrections& corrections) {
  ParticleEmitter e;
  e.rate = p.Number("qv_p_rate", e.rate);
  e.burst = p.Int("qv_p_burst", e.burst);
  e.life = p.Number("qv_p_life", e.life);
  e.lifeRandom = p.Number("qv_p_life_rand", e.lifeRandom);
  e.speed = p.Number("qv_p_speed", e.speed);
  e.speedRandom = p.Number("qv_p_speed_rand", e.speedRandom);
  e.spread = p.Number("qv_p_spread", e.spread);
  // A box's half extents are sizes, not a direction: y and z swap without the Z-up sign.
  glm::vec3 box = p.Triple("qv_p_box", glm::vec3(0.0f));
  // Half extents of (1, 2, 3) become (1, 3, 2); a sign change would make one of them negative.
  e.box = glm::vec3(box.x, box.z, box.y);
  e.gravity = p.Number("qv_p_gravity", e.gravity);
  e.drag = p.Number("qv_p_drag", e.drag);
  e.colorStart = p.Quad("qv_p_color_start", e.colorStart);
  e.colorEnd = p.Quad("qv_p_color_end", e.colorEnd);
  e.sizeStart = p.Number("qv_p_size_start", e.sizeStart);
  e.sizeEnd = p.Number("qv_p_size_end", e.sizeEnd);
  e.additive = p.Bool("qv_p_additive", e.additive);
  // Written only when the key exists, so an emitter that says nothing about lighting stays
  // distinguishable from one that asks for 0 or 1.
  if (p.Has("qv_p_lit")) e.lit = p.Bool("qv_p_lit", false) ? 1 : 0;
  e.brightness = p.Number("qv_p_brightness", e.brightness);
  e.emitting = p.Bool("qv_p_emitting", true);
  e.maxParticles = p.Int("qv_p_max", e.maxParticles);
  texturePath = p.Path("qv_p_texture");
  std::string shape = p.Text("qv_p_shape", "box");
  e.shape = shape == "sphere" ? EmitterShape::Sphere : shape == "ring" ? EmitterShape::Ring : EmitterShape::Box;
  e.radius = p.Number("qv_p_radius", e.radius);
  // Scratch space for both curves. NumberList overwrites it, so the size curve is copied out and
  // the colour curve is unpacked before the second call.
  std::vector<float> curve;
  // The colours are one flat list, four numbers to a key. Ten numbers give two keys, from indices
  // 0 to 3 and 4 to 7, and the last two are dropped. Adding 4 to `i` instead of subtracting it
  // from the size keeps the unsigned arithmetic from wrapping on lists shorter than four.
  if (NumberList(p.Object(), "qv_p_color_curve", curve))
    for (size_t i = 0; i + 4 <= curve.size(); i += 4)
      e.colorCurve.emplace_back(curve[i], curve[i + 1], curve[i + 2], curve[i + 3]);
  if (NumberList(p.Object(), "qv_p_size_curve", curve)) e.sizeCurve = curve;
  e.noise = p.Number("qv_p_noise", e.noise);
  e.noiseScale = p.Number("qv_p_noise_scale", e.noiseScale);
  e.vortex = p.Number("qv_p_vortex", e.vortex);
  e.attract = p.Number("qv_p_attract", e.attract);
  std::string collide = p.Text("qv_p_collide", "none");
  e.collide = collide == "bounce" ? ParticleCollide::Bounce
              : collide == "die"  ? ParticleCollide::Die
                                  : ParticleCollide::None;
  e.floor = p.Number("qv_p_floor", e.floor);
  e.bounce = p.Number("qv_p_bounce", e.bounce);
  e.friction = p.Number("qv_p_friction", e.friction);
  e.flipbookRows = p.Int("qv_p_flip_rows", 1);
  e.flipbookColumns = p.Int("qv_p_flip_cols", 1);
  e.flipbookFps = p.Number("qv_p_flip_fps", e.flipbookFps);
  e.stretch = p.Number("qv_p_stretch", e.stretch);
  e.burstFrom = p.Text("qv_p_burst_from");
  e.burstCount = p.Int("qv_p_burst_count", e.burstCount);
  e.burstOnHit = p.Text("qv_p_burst_on", "death") == "hit";

  // The renderer allocates maxParticles slots up front and divides by the flipbook's size.
  int clamped = std::clamp(e.maxParticles, 1, kMaxEmitterParticles);
  // Must be compared before the next line stores the clamped value. A request for 500000 becomes
  // 200000 and one for 0 becomes 1, both flagged; 200000 itself passes unflagged.
  corrections.maxParticles = clamped != e.maxParticles;
  e.maxParticles = clamped;
  // Also tested before the values are raised: 0 rows by 4 columns is flagged and becomes 1 by 4.
  corrections.flipbook = e.flipbookRows < 1 || e.flipbookColumns < 1;
  e.flipbookRows = std::max(e.flipbookRows, 1);
  e.flipbookColumns = std::max(e.flipbookColumns, 1);
  return e;
}

std::string ScriptFileInName(const std::string& name) {
  if (name.empty() || name.back() != ')') return {};
  // Searching from the end skips earlier parentheses, so "Door (old) (door.lua)" still gives
  // "door.lua".
  size_t open = name.rfind('(');
  if (open == std::string::npos) return {};
  // The 2 accounts for both parentheses. "Door (door.lua)" has 15 characters with "(" at index 5,
  // so 15 - 5 - 2 = 8 characters are taken from index 6. Empty parentheses give a length of 0 and
  // an empty result.
  return name.substr(open + 1, name.size() - open - 2);
}

std::string CustomPropsText(const CustomProperties& p) {
  // Searching backwards from position 0 can match only at the start of a key, so "qv_mass" is left
  // out while "my_qv_tag" is copied.
  nlohmann::json own = nlohmann::json::object();
  for (const auto& [key, value] : p.Object().items())
    if (key.size() <= 2 || key.rfind("qv_", 0) != 0) own[key] = value;
  // Without this test a node with no properties of its own would yield "{}" instead of empty text.
  if (own.empty()) return {};
  // Blender may hand over text that is not valid UTF-8; it is kept readable instead of failing.
  return own.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv
