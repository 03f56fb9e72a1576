// The script system's lifecycle, instances, hooks, errors, timers and deferred destruction,
// driven through real Lua scripts on a small scene.
#include <gtest/gtest.h>

#include "sim/PhysicsWorld.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Tests add their scripts and entities first, since Start() loads what is there at that moment.
// Frame() then advances the game by 0.1 s, and results are read back through Lua globals, the log
// or the instances.
class ScriptSystemTest : public ::testing::Test, public ScriptFixture {};

// Every script records "<name>:<event>" in one global list shared through _G.
std::string Recorder(const std::string& name) {
  // The first insert runs while the chunk loads and the others when the hooks are called, so the
  // trace tells loading, starting and updating apart. The first script to load makes the table and
  // the rest share it.
  return "_G.trace = _G.trace or {}\n"
         "table.insert(trace, '" +
         name +
         ":chunk')\n"
         "function on_start() table.insert(trace, '" +
         name +
         ":start') end\n"
         "function on_update() table.insert(trace, '" +
         name + ":update') end\n";
}

TEST_F(ScriptSystemTest, InstancesRunInSceneTestThenEntityOrderNewestEntityFirst) {
  scene.sceneScript = Recorder("scene");
  AddTestScript("t1.lua", Recorder("t1"));
  AddTestScript("t2.lua", Recorder("t2"));
  AddScript("A", Recorder("A"));
  AddScript("B", Recorder("B"));
  const Entity templ = AddScript("T", Recorder("T"));
  // The marker is added before Start, which is when entities are picked for scripts. T would
  // otherwise come first among the entities, being the newest.
  scene.registry.Emplace<Template>(templ);

  Start();
  Frame();
  // The phases do not interleave: every chunk has loaded before the first on_start, and every
  // on_start has run before the first on_update. A script may thus rely in on_start on globals
  // that later chunks set.
  EXPECT_EQ(Eval<std::string>("table.concat(trace, ' ')"),
            "scene:chunk t1:chunk t2:chunk B:chunk A:chunk "
            "scene:start t1:start t2:start B:start A:start "
            "scene:update t1:update t2:update B:update A:update");
  // The five are the scene script, t1, t2, B and A. The template's script is not counted and has
  // no instance.
  EXPECT_NE(log.Text().find("[Quorvane] info  Scripts: 5 running\n"), std::string::npos);
  EXPECT_EQ(Impl().FindInstance(templ), nullptr);
}

TEST_F(ScriptSystemTest, EmptyLevelRunsNoScriptsButStillPublishesTime) {
  Start();
  EXPECT_NE(log.Text().find("Scripts: 0 running"), std::string::npos);
  // Both tables exist before the first update, but time.now is still nil, so the three type names
  // run together as table, nil, table.
  EXPECT_EQ(Eval<std::string>("type(time) .. type(time.now) .. type(game)"),
            "tablenil"
            "table");
  // The two values come from different places: time.now from the context's game clock and
  // time.delta from the argument to Update.
  context.gameTime = 4.0f;
  scripts.Update(0.25f);
  EXPECT_FLOAT_EQ(Eval<float>("time.now"), 4.0f);
  EXPECT_FLOAT_EQ(Eval<float>("time.delta"), 0.25f);
}

TEST_F(ScriptSystemTest, TimeHasNoFieldsWhileScriptsStart) {
  // `seen` is written once while the chunk loads and once in on_start, so "nilnil" covers both
  // moments.
  AddTestScript("t.lua", "seen = tostring(time.now) function on_start() seen = seen .. tostring(time.now) end");
  Start();
  // A top-level variable lands in the script's own environment and not in _G, so it has to be read
  // from the instance.
  EXPECT_EQ(Impl().instances[0].environment["seen"].get<std::string>(), "nilnil");
}

