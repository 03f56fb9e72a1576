// The OpenXR instance, session, swapchains and frame loop. Each failing start-up step logs why
// and destroys what was made, so a failed start leaves the object as if never started.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "platform/GlxHandles.h"
#include "render/Gl.h"
#include "xr/XrImpl.h"

namespace qv {
namespace {

// Limits for the scale Init accepts. It applies to each side of the eye image, so 2.0 means four
// times the recommended pixels and 0.5 a quarter of them.
constexpr float kMinRenderScale = 0.5f;
constexpr float kMaxRenderScale = 2.0f;
/// The OpenXR loader's switch for its console output ("none" turns it off).
constexpr const char* kLoaderDebug = "XR_LOADER_DEBUG";
// XrQuaternionf stores x, y, z, w, so the 1 is the w of a unit quaternion. With all four at zero
// it would be no rotation at all, and the runtime would refuse the pose.
constexpr XrPosef kIdentityPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

bool Finite(float v) { return std::isfinite(v); }

XrReferenceSpaceCreateInfo ReferenceSpaceInfo(XrReferenceSpaceType type) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = type;
  info.poseInReferenceSpace = kIdentityPose;
  return info;
}

}  // namespace

// Turns a runtime pose into the engine's, or returns a default XrPose if either valid flag is
// missing or a component is not finite. Callers test the result's `valid` instead of checking the
// numbers themselves.
XrPose PoseFromXr(const XrPosef& pose, bool positionValid, bool orientationValid) {
  const XrQuaternionf& q = pose.orientation;
  const XrVector3f& p = pose.position;
  if (!positionValid || !orientationValid) return {};
  if (!Finite(p.x) || !Finite(p.y) || !Finite(p.z) || !Finite(q.x) || !Finite(q.y) || !Finite(q.z) || !Finite(q.w)) {
    return {};
  }
  // The glm constructor takes w first, while OpenXR stores it last.
  const glm::quat orientation(q.w, q.x, q.y, q.z);
  const float length = glm::length(orientation);
  // Written as a negated comparison so that a NaN length is rejected too. Finite but huge
  // components can still overflow to an infinite length, hence the second test; past this line the
  // division below is well defined.
  if (!(length > 1e-6f) || !std::isfinite(length)) return {};
  return {glm::vec3(p.x, p.y, p.z), orientation / length, true};
}

