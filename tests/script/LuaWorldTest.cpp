// The world and game functions as scripts call them: finding and spawning, interaction, time
// scale, random numbers, the screen, the camera, the game-flow requests and wrong arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Prepares entities, files and services in C++, calls the world functions from Lua, and checks the
// returned value, the scene or the context. Vectors change axes on the way: script (x, y, z) is
// engine (x, z, -y), so expected positions read from the registry look reordered. Game-flow calls
// only leave requests in the context, and the tests read them there. The camera is a member that
// the constructor wires into context.services; physics and navigation are locals of their tests,
// which set the service pointer and clear it again before the local goes away.
class LuaWorldTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaWorldTest() { context.services.camera = &camera; }
  /// The names of a Lua sequence of entities, joined with " ".
  std::string Names(const std::string& expression) {
    // The names are joined in list order, so comparing the text checks the order of the result as
    // well as its content.
    return Eval<std::string>(
        "(function(list) local n = {} for i, e in ipairs(list) do n[i] = e.name end "
        "return table.concat(n, ' ') end)(" +
        expression + ")");
  }
  Camera camera;
};

TEST_F(LuaWorldTest, FindTakesExactNamesBeforeDuplicatesAndFindAllSkipsTemplates) {
  scene.CreateEntity("Door.001");
  scene.CreateEntity("Coin");
  scene.CreateEntity("Coin.001");
  scene.CreateEntity("Coins");
  scene.CreateEntity("coin");
  // This name also contains 'Coin', so its absence from find_all comes from the Template component
  // alone.
  scene.registry.Emplace<Template>(scene.CreateEntity("CoinTemplate"));
  Start();
  // With no exact match, find accepts a numbered duplicate of the name. It does not accept just
  // any beginning: 'Door.0' finds nothing.
  EXPECT_EQ(Eval<std::string>("find('Door').name"), "Door.001");
  EXPECT_TRUE(Eval<bool>("find('Door.0') == nil"));
  EXPECT_TRUE(Eval<bool>("find('CoinTemplate') ~= nil"));  // find does not skip templates
  // Newest first, case-sensitive, no templates.
  EXPECT_EQ(Names("find_all('Coin')"), "Coins Coin.001 Coin");
  EXPECT_EQ(Names("find_all('')"), "coin Coins Coin.001 Coin Door.001");
  EXPECT_EQ(Names("find_all('Nothing')"), "");
  // An exact name wins as soon as one exists, so creating an entity can change what the same find
  // call gives.
  scene.CreateEntity("Door");
  EXPECT_EQ(Eval<std::string>("find('Door').name"), "Door");
}

TEST_F(LuaWorldTest, SpawnCopiesByNameOrEntityAndGivesNilWithoutASource) {
  scene.CreateEntity("Crate", Transform{{1.0f, 2.0f, 3.0f}});
  Start();
  EXPECT_TRUE(Eval<bool>("spawn('Nobody') == nil"));
  EXPECT_TRUE(Eval<bool>("spawn(nil) == nil and spawn(5) == nil"));
  // The first copy takes the given position, script (4, 5, 6) being engine (4, 6, -5). The second
  // gets no position and stays where its source, the first copy, stands.
  ASSERT_FALSE(RunLua("copy = spawn('Crate', vec3(4, 5, 6)) other = spawn(copy)"));
  EXPECT_EQ(Eval<std::string>("tostring(copy.name)"), "Crate");
  const Entity copy = Eval<Ent>("copy").entity;
  EXPECT_EQ(scene.registry.Get<Transform>(copy).position, glm::vec3(4.0f, 6.0f, -5.0f));
  EXPECT_EQ(scene.registry.Get<Transform>(Eval<Ent>("other").entity).position, glm::vec3(4.0f, 6.0f, -5.0f));
  // After the frame the script still holds its handle, but the entity is gone; spawn answers nil
  // for it instead of raising an error.
  ASSERT_FALSE(RunLua("copy:destroy()"));
  Frame();
  EXPECT_TRUE(Eval<bool>("spawn(copy) == nil"));
}