TEST_F(ScriptSystemTest, UpdateErrorIsReportedOnceWithTracebackAndSilencesTheInstanceButNotItsTimers) {
  // The timer is due at 0.15 s, after the first 0.1 s frame in which on_update fails. It can
  // therefore only run if timers outlive the failure of the script that made them.
  AddTestScript("bad.lua",
                "updates = 0\n"
                "after(0.15, function() _G.timer_ran = true end)\n"
                "function on_update() updates = updates + 1\n error('boom') end\n");
  Start();
  // Three frames give on_update two more chances to run and to report, and take the clock past the
  // timer.
  for (int i = 0; i < 3; ++i) Frame();
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Script bad.lua: bad.lua:4: boom\nstack traceback:", 0), 0u) << errors[0];
  // Still 1: the first call raised the count and failed, and the later frames did not call the
  // hook again.
  EXPECT_EQ(Impl().instances[0].environment["updates"].get<int>(), 1);
  EXPECT_TRUE(Impl().instances[0].failed);
  EXPECT_TRUE(Eval<bool>("_G.timer_ran"));
  ASSERT_EQ(context.level.hud.errors.size(), 1u);
  // The on-screen entry is the logged text without the "Script " prefix, traceback included.
  EXPECT_EQ(context.level.hud.errors[0], errors[0].substr(std::string("Script ").size()));
}

TEST_F(ScriptSystemTest, ChunkFailuresGetNoInstance) {
  // The rows fail at different stages. The syntax error is found before anything runs and has no
  // call stack to show; the other two fail while the chunk runs. The last raises a table instead
  // of a string, so just the prefix of its message is checked.
  struct Row {
    const char* source;
    const char* error;  // the logged line starts with this
    bool traceback;
  } rows[] = {
      {"x = = 1", "Script s.lua: s.lua:1: unexpected symbol near '='", false},
      {"local t = nil\nprint(t.field)", "Script s.lua: s.lua:2: attempt to index a nil value (local 't')", true},
      {"error({})", "Script s.lua: ", true},
  };
  for (const auto& row : rows) {
    // A fresh level for each row keeps the error lines and instances of one failure from counting
    // towards the next.
    ScriptFixture level;
    level.AddTestScript("s.lua", row.source);
    level.Start();
    const auto errors = level.ErrorLines();
    ASSERT_EQ(errors.size(), 1u) << row.source;
    EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("stack traceback:") != std::string::npos, row.traceback) << errors[0];
    EXPECT_TRUE(level.Impl().instances.empty()) << row.source;
    EXPECT_NE(level.log.Text().find("Scripts: 0 running"), std::string::npos);
  }
}

TEST_F(ScriptSystemTest, RecentErrorListKeepsTheSixNewest) {
  // Level 0 keeps error() from putting a position in front, so the entries read "e1" to "e7" as
  // written.
  for (int i = 1; i <= 7; ++i)
    AddTestScript("s" + std::to_string(i) + ".lua", "error('e" + std::to_string(i) + "', 0)");
  Start();
  // Seven errors come in and the oldest, s1, drops off, which leaves s2 at the front and s7 at the
  // back. The log is not cut and keeps all seven lines.
  ASSERT_EQ(context.level.hud.errors.size(), 6u);
  EXPECT_EQ(context.level.hud.errors.front().rfind("s2.lua: e2", 0), 0u);
  EXPECT_EQ(context.level.hud.errors.back().rfind("s7.lua: e7", 0), 0u);
  EXPECT_EQ(ErrorLines().size(), 7u);
}