// Cuts a UTF-8 name to at most kMaxApplicationNameBytes without splitting a character. `name[end]`
// is the first byte dropped: if it is the third byte of a three-byte character, `end` steps back
// twice and the whole character goes.
std::string TruncatedApplicationName(const std::string& name) {
  if (name.size() <= kMaxApplicationNameBytes) return name;
  std::size_t end = kMaxApplicationNameBytes;
  // Back off over continuation bytes so the cut falls before a code point's first byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// Seconds to OpenXR nanoseconds: 0.25 becomes 250000000. Negative input gives 0, and so does NaN,
// because std::max returns its first argument when the comparison is false; swapping the arguments
// would let NaN through to the cast.
XrDuration HapticDuration(float seconds) {
  const double ns = std::max(0.0, static_cast<double>(seconds)) * 1e9;
  // The largest double below 2^63 converts safely; anything longer is the longest duration.
  if (ns >= 9.2e18) return std::numeric_limits<XrDuration>::max();
  return static_cast<XrDuration>(ns);
}

// xrResultToString needs an instance, so a failure of xrCreateInstance itself is reported as the
// bare number, as is any code the runtime gives no text for.
std::string Xr::Impl::ResultText(XrResult result) const {
  char text[XR_MAX_RESULT_STRING_SIZE] = {};
  if (instance != XR_NULL_HANDLE && xrResultToString(instance, result, text) >= 0 && text[0] != '\0') {
    return std::string(text, strnlen(text, sizeof(text)));
  }
  return std::to_string(static_cast<int>(result));
}

// Only negative results are failures. OpenXR's positive codes are successes with a remark, so they
// pass without a log line.
bool Xr::Impl::Check(XrResult result, const char* label) const {
  if (result >= 0) return true;
  Log(kLogWarn, "VR: %s failed (%s)", label, ResultText(result).c_str());
  return false;
}

Xr::Xr() : impl_(std::make_unique<Impl>()) {}

// Shutdown may delete framebuffers, so the OpenGL context that made them must still be current
// when the object dies.
Xr::~Xr() { Shutdown(); }

// Each step needs the handle made before it: instance, system, session, spaces, then swapchains
// and actions. It can be called again at any time, since it shuts the previous session down first.
// The window's OpenGL context must be current, because framebuffers are made here.
bool Xr::Init(GLFWwindow* window, const std::string& applicationName, float renderScale) {
  Impl& x = *impl_;
  Shutdown();
  // DestroyAll leaves this flag alone, so a request to exit outlives Shutdown and is withdrawn
  // only by a new start.
  x.exitRequested = false;
  // std::clamp would hand a NaN straight back, so anything not finite becomes 1.0 first. A request
  // for 3.0 ends up as 2.0.
  x.renderScale = std::isfinite(renderScale) ? std::clamp(renderScale, kMinRenderScale, kMaxRenderScale) : 1.0f;

  platform::GlxHandles handles;
  platform::WindowGlxHandles(window, handles);
  XrGraphicsBindingOpenGLXlibKHR binding{XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR};
  binding.xDisplay = static_cast<Display*>(handles.display);
  binding.visualid = handles.visualId;
  binding.glxFBConfig = static_cast<GLXFBConfig>(handles.fbConfig);
  binding.glxDrawable = handles.drawable;
  binding.glxContext = static_cast<GLXContext>(handles.context);

  // DestroyAll goes by which handles are non-null. That is why the failing branches below put a
  // handle back to null before calling this.
  auto fail = [&x]() {
    x.DestroyAll();
    return false;
  };

  // Without a runtime the loader prints its own errors, several lines of them, before the one
  // line below says it plainly. Its console output is off unless the user asked for it; the
  // loader reads the switch once, at its first call.
  const bool quietLoader = !platform::GetEnv(kLoaderDebug).has_value();
  if (quietLoader) platform::SetEnv(kLoaderDebug, "none");
  uint32_t extensionCount = 0;
  std::vector<XrExtensionProperties> extensions;
  // The usual OpenXR pair of calls: capacity 0 asks for the count, the second call fills the
  // array. Every element needs its `type` set beforehand.
  XrResult result = xrEnumerateInstanceExtensionProperties(nullptr, 0, &extensionCount, nullptr);
  if (result >= 0) {
    extensions.assign(extensionCount, {XR_TYPE_EXTENSION_PROPERTIES});
    result = xrEnumerateInstanceExtensionProperties(nullptr, extensionCount, &extensionCount, extensions.data());
    // The second call may report fewer entries than the first, and the unused tail must go. The
    // minimum keeps a larger count from adding entries that were never filled.
    extensions.resize(std::min<std::size_t>(extensionCount, extensions.size()));
  }
  // Programs this one starts get the user's environment.
  if (quietLoader) platform::UnsetEnv(kLoaderDebug);
  if (result < 0) {
    Log(kLogWarn, "%s", kNoRuntime);
    return fail();
  }
  // The comparison is bounded by the size of the fixed array and includes the terminator, so a
  // longer name with the same beginning does not match.
  auto listed = [&extensions](const char* name) {
    return std::any_of(extensions.begin(), extensions.end(), [name](const XrExtensionProperties& e) {
      return std::strncmp(e.extensionName, name, sizeof(e.extensionName)) == 0;
    });
  };
  if (!listed(XR_KHR_OPENGL_ENABLE_EXTENSION_NAME)) {
    Log(kLogWarn, "%s", kNoOpenGl);
    return fail();
  }
  // The audio extension is optional, but asking for one the runtime does not list would make
  // xrCreateInstance fail.
  const bool audioExtension = listed(kAudioDeviceExtension);

  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  const std::string name = TruncatedApplicationName(applicationName);
  // The extra byte copies the terminator, so kMaxApplicationNameBytes has to stay below the size
  // of the applicationName array.
  std::memcpy(createInfo.applicationInfo.applicationName, name.c_str(), name.size() + 1);
  createInfo.applicationInfo.applicationVersion = 1;
  std::strcpy(createInfo.applicationInfo.engineName, "Quorvane");
  createInfo.applicationInfo.engineVersion = 1;
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  const char* enabled[2] = {XR_KHR_OPENGL_ENABLE_EXTENSION_NAME, kAudioDeviceExtension};
  // The OpenGL extension stands first in the array, so a count of 1 leaves out just the audio one.
  createInfo.enabledExtensionCount = audioExtension ? 2 : 1;
  createInfo.enabledExtensionNames = enabled;
  if (!x.Check(xrCreateInstance(&createInfo, &x.instance), "starting VR (xrCreateInstance)")) {
    x.instance = XR_NULL_HANDLE;
    return fail();
  }

  XrInstanceProperties instanceProperties{XR_TYPE_INSTANCE_PROPERTIES};
  if (xrGetInstanceProperties(x.instance, &instanceProperties) >= 0) {
    x.runtimeName.assign(instanceProperties.runtimeName,
                         strnlen(instanceProperties.runtimeName, sizeof(instanceProperties.runtimeName)));
  }
  // Empty means that the runtime named no audio device; clearing it drops the answer of an earlier
  // start.
  x.audioDeviceId.clear();
  if (audioExtension) {
    PFN_xrVoidFunction function = nullptr;
    // Extension functions are not exported by the loader and have to be fetched by name from the
    // instance.
    if (xrGetInstanceProcAddr(x.instance, "xrGetAudioOutputDeviceGuidOculus", &function) >= 0 && function != nullptr) {
      wchar_t buffer[kAudioDeviceChars] = {};
      if (reinterpret_cast<PfnGetAudioOutputDeviceGuidOculus>(function)(x.instance, buffer) >= 0) {
        buffer[kAudioDeviceChars - 1] = L'\0';
        x.audioDeviceId = buffer;
      }
    }
  }

  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  // This is the usual way to find out that a runtime is installed but no headset is connected, so
  // it gets its own message.
  result = xrGetSystem(x.instance, &systemInfo, &x.systemId);
  if (result < 0) {
    Log(kLogWarn, "VR: no headset found by %s (%s); playing on the desktop", x.runtimeName.c_str(),
        x.ResultText(result).c_str());
    return fail();
  }
  XrSystemProperties systemProperties{XR_TYPE_SYSTEM_PROPERTIES};
  if (xrGetSystemProperties(x.instance, x.systemId, &systemProperties) >= 0) {
    x.systemName.assign(systemProperties.systemName,
                        strnlen(systemProperties.systemName, sizeof(systemProperties.systemName)));
  }

  PFN_xrVoidFunction requirementsFunction = nullptr;
  // OpenXR demands this call before xrCreateSession, which otherwise fails for an OpenGL binding.
  if (xrGetInstanceProcAddr(x.instance, "xrGetOpenGLGraphicsRequirementsKHR", &requirementsFunction) < 0 ||
      requirementsFunction == nullptr) {
    return fail();
  }
  XrGraphicsRequirementsOpenGLKHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
  if (!x.Check(reinterpret_cast<PFN_xrGetOpenGLGraphicsRequirementsKHR>(requirementsFunction)(x.instance, x.systemId,
                                                                                              &requirements),
               "OpenGL requirements")) {
    return fail();
  }

  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  // The binding travels in the `next` chain and gives the runtime the window's OpenGL context; it
  // must stay alive until xrCreateSession returns.
  sessionInfo.next = &binding;
  sessionInfo.systemId = x.systemId;
  if (!x.Check(xrCreateSession(x.instance, &sessionInfo, &x.session), "xrCreateSession")) {
    x.session = XR_NULL_HANDLE;
    return fail();
  }

  // The stage space has its origin on the floor of the play area, but a runtime need not offer it.
  // The local space, which every runtime has, is the fallback, and `roomScale` remembers which of
  // the two `playSpace` is.
  XrReferenceSpaceCreateInfo stage = ReferenceSpaceInfo(XR_REFERENCE_SPACE_TYPE_STAGE);
  x.roomScale = xrCreateReferenceSpace(x.session, &stage, &x.playSpace) >= 0;
  if (!x.roomScale) {
    x.playSpace = XR_NULL_HANDLE;
    XrReferenceSpaceCreateInfo local = ReferenceSpaceInfo(XR_REFERENCE_SPACE_TYPE_LOCAL);
    if (!x.Check(xrCreateReferenceSpace(x.session, &local, &x.playSpace), "play space")) {
      x.playSpace = XR_NULL_HANDLE;
      return fail();
    }
  }
  XrReferenceSpaceCreateInfo view = ReferenceSpaceInfo(XR_REFERENCE_SPACE_TYPE_VIEW);
  // Not fatal: LocateSpace answers a null space with a default pose, so only the head pose is
  // lost.
  if (!x.Check(xrCreateReferenceSpace(x.session, &view, &x.headSpace), "head space")) x.headSpace = XR_NULL_HANDLE;

  if (!x.CreateSwapchains() || !x.CreateActions()) return fail();

  Log(kLogInfo, "VR: %s on %s (%s play space)", x.systemName.c_str(), x.runtimeName.c_str(),
      x.roomScale ? "room-scale" : "seated");
  return true;
}

// Makes a swapchain of single-layer, single-sample images with one framebuffer for each. A failure
// after the handle exists leaves it in `swapchain`, and the caller has to clean up: Init through
// DestroyAll, CreateSwapchains itself for the panel.
bool Xr::Impl::CreateSwapchain(Swapchain& swapchain, int64_t format, int32_t width, int32_t height,
                               XrSwapchainUsageFlags usage, const char* label) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = usage;
  info.format = format;
  info.sampleCount = 1;
  info.width = static_cast<uint32_t>(width);
  info.height = static_cast<uint32_t>(height);
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  if (!Check(xrCreateSwapchain(session, &info, &swapchain.handle), label)) {
    swapchain.handle = XR_NULL_HANDLE;
    return false;
  }
  swapchain.width = width;
  swapchain.height = height;
  uint32_t count = 0;
  if (!Check(xrEnumerateSwapchainImages(swapchain.handle, 0, &count, nullptr), label)) return false;
  swapchain.images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR});
  if (!Check(xrEnumerateSwapchainImages(swapchain.handle, count, &count,
                                        reinterpret_cast<XrSwapchainImageBaseHeader*>(swapchain.images.data())),
             label)) {
    return false;
  }
  swapchain.images.resize(std::min<std::size_t>(count, swapchain.images.size()));
  swapchain.framebuffers.assign(swapchain.images.size(), 0);
  if (!swapchain.framebuffers.empty()) {
    gl::glGenFramebuffers(static_cast<GLsizei>(swapchain.framebuffers.size()), swapchain.framebuffers.data());
  }
  // The runtime owns the textures and only the framebuffers are ours. Attaching them once here
  // means that drawing just picks a framebuffer by the acquired index.
  for (std::size_t i = 0; i < swapchain.images.size(); ++i) {
    gl::glBindFramebuffer(GL_FRAMEBUFFER, swapchain.framebuffers[i]);
    gl::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, swapchain.images[i].image, 0);
  }
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

