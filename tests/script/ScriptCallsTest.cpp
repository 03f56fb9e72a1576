// Calls from the rest of the program into the scripts: triggers, the use action and its prompt,
// named functions, network events, and the trees multiplayer and streaming add and remove.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scene/import/GltfImporter.h"
#include "sim/PhysicsWorld.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Scripts here report what happened by appending to one list, which has to live in _G because a
// plain assignment in a script stays in that script's own environment. Reading needs no prefix,
// since a name missing from the environment is looked up in _G.
class ScriptCallsTest : public ::testing::Test, public ScriptFixture {
 protected:
  /// Everything scripts appended to the shared list `trace`, joined with " ".
  std::string Trace() { return Eval<std::string>("table.concat(_G.trace or {}, ' ')"); }
  static constexpr const char* kTrace = "_G.trace = _G.trace or {}\n";
};

TEST_F(ScriptCallsTest, TriggersCallOnlyTheSensorsOwnScript) {
  const std::string hooks = std::string(kTrace) +
                            "function on_trigger_enter(self, other) table.insert(trace, self.name .. '+' .. "
                            "tostring(other and other.name)) end\n"
                            "function on_trigger_exit(self, other) table.insert(trace, self.name .. '-' .. "
                            "tostring(other and other.name)) end\n";
  // The parent and the ball carry the same hooks as the sensor, so a call passed up the tree or
  // made to the other party would show in the trace.
  const Entity parent = AddScript("Parent", hooks);
  const Entity sensor = AddScript("Sensor", hooks, parent);
  const Entity ball = AddScript("Ball", hooks);
  const Entity plain = scene.CreateEntity("Plain");
  const Entity broken = AddScript("Broken", std::string(kTrace) + "function on_trigger_enter() error('no') end\n");
  Start();

  // The last field picks the hook: true calls on_trigger_enter, false calls on_trigger_exit.
  scripts.OnTrigger({sensor, ball, true});
  // A null entity reaches the script as nil, which the hook records as "Sensor-nil". This is the
  // case where the other party no longer exists.
  scripts.OnTrigger({sensor, kNullEntity, false});
  scripts.OnTrigger({plain, ball, true});   // no script: nothing
  scripts.OnTrigger({broken, ball, true});  // fails once
  scripts.OnTrigger({broken, ball, true});  // and is not called again
  EXPECT_EQ(Trace(), "Sensor+Ball Sensor-nil");
  // Two events went to the broken script but only one error was logged: the first failure marks
  // the instance as failed, and failed instances are passed over.
  EXPECT_EQ(ErrorLines().size(), 1u);
  EXPECT_TRUE(Impl().FindInstance(broken)->failed);

  scripts.EndLevel();
  scripts.OnTrigger({sensor, ball, true});  // not running: harmless
}

TEST_F(ScriptCallsTest, InteractPromptRules) {
  // Having an on_interact hook decides the result; the prompt only supplies the text. A prompt
  // that isn't a string, or whose lookup raises an error, falls back to "Use". A script that
  // failed in on_start offers no interaction even though its hook is defined.
  struct Row {
    const char* source;
    bool result;
    const char* prompt;
  } rows[] = {
      {"function on_interact() end", true, "Use"},
      {"prompt = 'Open' function on_interact() end", true, "Open"},
      {"prompt = 5 function on_interact() end", true, "Use"},
      {"_G.prompt = 'From globals' function on_interact() end", true, "From globals"},
      {"prompt = 'Open'", false, ""},
      {"setmetatable(_G, {__index = function(_, k) if k == 'prompt' then error('strict') end end})\n"
       "function on_interact() end",
       true, "Use"},
      {"function on_start() error('broken') end function on_interact() end", false, ""},
  };
  for (const auto& row : rows) {
    // Some rows change _G or its metatable, so each row gets a level of its own.
    ScriptFixture level;
    const Entity door = level.AddScript("Door", row.source);
    level.Start();
    std::string prompt;
    EXPECT_EQ(level.scripts.InteractPrompt(door, &prompt), row.result) << row.source;
    EXPECT_EQ(prompt, row.prompt) << row.source;
    // The text is optional; a caller may pass null just to ask whether the entity can be used.
    EXPECT_EQ(level.scripts.InteractPrompt(door, nullptr), row.result) << row.source;
  }
  ScriptFixture idle;
  const Entity door = idle.AddScript("Door", "function on_interact() end");
  EXPECT_FALSE(idle.scripts.InteractPrompt(door, nullptr));  // scripting not running
  EXPECT_FALSE(idle.scripts.InteractPrompt(kNullEntity, nullptr));
}