TEST_F(ScriptSystemTest, HookRules) {
  // on_interact goes into _G on purpose, to be found by the other scripts, while on_update stays
  // private. sees_x probes for the x that nohooks.lua sets.
  AddTestScript("global.lua", "_G.on_interact = function() end function on_update() _G.sees_x = tostring(x) end");
  // A value that cannot be called is still accepted as a hook when the script loads. The error
  // comes at the first call.
  AddTestScript("noncallable.lua", "on_update = 42");
  AddTestScript("nohooks.lua", "x = 1");
  AddTestScript("startfails.lua", "function on_start() error('no') end function on_update() _G.silenced = false end");
  const Entity e =
      AddScript("E", "function on_update(me, dt) _G.self_ok = (me == self) and math.abs(dt - 0.1) < 1e-6 end");
  Start();
  Frame();
  Frame();
  const auto errors = ErrorLines();
  // Two frames but two errors in all: startfails.lua fails in the start phase and noncallable.lua
  // in the first update, and neither is called again after that.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("startfails.lua: startfails.lua:1: no"), std::string::npos);
  EXPECT_NE(errors[1].find("noncallable.lua: attempt to call a number value"), std::string::npos) << errors[1];
  // Four test scripts and E. Instances that failed in a hook stay in the list, unlike scripts
  // whose chunk failed.
  EXPECT_EQ(Impl().instances.size(), 5u);  // the script without hooks counts as running
  // on_update would have set this to false; nil shows that a script whose on_start failed gets no
  // updates.
  EXPECT_EQ(Lua()["silenced"].get<sol::object>().get_type(), sol::type::lua_nil);
  EXPECT_EQ(Eval<std::string>("sees_x"), "nil");  // another script's top-level x is invisible
  EXPECT_TRUE(Eval<bool>("self_ok"));
  // A global hook counts for every script that defines none of its own.
  EXPECT_TRUE(Impl().instances[2].onInteract);
  // `self` exists just for scripts attached to an entity; a level-wide test script sees nil.
  EXPECT_EQ(Impl().instances[0].environment["self"].get<sol::object>().get_type(), sol::type::lua_nil);
  EXPECT_EQ(Impl().FindInstance(e)->environment["self"].get<sol::object>().get_type(), sol::type::userdata);
}

TEST_F(ScriptSystemTest, HookArgumentListsAreSpreadInOrder) {
  AddTestScript("t.lua", "function on_interact(...) _G.plain = table.concat({...}, ',') end");
  const Entity e = AddScript(
      "E", "function on_interact(me, ...) _G.with_self = tostring(me == self) .. ':' .. table.concat({...}, ',') end");
  Start();
  // An integer, a string and a fraction, so the joined text shows the order and also that 1 does
  // not turn into 1.0.
  const std::vector<sol::object> values{sol::make_object(Lua(), 1), sol::make_object(Lua(), "two"),
                                        sol::make_object(Lua(), 3.5)};
  // Called without an entity, the hook gets the values alone. The call below puts the entity in
  // front of the same list, as an entity script expects.
  Impl().CallHook(Impl().instances[0], Impl().instances[0].onInteract, values);
  ScriptInstance& entityInstance = *Impl().FindInstance(e);
  Impl().CallHook(entityInstance, entityInstance.onInteract, Ent{e}, values);
  EXPECT_EQ(Eval<std::string>("plain"), "1,two,3.5");
  EXPECT_EQ(Eval<std::string>("with_self"), "true:1,two,3.5");
}

TEST_F(ScriptSystemTest, TimersRunInOrderOnTheGameClock) {
  // The timers are created out of order, with c first though it is due last. Timers due at the
  // same time run in the order they were made, which is why 'a' precedes 'callable'. The last one
  // passes a table with __call, which counts as a function.
  AddTestScript("timers.lua",
                "_G.order = {}\n"
                "local function mark(s) return function() table.insert(order, s) end end\n"
                "after(0.3, mark('c'))\n"
                "after(0.1, mark('a'))\n"
                "after(0.2, function() table.insert(order, 'b') error('timer failed') end)\n"
                "after(0.2, function() table.insert(order, 'b2') after(0, mark('next')) end)\n"
                "after(0.1, setmetatable({}, { __call = function() table.insert(order, 'callable') end }))\n");
  Start();
  auto Order = [&] { return Eval<std::string>("table.concat(order, ' ')"); };
  context.gameTime = 0.1f;  // exactly due: runs in this update
  scripts.Update(0.1f);
  EXPECT_EQ(Order(), "a callable");
  context.gameTime = 0.2f;
  scripts.Update(0.1f);
  // b raises an error and b2, due at the same time, still runs. 'next' is already due at this
  // point but is held back, so a timer that re-arms itself with 0 cannot loop inside one update.
  EXPECT_EQ(Order(), "a callable b b2");  // after(0) made inside a timer waits for the next update
  // The clock stands still and the delta is 0, which shows that 'next' was waiting for another
  // update and not for more time.
  context.gameTime = 0.2f;
  scripts.Update(0.0f);
  EXPECT_EQ(Order(), "a callable b b2 next");
  // The clock jumps from 0.2 to 1.0, past the 0.3 that c was due at. A late timer still runs, and
  // runs once.
  context.gameTime = 1.0f;
  scripts.Update(0.8f);
  EXPECT_EQ(Order(), "a callable b b2 next c");
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Script after(): timers.lua:5: timer failed", 0), 0u) << errors[0];
  EXPECT_TRUE(Impl().timers.empty());
}