bool Xr::Impl::CreateSwapchains() {
  uint32_t count = 0;
  if (!Check(xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &count,
                                               nullptr),
             "view configuration")) {
    return false;
  }
  views.assign(count, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  if (!Check(xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count,
                                               &count, views.data()),
             "view configuration")) {
    return false;
  }
  views.resize(std::min<std::size_t>(count, views.size()));
  // Both eyes are indexed directly below and in the log line, so fewer than two views cannot work.
  if (views.size() < 2) return false;

  uint32_t formatCount = 0;
  std::vector<int64_t> formats;
  if (xrEnumerateSwapchainFormats(session, 0, &formatCount, nullptr) >= 0) {
    formats.assign(formatCount, 0);
    // A failed second call empties the list, which then ends in the "no colour format" branch
    // below.
    if (xrEnumerateSwapchainFormats(session, formatCount, &formatCount, formats.data()) < 0) formatCount = 0;
    formats.resize(std::min<std::size_t>(formatCount, formats.size()));
  }
  int64_t format = 0;
  // The order here decides, not the runtime's: sRGB wins wherever it stands in the list, and plain
  // RGBA8 is taken only without it.
  for (int64_t wanted : {kGlSrgb8Alpha8, kGlRgba8}) {
    if (std::find(formats.begin(), formats.end(), wanted) != formats.end()) {
      format = wanted;
      break;
    }
  }
  if (format == 0) {
    Log(kLogWarn, "VR: the headset offers no colour format the engine can draw (no RGBA8)");
    return false;
  }

  for (int eye = 0; eye < 2; ++eye) {
    const XrViewConfigurationView& v = views[eye];
    // Scales one side, rounds to the nearest pixel and caps it at the runtime's maximum. A
    // recommended 1833 at scale 1.5 is 2749.5, which gives 2750; 2000 at 2.0 with a maximum of
    // 3000 gives 3000.
    const auto scaled = [this](uint32_t recommended, uint32_t maximum) {
      const double size = static_cast<double>(recommended) * renderScale + 0.5;
      return static_cast<int32_t>(std::min<double>(maximum, std::floor(size)));
    };
    const int32_t width = scaled(v.recommendedImageRectWidth, v.maxImageRectWidth);
    const int32_t height = scaled(v.recommendedImageRectHeight, v.maxImageRectHeight);
    if (!CreateSwapchain(eyes[eye], format, width, height,
                         XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT,
                         "xrCreateSwapchain")) {
      return false;
    }
  }
  if (!CreateSwapchain(panel, format, kPanelWidth, kPanelHeight, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT,
                       "xrCreateSwapchain (the menu panel)")) {
    // The game plays on without a menu in the headset.
    if (panel.handle != XR_NULL_HANDLE) xrDestroySwapchain(panel.handle);
    if (!panel.framebuffers.empty()) {
      gl::glDeleteFramebuffers(static_cast<GLsizei>(panel.framebuffers.size()), panel.framebuffers.data());
    }
    // The null handle is what makes RenderFrame skip the panel.
    panel = {};
  }
  Log(kLogInfo, "VR: %d x %d per eye (%s; the runtime recommends %u x %u, scale %.2f)", eyes[0].width, eyes[0].height,
      format == kGlSrgb8Alpha8 ? "sRGB" : "RGBA8", views[0].recommendedImageRectWidth,
      views[0].recommendedImageRectHeight, static_cast<double>(renderScale));
  return true;
}