TEST_F(ScriptCallsTest, InteractCallsTheHookWithThePlayerThenDestroysWhatWasQueued) {
  context.playerEntity = scene.CreateEntity("Hero");
  const Entity door = AddScript(
      "Door", std::string(kTrace) +
                  "function on_interact(self, player) table.insert(trace, self.name .. ' by ' .. player.name)\n"
                  "  self:destroy() end\n");
  const Entity crate = scene.CreateEntity("Crate");
  AddTestScript("t.lua", "");
  Start();
  scripts.Interact(door);
  EXPECT_EQ(Trace(), "Door by Hero");
  // destroy() only queues the entity, so the hook can go on using self. The queue is emptied
  // before Interact returns.
  EXPECT_FALSE(scene.registry.Valid(door));

  // A queued destroy goes with the next interaction, also one that calls no hook.
  Lua()["crate"] = Ent{crate};
  Lua().safe_script("crate:destroy()");
  EXPECT_TRUE(scene.registry.Valid(crate));
  scripts.Interact(kNullEntity);
  EXPECT_FALSE(scene.registry.Valid(crate));
}

TEST_F(ScriptCallsTest, CallFunctionReportsButKeepsTheScriptAlive) {
  const Entity vase = AddScript(
      "Vase", std::string(kTrace) +
                  "function on_break(self) table.insert(trace, 'break ' .. self.name) error('shattered') end\n"
                  "function on_interact() table.insert(trace, 'used') end\n");
  Start();
  // An error here is logged but doesn't mark the script as failed, unlike one raised in a trigger
  // hook. The Interact call below shows that the script still answers.
  scripts.CallFunction(vase, "on_break");
  scripts.CallFunction(vase, "missing");  // nil: nothing, no error
  scripts.Interact(vase);
  EXPECT_EQ(Trace(), "break Vase used");
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Script Vase: Vase:2: shattered", 0), 0u) << errors[0];
  EXPECT_FALSE(Impl().FindInstance(vase)->failed);
}

TEST_F(ScriptCallsTest, FireEventArgumentShapes) {
  struct Row {
    // An array is spread into separate arguments and an object into its values in key order, so
    // {"b": 2, "a": 1} arrives as 1 2. null on its own gives no argument, but inside an array it
    // holds its place as nil. 18446744073709551615 is 2^64 - 1, which doesn't fit Lua's signed
    // 64-bit integer and wraps to -1, while 2.0 stays a float.
    const char* json;
    const char* scene;   // what the scene script received
    const char* entity;  // what an entity script received (self first)
  } rows[] = {
      {"[]", "", "Box"},
      {"[1, \"a\", true]", "1 a true", "Box 1 a true"},
      {R"({"b": 2, "a": 1})", "1 2", "Box 1 2"},
      {"null", "", "Box"},
      {"5", "5", "Box 5"},
      {"\"text\"", "text", "Box text"},
      {"[null, 2]", "nil 2", "Box nil 2"},
      {"[2.0, 18446744073709551615]", "2.0 -1", "Box 2.0 -1"},
      {"{}", "", "Box"},
  };
  // select('#', ...) counts nil arguments too, which the length of a table built from them would
  // not do reliably. Userdata is recorded by name, so self shows up as Box.
  const char* recorder =
      "function on_ping(...) local parts = {}\n"
      "  for i = 1, select('#', ...) do local v = select(i, ...)\n"
      "    parts[#parts + 1] = (type(v) == 'userdata' and v.name) or tostring(v) end\n"
      "  _G.got[NAME] = table.concat(parts, ' ') end\n";
  for (const auto& row : rows) {
    ScriptFixture level;
    // NAME stays in each script's own environment while got is shared through _G, so the same
    // recorder fills two separate entries.
    level.scene.sceneScript = std::string("_G.got = {} NAME = 'scene' ") + recorder;
    level.AddScript("Box", std::string("NAME = 'entity' ") + recorder);
    level.Start();
    level.scripts.FireEvent("on_ping", nlohmann::json::parse(row.json));
    EXPECT_EQ(level.Eval<std::string>("got.scene"), row.scene) << row.json;
    EXPECT_EQ(level.Eval<std::string>("got.entity"), row.entity) << row.json;
  }
}