TEST_F(ScriptSystemTest, ArgumentKindsAreStrict) {
  Start();
  // Plain Lua would accept '1' as a number, and these functions do not. Surplus arguments are
  // ignored, as usual in Lua, and calls on the missing player are allowed although no entity
  // stands behind it.
  struct Row {
    const char* call;
    bool ok;
  } rows[] = {
      {"after(1, function() end)", true},
      {"after(1)", false},  // refused at the call, not when the timer would run
      {"after(1, nil)", false},
      {"after('1', function() end)", false},
      {"after(true, function() end)", false},
      {"after(1, 5)", false},
      {"after(1, 'f')", false},
      {"after(1, {})", false},
      {"after()", false},
      {"after(1, function() end, 'extra', 5)", true},
      {"vec3(1, 2, '3')", false},
      {"vec3(1, 2, 3):lerp(vec3(), '0.5')", false},
      {"local _ = player.name", true},
      {"Entity.new()", false},
      {"player:destroy()", true},
      {"Entity.destroy(vec3())", false},
  };
  for (const auto& row : rows) {
    // script_pass_on_error hands a failure back in the result, where the default handler would
    // throw and end the test at the first refused row.
    auto result = Lua().safe_script(row.call, sol::script_pass_on_error);
    EXPECT_EQ(result.valid(), row.ok) << row.call;
  }
}

// A wrong argument says which function, which argument and what it got, in Lua's words (the
// object of a method call is not counted), and where the script made the call.
TEST_F(ScriptSystemTest, ArgumentErrorsNameTheFunctionTheArgumentAndWhatItGot) {
  Start();
  // Compare the `move` and `look_at` rows: with a colon the object is not counted, so 'x' is
  // argument 2 of move. Called with a dot, look_at finds a vec3 where the object belongs and
  // reports it as argument 1, with Entity expected.
  struct Row {
    const char* call;
    const char* message;
  } rows[] = {
      {"find(nil)", "bad argument #1 to 'find' (string expected, got nil)"},
      {"find()", "bad argument #1 to 'find' (string expected, got no value)"},
      {"find(3)", "bad argument #1 to 'find' (string expected, got number)"},
      {"after('1', function() end)", "bad argument #1 to 'after' (number expected, got string)"},
      {"after(1, nil)", "bad argument #2 to 'after' (function expected, got nil)"},
      {"set_time_scale({})", "bad argument #1 to 'set_time_scale' (number expected, got table)"},
      {"player:move(1, 'x', 3)", "bad argument #2 to 'move' (number expected, got string)"},
      {"player:look_at(5)", "bad argument #1 to 'look_at' (vec3 expected, got number)"},
      {"player.look_at(vec3(), vec3())", "bad argument #1 to 'look_at' (Entity expected, got vec3)"},
      {"Entity.destroy(vec3())", "bad argument #1 to 'destroy' (Entity expected, got vec3)"},
      {"vec3(1, 2, 3):lerp(vec3(), '0.5')", "bad argument #2 to 'lerp' (number expected, got string)"},
      {"vec3(1, 2, 3):dot(player)", "bad argument #1 to 'dot' (vec3 expected, got Entity)"},
      {"player.position = 5", "bad value for 'position' (vec3 expected, got number)"},
      {"local v = vec3() v.x = 'a'", "bad value for 'x' (number expected, got string)"},
  };
  for (const auto& row : rows) {
    const auto error = RunLua(row.call);
    ASSERT_TRUE(error.has_value()) << row.call;
    const std::string first = error->substr(0, error->find('\n'));  // the traceback follows
    // The message is matched at the end of the line because the position of the call stands before
    // it. That position is checked on its own below.
    EXPECT_TRUE(first.ends_with(row.message)) << row.call << "\n" << *error;
  }
  // Code run from a string is named after its own text, hence the [string "..."] in place of a
  // file name.
  EXPECT_EQ(RunLua("find(nil)")->rfind("[string \"find(nil)\"]:1: bad argument #1 to 'find'", 0), 0u);
  // A call Lua cannot name (through pcall) is named by the global that holds the function.
  EXPECT_EQ(Eval<std::string>("select(2, pcall(find, nil))"), "bad argument #1 to 'find' (string expected, got nil)");
}