// The pose of `space` relative to the play space at `time`. Position and orientation must both be
// valid, otherwise the default pose comes back.
XrPose Xr::Impl::LocateSpace(XrSpace space, XrTime time) const {
  if (space == XR_NULL_HANDLE || playSpace == XR_NULL_HANDLE) return {};
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
  if (xrLocateSpace(space, playSpace, time, &location) < 0) return {};
  return PoseFromXr(location.pose, (location.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0,
                    (location.locationFlags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) != 0);
}

// Works on a half-built object as well as a complete one and may run twice, because each handle is
// tested and then nulled. Children go before their parents: swapchains, spaces and actions before
// the session, the session before the instance.
void Xr::Impl::DestroyAll() {
  for (Swapchain* swapchain : {&eyes[0], &eyes[1], &panel}) {
    if (!swapchain->framebuffers.empty()) {
      gl::glDeleteFramebuffers(static_cast<GLsizei>(swapchain->framebuffers.size()), swapchain->framebuffers.data());
    }
    if (swapchain->handle != XR_NULL_HANDLE) xrDestroySwapchain(swapchain->handle);
    *swapchain = {};
  }
  for (XrSpace& space : actionSpaces) {
    if (space != XR_NULL_HANDLE) xrDestroySpace(space);
    space = XR_NULL_HANDLE;
  }
  // Destroying the set destroys its actions.
  if (actionSet != XR_NULL_HANDLE) xrDestroyActionSet(actionSet);
  actionSet = XR_NULL_HANDLE;
  actions.fill(XR_NULL_HANDLE);
  for (XrSpace* space : {&headSpace, &playSpace}) {
    if (*space != XR_NULL_HANDLE) xrDestroySpace(*space);
    *space = XR_NULL_HANDLE;
  }
  if (session != XR_NULL_HANDLE) xrDestroySession(session);
  session = XR_NULL_HANDLE;
  if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
  instance = XR_NULL_HANDLE;
  systemId = XR_NULL_SYSTEM_ID;
  views.clear();
  // The structure's type has to survive the reset, so it is not simply cleared to zero.
  frameState = {XR_TYPE_FRAME_STATE};
  frameWaited = false;
  running = false;
  sessionState = XR_SESSION_STATE_UNKNOWN;
  head = {};
  hands[0] = hands[1] = {};
}

// `running` has to be read before DestroyAll resets it.
void Xr::Shutdown() {
  Impl& x = *impl_;
  if (x.session != XR_NULL_HANDLE && x.running) xrEndSession(x.session);
  x.DestroyAll();
}

// Ends a begun frame without any layers. xrBeginFrame must have succeeded just before, and the
// display time must be the one xrWaitFrame predicted for this frame.
void Xr::Impl::EndEmptyFrame() {
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  Check(xrEndFrame(session, &end), "xrEndFrame");
  frameWaited = false;
}

// Call once per game frame, before RenderFrame. It closes a frame left over from last time,
// handles all waiting events, then waits for the next frame; xrWaitFrame blocks, so the headset
// sets the pace of the loop.
void Xr::PollEvents() {
  Impl& x = *impl_;
  if (x.instance == XR_NULL_HANDLE) return;
  // The last frame was waited on but never drawn, either because RenderFrame was not called or
  // because its xrBeginFrame failed. Every wait needs a matching begin, or the next xrWaitFrame
  // could block for good.
  if (x.frameWaited && x.running) {
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    if (xrBeginFrame(x.session, &begin) >= 0) x.EndEmptyFrame();
  }

  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  // An empty queue is reported with a positive code, not an error, so the test is for XR_SUCCESS
  // exactly; `>= 0` would loop forever.
  while (xrPollEvent(x.instance, &event) == XR_SUCCESS) {
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
      x.sessionState = changed.state;
      switch (changed.state) {
        // The runtime shows nothing until the session is begun, and it may only be begun in this
        // state. If that fails, `running` stays false and no frames are waited for.
        case XR_SESSION_STATE_READY: {
          XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
          begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          x.running = x.Check(xrBeginSession(x.session, &begin), "xrBeginSession");
          if (x.running) Log(kLogInfo, "VR: the headset is showing the game");
          break;
        }
        // No exit is requested here: the runtime may report READY again later, and the session
        // then starts anew.
        case XR_SESSION_STATE_STOPPING:
          xrEndSession(x.session);
          x.running = false;
          Log(kLogInfo, "VR: the headset stopped showing the game");
          break;
        // This session will not come back, so the game is asked to leave VR through ExitRequested.
        case XR_SESSION_STATE_LOSS_PENDING:
        case XR_SESSION_STATE_EXITING:
          x.running = false;
          x.exitRequested = true;
          break;
        default: break;
      }
    } else if (event.type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) {
      x.running = false;
      x.exitRequested = true;
    }
    // The runtime has overwritten `type` with the kind of event, and xrPollEvent expects the
    // buffer type again.
    event = {XR_TYPE_EVENT_DATA_BUFFER};
  }

  // Cleared before the early returns, so a stopped session or a failed wait leaves RenderFrame
  // nothing to do.
  x.frameWaited = false;
  if (!x.running) return;
  XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
  x.frameState = {XR_TYPE_FRAME_STATE};
  if (!x.Check(xrWaitFrame(x.session, &wait, &x.frameState), "xrWaitFrame")) return;
  x.frameWaited = true;
  // The head is located for the moment the frame will be seen, which is known only after
  // xrWaitFrame.
  x.head = x.LocateSpace(x.headSpace, x.frameState.predictedDisplayTime);
  x.PollInput();
}

