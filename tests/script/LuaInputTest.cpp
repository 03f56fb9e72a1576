// The `input` table: action names before mouse and key names, the key-name table, the move
// stick, labels, and calls that must be refused.
#include <gtest/gtest.h>

#include "tests/script/FakeDevices.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

TEST(ParseKeyName, LettersDigitsAndTheNamedKeysInAnyAsciiCase) {
  struct Row {
    const char* name;
    int code;
  } rows[] = {
      {"w", 87},
      {"W", 87},
      {"7", 55},
      {"z", 90},
      {"space", 32},
      {"Enter", 257},
      {"TAB", 258},
      {"backspace", 259},
      {"RIGHT", 262},
      {"left", 263},
      {"Down", 264},
      {"UP", 265},
      {"F2", 291},
      {"f4", 293},
      {"F6", 295},
      {"F9", 298},
      {"shift", 340},
      {"Ctrl", 341},
      {"ALT", 342},
      // The game's own keys, and anything else, have no name.
      {"F1", -1},
      {"F5", -1},
      {"ESCAPE", -1},
      {"", -1},
      {" W", -1},
      {"W ", -1},
      {"WW", -1},
      {"F10", -1},
      {"!", -1},
      // Bytes above 0x7F are left alone: "\xE9" is no letter, and "sp\xC3\xA1ce" no key.
      {"\xE9", -1},
      {"\xC3\xA9", -1},
      {"sp\xC3\xA1"
       "ce",
       -1},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseKeyName(row.name), row.code) << row.name;
}

class LuaInputTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaInputTest() { context.services.devices = &devices; }
  test::FakeDevices devices;
};

TEST_F(LuaInputTest, ActionsFirstThenMouseButtonsThenKeys) {
  Start();
  devices.actionsDown = {InputAction::Jump, InputAction::Left};
  devices.actionsPressed = {InputAction::Jump};
  devices.keysDown = {263, 87, 55, 32};
  devices.keysPressed = {87};
  devices.buttonsDown = {0};
  devices.buttonsPressed = {1};
  struct Row {
    const char* call;
    bool result;
  } rows[] = {
      {"input.down('jump')", true},    {"input.pressed('jump')", true}, {"input.down('JUMP')", false},
      {"input.down('left')", true},    {"input.down('LEFT')", true},    {"input.down('Left')", true},
      {"input.down('right')", false},  {"input.down('w')", true},       {"input.pressed('W')", true},
      {"input.pressed('7')", false},   {"input.down('7')", true},       {"input.down('space')", true},
      {"input.down('mouse1')", true},  {"input.down('MOUSE2')", false}, {"input.pressed('Mouse2')", true},
      {"input.down('MOUSE3')", false}, {"input.down('F1')", false},     {"input.down('')", false},
      {"input.down(' w')", false},
  };
  for (const auto& row : rows) EXPECT_EQ(Eval<bool>(row.call), row.result) << row.call;
  // The answer stays the same however often it is asked in one frame.
  EXPECT_TRUE(Eval<bool>("input.pressed('jump') and input.pressed('jump')"));
}

// Names asked again (answered from the functions' own table of action names) still follow the
// devices, frame by frame, and each name keeps its own action.
TEST_F(LuaInputTest, NamesAskedAgainFollowTheDevices) {
  Start();
  const char* poll =
      "tostring(input.down('jump')) .. tostring(input.down('left')) .. "
      "tostring(input.pressed('jump')) .. tostring(input.down('w'))";
  devices.actionsDown = {InputAction::Jump};
  devices.actionsPressed = {InputAction::Jump};
  EXPECT_EQ(Eval<std::string>(poll), "truefalsetruefalse");
  devices.actionsDown = {InputAction::Left};
  devices.actionsPressed = {};
  devices.keysDown = {87};
  EXPECT_EQ(Eval<std::string>(poll), "falsetruefalsetrue");
  context.services.devices = nullptr;
  EXPECT_EQ(Eval<std::string>(poll), "falsefalsefalsefalse");
}

TEST_F(LuaInputTest, MoveGamepadAndLabels) {
  Start();
  EXPECT_EQ(Eval<std::string>("(function() local x, y = input.move() return x .. ',' .. y end)()"), "0.0,0.0");
  devices.move = {0.6f, 0.8f};
  EXPECT_NEAR(Eval<double>("(function() local x, y = input.move() return y end)()"), 0.8, 1e-6);
  EXPECT_FALSE(Eval<bool>("input.gamepad()"));
  devices.gamepad = true;
  EXPECT_TRUE(Eval<bool>("input.gamepad()"));
  EXPECT_EQ(Eval<std::string>("input.label('switch_weapon')"), "label:switch_weapon");
  EXPECT_EQ(Eval<std::string>("input.label('W')"), "?");
  EXPECT_EQ(Eval<std::string>("input.label('Jump')"), "?");
}

TEST_F(LuaInputTest, WithoutDevicesEverythingIsNeutral) {
  context.services.devices = nullptr;
  Start();
  EXPECT_FALSE(Eval<bool>("input.down('jump') or input.pressed('W') or input.gamepad()"));
  EXPECT_EQ(Eval<std::string>("input.label('jump')"), "?");
  EXPECT_EQ(Eval<double>("(function() local x, y = input.move() return x + y end)()"), 0.0);
}

TEST_F(LuaInputTest, WrongKindsAndColonCallsAreLuaErrors) {
  Start();
  for (const char* call : {"input:down('jump')", "input:pressed('jump')", "input:label('jump')", "input.down(5)",
                           "input.down()", "input.pressed(nil)", "input.label({})", "input.down(vec3(0, 0, 0))"}) {
    EXPECT_TRUE(RunLua(call)) << call;
  }
}

}  // namespace
}  // namespace qv
