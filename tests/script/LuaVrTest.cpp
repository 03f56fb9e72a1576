// The `vr` table: the records the application writes, read in script axes; which hand a side
// names; vibration requests queued for the application.
#include <gtest/gtest.h>

#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

// Fills the VR records in the context as the application would and reads them through the vr
// functions. Head and hand state goes from vrHead and vrHands into Lua tables, with vectors turned
// from engine axes to script axes; vibration goes the other way, from vr.haptic into
// context.hapticQueue. Index 0 of vrHands is the left hand and index 1 the right.
class LuaVrTest : public ::testing::Test, public test::ScriptFixture {};

TEST_F(LuaVrTest, OnTheDesktopEverythingRests) {
  Start();
  EXPECT_FALSE(Eval<bool>("vr.active()"));
  // The resting head looks along script +Y with +Z up.
  EXPECT_TRUE(Eval<bool>("vr.head().forward.x == 0 and vr.head().forward.y == 1 and vr.head().forward.z == 0"));
  EXPECT_TRUE(Eval<bool>("vr.head().up.z == 1"));
  EXPECT_FALSE(Eval<bool>("vr.hand('left').active"));
  EXPECT_EQ(Eval<double>("vr.hand('left').trigger"), 0.0);
  EXPECT_TRUE(Eval<bool>("vr.hand('right').aim_forward.y == 1"));
}

TEST_F(LuaVrTest, OnlyExactlyLeftIsTheLeftHandAndTablesAreSnapshots) {
  Start();
  context.vrActive = true;
  // Different triggers on the two hands tell which one answered.
  context.vrHands[0].trigger = 0.25f;
  context.vrHands[1].trigger = 0.75f;
  context.vrHands[1].grip = 0.5f;
  context.vrHands[1].primary = true;
  context.vrHands[1].stickX = -1.0f;
  context.vrHands[1].position = {1.0f, 2.0f, 3.0f};  // engine axes
  context.vrHead.forward = {1.0f, 0.0f, 0.0f};
  EXPECT_TRUE(Eval<bool>("vr.active()"));
  for (const char* side : {"'right'", "'LEFT'", "'Left'", "''"}) {
    EXPECT_EQ(Eval<double>(std::string("vr.hand(") + side + ").trigger"), 0.75) << side;
  }
  EXPECT_EQ(Eval<double>("vr.hand('left').trigger"), 0.25);
  EXPECT_EQ(
      RunLua("local h = vr.hand('right') assert(h.grip == 0.5 and h.primary and not h.secondary and h.stick_x == -1)"),
      std::nullopt);
  // Engine (x, y, z) reads as script (x, -z, y), so 1, 2, 3 becomes 1, -3, 2.
  EXPECT_EQ(RunLua("local p = vr.hand('right').position assert(p.x == 1 and p.y == -3 and p.z == 2)"), std::nullopt);
  // Kept in a global so that the table outlives this snippet and can be read after the record
  // changes.
  EXPECT_EQ(RunLua("held = vr.hand('right')"), std::nullopt);
  context.vrHands[1].trigger = 0.0f;
  EXPECT_EQ(Eval<double>("held.trigger"), 0.75);  // a new table each call, not a view
  EXPECT_NE(RunLua("vr.hand(1)"), std::nullopt);  // a side is text
  EXPECT_NE(RunLua("vr.hand()"), std::nullopt);
}

TEST_F(LuaVrTest, VibrationRequestsAreQueuedWithDefaultsAndALimit) {
  Start();
  // Four calls queue two requests: the NaN strength and the infinite duration are dropped without
  // a Lua error.
  EXPECT_EQ(RunLua("vr.haptic('left') vr.haptic('right', 3, 1) vr.haptic('x', 0 / 0) vr.haptic('left', 1, math.huge)"),
            std::nullopt);
  ASSERT_EQ(context.hapticQueue.size(), 2u);
  EXPECT_FALSE(context.hapticQueue[0].right);
  EXPECT_FLOAT_EQ(context.hapticQueue[0].amplitude, 0.5f);
  EXPECT_FLOAT_EQ(context.hapticQueue[0].seconds, 0.1f);
  EXPECT_TRUE(context.hapticQueue[1].right);
  EXPECT_FLOAT_EQ(context.hapticQueue[1].amplitude, 3.0f);  // clamped where it is sent
  EXPECT_FLOAT_EQ(context.hapticQueue[1].seconds, 1.0f);
  // Past the limit further requests are dropped quietly, so a script that asks in a loop cannot
  // grow the queue.
  EXPECT_EQ(RunLua("for i = 1, 1000 do vr.haptic('right') end"), std::nullopt);
  EXPECT_EQ(context.hapticQueue.size(), kMaxHapticRequests);
}

}  // namespace
}  // namespace qv