// Draws the menu into the next panel image and fills `quad` with the layer that shows it. Runs
// between xrBeginFrame and xrEndFrame; on false, `quad` must not be submitted.
bool Xr::Impl::DrawPanel(const Panel& panelInfo, XrCompositionLayerQuad& quad) {
  uint32_t index = 0;
  XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  if (!Check(xrAcquireSwapchainImage(panel.handle, &acquire, &index), "xrAcquireSwapchainImage")) return false;
  XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  wait.timeout = XR_INFINITE_DURATION;
  const bool ready =
      Check(xrWaitSwapchainImage(panel.handle, &wait), "xrWaitSwapchainImage") && index < panel.framebuffers.size();
  if (ready) panelInfo.draw(panel.framebuffers[index], kPanelWidth, kPanelHeight);
  XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  // The compositor shows the image released last, so the release has to come before the frame
  // ends.
  xrReleaseSwapchainImage(panel.handle, &release);
  if (!ready) return false;
  quad = {XR_TYPE_COMPOSITION_LAYER_QUAD};
  // Lets the scene show through wherever the panel's alpha is below one.
  quad.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  quad.space = playSpace;
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage.swapchain = panel.handle;
  quad.subImage.imageRect = {{0, 0}, {kPanelWidth, kPanelHeight}};
  const glm::quat& q = panelInfo.pose.orientation;
  const glm::vec3& p = panelInfo.pose.position;
  quad.pose = {{q.x, q.y, q.z, q.w}, {p.x, p.y, p.z}};
  // The height follows from the image's aspect, so the menu is never stretched: a 1600 x 900 image
  // shown 1.6 wide would be 0.9 high. The cast keeps the ratio from being an integer division.
  quad.size = {panelInfo.width, panelInfo.width * (static_cast<float>(kPanelHeight) / kPanelWidth)};
  return true;
}