TEST_F(ScriptSystemTest, DestroyIsDeferredToTheEndOfTheFrame) {
  // Instances run newest entity first: "killer" runs before "witness" and "victim".
  const Entity victim =
      AddScript("victim", "function on_update() _G.victim_updates = (_G.victim_updates or 0) + 1 end");
  const Entity child = scene.CreateEntity("child");
  scene.registry.Emplace<Parent>(child, Parent{victim});
  // The script sits two levels below the victim, with a plain entity between them, so the
  // destruction has to pass through an entity that has no instance.
  const Entity grandchild = AddScript("grandchild", "function on_update() end", child);
  AddScript("witness", "function on_update() _G.seen_valid = find_victim.valid end");
  // Destroying twice in one frame is allowed; the second call must neither raise an error nor
  // destroy something else.
  AddScript("killer", "function on_update() find_victim:destroy() find_victim:destroy() end");
  Start();
  // The handle can be set after Start because the scripts read find_victim inside on_update and
  // not while they load.
  Lua()["find_victim"] = Ent{victim};
  Frame();
  EXPECT_TRUE(Eval<bool>("seen_valid"));
  EXPECT_EQ(Eval<int>("victim_updates"), 1);  // still updated in the frame it was destroyed
  for (Entity e : {victim, child, grandchild}) EXPECT_FALSE(scene.registry.Valid(e));
  // Newest entity first gives killer 0, witness 1, grandchild 2, victim 3. The record keeps its
  // place after the destruction, marked failed and without an entity, so the indices of the others
  // do not shift.
  ScriptInstance& instance = Impl().instances[3];
  EXPECT_EQ(instance.name, "victim");
  EXPECT_TRUE(instance.failed);
  EXPECT_TRUE(IsNull(instance.entity));
  EXPECT_EQ(Impl().FindInstance(victim), nullptr);
  Frame();
  EXPECT_EQ(Eval<int>("victim_updates"), 1);
  // The witness runs again and now sees the handle as invalid. A script may keep such a handle and
  // ask for `valid` without an error.
  EXPECT_FALSE(Eval<bool>("seen_valid"));
  EXPECT_EQ(Eval<std::string>("tostring(find_victim)"), "Entity(destroyed)");
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(ScriptSystemTest, DestroyTreeRemovesPhysicsBodiesWithTheEntities) {
  PhysicsWorld physics;
  context.services.physics = &physics;
  const Entity crate = scene.CreateEntity("Crate", Transform{{0, 2, 0}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
  scene.registry.Emplace<Sprite>(crate);  // a unit collider
  scene.registry.Emplace<PhysicsBody>(crate).type = BodyType::Dynamic;
  scene.registry.Get<PhysicsBody>(crate).shape = BodyShape::Box;
  // The crate was just created, so its world matrix is brought up to date before StartLevel builds
  // the body from it.
  scene.UpdateWorldTransforms();
  physics.StartLevel(scene);
  ASSERT_NE(physics.FindBody(crate), nullptr);
  AddTestScript("t.lua", "function on_update() crate:destroy() end");
  Start();
  Lua()["crate"] = Ent{crate};
  Frame();
  EXPECT_FALSE(scene.registry.Valid(crate));
  // Looking up the old handle is not enough by itself, so the body count is checked as well: a
  // body left behind without an entity would go on taking part in the simulation.
  EXPECT_EQ(physics.FindBody(crate), nullptr);
  EXPECT_EQ(physics.BodyCount(), 0);
}

TEST_F(ScriptSystemTest, DestroyTreeSurvivesAParentCycle) {
  Start();
  const Entity a = scene.CreateEntity("a");
  const Entity b = scene.CreateEntity("b");
  scene.registry.Emplace<Parent>(a, Parent{b});
  scene.registry.Emplace<Parent>(b, Parent{a});
  // Each is the other's parent and child. The walk has to stop on coming back to a, and still
  // destroy both once.
  Impl().DestroyTree(a);
  EXPECT_FALSE(scene.registry.Valid(a));
  EXPECT_FALSE(scene.registry.Valid(b));
}

TEST_F(ScriptSystemTest, EntityValuesAndPlayer) {
  const Entity crate = scene.CreateEntity("Crate");
  Start();
  // No player entity is set in this test, yet `player` is a real value and not nil, so scripts can
  // test player.valid without checking for nil first.
  EXPECT_EQ(Eval<std::string>("type(player) .. tostring(player.valid) .. tostring(player)"),
            "userdatafalseEntity(destroyed)");
  Lua()["a"] = Impl().PushEntity(crate);
  Lua()["b"] = Impl().PushEntity(crate);
  Lua()["none"] = Impl().PushEntity(kNullEntity);
  // Each push makes a new Lua object. `==` compares the entities behind them, while rawequal, like
  // a table key, sees two objects. The null entity is pushed as nil and not as an invalid handle.
  EXPECT_TRUE(Eval<bool>("a == b and not rawequal(a, b) and none == nil"));
  EXPECT_EQ(Eval<std::string>("tostring(a) .. ' ' .. a.name"), "Entity(Crate) Crate");
}

TEST_F(ScriptSystemTest, StopAndRestartDropTheLevelsState) {
  scripts.Update(0.1f);  // not running: nothing happens
  scripts.EndLevel();
  // One variable in the script's environment, one in _G and one timer, so that each Start leaves
  // something behind for the next to clear.
  AddTestScript("t.lua", "leftover = 1 _G.shared = 2 after(5, function() end)");
  Start();
  EXPECT_TRUE(scripts.Running());
  // Start is called again with no EndLevel in between. One timer afterwards means that the first
  // run's timer was dropped; two would mean that it leaked into the new level.
  Start();
  EXPECT_EQ(Impl().timers.size(), 1u);
  EXPECT_EQ(Eval<std::string>("tostring(_G.leftover)"), "nil");
  // Ending twice must be harmless, as ending before any start was above.
  scripts.EndLevel();
  scripts.EndLevel();
  EXPECT_FALSE(scripts.Running());
  EXPECT_TRUE(Impl().instances.empty() && Impl().timers.empty());
}

TEST_F(ScriptSystemTest, RaisingMetamethodsOnScriptTablesStayScriptErrors) {
  // A "strict" global table, a guarded `time` and a `game` whose length raises: each is the
  // scripts' own doing and must end as a reported error, never as an exception in the engine.
  AddTestScript("strict.lua",
                "function on_start() end function on_update() end\n"
                "function on_trigger_enter() end function on_trigger_exit() end function on_interact() end\n"
                "_G.time = setmetatable({}, { __newindex = function() error('time is read-only') end })\n"
                "_G.game = setmetatable({}, { __len = function() error('no length') end })\n"
                "setmetatable(_G, { __index = function(_, k) error('undefined global ' .. k, 2) end })\n");
  // This script defines no hooks, so the search for on_start goes on into _G and sets off the
  // guard. It ends up without an instance.
  AddTestScript("later.lua", "x = 1");
  Start();
  // The update writes the time fields, which the guarded table refuses; that gives the second
  // error.
  Frame();
  EXPECT_EQ(scripts.SerializeGameState(), "{}");  // its members, of which it has none
  const auto errors = ErrorLines();
  // One error from each stage, in order: the start, the frame and the saving of `game`.
  ASSERT_EQ(errors.size(), 3u) << testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("Script later.lua: undefined global on_start"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "Script time: strict.lua:3: time is read-only");
  EXPECT_EQ(errors[2], "Script game: strict.lua:4: no length");
  EXPECT_EQ(Impl().instances.size(), 1u);
  // An empty Lua stack shows that the error paths removed all they had pushed. Leftovers would
  // pile up frame after frame.
  EXPECT_EQ(lua_gettop(Lua().lua_state()), 0);
}

TEST_F(ScriptSystemTest, GameTableIsCarriedToTheNextLevelAsJson) {
  AddTestScript("t.lua", "game.coins = (game.coins or 0) + 1 game.where = vec3(1, 2, 3) local_only = 1");
  Start();
  // The caller carries the state across: it is saved while the old level is alive and put in the
  // context before the next Start reads it.
  context.carriedState = scripts.SerializeGameState();
  // coins stays an integer, while the vector is stored as an object whose parts are written as
  // floats.
  EXPECT_EQ(context.carriedState, R"({"coins":1,"where":{"x":1.0,"y":2.0,"z":3.0}})");
  Start();  // the next level
  // The same script runs again and finds the carried 1, so 1 + 1 = 2. With the state lost, it
  // would begin from 0 and give 1.
  EXPECT_EQ(Eval<int>("game.coins"), 2);
  EXPECT_TRUE(Eval<bool>("game.where == vec3(1, 2, 3)"));

  // Carried text that is not a JSON object gives an empty game: broken text, a list, and an object
  // with a comment after it. The last row checks that a non-ASCII name survives both ways.
  struct Row {
    const char* carried;
    const char* game;  // what SerializeGameState gives after the start
  } rows[] = {
      {"", "{}"},
      {"not json", "{}"},
      {"[1, 2]", "{}"},
      {R"({"a":1} // comment)", "{}"},
      {R"({"name":"Zoë"})", R"({"name":"Zoë"})"},
  };
  for (const auto& row : rows) {
    ScriptFixture level;
    level.context.carriedState = row.carried;
    level.Start();
    EXPECT_EQ(level.scripts.SerializeGameState(), row.game) << row.carried;
  }
}

TEST_F(ScriptSystemTest, GameStateIsEmptyWithoutScriptingOrGame) {
  EXPECT_EQ(scripts.SerializeGameState(), "");
  AddTestScript("t.lua", "_G.game = nil");
  Start();
  context.carriedState = scripts.SerializeGameState();
  EXPECT_EQ(context.carriedState, "");
  // Without this the script would run again and set game to nil in the new level too, hiding what
  // Start gives.
  context.testScripts.clear();
  Start();  // the next level's game starts empty
  EXPECT_EQ(Eval<std::string>("type(game) .. tostring(next(game))"), "tablenil");
}

TEST_F(ScriptSystemTest, GameStateLeavesOutOnlyTheMembersJsonCannotTake) {
  // A bad member is dropped by itself: `score` and `list` survive next to one that cannot be
  // stored. A table that contains itself is written with null at that point and is not an error,
  // and a `game` that is no table is written as the plain value.
  struct Row {
    const char* game;
    const char* carried;
    const char* reported;  // the one error names what was left out; "" for none
  } rows[] = {
      {"{[true] = 1, keep = 2}", R"({"keep":2})", "(boolean key)"},
      {"{bad = setmetatable({}, {__len = function() return 'x' end}), score = 5}", R"({"score":5})", "bad"},
      {"{inner = {[1.5] = 1}, list = {1, 2}}", R"({"list":[1,2]})", "inner"},
      {"(function() local t = {n = 1} t.self = t return t end)()", R"({"n":1,"self":null})", ""},
      {"{name = 'a\255b'}", "{\"name\":\"a\uFFFDb\"}", ""},  // replaced, never lost
      {"5", "5", ""},
  };
  for (const auto& row : rows) {
    ScriptFixture level;
    level.Start();
    // `game` is replaced after Start, since the start sets up a table of its own. The "return " in
    // front turns each row's expression into a chunk that yields it.
    level.Lua()["game"] = level.Lua().safe_script(std::string("return ") + row.game);
    EXPECT_EQ(level.scripts.SerializeGameState(), row.carried) << row.game;
    const auto errors = level.ErrorLines();
    if (*row.reported) {
      ASSERT_EQ(errors.size(), 1u) << row.game;
      EXPECT_EQ(errors[0].rfind("Script game: ", 0), 0u) << errors[0];
      EXPECT_NE(errors[0].find(std::string("left out of the next level: ") + row.reported), std::string::npos)
          << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << row.game;
    }
  }
}

}  // namespace
}  // namespace qv
