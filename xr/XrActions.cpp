// The controllers: one action set, suggested bindings for the Touch, Index and simple
// controllers, a grip and an aim space per hand, the per-frame reading and vibration.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/core/Log.h"
#include "xr/XrImpl.h"

namespace qv {
namespace {

// Turns the controllers of either hand into one XrHand per hand each frame, and sends vibration
// back. A fixed table describes the actions; CreateActions builds them on the instance, suggests
// bindings per controller profile, makes the pose spaces and finally attaches the set to the
// session. PollInput then syncs that set and fills hands[], and Haptic uses the same action
// handles and hand paths. Hand index 0 is left and 1 is right throughout, in handPaths, hands and
// each pair of actionSpaces.
struct ActionInfo {
  const char* name;
  const char* localizedName;
  XrActionType type;
  bool perHand;
};

// In the order of Xr::Impl::Action.
constexpr ActionInfo kActions[] = {
    {"move", "Move", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
    {"turn", "Turn", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
    {"trigger", "Trigger", XR_ACTION_TYPE_FLOAT_INPUT, true},
    {"squeeze", "Grip", XR_ACTION_TYPE_FLOAT_INPUT, true},
    {"primary", "A / X", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"secondary", "B / Y", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"stick_click", "Thumbstick click", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
    {"grip_pose", "Hand", XR_ACTION_TYPE_POSE_INPUT, true},
    {"aim_pose", "Pointer", XR_ACTION_TYPE_POSE_INPUT, true},
    {"haptic", "Rumble", XR_ACTION_TYPE_VIBRATION_OUTPUT, true},
};
// Catches a missing or extra row only. CreateActions pairs row i with actions[i], so two swapped
// rows would still compile and give an action the wrong name and type.
static_assert(std::size(kActions) == Xr::Impl::kActionCount);

using Bindings = std::vector<std::pair<Xr::Impl::Action, const char*>>;

// The bindings every profile with grip, aim and vibration shares.
void AddPosesAndHaptics(Bindings& b) {
  using A = Xr::Impl::Action;
  // Both hands bind to the same action; the subaction path given at read or output time tells them
  // apart.
  b.insert(b.end(), {{A::kGripPose, "/user/hand/left/input/grip/pose"},
                     {A::kGripPose, "/user/hand/right/input/grip/pose"},
                     {A::kAimPose, "/user/hand/left/input/aim/pose"},
                     {A::kAimPose, "/user/hand/right/input/aim/pose"},
                     {A::kHaptic, "/user/hand/left/output/haptic"},
                     {A::kHaptic, "/user/hand/right/output/haptic"}});
}

// Touch and Index differ only in the left hand's face buttons (X/Y on Touch, A/B on Index).
Bindings StickControllerBindings(const char* leftPrimary, const char* leftSecondary) {
  using A = Xr::Impl::Action;
  // The move and turn sticks are separate actions with one hand each, while the other actions list
  // a left and a right component.
  Bindings b = {
      {A::kMove, "/user/hand/left/input/thumbstick"},
      {A::kTurn, "/user/hand/right/input/thumbstick"},
      {A::kTrigger, "/user/hand/left/input/trigger/value"},
      {A::kTrigger, "/user/hand/right/input/trigger/value"},
      {A::kSqueeze, "/user/hand/left/input/squeeze/value"},
      {A::kSqueeze, "/user/hand/right/input/squeeze/value"},
      {A::kPrimary, leftPrimary},
      {A::kPrimary, "/user/hand/right/input/a/click"},
      {A::kSecondary, leftSecondary},
      {A::kSecondary, "/user/hand/right/input/b/click"},
      {A::kStickClick, "/user/hand/left/input/thumbstick/click"},
      {A::kStickClick, "/user/hand/right/input/thumbstick/click"},
  };
  AddPosesAndHaptics(b);
  return b;
}

}  // namespace

// Needs the instance and the handles in actions[], and has to run before the action set is
// attached, since OpenXR refuses suggestions after that. Failure is only logged, so one profile
// cannot make CreateActions fail.
void Xr::Impl::SuggestBindings(const char* profile, const std::vector<std::pair<Action, const char*>>& bindings) {
  std::vector<XrActionSuggestedBinding> suggested;
  XrResult result = XR_SUCCESS;
  for (const auto& [action, component] : bindings) {
    XrPath path = XR_NULL_PATH;
    result = xrStringToPath(instance, component, &path);
    // The negative result also skips both steps below, so a profile is suggested with its full
    // list or not at all.
    if (result < 0) break;
    suggested.push_back({actions[action], path});
  }
  XrPath profilePath = XR_NULL_PATH;
  if (result >= 0) result = xrStringToPath(instance, profile, &profilePath);
  if (result >= 0) {
    XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    info.interactionProfile = profilePath;
    info.countSuggestedBindings = static_cast<uint32_t>(suggested.size());
    info.suggestedBindings = suggested.data();
    result = xrSuggestInteractionProfileBindings(instance, &info);
  }
  // A runtime may not know a profile; the others still bind.
  if (result < 0) Log(kLogInfo, "VR: no bindings for %s (%s)", profile, ResultText(result).c_str());
}

// The order matters: hand paths before the actions that list them, actions before bindings and
// spaces, and attaching last because it freezes the set. A failed action set, action or attachment
// returns false; a failed profile or pose space does not.
bool Xr::Impl::CreateActions() {
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(setInfo.actionSetName, "gameplay");
  std::strcpy(setInfo.localizedActionSetName, "Gameplay");
  setInfo.priority = 0;
  if (!Check(xrCreateActionSet(instance, &setInfo, &actionSet), "xrCreateActionSet")) {
    actionSet = XR_NULL_HANDLE;
    return false;
  }
  xrStringToPath(instance, "/user/hand/left", &handPaths[0]);
  xrStringToPath(instance, "/user/hand/right", &handPaths[1]);

  for (int i = 0; i < kActionCount; ++i) {
    XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(info.actionName, kActions[i].name);
    std::strcpy(info.localizedActionName, kActions[i].localizedName);
    info.actionType = kActions[i].type;
    // An action can be queried per hand only if it was created with that hand's subaction path.
    // Move and turn have none, so their hand comes from the binding alone.
    info.countSubactionPaths = kActions[i].perHand ? 2 : 0;
    info.subactionPaths = kActions[i].perHand ? handPaths : nullptr;
    if (!Check(xrCreateAction(actionSet, &info, &actions[i]), kActions[i].name)) {
      actions[i] = XR_NULL_HANDLE;
      return false;
    }
  }

  SuggestBindings("/interaction_profiles/oculus/touch_controller",
                  StickControllerBindings("/user/hand/left/input/x/click", "/user/hand/left/input/y/click"));
  SuggestBindings("/interaction_profiles/valve/index_controller",
                  StickControllerBindings("/user/hand/left/input/a/click", "/user/hand/left/input/b/click"));
  // Select is a click bound to a float action, which the runtime reports as 0 or 1. Nothing here
  // binds squeeze, primary or the sticks, so with this profile they read as released and centred.
  Bindings simple = {{kTrigger, "/user/hand/left/input/select/click"},
                     {kTrigger, "/user/hand/right/input/select/click"},
                     {kSecondary, "/user/hand/left/input/menu/click"}};
  AddPosesAndHaptics(simple);
  SuggestBindings("/interaction_profiles/khr/simple_controller", simple);

  // Left grip, right grip, left aim, right aim.
  for (int i = 0; i < 4; ++i) {
    // For example, i = 3 gives aim and handPaths[1], the right aim; PollInput finds it again as
    // actionSpaces[2 + h] with h = 1.
    const bool aim = i >= 2;
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = actions[aim ? kAimPose : kGripPose];
    info.subactionPath = handPaths[i % 2];
    // Identity pose: XrPosef puts the orientation first, as x, y, z, w, so the 1 is w. The
    // glm::quat in XrPose takes w first instead.
    info.poseInActionSpace = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    // A failed space is logged and left null, and the loop goes on, so buttons and sticks still
    // work without that pose.
    if (!Check(xrCreateActionSpace(session, &info, &actionSpaces[i]), aim ? "aim space" : "grip space")) {
      actionSpaces[i] = XR_NULL_HANDLE;
    }
  }

  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &actionSet;
  return Check(xrAttachSessionActionSets(session, &attach), "xrAttachSessionActionSets");
}

// Reads the state for one frame. It relies on frameState already holding this frame's predicted
// display time, because the poses are located at that time.
void Xr::Impl::PollInput() {
  // Clearing first means both early returns below leave everything released, so a button held when
  // focus is lost doesn't stay down.
  hands[0] = hands[1] = {};
  if (sessionState != XR_SESSION_STATE_FOCUSED) return;
  // A null subaction path syncs the set for both hands at once.
  XrActiveActionSet active{actionSet, XR_NULL_PATH};
  XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  // Only negative results are errors. A success code such as XR_SESSION_NOT_FOCUSED goes on, and
  // the actions then read as inactive.
  if (xrSyncActions(session, &sync) < 0) return;

  auto stick = [this](Action action) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = actions[action];
    XrActionStateVector2f state{XR_TYPE_ACTION_STATE_VECTOR2F};
    // An action with no active source counts as a centred stick. No subaction path is set, as
    // these actions were created without any.
    if (xrGetActionStateVector2f(session, &info, &state) < 0 || !state.isActive) return glm::vec2(0.0f);
    return glm::vec2(state.currentState.x, state.currentState.y);
  };
  hands[0].stick = stick(kMove);
  hands[1].stick = stick(kTurn);

  for (int h = 0; h < 2; ++h) {
    XrHand& hand = hands[h];
    auto value = [&](Action action) {
      XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
      info.action = actions[action];
      info.subactionPath = handPaths[h];
      XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
      if (xrGetActionStateFloat(session, &info, &state) < 0 || !state.isActive) return 0.0f;
      return state.currentState;
    };
    auto pressed = [&](Action action) {
      XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
      info.action = actions[action];
      info.subactionPath = handPaths[h];
      XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
      return xrGetActionStateBoolean(session, &info, &state) >= 0 && state.isActive && state.currentState;
    };
    hand.trigger = value(kTrigger);
    hand.squeeze = value(kSqueeze);
    hand.primary = pressed(kPrimary);
    hand.secondary = pressed(kSecondary);
    hand.stickClick = pressed(kStickClick);
    // Locating at the predicted display time places the hands where they are expected to be when
    // this frame is seen, not where they were at polling.
    hand.grip = LocateSpace(actionSpaces[h], frameState.predictedDisplayTime);
    hand.aim = LocateSpace(actionSpaces[2 + h], frameState.predictedDisplayTime);
  }
}

void Xr::Haptic(Hand hand, float amplitude, float seconds) {
  Impl& x = *impl_;
  // The finite checks have to come first: std::clamp passes NaN through, and HapticDuration leaves
  // non-finite seconds to its caller.
  if (!IsFocused() || !std::isfinite(amplitude) || !std::isfinite(seconds)) return;
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  // 0.5 seconds becomes 500,000,000 nanoseconds.
  vibration.duration = HapticDuration(seconds);
  // Leaves the choice of frequency to the runtime.
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = std::clamp(amplitude, 0.0f, 1.0f);
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = x.actions[Impl::kHaptic];
  info.subactionPath = x.handPaths[hand == Hand::Right ? 1 : 0];
  xrApplyHapticFeedback(x.session, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
}

}  // namespace qv