TEST_F(ScriptCallsTest, FireEventSkipsFailedAndDeadScriptsAndSharesOneTable) {
  // This handler and the one in b.lua keep the very table they were given, so rawequal can show
  // that one event builds one table for all its receivers. A change made by one handler is
  // therefore seen by those called after it.
  AddTestScript("a.lua", "function on_message(t) _G.a = t end");
  AddTestScript("quiet.lua", "x = 1");  // no handler: skipped without error
  AddTestScript("bad.lua", "calls = 0 function on_message() calls = calls + 1 error('bad') end");
  const Entity gone = AddScript("Gone", "function on_message() _G.gone_called = true end");
  AddTestScript("b.lua", "function on_message(t) _G.b = t end");
  Start();
  // The entity goes before the first event, so its handler must not run at all.
  Impl().DestroyTree(gone);
  scripts.FireEvent("on_message", nlohmann::json::parse(R"([{"k": 1}])"));
  scripts.FireEvent("on_message", nlohmann::json::parse(R"([{"k": 2}])"));
  // b.lua was added after bad.lua, so this also shows that a failing handler doesn't keep the
  // event from the others. The value 2 comes from the second event.
  EXPECT_TRUE(Eval<bool>("rawequal(a, b) and a.k == 2"));
  EXPECT_TRUE(Eval<bool>("_G.gone_called == nil"));
  // Index 2 is bad.lua, the third test script added. Its count stays at 1 after two events because
  // the first error retired it.
  EXPECT_EQ(Impl().instances[2].environment["calls"].get<int>(), 1);
  EXPECT_EQ(ErrorLines().size(), 1u);
  scripts.EndLevel();
  scripts.FireEvent("on_message", nlohmann::json::array());  // not running: nothing
}

TEST_F(ScriptCallsTest, DestroyEntityOnlyWhileRunning) {
  const Entity parent = AddScript("Parent", "function on_update() end");
  const Entity child = AddScript("Child", "function on_update() end", parent);
  // Before Start() the request is ignored, so the entity must survive it.
  scripts.DestroyEntity(parent);
  EXPECT_TRUE(scene.registry.Valid(parent));
  Start();
  // The pointers are taken first because destroying clears the entity in each instance, after
  // which it can no longer be found by entity. The instances themselves stay in place, marked as
  // failed, so the pointers can still be read.
  ScriptInstance* parentScript = Impl().FindInstance(parent);
  ScriptInstance* childScript = Impl().FindInstance(child);
  scripts.DestroyEntity(parent);
  EXPECT_FALSE(scene.registry.Valid(parent));
  EXPECT_FALSE(scene.registry.Valid(child));
  EXPECT_TRUE(parentScript->failed && childScript->failed);
  EXPECT_TRUE(IsNull(parentScript->entity) && IsNull(childScript->entity));
}

TEST_F(ScriptCallsTest, ReplicatedCloneTakesTheNetworkPose) {
  PhysicsWorld physics;
  context.services.physics = &physics;
  // The scale of 2 is there to be inherited: the network supplies only position and rotation, and
  // the clone must take the rest from the original.
  const Entity crate = scene.CreateEntity("Crate", Transform{{0, 5, 0}, glm::quat(1, 0, 0, 0), glm::vec3(2.0f)});
  scene.registry.Emplace<Sprite>(crate);
  scene.registry.Emplace<PhysicsBody>(crate, PhysicsBody{BodyType::Dynamic, BodyShape::Box});
  scene.registry.Emplace<Script>(crate,
                                 Script{"crate.lua", "function on_start(self) _G.started = (_G.started or 0) + 1 end"});
  scene.UpdateWorldTransforms();
  physics.StartLevel(scene);

  EXPECT_TRUE(IsNull(scripts.SpawnReplicatedClone("Crate", {1, 2, 3}, glm::quat(1, 0, 0, 0))));  // not running
  Start();
  EXPECT_TRUE(IsNull(scripts.SpawnReplicatedClone("Nothing", {1, 2, 3}, glm::quat(1, 0, 0, 0))));
  const glm::quat turn = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
  const Entity clone = scripts.SpawnReplicatedClone("Crate", {1, 2, 3}, turn);
  ASSERT_FALSE(IsNull(clone));
  const Transform& pose = scene.registry.Get<Transform>(clone);
  EXPECT_EQ(pose.position, glm::vec3(1, 2, 3));
  EXPECT_EQ(pose.rotation, turn);
  EXPECT_EQ(pose.scale, glm::vec3(2.0f));
  // One start comes from the crate when the level began and one from the clone, so the clone's
  // script has already started when the spawn call returns.
  EXPECT_EQ(Eval<int>("started"), 2);
  ASSERT_TRUE(physics.IsDynamic(clone));
  CharacterInput input;
  physics.Step(kFixedStep, scene, input);  // the body starts where the network put it
  EXPECT_NEAR(scene.registry.Get<Transform>(clone).position.x, 1.0f, 1e-3f);
  // Height gets more tolerance than x because a dynamic body can fall slightly in one step. A body
  // left at the original's pose would show up clearly, near 5 instead of 2.
  EXPECT_NEAR(scene.registry.Get<Transform>(clone).position.y, 2.0f, 0.01f);
  EXPECT_NEAR(scene.registry.Get<Transform>(crate).position.y, 5.0f, 0.01f);
}

