// Node properties as component records: bodies, area lights, gameplay components, particle
// emitters and the maker's own properties.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/import/CustomProperties.h"
#include "scene/import/NodeProperties.h"

namespace qv {
namespace {

using nlohmann::json;

// ReadPhysicsBody gets the node's extras wrapped in CustomProperties plus three facts about the
// node: whether it has a mesh, has a skin, or sits below a joint. The table pins how these combine
// into type, shape and followsJoint; the single reads after it cover the remaining fields. As in
// the other tests here, words match by exact case and an unusable value leaves the default.
TEST(BodyProperties, TypeAndShapeDefaultsAndExactWords) {
  // shape and followsJoint are compared even when type is None, so a row for a node without a body
  // still has to name BodyShape::Mesh and false.
  struct Row {
    json extras;
    bool hasMesh, hasSkin, belowJoint;
    BodyType type;
    BodyShape shape;
    bool followsJoint;
  };
  // With no usable shape word the shape depends on the type: dynamic gives Convex, while static
  // and kinematic keep Mesh. A skin removes the default static body. Below a joint, a skinned node
  // asking for static gets no body and kinematic gets one that follows the joint, but dynamic
  // stays a free body with followsJoint false.
  const std::vector<Row> rows = {
      {json::object(), true, false, false, BodyType::Static, BodyShape::Mesh, false},
      {json::object(), false, false, false, BodyType::None, BodyShape::Mesh, false},
      {json::object(), true, true, false, BodyType::None, BodyShape::Mesh, false},
      {{{"qv_body", "dynamic"}}, true, false, false, BodyType::Dynamic, BodyShape::Convex, false},
      {{{"qv_body", "Dynamic"}}, true, false, false, BodyType::Static, BodyShape::Mesh, false},
      {{{"qv_body", "dynamic"}, {"qv_shape", "sphere"}},
       true,
       false,
       false,
       BodyType::Dynamic,
       BodyShape::Sphere,
       false},
      {{{"qv_body", "kinematic"}, {"qv_shape", "box"}}, true, false, false, BodyType::Kinematic, BodyShape::Box, false},
      {{{"qv_body", "trigger"}, {"qv_shape", "capsule"}},
       true,
       false,
       false,
       BodyType::Trigger,
       BodyShape::Capsule,
       false},
      {{{"qv_body", "none"}}, true, false, false, BodyType::None, BodyShape::Mesh, false},
      // A Blender checkbox exports 1: not a body word, so the default static body.
      {{{"qv_body", 1}}, true, false, false, BodyType::Static, BodyShape::Mesh, false},
      {{{"qv_body", "static"}}, true, true, true, BodyType::None, BodyShape::Mesh, false},
      {{{"qv_body", "kinematic"}}, true, true, true, BodyType::Kinematic, BodyShape::Mesh, true},
      {{{"qv_body", "dynamic"}}, true, false, true, BodyType::Dynamic, BodyShape::Convex, false},
  };
  for (const Row& row : rows) {
    // The rows share one loop body, so the trace is what tells a failure which extras and flags
    // were being read.
    SCOPED_TRACE(row.extras.dump() + (row.hasSkin ? " skin" : "") + (row.belowJoint ? " below joint" : ""));
    PhysicsBody body = ReadPhysicsBody(CustomProperties(row.extras), row.hasMesh, row.hasSkin, row.belowJoint);
    EXPECT_EQ(body.type, row.type);
    EXPECT_EQ(body.shape, row.shape);
    EXPECT_EQ(body.followsJoint, row.followsJoint);
  }
  // Numbers and booleans stand in for each other: restitution true reads as 1.0, grabbable 0 as
  // false and navIgnore 1 as true. A Blender checkbox that exports 0 or 1 therefore works as a
  // switch.
  PhysicsBody full = ReadPhysicsBody(CustomProperties(json{{"qv_mass", 12},
                                                           {"qv_friction", 0.9},
                                                           {"qv_restitution", true},
                                                           {"qv_grabbable", 0},
                                                           {"qv_nav_ignore", 1},
                                                           {"qv_lock_2d", "plane"}}),
                                     true, false, false);
  EXPECT_EQ(full.mass, 12.0f);
  // 0.9 has no exact binary form and is narrowed from the JSON double, so it is compared with a
  // tolerance; 12 and 1 are exact in a float and can use EXPECT_EQ.
  EXPECT_FLOAT_EQ(full.friction, 0.9f);
  EXPECT_EQ(full.restitution, 1.0f);
  EXPECT_FALSE(full.grabbable);
  EXPECT_TRUE(full.navIgnore);
  EXPECT_EQ(full.lock2d, Lock2D::Plane);
  EXPECT_EQ(ReadPhysicsBody(CustomProperties(json{{"qv_lock_2d", "fixed"}}), true, false, false).lock2d, Lock2D::Fixed);
  // The capital P makes this an unknown word, so the lock falls back to None instead of Plane.
  EXPECT_EQ(ReadPhysicsBody(CustomProperties(json{{"qv_lock_2d", "Plane"}}), true, false, false).lock2d, Lock2D::None);
}

TEST(AreaLightProperties, PresenceMakesTheLightAndSizeNeedsExactlyTwo) {
  // Only the absence of Area is asserted here; which other kind an unmarked node's light has is
  // left open.
  EXPECT_NE(ReadAreaLight(CustomProperties(json::object())).type, LightKind::Area);
  // The key's presence creates the light, whatever its value. "bright" is no number, so the
  // intensity stays at its default of 10.
  Light text = ReadAreaLight(CustomProperties(json{{"qv_area_power", "bright"}}));
  EXPECT_EQ(text.type, LightKind::Area);
  EXPECT_EQ(text.intensity, 10.0f);
  EXPECT_EQ(text.color, glm::vec3(1));
  EXPECT_FALSE(text.disk);

  Light full = ReadAreaLight(CustomProperties(json{{"qv_area_power", 250},
                                                   {"qv_area_color", {1, 0.5, 0}},
                                                   {"qv_area_size", {2, 1}},
                                                   {"qv_area_shape", "disk"},
                                                   {"qv_cast_shadows", false}}));
  EXPECT_EQ(full.intensity, 250.0f);
  EXPECT_EQ(full.color, glm::vec3(1, 0.5, 0));
  EXPECT_EQ(full.areaWidth, 2.0f);
  EXPECT_EQ(full.areaHeight, 1.0f);
  EXPECT_TRUE(full.disk);
  EXPECT_FALSE(full.castShadows);
  // Braces build arrays and parentheses a bare number, so these are three numbers, one number, a
  // number with a string, and no array at all.
  for (const json& size : {json{2, 1, 0}, json{2}, json{2, "1"}, json(2)}) {
    Light light = ReadAreaLight(CustomProperties(json{{"qv_area_power", 1}, {"qv_area_size", size}}));
    // A bad size is refused as a whole: {2, "1"} starts with a good width, yet both sides must
    // stay 0.
    EXPECT_EQ(light.areaWidth, 0.0f) << size.dump();
    EXPECT_EQ(light.areaHeight, 0.0f) << size.dump();
  }
  EXPECT_FALSE(ReadAreaLight(CustomProperties(json{{"qv_area_power", 1}, {"qv_area_shape", "Disk"}})).disk);
}

TEST(GameplayProperties, ComponentsTakeTheirKeysAndDefaults) {
  // The three kinds of outcome in one read: torque is taken, the number 1 switches four-wheel
  // drive on, and the text "x" leaves grip at its default of 1. maxRpm has no key here and keeps
  // 6000.
  Vehicle v =
      ReadVehicle(CustomProperties(json{{"qv_vehicle_torque", 900}, {"qv_vehicle_4wd", 1}, {"qv_vehicle_grip", "x"}}));
  EXPECT_EQ(v.engineTorque, 900.0f);
  EXPECT_TRUE(v.fourWheelDrive);
  EXPECT_EQ(v.grip, 1.0f);
  EXPECT_EQ(v.maxRpm, 6000.0f);

  Breakable b = ReadBreakable(CustomProperties(json{{"qv_break_strength", 20}}));
  EXPECT_EQ(b.strength, 20.0f);
  EXPECT_EQ(b.lifetime, 10.0f);

  // A clip needs a string, so false for the walk clip gives an empty name, not the text "false".
  // The run speed is set without touching the walk speed.
  CharacterAnimation a = ReadCharacterAnimation(
      CustomProperties(json{{"qv_anim_walk", false}, {"qv_anim_idle", "Idle"}, {"qv_anim_run_speed", 6}}));
  EXPECT_EQ(a.idleClip, "Idle");
  EXPECT_EQ(a.walkClip, "");
  EXPECT_EQ(a.runSpeed, 6.0f);
  EXPECT_EQ(a.walkSpeed, 1.4f);
  EXPECT_TRUE(a.automatic);

  NavAgent agent = ReadNavAgent(CustomProperties(json{{"qv_ai_speed", 5}, {"qv_ai_height", 2}}));
  EXPECT_EQ(agent.speed, 5.0f);
  EXPECT_EQ(agent.radius, 0.4f);
  EXPECT_EQ(agent.height, 2.0f);
  EXPECT_EQ(agent.acceleration, 10.0f);
  // The index is not filled from these keys; it must come out of the reader as -1, like soundIndex
  // below.
  EXPECT_EQ(agent.crowdIndex, -1);

  // The second CustomProperties argument is the folder that relative paths are joined to, so
  // "sfx/hum.ogg" comes back under /game/levels. Autoplay is not given and stays off.
  SoundSource s = ReadSoundSource(CustomProperties(
      json{{"qv_sound", "sfx/hum.ogg"}, {"qv_sound_radius", 25}, {"qv_sound_loop", 1}, {"qv_sound_spatial", false}},
      "/game/levels"));
  EXPECT_EQ(s.path, "/game/levels/sfx/hum.ogg");
  EXPECT_EQ(s.range, 25.0f);
  EXPECT_TRUE(s.loop);
  EXPECT_FALSE(s.autoplay);
  EXPECT_FALSE(s.spatial);
  EXPECT_EQ(s.pitch, 1.0f);
  EXPECT_EQ(s.soundIndex, -1);
}

// The name has to end with a closing parenthesis, and the text after the last opening one is the
// file. "Door (old) (door.lua)" therefore gives door.lua, while trailing text, a missing opening
// parenthesis or an empty pair gives an empty string.
TEST(GameplayProperties, ScriptFileComesFromTheFinalParentheses) {
  EXPECT_EQ(ScriptFileInName("Door (door.lua)"), "door.lua");
  EXPECT_EQ(ScriptFileInName("Door (old) (door.lua)"), "door.lua");
  EXPECT_EQ(ScriptFileInName("Door (door.lua) old"), "");
  EXPECT_EQ(ScriptFileInName("door.lua)"), "");
  EXPECT_EQ(ScriptFileInName("Door ()"), "");
  EXPECT_EQ(ScriptFileInName(""), "");
}

TEST(ParticleProperties, EveryKeyLandsInItsField) {
  json extras = {{"qv_p_rate", 50},
                 {"qv_p_burst", 12.7},
                 {"qv_p_box", {1, 2, 3}},
                 {"qv_p_color_start", {1, 0, 0, 1}},
                 {"qv_p_additive", 0},
                 {"qv_p_lit", 0},
                 {"qv_p_emitting", false},
                 {"qv_p_max", 500},
                 {"qv_p_texture", "fx/smoke.png"},
                 {"qv_p_shape", "ring"},
                 {"qv_p_radius", 2},
                 {"qv_p_collide", "die"},
                 {"qv_p_flip_rows", 4},
                 {"qv_p_flip_cols", 2},
                 {"qv_p_burst_from", "Rocket"},
                 {"qv_p_burst_count", 30},
                 {"qv_p_burst_on", "hit"},
                 {"qv_p_size_curve", {0.1, 0.5, true}},
                 {"qv_p_color_curve", {1, 1, 1, 1, 0, 0, 0, 0, 9, 9}}};
  std::string texture;
  EmitterCorrections corrections;
  ParticleEmitter e = ReadParticleEmitter(CustomProperties(extras, "/lv"), texture, corrections);
  EXPECT_EQ(e.rate, 50.0f);
  // The fraction is cut off, not rounded: 12.7 gives 12, where rounding would give 13.
  EXPECT_EQ(e.burst, 12);
  // Y and Z trade places, so {1, 2, 3} becomes (1, 3, 2). No sign is flipped, and positive extents
  // stay positive.
  EXPECT_EQ(e.box, glm::vec3(1, 3, 2));
  EXPECT_EQ(e.colorStart, glm::vec4(1, 0, 0, 1));
  EXPECT_EQ(e.colorEnd, ParticleEmitter().colorEnd);
  EXPECT_FALSE(e.additive);
  // lit has three states: 0 is an explicit no, while -1, checked on the plain emitter below, means
  // the key was not given.
  EXPECT_EQ(e.lit, 0);
  EXPECT_FALSE(e.emitting);
  EXPECT_EQ(e.maxParticles, 500);
  // The texture path comes back through the out parameter, already joined to the folder, and is
  // not a field of the emitter.
  EXPECT_EQ(texture, "/lv/fx/smoke.png");
  EXPECT_EQ(e.shape, EmitterShape::Ring);
  EXPECT_EQ(e.radius, 2.0f);
  EXPECT_EQ(e.collide, ParticleCollide::Die);
  EXPECT_EQ(e.flipbookRows, 4);
  EXPECT_EQ(e.flipbookColumns, 2);
  EXPECT_EQ(e.burstFrom, "Rocket");
  EXPECT_EQ(e.burstCount, 30);
  EXPECT_TRUE(e.burstOnHit);
  // A boolean inside a number list counts as a number, so true becomes 1.0 and the list stays
  // valid.
  EXPECT_EQ(e.sizeCurve, (std::vector<float>{0.1f, 0.5f, 1.0f}));
  // Ten numbers make two groups of four with two left over. The assert stops the test before the
  // index below could run past the end.
  ASSERT_EQ(e.colorCurve.size(), 2u);  // the last two numbers are no whole colour
  EXPECT_EQ(e.colorCurve[1], glm::vec4(0));
  EXPECT_FALSE(corrections.Any());

  // The same texture string is passed again on purpose: it still holds the smoke path and must be
  // emptied when the key is absent. One word among the curve's numbers discards the whole curve.
  ParticleEmitter plain = ReadParticleEmitter(
      CustomProperties(
          json{{"qv_p_collide", "Bounce"}, {"qv_p_shape", "Sphere"}, {"qv_p_color_curve", {1, 1, "red", 1}}}),
      texture, corrections);
  EXPECT_EQ(plain.lit, -1);
  EXPECT_EQ(plain.collide, ParticleCollide::None);
  EXPECT_EQ(plain.shape, EmitterShape::Box);
  EXPECT_TRUE(plain.colorCurve.empty());
  EXPECT_TRUE(plain.emitting);
  EXPECT_FALSE(plain.burstOnHit);
  EXPECT_EQ(texture, "");
}

// A correction flag is raised only when a readable number had to be changed. A value that cannot
// be read gives the default without a flag.
TEST(ParticleProperties, SlotCountsAndFlipbookAreKeptUsable) {
  struct Row {
    json extras;
    int maxParticles, rows, columns;
    bool maxCorrected, flipCorrected;
  };
  // 200000 is the highest count kept as it is. Two billion still fits an int, so it is read,
  // lowered to 200000 and flagged; 0 and -5 are raised to 1. Flipbook rows and columns share one
  // flag.
  const std::vector<Row> rows = {
      {{{"qv_p_max", 0}}, 1, 1, 1, true, false},
      {{{"qv_p_max", -5}}, 1, 1, 1, true, false},
      {{{"qv_p_max", 200000}}, 200000, 1, 1, false, false},
      {{{"qv_p_max", 2000000000}}, 200000, 1, 1, true, false},
      {{{"qv_p_max", 1099511627776LL}}, 2000, 1, 1, false, false},  // not an int: the default
      {{{"qv_p_flip_rows", 0}, {"qv_p_flip_cols", -3}}, 2000, 1, 1, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extras.dump());
    std::string texture;
    // Declared inside the loop so that a flag raised by one row cannot carry over to the next.
    EmitterCorrections c;
    ParticleEmitter e = ReadParticleEmitter(CustomProperties(row.extras), texture, c);
    EXPECT_EQ(e.maxParticles, row.maxParticles);
    EXPECT_EQ(e.flipbookRows, row.rows);
    EXPECT_EQ(e.flipbookColumns, row.columns);
    EXPECT_EQ(c.maxParticles, row.maxCorrected);
    EXPECT_EQ(c.flipbook, row.flipCorrected);
  }
}

TEST(CustomPropsText, OwnKeysCompactSortedAndExact) {
  EXPECT_EQ(CustomPropsText(CustomProperties(json{{"qv_body", "dynamic"}, {"hp", 3}, {"ab", 1}})),
            R"({"ab":1,"hp":3})");
  // With no keys of the maker's own the text is empty, not "{}".
  EXPECT_EQ(CustomPropsText(CustomProperties(json{{"qv_body", "dynamic"}, {"qv_mass", 2}})), "");
  // Only the exact lower-case prefix "qv_" is held back, so "qv" and "QV_x" survive. Keys sort by
  // byte value, which puts capitals first.
  EXPECT_EQ(CustomPropsText(CustomProperties(json{{"qv", 1}, {"qv_", 2}, {"QV_x", 3}})), R"({"QV_x":3,"qv":1})");
  // The largest unsigned 64-bit number and -(2^53 + 1) would both change if they passed through a
  // double, so they show that integers stay integers.
  EXPECT_EQ(CustomPropsText(CustomProperties(json{{"id", 18446744073709551615ULL}, {"n", -9007199254740993LL}})),
            R"({"id":18446744073709551615,"n":-9007199254740993})");
  EXPECT_EQ(CustomPropsText(CustomProperties(json{{"name", "Tür"}, {"list", {1, "a"}}})),
            "{\"list\":[1,\"a\"],\"name\":\"Tür\"}");
  EXPECT_EQ(CustomPropsText(CustomProperties(json("not an object"))), "");
}

// Every group of keys fed values of every wrong kind: nothing throws and every field stays a
// usable number.
TEST(NodeProperties, WrongKindsShortArraysAndHugeValuesGiveDefaults) {
  // 1e39 lies beyond the largest float, about 3.4e38, and would become infinity if simply
  // narrowed; 1099511627776 is 2^40 and does not fit a 32-bit int.
  const std::vector<json> bad = {
      json("text"),   json::array({1}), json::array({1, "a", 3, 4}), json(1e39), json(1099511627776LL), json(nullptr),
      json::object(), json(-1e39)};
  const char* keys[] = {"qv_body",         "qv_shape",           "qv_mass",          "qv_lock_2d",
                        "qv_area_power",   "qv_area_size",       "qv_area_color",    "qv_vehicle_torque",
                        "qv_vehicle_4wd",  "qv_break_strength",  "qv_anim_idle",     "qv_anim_walk_speed",
                        "qv_ai_speed",     "qv_sound",           "qv_sound_volume",  "qv_p_rate",
                        "qv_p_box",        "qv_p_max",           "qv_p_color_start", "qv_p_color_curve",
                        "qv_p_size_curve", "qv_p_flip_rows",     "qv_p_lit",         "qv_gravity",
                        "qv_stream",       "qv_camera_position", "qv_sky_zenith",    "qv_sky_sun_dir"};
  for (const json& value : bad) {
    json extras = json::object();
    // All keys get the same bad value at once, so one CustomProperties object can be handed to
    // every reader below.
    for (const char* key : keys) extras[key] = value;
    SCOPED_TRACE(value.dump());
    CustomProperties p(extras);
    PhysicsBody body = ReadPhysicsBody(p, true, false, false);
    EXPECT_TRUE(std::isfinite(body.mass));
    Light light = ReadAreaLight(p);
    EXPECT_TRUE(std::isfinite(light.intensity));
    EXPECT_TRUE(std::isfinite(ReadVehicle(p).engineTorque));
    EXPECT_TRUE(std::isfinite(ReadNavAgent(p).speed));
    std::string texture;
    EmitterCorrections c;
    ParticleEmitter e = ReadParticleEmitter(p, texture, c);
    EXPECT_TRUE(std::isfinite(e.rate));
    // The count must stay within its limits even when the key holds 2^40, an array or null.
    EXPECT_GE(e.maxParticles, 1);
    EXPECT_LE(e.maxParticles, kMaxEmitterParticles);
    WorldSettings s;
    SceneScriptProperties script;
    ReadWorldSettings(p, s, script);
    EXPECT_TRUE(std::isfinite(s.gravity.y));
    // One sum checks both corners, since an infinity or NaN in either makes the result non-finite.
    // No cells at all also passes.
    for (const StreamCell& cell : s.streamCells) EXPECT_TRUE(std::isfinite(cell.min.x + cell.max.x));
  }
}

}  // namespace
}  // namespace qv
