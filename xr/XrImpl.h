#pragma once
// The OpenXR side of Xr: the loader's handles and the per-session state. Only xr/*.cpp include
// this file.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "xr/OpenXrImpl.h"
#include "xr/Xr.h"

namespace qv {

/// The vendor extension and call that name the headset's audio output; the header declares them
/// for Windows only. The buffer holds 128 wide characters.
inline constexpr const char* kAudioDeviceExtension = "XR_OCULUS_audio_device_guid";
inline constexpr int kAudioDeviceChars = 128;
using PfnGetAudioOutputDeviceGuidOculus = XrResult(XRAPI_PTR*)(XrInstance instance, wchar_t* buffer);

inline constexpr int64_t kGlSrgb8Alpha8 = 0x8C43;
inline constexpr int64_t kGlRgba8 = 0x8058;
inline constexpr uint32_t kMaxApplicationNameBytes = XR_MAX_APPLICATION_NAME_SIZE - 1;  // 127

/// A pose from the runtime, valid only with both bits set, every part finite and an
/// orientation of non-zero length (then normalised).
XrPose PoseFromXr(const XrPosef& pose, bool positionValid, bool orientationValid);
/// The application name the runtime is given: at most 127 bytes, never ending inside a UTF-8
/// sequence.
std::string TruncatedApplicationName(const std::string& name);
/// A haptic duration in nanoseconds: negative seconds give 0, longer than XrDuration holds give
/// its largest value; the caller drops non-finite seconds.
XrDuration HapticDuration(float seconds);

struct Xr::Impl {
  struct Swapchain {
    XrSwapchain handle = XR_NULL_HANDLE;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<XrSwapchainImageOpenGLKHR> images;
    std::vector<unsigned> framebuffers;
  };

  enum Action {
    kMove,
    kTurn,
    kTrigger,
    kSqueeze,
    kPrimary,
    kSecondary,
    kStickClick,
    kGripPose,
    kAimPose,
    kHaptic,
    kActionCount
  };

  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  XrSpace playSpace = XR_NULL_HANDLE;
  XrSpace headSpace = XR_NULL_HANDLE;
  bool roomScale = false;
  XrSessionState sessionState = XR_SESSION_STATE_UNKNOWN;
  bool running = false;
  bool exitRequested = false;
  std::string runtimeName;
  std::string systemName;
  std::wstring audioDeviceId;
  Swapchain eyes[2];
  float renderScale = 1.0f;
  Swapchain panel;
  std::vector<XrViewConfigurationView> views;
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  bool frameWaited = false;
  XrActionSet actionSet = XR_NULL_HANDLE;
  std::array<XrAction, kActionCount> actions{};
  XrPath handPaths[2] = {XR_NULL_PATH, XR_NULL_PATH};
  XrSpace actionSpaces[4] = {XR_NULL_HANDLE, XR_NULL_HANDLE, XR_NULL_HANDLE, XR_NULL_HANDLE};  // grip L, R, aim L, R
  XrPose head;
  XrHand hands[2];

  /// Success (true) for results of 0 and above; otherwise logs "VR: <label> failed (<result>)".
  bool Check(XrResult result, const char* label) const;
  /// The runtime's name of a result, or its number without an instance.
  std::string ResultText(XrResult result) const;
  bool CreateSwapchains();
  /// One swapchain with its GL framebuffers; false without a message when creation fails.
  bool CreateSwapchain(Swapchain& swapchain, int64_t format, int32_t width, int32_t height, XrSwapchainUsageFlags usage,
                       const char* label);
  XrPose LocateSpace(XrSpace space, XrTime time) const;
  void DestroyAll();
  /// Ends a frame that was waited on with no layers.
  void EndEmptyFrame();
  /// Draws the panel into its image; false (nothing to show) when any call fails.
  bool DrawPanel(const Panel& panel, XrCompositionLayerQuad& quad);

  // Controllers.
  bool CreateActions();
  void SuggestBindings(const char* profile, const std::vector<std::pair<Action, const char*>>& bindings);
  void PollInput();
};

}  // namespace qv