TEST_F(LuaWorldTest, NetworkedSpawnModelNamesThePathAsGivenAndMarksEveryPart) {
  test::TempDir folder;
  test::GltfWriter model;
  // Two separate nodes, so the spawned model has two parts to mark.
  model.AddNode({{"name", "Lid"}});
  model.AddNode({{"name", "Box"}});
  model.Write(folder / "props" / "crate.glb", test::GltfWriter::Form::Glb);
  // The script's model path is relative to the level folder, which here is the temporary one.
  scene.levelFolder = folder.Path().generic_string();
  Start();
  ASSERT_FALSE(RunLua("root = spawn_model('props/crate.glb', vec3(0, 0, 0), 90, true)"));
  const Entity root = Eval<Ent>("root").entity;
  const Replicated& replicated = scene.registry.Get<Replicated>(root);
  // The source keeps the path as the script wrote it, behind "model:", with no trace of the local
  // folder.
  EXPECT_EQ(replicated.source, "model:props/crate.glb");
  ASSERT_EQ(replicated.parts.size(), 2u);
  for (Entity part : replicated.parts) EXPECT_TRUE(scene.registry.Get<Replicated>(part).isPart);
  // A quarter turn about script +Z is one about engine +Y.
  const glm::quat r = scene.registry.Get<Transform>(root).rotation;
  // A quaternion holds half the angle: for 90 degrees both the sine and the cosine of 45 are
  // 0.7071.
  EXPECT_NEAR(r.y, 0.7071f, 1e-4f);
  EXPECT_NEAR(r.w, 0.7071f, 1e-4f);

  // A number in the position's place counts as no position; the heading is read third.
  ASSERT_FALSE(RunLua("plain = spawn_model('props/crate.glb', 90)"));
  const Entity plain = Eval<Ent>("plain").entity;
  EXPECT_EQ(scene.registry.Get<Transform>(plain).rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  // Without the fourth argument the model is not networked and gets no Replicated component.
  EXPECT_FALSE(scene.registry.AllOf<Replicated>(plain));
  // A missing file gives nil and no Lua error, so scripts have to check the result.
  EXPECT_TRUE(Eval<bool>("spawn_model('props/missing.glb') == nil"));
}

TEST_F(LuaWorldTest, TimeScaleIsClampedAndNonFiniteScalesAreRefused) {
  Start();
  // Each row starts from 0.5; a refused scale leaves it there.
  struct Row {
    const char* scale;
    float stored;
  } rows[] = {{"10", 4.0f},  {"0", 0.02f},  {"1", 1.0f},   {"0.25", 0.25f},
              {"-3", 0.02f}, {"0/0", 0.5f}, {"1/0", 0.5f}, {"-1/0", 0.5f}};
  // Finite scales are clamped to 0.02..4, so 10 gives 4 and -3 gives 0.02. Infinity is not taken
  // for a very large scale: it is refused like NaN, and these three rows account for the three
  // error lines below.
  for (const auto& row : rows) {
    context.level.timeScale = 0.5f;
    ASSERT_FALSE(RunLua(std::string("set_time_scale(") + row.scale + ")")) << row.scale;
    EXPECT_EQ(context.level.timeScale, row.stored) << row.scale;
    EXPECT_EQ(Eval<float>("time_scale()"), row.stored) << row.scale;
  }
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Script set_time_scale: the time scale must be a finite number; ignored");
}

TEST_F(LuaWorldTest, RandomStaysInsideItsBoundsAndNeverReturnsTheUpperOne) {
  Start();
  // A single number is the upper bound, with 0 below it. An argument that is not a number counts
  // as absent, so random('x', 3) behaves like random(0, 3).
  struct Row {
    const char* call;
    double lo, hi;  // the value lies in [lo, hi), or in (hi, lo] when hi < lo
  } rows[] = {
      {"random()", 0, 1},       {"random(6)", 0, 6},
      {"random(2, 4)", 2, 4},   {"random(nil, 5)", 0, 5},
      {"random('x')", 0, 1},    {"random('x', 3)", 0, 3},
      {"random(5, 2)", 5, 2},   {"random(1e7, 1e7 + 1)", 1e7, 1e7 + 1},
      {"random(-1, 0)", -1, 0},
  };
  for (const auto& row : rows) {
    // Enough draws that a result rounding up onto the bound would show (about half of them do
    // for 1e7 .. 1e7 + 1 without the rule).
    const std::string loop =
        "local lo, hi = math.huge, -math.huge for i = 1, 2000 do local v = " + std::string(row.call) +
        " lo = math.min(lo, v) hi = math.max(hi, v) end return lo, hi";
    auto result = Lua().safe_script(loop, sol::script_pass_on_error);
    ASSERT_TRUE(result.valid()) << row.call;
    // The chunk returns its smallest and largest draw as two results.
    const double low = result.get<double>(0), high = result.get<double>(1);
    // The bound left out is the second argument, whichever is larger: random(5, 2) can give 5 but
    // not 2.
    if (row.lo <= row.hi) {
      EXPECT_GE(low, row.lo) << row.call;
      EXPECT_LT(high, row.hi) << row.call;
    } else {
      EXPECT_GT(low, row.hi) << row.call;
      EXPECT_LE(high, row.lo) << row.call;
    }
  }
  // Fractional: no integer form.
  EXPECT_TRUE(Eval<bool>("math.type(random(1, 6)) == 'float'"));
}

TEST_F(LuaWorldTest, UseClimbsToTheScriptedAncestorAndStopsOnACycle) {
  // The hook writes through _G so that Global can read the value from outside the script.
  const Entity door =
      AddScript("Door", "function on_interact(self, player) _G.used = self.name .. ' by ' .. tostring(player) end");
  const Entity handle = scene.CreateEntity("Handle");
  // Only the door has a script; the knob reaches it through the handle, two parents up.
  scene.registry.Emplace<Parent>(handle, Parent{door});
  const Entity knob = scene.CreateEntity("Knob");
  scene.registry.Emplace<Parent>(knob, Parent{handle});
  const Entity loose = scene.CreateEntity("Loose");
  // Two entities whose parents point at each other: the climb must end.
  const Entity a = scene.CreateEntity("A");
  const Entity b = scene.CreateEntity("B");
  scene.registry.Emplace<Parent>(a, Parent{b});
  scene.registry.Emplace<Parent>(b, Parent{a});
  const Entity broken = AddScript("Broken", "function on_interact() error('stuck') end");
  Start();
  EXPECT_TRUE(Eval<bool>("use(find('Knob'))"));
  // The hook's self is the door that owns the script, not the knob that was used. No player is set
  // in this test, so the second argument is nil.
  EXPECT_EQ(Global<std::string>("used"), "Door by nil");
  EXPECT_FALSE(Eval<bool>("use(find('Loose'))"));
  EXPECT_FALSE(Eval<bool>("use(find('A'))"));
  // The failing hook stops its script, and the script still counts as usable.
  EXPECT_TRUE(Eval<bool>("use(find('Broken'))"));
  EXPECT_TRUE(Eval<bool>("use(find('Broken'))"));
  // Two uses give one error: the hook is not run again once its script has stopped.
  EXPECT_EQ(ErrorLines().size(), 1u);
  (void)loose;
  (void)broken;
  (void)knob;
}

TEST_F(LuaWorldTest, RaycastReportsTheHitInScriptSpaceAndGrabTakesOnlyDynamicBodies) {
  const Entity floor =
      scene.CreateEntity("Floor", Transform{{0.0f, -0.5f, 0.0f}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
  scene.registry.Emplace<Sprite>(floor);
  scene.registry.Emplace<PhysicsBody>(floor, PhysicsBody{BodyType::Static, BodyShape::Box});
  Start();
  EXPECT_TRUE(Eval<bool>("raycast(vec3(0, 0, 10), vec3(0, 0, -1)) == nil"));  // no physics world
  PhysicsWorld physics;
  context.services.physics = &physics;
  scene.UpdateWorldTransforms();
  physics.StartLevel(scene);
  // The direction has length 3 on purpose: the distance checked below is still in world units, so
  // the direction's length must not scale it.
  ASSERT_FALSE(RunLua("hit = raycast(vec3(0, 0, 10), vec3(0, 0, -3))"));
  EXPECT_EQ(Eval<std::string>("hit.entity.name"), "Floor");
  const glm::vec3 normal = Eval<glm::vec3>("hit.normal");
  EXPECT_NEAR(normal.z, 1.0f, 1e-4f);
  const glm::vec3 point = Eval<glm::vec3>("hit.point");
  EXPECT_NEAR(point.x, 0.0f, 1e-4f);
  EXPECT_NEAR(point.y, 0.0f, 1e-4f);
  // Derived from the reported point, so the check does not depend on how high the floor's top
  // lies.
  EXPECT_NEAR(Eval<float>("hit.distance"), 10.0f - point.z, 1e-3f);
  // The ray starts 10 above the floor's level, so a limit of 5 ends it in the air.
  EXPECT_TRUE(Eval<bool>("raycast(vec3(0, 0, 10), vec3(0, 0, -1), 5) == nil"));
  EXPECT_TRUE(Eval<bool>("raycast(vec3(0, 0, 10), vec3(0, 0, 1)) == nil"));
  EXPECT_FALSE(Eval<bool>("grab(find('Floor'))"));  // static
  // Dropping with nothing held is allowed.
  EXPECT_FALSE(RunLua("drop()"));
  EXPECT_TRUE(RunLua("raycast(vec3(0, 0, 0))"));
  EXPECT_TRUE(RunLua("raycast({0, 0, 0}, vec3(0, 0, 1))"));
  EXPECT_TRUE(RunLua("grab('Floor')"));
  // The context outlives the local physics world, so the pointer must not stay behind.
  context.services.physics = nullptr;
}

// A 20 m floor (script space: x right, y forward, z up) holds every answer; off it, and without a
// navigation mesh, the answers are the neutral ones.
TEST_F(LuaWorldTest, NavigationQueriesAnswerInScriptSpaceAndAreNeutralWithoutAMesh) {
  // Switched off before the box mesh is made, so that building it needs no GL objects.
  SetGlObjectsEnabled(false);
  const Entity floor = scene.CreateEntity("Floor", Transform{{0.0f, -0.5f, 0.0f}});
  // The sizes are half extents: 10 each way makes the 20 m floor, and 0.5 around a centre at -0.5
  // puts its top at height 0.
  scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({10.0f, 0.5f, 10.0f}, 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor, PhysicsBody{BodyType::Static, BodyShape::Box});
  Start();
  // The neutral path is an empty list, not nil, so scripts can take its length without a check;
  // the point queries answer nil.
  EXPECT_TRUE(Eval<bool>("#find_path(vec3(0, 0, 0), vec3(1, 1, 0)) == 0"));  // no navigation
  EXPECT_TRUE(Eval<bool>("random_point() == nil and nearest_point(vec3(0, 0, 0)) == nil"));
  Navigation navigation;
  scene.UpdateWorldTransforms();
  ASSERT_TRUE(navigation.Build(scene));
  context.services.navigation = &navigation;
  // The target's x and y differ, so swapped axes would show in the end point.
  ASSERT_FALSE(RunLua("path = find_path(vec3(-5, -5, 0), vec3(5, 6, 0))"));
  ASSERT_GE(Eval<int>("#path"), 2);
  const glm::vec3 end = Eval<glm::vec3>("path[#path]");
  EXPECT_NEAR(end.x, 5.0f, 0.3f);
  EXPECT_NEAR(end.y, 6.0f, 0.3f);  // engine -z is script y
  EXPECT_NEAR(end.z, 0.0f, 0.5f);
  // The query point floats 1 m above the floor and the answer comes down onto the mesh.
  const glm::vec3 nearest = Eval<glm::vec3>("nearest_point(vec3(2, 3, 1))");
  EXPECT_NEAR(nearest.x, 2.0f, 0.3f);
  EXPECT_NEAR(nearest.y, 3.0f, 0.3f);
  EXPECT_NEAR(nearest.z, 0.0f, 0.5f);
  // The check holds the point to the floor's 10 m half width, not to the 3 m radius.
  const glm::vec3 near = Eval<glm::vec3>("random_point(vec3(0, 0, 0), 3)");
  EXPECT_LE(std::abs(near.x), 10.0f);
  EXPECT_LE(std::abs(near.y), 10.0f);
  EXPECT_TRUE(Eval<bool>("random_point() ~= nil"));
  EXPECT_TRUE(Eval<bool>("nearest_point(vec3(500, 500, 0)) == nil"));  // far off the mesh
  EXPECT_TRUE(Eval<bool>("#find_path(vec3(0/0, 0, 0), vec3(1, 1, 0)) == 0"));
  EXPECT_TRUE(RunLua("find_path({0, 0, 0}, vec3(1, 1, 0))"));  // wrong kinds are Lua errors
  EXPECT_TRUE(RunLua("nearest_point('here')"));
  EXPECT_FALSE(RunLua("random_point(vec3(0, 0, 0), 'far')"));  // an optional of another kind is absent
  // The navigation object is a local too, so the context lets go of it first.
  context.services.navigation = nullptr;
}

TEST_F(LuaWorldTest, ScreenColorReadsBottomUpRowsAndClampsBeforeConverting) {
  Start();
  EXPECT_TRUE(Eval<bool>("screen_color(0.5, 0.5) == nil"));  // nothing captured yet
  // 2 x 2 pixels, bottom row first: bottom-left red, bottom-right green, top-left blue, top-right white.
  context.captureSize = {2, 2};
  context.capturePixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  // (0, 0) is the top left of the screen while the pixels start with the bottom row, so the rows
  // are flipped: (0, 0) reads the blue third pixel. 0.99 of 2 pixels is 1.98, which is column 1.
  // Coordinates outside the screen go to the nearest edge and NaN to 0. Clamping has to come
  // before the change to integers, because converting a value like 1e30 to an int is undefined in
  // C++.
  struct Row {
    const char* at;
    glm::vec3 colour;
  } rows[] = {
      {"0, 0", {0, 0, 1}},     {"2, -1", {1, 1, 1}},       {"0, 1", {1, 0, 0}},      {"0.99, 0.99", {0, 1, 0}},
      {"0/0, 0/0", {0, 0, 1}}, {"1e30, -1e30", {1, 1, 1}}, {"-1/0, 1/0", {1, 0, 0}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Eval<glm::vec3>(std::string("screen_color(") + row.at + ")"), row.colour) << row.at;
  }
  ASSERT_FALSE(RunLua("capture_screen()"));
  // The call only asks for a capture; the pixels are not touched here.
  EXPECT_TRUE(context.requests.capture);
}

TEST_F(LuaWorldTest, ScreenshotPathsStayInsideTheGameFolder) {
  Start();
  ASSERT_FALSE(RunLua("screenshot('shots/one.png')"));
  EXPECT_EQ(context.requests.screenshot, "shots/one.png");
  for (const char* path :
       {"/tmp/evil.png", "../evil.png", "shots/../../evil.png", "C:/evil.png", "\\\\server\\x.png"}) {
    // Cleared each time, so a path left from an earlier call cannot hide a wrong write.
    context.requests.screenshot.clear();
    // Lua's long brackets keep backslashes as they are. In a quoted string the "\x." of the server
    // path would be a bad escape, and the call would fail for that reason instead of for its path.
    EXPECT_TRUE(RunLua(std::string("screenshot([[") + path + "]])")) << path;
    EXPECT_EQ(context.requests.screenshot, "") << path;
  }
}

TEST_F(LuaWorldTest, CameraCheckpointAndGameFlowRequests) {
  const Entity player = scene.CreateEntity("Player", Transform{{1.0f, 2.0f, 3.0f}});
  context.playerEntity = player;
  scene.levelName = "level1";
  Start();
  // Script heading 90 arrives as camera yaw -180, while the pitch passes through unchanged.
  ASSERT_FALSE(RunLua("look(90, 30)"));
  EXPECT_EQ(camera.yaw, -180.0f);
  EXPECT_EQ(camera.pitch, 30.0f);
  // One bad angle refuses both: the good pitch of 10 is not applied either.
  ASSERT_FALSE(RunLua("look(0/0, 10) look(10, 1/0)"));  // refused: the camera keeps its view
  EXPECT_EQ(camera.yaw, -180.0f);
  EXPECT_EQ(camera.pitch, 30.0f);

  // Without a position the checkpoint is where the player stands, already in engine axes; a given
  // vec3 is converted, so script (1, 2, 3) is stored as (1, 3, -2).
  ASSERT_FALSE(RunLua("set_checkpoint()"));
  EXPECT_TRUE(context.checkpointSet);
  EXPECT_EQ(context.checkpointPosition, glm::vec3(1.0f, 2.0f, 3.0f));
  ASSERT_FALSE(RunLua("set_checkpoint(vec3(1, 2, 3))"));
  EXPECT_EQ(context.checkpointPosition, glm::vec3(1.0f, 3.0f, -2.0f));
  ASSERT_FALSE(RunLua("set_checkpoint(vec3(0/0, 0, 0))"));
  EXPECT_EQ(context.checkpointPosition, glm::vec3(1.0f, 3.0f, -2.0f));

  // Only true itself opens the settings; 'yes' is not a boolean and counts as absent.
  struct Row {
    const char* call;
    MenuRequest menu;
  } pauses[] = {{"pause_game()", MenuRequest::Pause},
                {"pause_game(false)", MenuRequest::Pause},
                {"pause_game(true)", MenuRequest::Settings},
                {"pause_game('yes')", MenuRequest::Pause}};
  for (const auto& row : pauses) {
    // Reset for each row, because three of the four expect the same request.
    context.requests.menu = MenuRequest::None;
    ASSERT_FALSE(RunLua(row.call));
    EXPECT_EQ(context.requests.menu, row.menu) << row.call;
  }
  ASSERT_FALSE(RunLua("pause_enabled(false) respawn() restart() quit() load_level('level2.glb', 'Gate')"));
  EXPECT_FALSE(context.level.pauseAllowed);
  EXPECT_TRUE(context.requests.respawn && context.requests.restart && context.requests.quit);
  EXPECT_EQ(context.requests.level, "level2.glb");
  EXPECT_EQ(context.spawnName, "Gate");
  // Leaving out the spawn name clears the old one, so 'Gate' cannot carry over into the next
  // level.
  ASSERT_FALSE(RunLua("load_level('level3.glb')"));
  EXPECT_EQ(context.spawnName, "");
  EXPECT_EQ(Eval<std::string>("level_name()"), "level1");
  EXPECT_TRUE(Eval<bool>("looking_at() == nil"));
  // looking_at reports the focus entity stored in the context, so the test can set it without
  // casting a ray.
  context.level.focusEntity = player;
  EXPECT_EQ(Eval<std::string>("looking_at().name"), "Player");
  EXPECT_EQ(ErrorLines().size(), 3u);  // the three non-finite refusals
}

TEST_F(LuaWorldTest, WrongKindsAreLuaErrorsAndNeverCrash) {
  scene.CreateEntity("Crate");
  Start();
  // Required arguments are strict: numeric strings are not converted, and nil is no boolean.
  // find:name() fails in Lua itself, because a function has no fields to index.
  for (const char* call : {
           "find(5)",
           "find()",
           "find_all({})",
           "spawn_model(5)",
           "set_time_scale('2')",
           "set_time_scale()",
           "use('Crate')",
           "use(nil)",
           "use(vec3(0, 0, 0))",
           "play_sound(5)",
           "play_music()",
           "screenshot(nil)",
           "screen_color('0.5', 0.5)",
           "look(0)",
           "look('0', 0)",
           "pause_enabled(nil)",
           "pause_enabled(1)",
           "load_level(7)",
           "after('1', print)",
           "after(1, 5)",
           "find:name()",
           "spawn_model({}, vec3(0, 0, 0))",
       }) {
    EXPECT_TRUE(RunLua(call)) << call;
  }
  // Optional arguments of another kind count as absent.
  for (const char* call : {"play_sound('a.wav', vec3(1, 2, 3))", "play_music('a.ogg', 'loud', {})", "stop_music('x')",
                           "set_checkpoint('here')", "load_level('x.glb', 5)"}) {
    // This leniency covers optional arguments only: load_level('x.glb', 5) goes through without a
    // spawn name, while load_level(7) above is an error.
    EXPECT_FALSE(RunLua(call)) << call;
  }
}

}  // namespace
}  // namespace qv