// Once xrBeginFrame succeeds, every path leads to xrEndFrame, with no layers if there is nothing
// to show. `drawEye` runs at most twice, left eye first, and must draw into the framebuffer it is
// given.
void Xr::RenderFrame(const std::function<void(int eye, const Eye&)>& drawEye, const Panel* panelInfo) {
  Impl& x = *impl_;
  if (!x.running || !x.frameWaited) return;
  XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
  // On failure the frame stays waited on: the next PollEvents ends it.
  if (!x.Check(xrBeginFrame(x.session, &begin), "xrBeginFrame")) return;

  XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  bool located = false;
  // When the runtime says that the frame will not be seen, drawing is skipped, but the frame is
  // still ended below.
  if (x.frameState.shouldRender) {
    XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
    locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locate.displayTime = x.frameState.predictedDisplayTime;
    locate.space = x.playSpace;
    XrViewState state{XR_TYPE_VIEW_STATE};
    uint32_t count = 0;
    const XrViewStateFlags both = XR_VIEW_STATE_POSITION_VALID_BIT | XR_VIEW_STATE_ORIENTATION_VALID_BIT;
    located = xrLocateViews(x.session, &locate, &state, 2, &count, views) >= 0 && count == 2 &&
              (state.viewStateFlags & both) == both;
    // The flags were checked above, so this catches poses with unusable numbers, before any
    // swapchain image is acquired.
    for (int eye = 0; located && eye < 2; ++eye) {
      located = PoseFromXr(views[eye].pose, true, true).valid;
    }
  }

  XrCompositionLayerProjectionView projected[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                   {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
  // A failed acquire or wait leaves no image to draw into: that frame shows nothing new.
  bool drawn = located;
  for (int eye = 0; drawn && eye < 2; ++eye) {
    Impl::Swapchain& swapchain = x.eyes[eye];
    uint32_t index = 0;
    XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
    if (!x.Check(xrAcquireSwapchainImage(swapchain.handle, &acquire, &index), "xrAcquireSwapchainImage")) {
      drawn = false;
      break;
    }
    XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wait.timeout = XR_INFINITE_DURATION;
    const bool ready = x.Check(xrWaitSwapchainImage(swapchain.handle, &wait), "xrWaitSwapchainImage") &&
                       index < swapchain.framebuffers.size();
    if (ready) {
      const XrPose pose = PoseFromXr(views[eye].pose, true, true);
      Eye e;
      e.position = pose.position;
      e.orientation = pose.orientation;
      e.poseValid = true;
      // The angles are in radians, and left and down are normally negative; ProjectionFromFov
      // expects them with these signs.
      e.angleLeft = views[eye].fov.angleLeft;
      e.angleRight = views[eye].fov.angleRight;
      e.angleUp = views[eye].fov.angleUp;
      e.angleDown = views[eye].fov.angleDown;
      e.framebuffer = swapchain.framebuffers[index];
      e.width = swapchain.width;
      e.height = swapchain.height;
      drawEye(eye, e);
    }
    XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
    xrReleaseSwapchainImage(swapchain.handle, &release);
    if (!ready) {
      drawn = false;
      break;
    }
    // The layer gets the pose and field of view the eye was drawn with, as the runtime reported
    // them; the compositor uses them to correct for head movement since.
    projected[eye].pose = views[eye].pose;
    projected[eye].fov = views[eye].fov;
    projected[eye].subImage.swapchain = swapchain.handle;
    projected[eye].subImage.imageRect = {{0, 0}, {swapchain.width, swapchain.height}};
    projected[eye].subImage.imageArrayIndex = 0;
  }

  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  // Must be the space the views were located in, or the poses would be read against the wrong
  // origin.
  projection.space = x.playSpace;
  projection.viewCount = 2;
  projection.views = projected;
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  const XrCompositionLayerBaseHeader* layers[2] = {};
  uint32_t layerCount = 0;
  // The projection layer needs both eyes, so one failed eye drops it and the panel too. Layers are
  // composed in array order, which puts the menu over the scene.
  if (drawn) {
    layers[layerCount++] = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection);
    if (panelInfo != nullptr && panelInfo->draw && x.panel.handle != XR_NULL_HANDLE && x.DrawPanel(*panelInfo, quad)) {
      layers[layerCount++] = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad);
    }
  }
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = x.frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  end.layerCount = layerCount;
  end.layers = layerCount > 0 ? layers : nullptr;
  x.Check(xrEndFrame(x.session, &end), "xrEndFrame");
  // Cleared even if xrEndFrame failed, so that PollEvents does not begin the same frame again.
  x.frameWaited = false;
}

