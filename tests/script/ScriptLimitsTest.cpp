// The limits that keep a hostile or broken script from taking the game with it: a time budget
// and a spawn budget for every call from the engine, a memory cap on the level's Lua state, and
// error values that are not text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Counts its updates, so a test sees that the rest of the level goes on.
constexpr const char* kCounter = "_G.updates = 0\nfunction on_update() _G.updates = _G.updates + 1 end\n";

TEST(ScriptLimits, ARunawayCallEndsWithAnErrorWithinItsBudgetAndTheLevelGoesOn) {
  struct Row {
    const char* what;
    const char* source;
  } rows[] = {
      {"top-level loop", "while true do end"},
      {"on_start loop", "function on_start() while true do end end"},
      {"on_update loop", "function on_update() local n = 0 while true do n = n + 1 end end"},
      {"loop that catches its error",
       "function on_update() while true do pcall(function() while true do end end) end end"},
      {"loop in a coroutine", "function on_update() coroutine.wrap(function() while true do end end)() end"},
      {"loop that spawns", "function on_update() for i = 1, 3000 do spawn('Crate') end while true do end end"},
      {"loop that catches its error in a coroutine",
       "function on_update() while true do pcall(coroutine.wrap(function() while true do end end)) end end"},
  };
  for (const Row& row : rows) {
    ScriptFixture level;
    level.Impl().limits.timeBudget = 0.2;
    level.scene.CreateEntity("Crate");
    level.AddTestScript("counter.lua", kCounter);
    level.AddTestScript("runaway.lua", row.source);
    const auto begin = std::chrono::steady_clock::now();
    level.Start();
    level.Frame();
    level.Frame();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    // Generous: the point is that it ends, not how fast.
    EXPECT_LT(took.count(), 30.0) << row.what;

    const auto errors = level.ErrorLines();
    ASSERT_EQ(errors.size(), 1u) << row.what << ": " << testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("Script runaway.lua: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("ran longer than 0.2 s without returning"), std::string::npos) << errors[0];
    const std::string text = level.log.Text();
    EXPECT_NE(text.find("Script runaway.lua stopped after an error"), std::string::npos) << row.what;
    EXPECT_EQ(text.find("stopped after an error"), text.rfind("stopped after an error")) << "said once";
    EXPECT_EQ(level.Global<int>("updates"), 2) << row.what;
    EXPECT_EQ(level.scene.registry.Size(), 1u) << row.what << ": what the stopped call spawned is taken back";
    // The budget belongs to one call: the next calls start afresh.
    EXPECT_EQ(level.Impl().limits.callDepth, 0);
    EXPECT_EQ(level.Eval<int>("1 + 1"), 2);
  }
}

// Each spawned entity is cheap for the script and dear for every later frame, so a loop of spawns
// is stopped at the call's spawn budget however it is written, long before its time budget, and
// what it made is taken back.
TEST(ScriptLimits, ACallThatSpawnsPastItsBudgetIsStoppedAndTheLevelGoesOn) {
  struct Row {
    const char* what;
    const char* source;
  } rows[] = {
      {"top-level loop", "local crate = find('Crate') for i = 1, 1000000 do spawn(crate) end"},
      {"on_update loop of clones",
       "function on_update() local crate = find('Crate') while true do crate:clone() end end"},
      {"loop that catches its error",
       "function on_update() while true do pcall(function() for i = 1, 100 do spawn('Crate') end end) end end"},
      {"loop in a coroutine",
       "function on_update() coroutine.wrap(function() while true do spawn('Crate') end end)() end"},
  };
  for (const Row& row : rows) {
    ScriptFixture level;
    level.scene.CreateEntity("Crate");
    level.AddTestScript("counter.lua", kCounter);
    level.AddTestScript("storm.lua", row.source);
    level.Start();
    level.Frame();
    level.Frame();

    const auto errors = level.ErrorLines();
    ASSERT_EQ(errors.size(), 1u) << row.what << ": " << testing::PrintToString(errors);
    // Lua puts the position in front of an error that leaves a coroutine.wrap.
    EXPECT_EQ(errors[0].rfind("Script storm.lua: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("spawned more than 4000 entities in one call, so it was stopped\n"), std::string::npos)
        << row.what << ": " << errors[0];
    // What the stopped call made is taken back; the source stays.
    EXPECT_EQ(level.Eval<int>("#find_all('Crate')"), 1) << row.what;
    EXPECT_EQ(level.scene.registry.Size(), 1u) << row.what;
    EXPECT_EQ(level.Global<int>("updates"), 2) << row.what;
    EXPECT_EQ(level.Impl().limits.callDepth, 0);
    EXPECT_EQ(level.Eval<int>("1 + 1"), 2);
  }
}

// The budget belongs to one call: calls that stay within it spawn freely, frame after frame.
TEST(ScriptLimits, TheSpawnBudgetIsCountedPerCall) {
  ScriptFixture level;
  level.scene.CreateEntity("Crate");
  level.AddTestScript("steady.lua", "function on_update() for i = 1, 3000 do spawn('Crate') end end");
  level.Start();
  for (int i = 0; i < 3; ++i) level.Frame();
  EXPECT_TRUE(level.ErrorLines().empty()) << level.log.Text();
  EXPECT_EQ(level.Eval<int>("#find_all('Crate')"), 1 + 3 * 3000);
}

TEST(ScriptLimits, AStateThatOutgrowsItsMemoryCapGetsALuaErrorAndKeepsRunning) {
  ScriptFixture level;
  level.Impl().limits.memoryLimit = 16u << 20;
  level.AddTestScript("counter.lua", kCounter);
  level.AddTestScript("hog.lua",
                      "collectgarbage('stop')\n"
                      "local kept = {}\n"
                      "function on_update() for i = 1, 20000 do kept[#kept + 1] = string.rep('x', 200) .. i end end\n");
  level.Start();
  for (int i = 0; i < 20; ++i) level.Frame();
  const auto errors = level.ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Script hog.lua: not enough memory", 0), 0u) << errors[0];
  EXPECT_EQ(level.Global<int>("updates"), 20);
  EXPECT_LE(level.Impl().limits.memoryUsed, level.Impl().limits.memoryLimit);

  // Closing the state gives every byte back.
  level.scripts.EndLevel();
  EXPECT_EQ(level.Impl().limits.memoryUsed, 0u);
}

// A loop that reads a vec3 per entity every frame leaves thousands of values behind. They must be
// freed by the collection cycle that finds them: values with a finaliser wait for a second cycle,
// which makes the next cycle start later, so memory grew with every cycle.
TEST(ScriptLimits, PerFrameValuesDoNotPileUpAcrossCollectionCycles) {
  ScriptFixture level;
  for (int i = 0; i < 3000; ++i) level.scene.CreateEntity("Box" + std::to_string(i), Transform{{float(i), 1, 2}});
  level.AddTestScript("mover.lua", R"(
    local boxes = find_all('Box')
    function on_update() for i = 1, #boxes do local e = boxes[i] e.position = e.position + vec3(0, 0, 0) end end)");
  level.Start();
  std::size_t early = 0, late = 0;
  for (int frame = 0; frame < 60; ++frame) {
    level.Frame();
    std::size_t& peak = frame < 15 ? early : late;
    peak = std::max(peak, level.Impl().limits.memoryUsed);
  }
  EXPECT_LT(late, early * 3 / 2) << "peak of frames 15-59 against that of frames 0-14";
  EXPECT_TRUE(level.ErrorLines().empty());
}

TEST(ScriptLimits, ErrorValuesWithoutTextNameTheirTypeAndValue) {
  struct Row {
    const char* raise;
    const char* error;  // the logged line starts with this
  } rows[] = {
      {"error(setmetatable({}, {__tostring = function() return 'door jammed' end}))",
       "Script s.lua: unknown exception (table value door jammed)\nstack traceback:"},
      {"error({code = 3})", "Script s.lua: unknown exception (table value table: 0x"},
      {"error(true)", "Script s.lua: unknown exception (boolean value true)\nstack traceback:"},
      {"error()", "Script s.lua: unknown exception (nil value nil)\nstack traceback:"},
      {"error(setmetatable({}, {__tostring = function() error('worse') end}))",
       "Script s.lua: unknown exception (table value)\nstack traceback:"},
      {"error(42)", "Script s.lua: 42\nstack traceback:"},
  };
  for (const Row& row : rows) {
    ScriptFixture level;
    level.AddTestScript("s.lua", std::string("function on_update() ") + row.raise + " end");
    level.Start();
    level.Frame();
    const auto errors = level.ErrorLines();
    ASSERT_EQ(errors.size(), 1u) << row.raise;
    EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << errors[0];
  }
}

}  // namespace
}  // namespace qv
