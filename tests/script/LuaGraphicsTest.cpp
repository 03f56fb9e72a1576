// Graphics settings, the level's look, the read-only queries, and the light and material
// members of `Entity`.
#include <gtest/gtest.h>

#include <memory>

#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "script/ScriptStreaming.h"
#include "sim/Navigation.h"
#include "tests/script/FakeDevices.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Fixture whose scripts act on a real Renderer, a fake device layer and the scene. Tests run Lua
// through RunLua, which yields true when the chunk raised an error, then read the C++ objects
// directly. Errors that are only logged are counted through ErrorLines, and warnings through
// WarningCount.
class LuaGraphicsTest : public ::testing::Test, public ScriptFixture {
 protected:
  // The services point at the fixture's own members, so a test sees a script's change in the same
  // object the script reached.
  LuaGraphicsTest() {
    context.services.renderer = &renderer;
    context.services.devices = &devices;
  }
  // Counts over the whole log so far, not since the last call, so an expected count includes
  // whatever earlier steps of the same test logged.
  size_t WarningCount(const std::string& text) {
    size_t count = 0;
    const std::string all = log.Text();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  Renderer renderer;
  test::FakeDevices devices;
};

TEST_F(LuaGraphicsTest, GraphicsAppliesThePresetFirstAndOnlyValuesOfTheRightKind) {
  Start();
  RenderSettings& s = renderer.settings;
  // The table names bloom before the preset, yet bloom = false must survive, so the result cannot
  // depend on the order of the keys. Preset names ignore case: 'ULTRA' adds nothing to the warning
  // count checked below.
  ASSERT_FALSE(RunLua("graphics{bloom = false, preset = 'ULTRA'}"));
  EXPECT_FALSE(s.bloom);  // the preset came first
  EXPECT_EQ(Eval<std::string>("graphics_quality()"), "custom");
  // A preset on its own overwrites the earlier single change, so the quality has a name again
  // instead of "custom".
  ASSERT_FALSE(RunLua("graphics{preset = 'low'}"));
  EXPECT_EQ(Eval<std::string>("graphics_quality()"), "low");

  // A copy, not a reference: s keeps following the live settings while before holds the values to
  // compare with.
  const RenderSettings before = s;
  ASSERT_FALSE(
      RunLua("graphics{preset = 'custom', render_scale = '2', path_bounces = 2.0, aa = 'TAA', ssao = 1, "
             "lod_bias = 0/0, vg_error = 1/0, unknown = true}"));
  EXPECT_EQ(s.render_scale, before.render_scale);
  EXPECT_EQ(s.path_bounces, before.path_bounces);
  EXPECT_EQ(s.aa, before.aa);
  EXPECT_EQ(s.ssao, before.ssao);
  EXPECT_EQ(s.lod_bias, before.lod_bias);
  EXPECT_EQ(s.vg_error, before.vg_error);
  EXPECT_EQ(WarningCount("[Quorvane] warn  graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"\n"),
            1u);
  // Unlike presets, aa names are matched with their case, so 'TAA' is warned about and the mode
  // stays.
  EXPECT_EQ(WarningCount("[Quorvane] warn  graphics{aa=...}: use \"taa\", \"msaa\" or \"off\"\n"), 1u);
  // Values of the wrong kind, such as the string '2' for render_scale, and the unknown key add no
  // error line. Only 0/0 and 1/0 do, and the warnings are not counted here.
  EXPECT_EQ(ErrorLines().size(), 2u);  // the two non-finite numbers

  ASSERT_FALSE(
      RunLua("graphics{render_scale = 0.75, path_bounces = 6, aa = 'msaa', debug_view = 'normals', "
             "ssr = false, virtual_geometry = false, vsync = false, light_cutoff = 0.01}"));
  EXPECT_EQ(s.render_scale, 0.75f);
  EXPECT_EQ(s.path_bounces, 6);
  EXPECT_EQ(s.aa, AntiAliasing::Msaa);
  // View names are stored as numbers: 'normals' becomes 4. An unknown name falls back to 0 further
  // down, whereas an unknown aa name leaves the old mode in place.
  EXPECT_EQ(s.debug_view, 4);
  EXPECT_FALSE(s.ssr);
  EXPECT_FALSE(s.virtual_geometry);
  EXPECT_EQ(s.light_cutoff, 0.01f);
  // vsync goes to the device layer, not into RenderSettings. Comparing with a filled optional also
  // fails if the device was never told anything.
  EXPECT_EQ(devices.vsync, std::optional<bool>(false));
  ASSERT_FALSE(RunLua("graphics{debug_view = 'x', aa = 'off'}"));
  EXPECT_EQ(s.debug_view, 0);
  EXPECT_EQ(s.aa, AntiAliasing::Off);
}

TEST_F(LuaGraphicsTest, WorldLookWritesTheLevelsSettings) {
  scene.levelFolder = "/games/demo";
  Start();
  WorldSettings& w = scene.settings;
  ASSERT_FALSE(RunLua("set_sky{sun = vec3(0, 1, 0), physical = true, strength = 2}"));
  // Script space has z up and the engine has y up, so (x, y, z) is stored as (x, z, -y): the
  // script's (0, 1, 0) becomes (0, 0, -1).
  EXPECT_EQ(w.sunDirection, glm::vec3(0.0f, 0.0f, -1.0f));
  EXPECT_TRUE(w.physicalSky);
  EXPECT_EQ(w.skyStrength, 2.0f);
  // A direction the renderer could not normalise is refused.
  for (const char* sun : {"vec3(0, 0, 0)", "vec3(0/0, 1, 0)", "vec3(1/0, 0, 0)"}) {
    ASSERT_FALSE(RunLua(std::string("set_sky{sun = ") + sun + "}")) << sun;
    EXPECT_EQ(w.sunDirection, glm::vec3(0.0f, 0.0f, -1.0f)) << sun;
  }
  EXPECT_EQ(ErrorLines().size(), 3u);
  ASSERT_FALSE(RunLua("set_sky{sun = {0, 0, 1}}"));  // a plain table is no vec3
  EXPECT_EQ(w.sunDirection, glm::vec3(0.0f, 0.0f, -1.0f));

  ASSERT_FALSE(RunLua("set_fog{density = 0.02, volumetric = true, distance = '9'}"));
  EXPECT_EQ(w.fogDensity, 0.02f);
  EXPECT_TRUE(w.volumetricFog);
  // The string '9' is not converted to a number, so the distance keeps the value it had before,
  // while the valid keys of the same call are still stored.
  EXPECT_EQ(w.fogDistance, 150.0f);
  ASSERT_FALSE(RunLua("set_exposure{auto = true, bias = -1} set_dof{enabled = true, focus = 3, fstop = 1.4}"));
  EXPECT_TRUE(w.autoExposure);
  EXPECT_EQ(w.exposureBias, -1.0f);
  EXPECT_TRUE(w.depthOfField);
  EXPECT_EQ(w.fStop, 1.4f);

  ASSERT_FALSE(RunLua("set_grading{tonemap = 'Standard', lut = 'luts/warm.png', vignette = 0}"));
  EXPECT_TRUE(w.filmicToneMapping);  // exact comparison
  // A relative path is joined to the level folder. An absolute one is kept as given, and an empty
  // one stays empty instead of turning into the folder itself.
  EXPECT_EQ(w.gradingLut, "/games/demo/luts/warm.png");
  EXPECT_EQ(w.vignette, 0.0f);
  ASSERT_FALSE(RunLua("set_grading{tonemap = 'standard', lut = '/abs/cold.png'}"));
  EXPECT_FALSE(w.filmicToneMapping);
  EXPECT_EQ(w.gradingLut, "/abs/cold.png");
  ASSERT_FALSE(RunLua("set_grading{lut = ''}"));
  EXPECT_EQ(w.gradingLut, "");

  // A bad value inside the table is skipped, but a missing or non-table argument raises. The last
  // call passes a real table whose key lookup fails: that error must come out as an ordinary Lua
  // error.
  for (const char* call : {"set_sky()", "set_fog(5)", "set_exposure('x')", "set_dof(nil)", "graphics(true)",
                           "set_grading(setmetatable({}, {__index = function() error('boom') end}))"}) {
    EXPECT_TRUE(RunLua(call)) << call;
  }
}

TEST_F(LuaGraphicsTest, QueriesGiveZerosOrNilWithoutTheirServices) {
  Start();
  EXPECT_EQ(Eval<int>("world_streaming().cells + world_streaming().loaded + world_streaming().loading"), 0);
  EXPECT_TRUE(Eval<bool>("light_probe(vec3(0, 0, 0)) == nil and light_probe(vec3(1, 2, 3), vec3(0, 0, 0)) == nil"));
  // Having no probe data gives nil, but leaving out the position is a caller's mistake and raises.
  EXPECT_TRUE(RunLua("light_probe()"));
  // The fixture does supply a renderer, but this test draws nothing with it, and no navigation is
  // set, so the counters start from zero.
  ASSERT_FALSE(RunLua("stats = render_stats()"));
  for (const char* key :
       {"draws",        "culled",      "lights",       "shadow_faces", "shadow_redraws",  "shadow_ms",
        "occluded",     "occluders",   "occlusion_ms", "lod_reduced",  "light_probes",    "particles",
        "sprites",      "vrs_saved",   "path_samples", "gi_probes",    "gi_probes_moved", "gi_probes_off",
        "vg_instances", "vg_clusters", "vg_triangles", "render_width", "render_height",   "nav_obstacles",
        "nav_blocked",  "nav_carved"}) {
    EXPECT_EQ(Eval<double>(std::string("stats.") + key), 0.0) << key;
  }
  // Exposure is the exception among the numbers: its neutral value is 1, not 0.
  EXPECT_EQ(Eval<double>("stats.exposure"), 1.0);
  EXPECT_TRUE(Eval<bool>("stats.vrs == false and type(stats.gpu) == 'table'"));
  EXPECT_TRUE(Eval<bool>("getmetatable(sky_light()) == getmetatable(vec3(0, 0, 0))"));
  ASSERT_FALSE(RunLua("debug_navmesh(true)"));
  EXPECT_TRUE(context.navmeshView);
  // The switch takes a real boolean. The number 1 raises, although Lua would treat it as true in a
  // condition.
  EXPECT_TRUE(RunLua("debug_navmesh(1)"));
}

// The scripts read the running level's cells from the streaming service, as they are now.
TEST_F(LuaGraphicsTest, WorldStreamingReportsTheServicesCounts) {
  struct Cells final : ScriptStreaming {
    int CellCount() const override { return 3; }
    int LoadedCount() const override { return loaded; }
    int PendingCount() const override { return pending; }
    int loaded = 2;
    int pending = 1;
  } cells;
  context.services.streaming = &cells;
  Start();
  ASSERT_FALSE(RunLua("s = world_streaming()"));
  EXPECT_EQ(Eval<int>("s.cells"), 3);
  EXPECT_EQ(Eval<int>("s.loaded"), 2);
  EXPECT_EQ(Eval<int>("s.loading"), 1);
  // math.type tells 3 from 3.0, so the counts must reach Lua as integers and not merely as equal
  // numbers.
  EXPECT_TRUE(Eval<bool>("math.type(s.cells) == 'integer' and math.type(s.loading) == 'integer'"));
  cells.loaded = 3;
  cells.pending = 0;
  EXPECT_TRUE(Eval<bool>("world_streaming().loaded == 3 and world_streaming().loading == 0"));
  // cells is a local and dies before the fixture does, so the pointer must not outlive this body.
  context.services.streaming = nullptr;
}

// A door standing in its frame on a 20 m floor is one moving obstacle, closed.
TEST_F(LuaGraphicsTest, RenderStatsCountTheNavigationsObstacles) {
  // Comes before the first Mesh::MakeBox: the boxes are needed for their shape here, not for
  // drawing.
  SetGlObjectsEnabled(false);
  // The box is given by half extents, so it is 20 m wide and 1 m thick. Centred at y = -0.5, its
  // top lies at y = 0.
  const Entity floor = scene.CreateEntity("Floor", Transform{{0.0f, -0.5f, 0.0f}});
  scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({10.0f, 0.5f, 10.0f}, 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor, PhysicsBody{BodyType::Static, BodyShape::Box});
  // With a half height of 1 and its centre at y = 1, the door stands on the floor from y = 0 to y
  // = 2. Its kinematic body makes it an obstacle, while the static floor is not counted as one.
  const Entity door = scene.CreateEntity("Door", Transform{{0.0f, 1.0f, 0.0f}});
  scene.registry.Emplace<MeshRenderer>(door).parts.push_back({Mesh::MakeBox({1.0f, 1.0f, 0.1f}, 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(door, PhysicsBody{BodyType::Kinematic, BodyShape::Box});
  // Nothing has run a frame yet, so the world poses are computed by hand before the navigation is
  // built from the scene.
  scene.UpdateWorldTransforms();
  Navigation navigation;
  ASSERT_TRUE(navigation.Build(scene));
  ASSERT_EQ(navigation.ObstacleCount(), 1u);
  context.services.navigation = &navigation;
  Start();
  EXPECT_TRUE(Eval<bool>("render_stats().nav_obstacles == 1 and render_stats().nav_blocked == 1"));
  EXPECT_EQ(Eval<int>("render_stats().nav_carved"), 0);
  context.services.navigation = nullptr;
}

TEST_F(LuaGraphicsTest, LightMembersClampAndIgnoreWhatTheyCannotStore) {
  const Entity lamp = scene.CreateEntity("Lamp");
  scene.registry.Emplace<Light>(lamp);
  scene.CreateEntity("Plain");
  Start();
  // The angle is limited to 60 degrees and kept in radians, about 1.047. Energy and each colour
  // channel only have a lower limit: -1 becomes 0, but a red of 2 stays.
  ASSERT_FALSE(
      RunLua("lamp = find('Lamp') lamp.sun_angle = 90 lamp.light_energy = -1 lamp.light_color = vec3(2, -1, 0.5) "
             "lamp.light_shadows = false"));
  const Light& light = scene.registry.Get<Light>(lamp);
  EXPECT_NEAR(light.sunAngle, 60.0f * 0.017453292f, 1e-6f);
  EXPECT_NEAR(Eval<double>("lamp.sun_angle"), 60.0, 1e-4);
  EXPECT_EQ(light.intensity, 0.0f);
  EXPECT_EQ(light.color, glm::vec3(2.0f, 0.0f, 0.5f));
  EXPECT_FALSE(light.castShadows);
  ASSERT_FALSE(RunLua("lamp.light_energy = 0/0 lamp.sun_angle = 1/0 lamp.light_color = vec3(0/0, 1, 1)"));
  EXPECT_EQ(light.intensity, 0.0f);
  EXPECT_NEAR(light.sunAngle, 60.0f * 0.017453292f, 1e-6f);
  EXPECT_EQ(light.color, glm::vec3(2.0f, 0.0f, 0.5f));
  // The energy was already 0 and the angle already at its limit, so the three logged errors are
  // what show that non-finite values are refused rather than clamped.
  EXPECT_EQ(ErrorLines().size(), 3u);

  // Without a lamp: defaults, and writes are ignored.
  ASSERT_FALSE(RunLua("plain = find('Plain') plain.light_energy = 5"));
  EXPECT_TRUE(
      Eval<bool>("plain.light_energy == 0 and plain.light_color == vec3(0, 0, 0) and plain.light_shadows == false "
                 "and plain.sun_angle == 0"));
  // Assigning a wrong kind to a member raises, unlike a wrong kind inside a graphics table. Even
  // '5', which Lua arithmetic would convert, is not accepted.
  EXPECT_TRUE(RunLua("lamp.light_energy = '5'"));
  EXPECT_TRUE(RunLua("lamp.light_shadows = nil"));
  EXPECT_TRUE(RunLua("lamp.light_color = {1, 1, 1}"));
}

TEST_F(LuaGraphicsTest, SetMaterialTintsPrivateCopiesAndResetPutsTheOriginalsBack) {
  auto shared = std::make_shared<Material>();
  shared->baseColor = {0.5f, 0.5f, 0.5f, 1.0f};
  shared->emissive = {0.0f, 2.0f, 0.0f};
  shared->alphaMode = AlphaMode::Mask;
  const Entity crate = scene.CreateEntity("Crate");
  // The second part has no material on purpose: set_material must pass over it without creating
  // one.
  scene.registry.Emplace<MeshRenderer>(crate).parts = {{nullptr, shared}, {nullptr, nullptr}};
  const Entity lid = scene.CreateEntity("Lid");
  scene.registry.Emplace<Parent>(lid, Parent{crate});
  MeshLod lod;
  lod.parts = {{nullptr, shared}};
  // The lid has geometry only in a detail level and is a child of the crate, so it is tinted only
  // if the call covers both children and lods.
  scene.registry.Emplace<MeshRenderer>(lid).lods.push_back(lod);
  const Entity other = scene.CreateEntity("Other");
  scene.registry.Emplace<MeshRenderer>(other).parts = {{nullptr, shared}};
  Start();

  ASSERT_FALSE(RunLua("find('Crate'):set_material{color = vec3(1, 0, 0), strength = 3, alpha = 0.5}"));
  const auto& parts = scene.registry.Get<MeshRenderer>(crate).parts;
  ASSERT_NE(parts[0].material, shared);
  EXPECT_EQ(parts[0].material->baseColor, glm::vec4(1.0f, 0.0f, 0.0f, 0.5f));
  // The green glow of strength 2 is rescaled to strength 3, so (0, 2, 0) becomes (0, 3, 0).
  EXPECT_EQ(parts[0].material->emissive, glm::vec3(0.0f, 3.0f, 0.0f));  // hue kept
  EXPECT_EQ(parts[0].material->alphaMode, AlphaMode::Blend);
  EXPECT_EQ(parts[1].material, nullptr);
  const auto& lidPart = scene.registry.Get<MeshRenderer>(lid).lods[0].parts[0];
  EXPECT_NE(lidPart.material, shared);
  EXPECT_EQ(lidPart.material->baseColor.r, 1.0f);
  // The shared original and the entity that also uses it are untouched.
  EXPECT_EQ(shared->baseColor, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(other).parts[0].material, shared);
  const auto& saved = scene.registry.Get<MaterialOverride>(crate).savedMaterials;
  // One entry per part, the empty one included, so the saved list lines up with the parts when it
  // is put back.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], shared);

  // A second call works on the same copies; opaque alpha gives back the original's mode.
  const Material* copy = parts[0].material.get();
  // An emission without a strength is stored as given: the 3 from the first call is not applied
  // again.
  ASSERT_FALSE(RunLua("find('Crate'):set_material{alpha = 1, emission = vec3(0, 0, 1)}"));
  EXPECT_EQ(parts[0].material.get(), copy);
  EXPECT_EQ(copy->alphaMode, AlphaMode::Mask);
  EXPECT_EQ(copy->emissive, glm::vec3(0.0f, 0.0f, 1.0f));
  // Strength alone on black glow: white glow.
  ASSERT_FALSE(RunLua("find('Crate'):set_material{emission = vec3(0, 0, 0)} find('Crate'):set_material{strength = 2}"));
  EXPECT_EQ(copy->emissive, glm::vec3(2.0f));
  ASSERT_FALSE(RunLua("find('Crate'):set_material{color = vec3(0/0, 0, 0), alpha = 1/0}"));
  // One NaN channel rejects the whole colour, so red is still 1 from the first call. Colour and
  // alpha log one error each.
  EXPECT_EQ(copy->baseColor.r, 1.0f);
  EXPECT_EQ(ErrorLines().size(), 2u);

  ASSERT_FALSE(RunLua("find('Crate'):reset_material()"));
  // Pointer equality matters here: the part must share the original again, not hold a copy that
  // looks the same. The child is restored by the same call.
  EXPECT_EQ(parts[0].material, shared);
  EXPECT_EQ(lidPart.material, shared);
  EXPECT_FALSE(scene.registry.AllOf<MaterialOverride>(crate));
  EXPECT_FALSE(scene.registry.AllOf<MaterialOverride>(lid));
  ASSERT_FALSE(RunLua("find('Other'):reset_material()"));  // nothing saved: left alone
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(other).parts[0].material, shared);

  // The last call uses a dot instead of a colon, so the table arrives in the entity's place and
  // must raise.
  for (const char* call :
       {"find('Crate'):set_material()", "find('Crate'):set_material(5)", "find('Crate').set_material({})"}) {
    EXPECT_TRUE(RunLua(call)) << call;
  }
}

}  // namespace
}  // namespace qv