bool Xr::HasSession() const { return impl_->session != XR_NULL_HANDLE; }
bool Xr::IsRunning() const { return impl_->running; }
// An instance loss clears `running` but not the session state, so the state alone could still say
// focused.
bool Xr::IsFocused() const { return impl_->running && impl_->sessionState == XR_SESSION_STATE_FOCUSED; }
bool Xr::ExitRequested() const { return impl_->exitRequested; }
bool Xr::IsRoomScale() const { return impl_->roomScale; }
// Nanoseconds to seconds: 11111111 gives about 0.0111, a 90 Hz headset. It is 0 until the first
// successful wait.
float Xr::FramePeriod() const {
  return static_cast<float>(static_cast<double>(impl_->frameState.predictedDisplayPeriod) * 1e-9);
}
float Xr::RenderScale() const { return impl_->renderScale; }
XrPose Xr::Head() const { return impl_->head; }
std::wstring Xr::AudioDeviceId() const { return impl_->audioDeviceId; }
// The reference points into the object's own state, so its contents change with later polls and
// are reset by Shutdown.
const XrHand& Xr::HandState(Hand hand) const { return impl_->hands[hand == Hand::Right ? 1 : 0]; }

glm::mat4 Xr::ProjectionFromFov(const Eye& eye, float nearPlane, float farPlane) {
  // The qualification is needed: the bare name would find this member instead of the free
  // function.
  return qv::ProjectionFromFov(eye.angleLeft, eye.angleRight, eye.angleUp, eye.angleDown, nearPlane, farPlane);
}

