// The `vr` table: the headset and controllers as the application last recorded them, and
// vibration requests queued for the application to send. The functions never reach the VR
// service, so the same script runs on the desktop, where the records hold their resting values.
#include <cmath>
#include <string>

#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// Only exactly "left" is the left hand; every other text is the right one.
bool RightHand(const std::string& side) { return side != "left"; }

}  // namespace

void ScriptSystem::Impl::BindVr() {
  sol::table vr = lua->create_table();
  vr.set_function("active", [this]() { return context->vrActive; });
  vr.set_function("head", [this]() {
    const VrHeadRecord& head = context->vrHead;
    return lua->create_table_with("position", EngineToScript(head.position), "forward", EngineToScript(head.forward),
                                  "up", EngineToScript(head.up));
  });
  vr.set_function("hand", [this](const std::string& side) {
    const VrHandRecord& hand = context->vrHands[RightHand(side) ? 1 : 0];
    sol::table t = lua->create_table();
    t["active"] = hand.active;
    t["position"] = EngineToScript(hand.position);
    t["forward"] = EngineToScript(hand.forward);
    t["up"] = EngineToScript(hand.up);
    t["aim_position"] = EngineToScript(hand.aimPosition);
    t["aim_forward"] = EngineToScript(hand.aimForward);
    t["trigger"] = hand.trigger;
    t["grip"] = hand.grip;
    t["primary"] = hand.primary;
    t["secondary"] = hand.secondary;
    t["stick_click"] = hand.stickClick;
    t["stick_x"] = hand.stickX;
    t["stick_y"] = hand.stickY;
    return t;
  });
  vr.set_function("haptic",
                  [this](const std::string& side, sol::optional<double> amplitude, sol::optional<double> seconds) {
                    const double a = amplitude.value_or(0.5), s = seconds.value_or(0.1);
                    // A runaway loop must not queue without limit, and NaN has no meaning for a motor.
                    if (!std::isfinite(a) || !std::isfinite(s) || context->hapticQueue.size() >= kMaxHapticRequests)
                      return;
                    context->hapticQueue.push_back({static_cast<float>(s), static_cast<float>(a), RightHand(side)});
                  });
  (*lua)["vr"] = vr;
}

}  // namespace qv