TEST_F(ScriptCallsTest, ReplicatedModelsComeOnlyFromInsideTheLevelFolder) {
  test::TempDir dir;
  test::GltfWriter model;
  const int chair = model.AddNode({{"name", "Seat"}});
  model.AddNode({{"name", "Leg"}}, false);
  // Index 1 is Leg, the second node added, which makes it a child of Seat.
  model.doc["nodes"][chair]["children"] = {1};
  model.Write(dir / "props" / "chair.glb", test::GltfWriter::Form::Glb);
  scene.levelFolder = dir.Path().string();
  Start();

  // The form of the path decides, not where it leads. The full path of the existing chair.glb is
  // refused, and so is props\..\chair.glb, which would never leave the folder. Backslashes and
  // drive letters count on every platform, including C:chair.glb, which is relative to the current
  // folder of that drive.
  const std::string refused[] = {"../chair.glb",
                                 "props/../../x.glb",
                                 "props\\..\\chair.glb",
                                 "/etc/passwd",
                                 (dir / "props" / "chair.glb").string(),
                                 "C:\\chair.glb",
                                 "C:chair.glb",
                                 ""};
  for (const std::string& path : refused) {
    const std::size_t before = scene.registry.Size();
    EXPECT_TRUE(IsNull(scripts.SpawnReplicatedModel(path, {}, glm::quat(1, 0, 0, 0), nullptr))) << path;
    // A refused path must not leave an empty root entity behind.
    EXPECT_EQ(scene.registry.Size(), before) << path;
  }
  EXPECT_NE(log.Text().find("Ignored model ../chair.glb from the network"), std::string::npos);

  std::vector<Entity> parts;
  // The root is named after the file without its extension. parts receives only the model's
  // top-level nodes, so Seat is listed and its child Leg is not.
  const Entity root = scripts.SpawnReplicatedModel("props/chair.glb", {4, 0, 0}, glm::quat(1, 0, 0, 0), &parts);
  ASSERT_FALSE(IsNull(root));
  EXPECT_EQ(scene.registry.Get<NameComponent>(root).name, "chair");
  EXPECT_EQ(scene.registry.Get<Transform>(root).position, glm::vec3(4, 0, 0));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(scene.registry.Get<NameComponent>(parts[0]).name, "Seat");
  // parts still holds Seat from the call before, so this shows that a failed load clears the list
  // and leaves no stale entities in it.
  EXPECT_TRUE(IsNull(scripts.SpawnReplicatedModel("props/missing.glb", {}, glm::quat(1, 0, 0, 0), &parts)));
  EXPECT_TRUE(parts.empty());
}

TEST_F(ScriptCallsTest, StreamedCellsAttachOnlyWhileRunning) {
  test::TempDir dir;
  test::GltfWriter cell;
  cell.AddNode({{"name", "Rock"}});
  const auto path = cell.Write(dir / "cell.glb", test::GltfWriter::Form::Glb).string();
  auto prepared = PrepareGltf(path);
  ASSERT_TRUE(prepared);
  const std::size_t before = scene.registry.Size();
  // The refusal must also leave the prepared model intact, because the same one is attached after
  // Start().
  EXPECT_TRUE(IsNull(scripts.AttachStreamedCell(*prepared, "Cell 0 0")));
  EXPECT_EQ(scene.registry.Size(), before);

  Start();
  const Entity root = scripts.AttachStreamedCell(*prepared, "Cell 0 0");
  ASSERT_FALSE(IsNull(root));
  EXPECT_EQ(scene.registry.Get<NameComponent>(root).name, "Cell 0 0");
  EXPECT_FALSE(IsNull(scene.FindEntity("Rock")));

  test::GltfWriter empty;
  auto nothing = PrepareGltf(empty.Write(dir / "empty.glb", test::GltfWriter::Form::Glb).string());
  // A file without nodes may be rejected while it is prepared, and that is fine too. Only if it
  // gets through does attaching have to return null and undo its root.
  if (nothing) {
    const std::size_t count = scene.registry.Size();
    EXPECT_TRUE(IsNull(scripts.AttachStreamedCell(*nothing, "Cell 1 0")));
    EXPECT_EQ(scene.registry.Size(), count);  // the root went again
  }
}

}  // namespace
}  // namespace qv