// An off-centre OpenGL projection, with depth from -1 at the near plane to 1 at the far plane.
// Near and far must differ, as must opposite angles, and each angle must stay within 90 degrees of
// straight ahead.
glm::mat4 ProjectionFromFov(float angleLeft, float angleRight, float angleUp, float angleDown, float nearPlane,
                            float farPlane) {
  const float left = std::tan(angleLeft), right = std::tan(angleRight);
  const float up = std::tan(angleUp), down = std::tan(angleDown);
  const float width = right - left, height = up - down;
  glm::mat4 m(0.0f);
  m[0][0] = 2.0f / width;
  m[1][1] = 2.0f / height;
  // The shift for an eye that sees further to one side. Tangents of -1.2 and 0.8 give a width of 2
  // and a shift of -0.2; a symmetric view gives 0. The first index is the column.
  m[2][0] = (right + left) / width;
  m[2][1] = (up + down) / height;
  // With near 1 and far 3 this is -2 and the term in the last column is -3: a point at z = -1 gets
  // depth -1, one at z = -3 gets 3 / 3 = 1.
  m[2][2] = -(farPlane + nearPlane) / (farPlane - nearPlane);
  m[2][3] = -1.0f;
  m[3][2] = -2.0f * farPlane * nearPlane / (farPlane - nearPlane);
  return m;
}

}  // namespace qv
