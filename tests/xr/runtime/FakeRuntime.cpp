// A headset that is not there: an OpenXR runtime the loader finds through the manifest written
// next to this library at build time (XR_RUNTIME_JSON). It serves every call the engine makes,
// behaves as a healthy headset unless the JSON file named by QV_FAKE_XR_CONFIG says otherwise,
// and writes what it received (actions, bindings, vibrations, submitted layers, protocol faults)
// to the "record" file of that configuration when the instance is destroyed.
//
// Configuration keys (all optional):
//   "extensions": [names]            default ["XR_KHR_opengl_enable"]
//   "fail": {"call" or "call:detail": result name or number, or {"result": r, "frames": [n...]}}
//            detail: the reference space type (STAGE, LOCAL, VIEW), the action name, the
//            swapchain's width, "grip"/"aim" for action spaces; frames count xrWaitFrame calls.
//   "stage": false                   no STAGE reference space
//   "formats": [GL formats]          default [GL_RGBA8, GL_SRGB8_ALPHA8]
//   "views": [{"recommended": [w, h], "max": [w, h]}...]  default two of 640 x 720, max 4096
//   "periodNs": n                    default 11111111 (90 Hz)
//   "focus": false                   the session stops at VISIBLE
//   "script": [{"frame": n, "state": "STOPPING" | "READY" | ... } | {"frame": n, "event": "INSTANCE_LOSS"}
//              | {"frame": n, "poses": {...}, "inputs": {...}}]
//            frame n: delivered by the poll that follows the n-th xrWaitFrame; "poses" and
//            "inputs" replace those entries of the configuration from then on (a hand moves, a
//            button is pressed)
//   "head": {"position": [x, y, z], "orientation": [x, y, z, w], "valid": bool}
//   "untrackedFrames": [n...]        xrLocateViews reports no valid pose in those frames
//   "fov": [left, right, up, down]   degrees
//   "profile": interaction profile of the controllers (default Touch)
//   "refusedProfiles": [paths]
//   "inputs": {component path: number or [x, y]}
//   "poses": {"/user/hand/right/input/aim/pose": {"position": ..., "orientation": ..., "valid": bool}}
//   "audioDevice": text              the headset's audio device (with XR_OCULUS_audio_device_guid)
//   "runtimeName", "systemName"
//   "record": path
//   "mirror": path                   PNG of the menu panel's image as the last frame with a quad
//                                    layer submitted it (what the headset would show there)
//   "mirrorFrame": n                 only frame n's panel goes to the mirror
#include <GL/gl.h>

#include "xr/OpenXrImpl.h"
#include <openxr/openxr_reflection.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stb_image_write.h>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// The loader-runtime negotiation records, as the loader interface defines them.
enum XrLoaderInterfaceStructs {
  // The values follow from position: 0, then 1 for the loader info, 2 for the layer request and 3
  // for the runtime request. xrNegotiateLoaderRuntimeInterface compares structType with them, so
  // an entry inserted in the middle would make it refuse the loader.
  XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED = 0,
  XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
  XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST,
  XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST,
};
// Filled in by the loader and read here, so the field order and types are a binary contract. The
// negotiation compares structSize with sizeof this struct and turns the loader down when the two
// differ.
struct XrNegotiateLoaderInfo {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  // The range of interface versions the loader can speak; negotiation succeeds only if 1 lies
  // inside it.
  uint32_t minInterfaceVersion;
  uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
// Travels both ways: the loader sets the first three fields, which are checked, and the
// negotiation writes the last three as its answer.
struct XrNegotiateRuntimeRequest {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

// The two formats offered when the configuration names none. JSON has no hexadecimal numbers, so a
// "formats" list spells them 35907 (this one) and 32856 (kRgba8).
constexpr GLenum kSrgb8Alpha8 = 0x8C43;
constexpr GLenum kRgba8 = 0x8058;

// A ring of three textures and the acquire, wait, release bookkeeping that goes with it. Acquire
// moves next and current, release copies current to released, and MirrorPanel reads the released
// image.
struct Swapchain {
  int width = 0, height = 0;
  int64_t format = 0;
  std::vector<GLuint> textures;
  // Index the next acquire hands out; it wraps at the number of textures, so the order is 0, 1, 2,
  // 0.
  uint32_t next = 0;
  uint32_t current = 0;   // the image acquired last
  uint32_t released = 0;  // the image released last: what a layer of this frame shows
  int acquired = 0;       // acquired and not yet released
  // Set by xrWaitSwapchainImage and cleared by acquire and release, so each acquired image needs
  // its own wait before its release succeeds.
  bool waited = false;
};

// Kept under the number of its handle. The name is more than a label: "aim_pose" makes a space of
// this action follow the aim pose, any other name the grip pose.
struct Action {
  std::string name;
  XrActionType type{};
  std::vector<XrPath> subactionPaths;
};

// What LocateSpace needs to build the configuration key of a pose: the action (as the number Id
// gives) and the hand.
struct ActionSpace {
  uint64_t action = 0;
  XrPath subactionPath = XR_NULL_PATH;
};

// The whole state of the runtime, shared by the calls below through R(). CreateSession starts the
// session flags afresh, while PollEvent and the frame calls move them on; handle numbers keep
// growing across instances, so an old handle does not come to mean a new object.
struct Runtime {
  // Not constant after loading: QueueScript marks finished steps in it and merges their poses and
  // inputs into it.
  json config = json::object();
  json record = json::object();
  bool instance = false;
  bool session = false;
  bool running = false;
  // Once set, SuggestBindings refuses further bindings; a new session clears it.
  bool attached = false;
  // The state the application has been told about, not the newest one queued: PollEvent updates it
  // as it hands an event over. The order checks therefore judge the caller by what it could know.
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  std::deque<XrEventDataBuffer> events;
  // Number of the current frame, counting from 1 after the first xrWaitFrame. The "frames",
  // "untrackedFrames", "mirrorFrame" and script settings are compared with it.
  int waitedFrames = 0;
  bool frameOpen = false;   // waited, not yet begun
  bool frameBegun = false;  // begun, not yet ended
  // An XrPath is the index in this list plus one, which leaves 0 for XR_NULL_PATH. Removing or
  // reordering entries while an instance lives would change the meaning of paths already handed
  // out.
  std::vector<std::string> paths;
  std::map<uint64_t, Swapchain> swapchains;
  std::map<uint64_t, Action> actions;
  std::map<uint64_t, ActionSpace> actionSpaces;
  std::map<uint64_t, XrReferenceSpaceType> referenceSpaces;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> bindings;  // profile -> (action, path)
  uint64_t nextHandle = 1;
  // Set by the first xrSyncActions that succeeds; until then LocateSpace reports action spaces
  // without valid flags.
  bool synced = false;
  std::map<std::string, int> failures;  // calls failed so far, by configured key
};

// The state is built on the first call, so it exists whichever entry point the loader uses first.
Runtime& R() {
  static Runtime runtime;
  return runtime;
}

// Turns the running number into a distinct non-null handle: 1 becomes 16, 2 becomes 32. Zero is
// never produced, as it would read as XR_NULL_HANDLE. H has to be a pointer type, which OpenXR
// handles are on 64-bit builds.
template <typename H>
H NewHandle() {
  return reinterpret_cast<H>(static_cast<uintptr_t>(R().nextHandle++ * 16));
}
// The reverse of the cast in NewHandle, giving the key under which swapchains, actions and spaces
// are stored. The third handle made has the key 48.
template <typename H>
uint64_t Id(H handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// Only notes the breach of protocol; whether the call then fails or carries on is decided where
// Fault is called. A missing "faults" entry starts as null, which push_back turns into an array.
void Fault(const std::string& text) { R().record["faults"].push_back(text); }

void CountCall(const char* name) {
  json& calls = R().record["calls"];
  // The first count finds a null entry, and value() throws on anything but an object, so the entry
  // has to become one before the next line.
  if (!calls.is_object()) calls = json::object();
  calls[name] = calls.value(name, 0) + 1;
}

// Reads the file again each time, which also discards the "done" marks and merged poses that
// QueueScript left in the previous configuration.
void LoadConfig() {
  Runtime& r = R();
  r.config = json::object();
  if (const char* path = std::getenv("QV_FAKE_XR_CONFIG"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    // With exceptions turned off, a missing file or bad JSON gives a discarded value. That is not
    // an object, so the empty configuration stays and the defaults apply.
    json parsed = json::parse(in, nullptr, false);
    if (parsed.is_object()) r.config = parsed;
  }
}

// Accepts the number or the full name of a result: "XR_ERROR_SESSION_LOST" and -17 mean the same.
// Anything else, a misspelt name included, becomes XR_ERROR_RUNTIME_FAILURE, so a configured
// failure still fails.
XrResult ResultFromJson(const json& value) {
  if (value.is_number_integer()) return static_cast<XrResult>(value.get<int>());
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
// The OpenXR reflection list applies this to each result it knows, giving one name comparison per
// result.
#define QV_RESULT_FROM_NAME(result, number) \
  if (name == #result) return static_cast<XrResult>(number);
    XR_LIST_ENUM_XrResult(QV_RESULT_FROM_NAME)
#undef QV_RESULT_FROM_NAME
  }
  return XR_ERROR_RUNTIME_FAILURE;
}

// The configured failure of a call (with or without its detail) in the current frame, else success.
XrResult Failure(const char* call, const std::string& detail = "") {
  // value() returns a copy; binding it to a reference keeps it alive to the end of the function,
  // which the entry taken from it below relies on.
  const json& fail = R().config.value("fail", json::object());
  // The detailed key is tried first, so "xrCreateSwapchain:640" wins over "xrCreateSwapchain". If
  // its frames or times do not apply, the loop goes on to the plain key. Without a detail the
  // first key ends in a bare colon and normally matches nothing.
  for (const std::string& key : {std::string(call) + ":" + detail, std::string(call)}) {
    if (!fail.contains(key)) continue;
    const json& entry = fail[key];
    if (entry.is_object()) {
      // No "frames", or an empty list, means any frame. With [3] the entry applies from the third
      // xrWaitFrame, that call included, up to the fourth.
      const json frames = entry.value("frames", json::array());
      if (!frames.empty() && std::find(frames.begin(), frames.end(), R().waitedFrames) == frames.end()) continue;
      // "times": fails that many calls, then succeeds.
      int& failed = R().failures[key];
      // With "times": 2 the first two calls find 0 and 1 and fail, and the third finds 2 and
      // passes. Calls outside the listed frames were skipped above and are not counted.
      if (entry.contains("times") && failed >= entry["times"].get<int>()) continue;
      ++failed;
      return ResultFromJson(entry.value("result", json("XR_ERROR_RUNTIME_FAILURE")));
    }
    // A bare name or number applies to each call in each frame. Callers stop only on a negative
    // result, so a configured success code lets the call run as usual.
    return ResultFromJson(entry);
  }
  return XR_SUCCESS;
}

// Used both for the extension list and by GetInstanceProcAddr, so the audio call is offered
// exactly when its extension is listed.
std::vector<std::string> Extensions() {
  return R().config.value("extensions", std::vector<std::string>{XR_KHR_OPENGL_ENABLE_EXTENSION_NAME});
}

// Appends the change to the event queue without touching Runtime::state; that follows when
// PollEvent delivers it.
void QueueState(XrSessionState state) {
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  // The general buffer is large enough for any event, so the specific event is written straight
  // into its storage and PollEvent can copy it out whole.
  auto& changed = reinterpret_cast<XrEventDataSessionStateChanged&>(buffer);
  changed.type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
  changed.next = nullptr;
  // The same fixed value that CreateSession returns, so an application comparing the event's
  // session with its own handle finds them equal.
  changed.session = reinterpret_cast<XrSession>(static_cast<uintptr_t>(16));
  changed.state = state;
  changed.time = 0;
  R().events.push_back(buffer);
}

// Script files name states without their prefix. The macro cuts the 17 characters of
// "XR_SESSION_STATE_", so XR_SESSION_STATE_STOPPING is compared as "STOPPING". A name that matches
// nothing gives XR_SESSION_STATE_UNKNOWN.
XrSessionState StateByName(const std::string& name) {
#define QV_STATE_FROM_NAME(state, number) \
  if (name == std::string(#state).substr(17)) return static_cast<XrSessionState>(number);
  XR_LIST_ENUM_XrSessionState(QV_STATE_FROM_NAME)
#undef QV_STATE_FROM_NAME
      return XR_SESSION_STATE_UNKNOWN;
}

// The scripted events of the frames up to now, each delivered once.
void QueueScript() {
  // Runs at the start of each poll and goes through the steps in file order, so steps that fall
  // due together queue their events in that order.
  Runtime& r = R();
  // Held as a mutable reference because the steps are marked below. If there is no script, the
  // lookup adds a null entry, which the next line turns away.
  json& script = r.config["script"];
  if (!script.is_array()) return;
  for (json& step : script) {
    // A step without a frame counts as frame 0 and is due at the first poll. The test is "up to
    // now" rather than "equal", so a step still runs if no poll took place during its own frame.
    if (step.value("done", false) || step.value("frame", 0) > r.waitedFrames) continue;
    step["done"] = true;
    for (const char* key : {"poses", "inputs"}) {
      if (!step.contains(key)) continue;
      // Adding a key to the configuration leaves the script reference valid, because json keeps
      // its objects in a map whose elements stay in place.
      if (!r.config[key].is_object()) r.config[key] = json::object();
      // Replaces whole entries by path and keeps the others. A step that gives a hand only a new
      // position thus drops an orientation configured earlier, and LocateSpace falls back to its
      // default for it.
      r.config[key].update(step[key]);
    }
    // A step yields at most one event: with a "state" present its "event" is not looked at. Poses
    // and inputs above apply in either case.
    if (step.contains("state")) {
      QueueState(StateByName(step["state"].get<std::string>()));
    } else if (step.value("event", std::string()) == "INSTANCE_LOSS") {
      XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
      buffer.type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
      r.events.push_back(buffer);
    }
  }
}

// Takes position and orientation separately, each only if it has the right number of elements (3
// and 4). What is missing or of another length keeps the value of the fallback, which is passed by
// value and so is the caller's to reuse.
XrPosef PoseFromJson(const json& pose, XrPosef fallback) {
  if (pose.contains("position") && pose["position"].size() == 3) {
    fallback.position = {pose["position"][0].get<float>(), pose["position"][1].get<float>(),
                         pose["position"][2].get<float>()};
  }
  if (pose.contains("orientation") && pose["orientation"].size() == 4) {
    const json& o = pose["orientation"];
    fallback.orientation = {o[0].get<float>(), o[1].get<float>(), o[2].get<float>(), o[3].get<float>()};
  }
  return fallback;
}

// Without configuration the head is 1.6 m above the origin and unturned. Both LocateViews and the
// VIEW space use this, so the eyes and the head space agree.
XrPosef HeadPose() {
  return PoseFromJson(R().config.value("head", json::object()), {{0, 0, 0, 1}, {0.0f, 1.6f, 0.0f}});
}

// Writes the same keys and element order that PoseFromJson reads, so a recorded pose can be
// compared directly with a configured one.
json PoseRecord(const XrPosef& p) {
  return {{"position", {p.position.x, p.position.y, p.position.z}},
          {"orientation", {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w}}};
}

// Path 1 is the first entry of the list. XR_NULL_PATH and numbers beyond the list give an empty
// text, which BoundInput takes as "any hand" and PathToString as an invalid path.
std::string PathText(XrPath path) {
  const Runtime& r = R();
  return path >= 1 && path <= r.paths.size() ? r.paths[path - 1] : std::string();
}

// Must equal the text of a profile the application suggests bindings for; otherwise BoundInput
// finds nothing and its actions stay inactive.
std::string Profile() {
  return R().config.value("profile", std::string("/interaction_profiles/oculus/touch_controller"));
}

// The input bound to an action for a hand (any hand without a subaction path) under the
// configured profile, as one number or an (x, y) pair; absent when nothing is bound.
bool BoundInput(uint64_t action, XrPath subactionPath, json& value) {
  Runtime& r = R();
  // Only the bindings suggested for the configured controllers count; those for other profiles are
  // stored but have no effect here.
  auto profile = r.bindings.find(Profile());
  if (profile == r.bindings.end()) return false;
  const std::string hand = PathText(subactionPath);
  const json inputs = r.config.value("inputs", json::object());
  bool bound = false;
  for (const auto& [boundAction, path] : profile->second) {
    // rfind at position 0 tests whether the path starts with the hand. The added slash ends the
    // comparison at a whole path segment: "/user/hand/left/" matches
    // "/user/hand/left/input/x/click" but nothing of the right hand.
    if (boundAction != action || (!hand.empty() && path.rfind(hand + "/", 0) != 0)) continue;
    bound = true;
    // When an action has several bindings, the first one in suggested order that has a configured
    // input decides, even if its value is 0.
    if (inputs.contains(path)) {
      value = inputs[path];
      return true;
    }
  }
  // Bound but not configured means at rest and still active. The plain 0 also serves two-axis
  // actions, since GetActionStateVector2f leaves (0, 0) for anything but a pair.
  if (bound) value = 0;
  return bound;
}

// --- calls ---------------------------------------------------------------------------------------

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* function);

// Uses the two-call pattern that the other enumerations here share: capacity 0 asks for the count,
// too small a capacity is refused with the count already set, and otherwise the whole list is
// written.
XRAPI_ATTR XrResult XRAPI_CALL EnumerateInstanceExtensionProperties(const char* layer, uint32_t capacity,
                                                                    uint32_t* count,
                                                                    XrExtensionProperties* properties) {
  // Extensions are asked for before an instance exists, so the configuration cannot wait for
  // CreateInstance.
  LoadConfig();
  if (XrResult f = Failure("xrEnumerateInstanceExtensionProperties"); f < 0) return f;
  const std::vector<std::string> names = Extensions();
  *count = static_cast<uint32_t>(names.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < names.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The field has a fixed size; snprintf shortens a longer name and still ends it with a zero.
    std::snprintf(properties[i].extensionName, sizeof(properties[i].extensionName), "%s", names[i].c_str());
    properties[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

void WriteRecord() {
  Runtime& r = R();
  const std::string path = r.config.value("record", std::string());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. An
  // existing file is overwritten.
  if (!path.empty()) std::ofstream(path) << r.record.dump(1);
}

XRAPI_ATTR XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance) {
  // Has to come before Failure, which looks up the configured results. It also gives a new
  // instance an unplayed script.
  LoadConfig();
  Runtime& r = R();
  if (XrResult f = Failure("xrCreateInstance"); f < 0) return f;
  if (r.instance) Fault("xrCreateInstance while an instance exists");
  r.record = json::object();
  // These three are created empty so that they appear in the record even if nothing happened;
  // other lists appear with their first entry.
  r.record["faults"] = json::array();
  r.record["frames"] = json::array();
  r.record["haptics"] = json::array();
  r.paths.clear();
  // Reached only once the configured failure has let the call through. With "times": 1 on
  // xrCreateInstance the first attempt fails, and the count survives to let the second one
  // succeed.
  r.failures.clear();
  r.bindings.clear();
  r.actions.clear();
  r.events.clear();
  r.waitedFrames = 0;
  r.instance = true;
  r.record["applicationName"] = std::string(info->applicationInfo.applicationName);
  r.record["engineName"] = std::string(info->applicationInfo.engineName);
  r.record["apiVersion"] = info->applicationInfo.apiVersion;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
    r.record["enabledExtensions"].push_back(info->enabledExtensionNames[i]);
  *instance = NewHandle<XrInstance>();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroyInstance(XrInstance) {
  Runtime& r = R();
  if (r.session) Fault("xrDestroyInstance before xrDestroySession");
  r.instance = false;
  // Comes after the check above so that its fault is still included. This is the one place that
  // writes the record; a program that ends without xrDestroyInstance leaves none.
  WriteRecord();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProperties(XrInstance, XrInstanceProperties* properties) {
  properties->runtimeVersion = XR_MAKE_VERSION(1, 0, 0);
  std::snprintf(properties->runtimeName, sizeof(properties->runtimeName), "%s",
                R().config.value("runtimeName", std::string("Quorvane test runtime")).c_str());
  return XR_SUCCESS;
}

// The macro produces one case per result in the reflection list. Other values are spelled with
// their number: an unlisted -9999 becomes "XR_UNKNOWN_FAILURE_-9999", and unlisted positive values
// use the success form.
XRAPI_ATTR XrResult XRAPI_CALL ResultToString(XrInstance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
  switch (value) {
#define QV_RESULT_NAME(result, number) \
  case number: std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", #result); return XR_SUCCESS;
    XR_LIST_ENUM_XrResult(QV_RESULT_NAME)
#undef QV_RESULT_NAME
        default : break;
  }
  std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s_%d", value < 0 ? "XR_UNKNOWN_FAILURE" : "XR_UNKNOWN_SUCCESS",
                static_cast<int>(value));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StructureTypeToString(XrInstance, XrStructureType value,
                                                     char buffer[XR_MAX_STRUCTURE_NAME_SIZE]) {
  // Gives the number in place of the name, so type 2 reads "XR_STRUCTURE_TYPE_2".
  std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_STRUCTURE_TYPE_%d", static_cast<int>(value));
  return XR_SUCCESS;
}

// Offers a single system, number 1, and only for a head-mounted display. A configured failure
// takes precedence over the form factor check.
XRAPI_ATTR XrResult XRAPI_CALL GetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* system) {
  if (XrResult f = Failure("xrGetSystem"); f < 0) return f;
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  *system = 1;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* properties) {
  properties->systemId = 1;
  properties->vendorId = 0;
  std::snprintf(properties->systemName, sizeof(properties->systemName), "%s",
                R().config.value("systemName", std::string("Test headset")).c_str());
  // Orientation and position tracking are both reported as supported.
  properties->trackingProperties = {XR_TRUE, XR_TRUE};
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetOpenGLGraphicsRequirements(XrInstance, XrSystemId,
                                                             XrGraphicsRequirementsOpenGLKHR* req) {
  if (XrResult f = Failure("xrGetOpenGLGraphicsRequirementsKHR"); f < 0) return f;
  req->minApiVersionSupported = XR_MAKE_VERSION(3, 3, 0);
  req->maxApiVersionSupported = XR_MAKE_VERSION(4, 6, 0);
  // Counted only after Failure has let the call through, since CreateSession uses the count to
  // tell whether the requirements were really obtained.
  CountCall("xrGetOpenGLGraphicsRequirementsKHR");
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetAudioOutputDeviceGuid(XrInstance, wchar_t buffer[128]) {
  if (XrResult f = Failure("xrGetAudioOutputDeviceGuidOculus"); f < 0) return f;
  const std::string text = R().config.value("audioDevice", std::string());
  std::size_t i = 0;
  // Stops at 127 characters to leave room for the terminator in the 128 of the buffer. The step
  // through unsigned char keeps bytes from 0x80 upwards positive: 0xE9 becomes 233.
  for (; i < text.size() && i < 127; ++i) buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  buffer[i] = L'\0';
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateSession(XrInstance, const XrSessionCreateInfo* info, XrSession* session) {
  if (XrResult f = Failure("xrCreateSession"); f < 0) return f;
  Runtime& r = R();
  // Looks only at the head of the next chain. Reading the type before it is known to be this
  // binding works because chained OpenXR structures begin with their type.
  const auto* binding = static_cast<const XrGraphicsBindingOpenGLXlibKHR*>(info->next);
  if (binding == nullptr || binding->type != XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR) {
    Fault("xrCreateSession without the OpenGL Xlib binding");
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  // Unlike a missing binding, this is recorded without refusing the session. The nested value()
  // calls also cope with a record in which nothing has been counted yet.
  if (r.record.value("calls", json::object()).value("xrGetOpenGLGraphicsRequirementsKHR", 0) == 0) {
    Fault("xrCreateSession before xrGetOpenGLGraphicsRequirementsKHR");
  }
  // Notes whether each handle was set, not its value, which would differ from run to run.
  r.record["binding"] = {{"display", binding->xDisplay != nullptr},
                         {"context", binding->glxContext != nullptr},
                         {"drawable", binding->glxDrawable != 0},
                         {"fbConfig", binding->glxFBConfig != nullptr}};
  r.session = true;
  r.running = false;
  r.attached = false;
  r.state = XR_SESSION_STATE_IDLE;
  // Two events wait for the application: IDLE, then READY, after which it may call xrBeginSession.
  // State is already IDLE here and becomes READY with the second event delivered.
  QueueState(XR_SESSION_STATE_IDLE);
  QueueState(XR_SESSION_STATE_READY);
  *session = reinterpret_cast<XrSession>(static_cast<uintptr_t>(16));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySession(XrSession) {
  Runtime& r = R();
  // Swapchains have to be destroyed before their session. This and the check below only record the
  // fault; the session ends regardless.
  if (!r.swapchains.empty()) Fault("xrDestroySession with swapchains left");
  if (r.running) Fault("xrDestroySession while running");
  r.session = false;
  r.running = false;
  // Events not yet polled are dropped with the session, scripted ones included; their steps are
  // already marked as done and do not come back.
  r.events.clear();
  return XR_SUCCESS;
}

// These short names serve both as the detail of a configured failure, as in
// "xrCreateReferenceSpace:STAGE", and as the text in the record.
const char* SpaceTypeName(XrReferenceSpaceType type) {
  switch (type) {
    case XR_REFERENCE_SPACE_TYPE_VIEW: return "VIEW";
    case XR_REFERENCE_SPACE_TYPE_LOCAL: return "LOCAL";
    case XR_REFERENCE_SPACE_TYPE_STAGE: return "STAGE";
    default: return "OTHER";
  }
}

XRAPI_ATTR XrResult XRAPI_CALL CreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo* info, XrSpace* space) {
  if (XrResult f = Failure("xrCreateReferenceSpace", SpaceTypeName(info->referenceSpaceType)); f < 0) return f;
  // Lets a test see how the application copes without a STAGE space, for instance by asking for
  // LOCAL.
  if (info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_STAGE && !R().config.value("stage", true)) {
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  }
  *space = NewHandle<XrSpace>();
  // The type is all that is stored: LocateSpace answers a VIEW space with the head pose and the
  // others with the origin.
  R().referenceSpaces[Id(*space)] = info->referenceSpaceType;
  R().record["referenceSpaces"].push_back(SpaceTypeName(info->referenceSpaceType));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySpace(XrSpace space) {
  Runtime& r = R();
  // Both kinds of space draw their handles from the same counter, so a number can be in only one
  // of the maps; the second erase runs only if the first removed nothing.
  if (r.referenceSpaces.erase(Id(space)) == 0 && r.actionSpaces.erase(Id(space)) == 0)
    Fault("xrDestroySpace of an unknown space");
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateViewConfigurationViews(XrInstance, XrSystemId, XrViewConfigurationType,
                                                               uint32_t capacity, uint32_t* count,
                                                               XrViewConfigurationView* views) {
  if (XrResult f = Failure("xrEnumerateViewConfigurationViews"); f < 0) return f;
  const json defaultView = {{"recommended", {640, 720}}, {"max", {4096, 4096}}};
  // A configured list replaces the default as a whole, so its length sets the number of views, and
  // each entry needs both "recommended" and "max".
  const json list = R().config.value("views", json::array({defaultView, defaultView}));
  *count = static_cast<uint32_t>(list.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < list.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (std::size_t i = 0; i < list.size(); ++i) {
    views[i].recommendedImageRectWidth = list[i]["recommended"][0];
    views[i].recommendedImageRectHeight = list[i]["recommended"][1];
    views[i].maxImageRectWidth = list[i]["max"][0];
    views[i].maxImageRectHeight = list[i]["max"][1];
    views[i].recommendedSwapchainSampleCount = 1;
    views[i].maxSwapchainSampleCount = 4;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainFormats(XrSession, uint32_t capacity, uint32_t* count,
                                                         int64_t* formats) {
  if (XrResult f = Failure("xrEnumerateSwapchainFormats"); f < 0) return f;
  const std::vector<int64_t> list = R().config.value("formats", std::vector<int64_t>{kRgba8, kSrgb8Alpha8});
  *count = static_cast<uint32_t>(list.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < list.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  std::copy(list.begin(), list.end(), formats);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateSwapchain(XrSession, const XrSwapchainCreateInfo* info, XrSwapchain* handle) {
  // The width as detail lets a test fail one swapchain among several, for example the 640 wide
  // ones with "xrCreateSwapchain:640".
  if (XrResult f = Failure("xrCreateSwapchain", std::to_string(info->width)); f < 0) return f;
  Swapchain swapchain;
  swapchain.width = static_cast<int>(info->width);
  swapchain.height = static_cast<int>(info->height);
  swapchain.format = info->format;
  // Three images, so that the indices handed out change from frame to frame.
  swapchain.textures.assign(3, 0);
  // The images are textures of the caller's current context, as a real runtime's are.
  glGenTextures(3, swapchain.textures.data());
  for (GLuint texture : swapchain.textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // The requested format is the internal format of the texture. No pixels are passed, so storage
    // is allocated with undefined content until the application draws into it.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(info->format), swapchain.width, swapchain.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
  }
  // Leaves texture 0 bound, not whatever the caller had bound before.
  glBindTexture(GL_TEXTURE_2D, 0);
  *handle = NewHandle<XrSwapchain>();
  R().swapchains[Id(*handle)] = swapchain;
  R().record["swapchains"].push_back({{"width", info->width},
                                      {"height", info->height},
                                      {"format", info->format},
                                      {"usage", info->usageFlags},
                                      {"samples", info->sampleCount},
                                      {"mips", info->mipCount}});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySwapchain(XrSwapchain handle) {
  auto it = R().swapchains.find(Id(handle));
  if (it == R().swapchains.end()) {
    Fault("xrDestroySwapchain of an unknown swapchain");
    return XR_ERROR_HANDLE_INVALID;
  }
  // Needs the context the textures were made in, or one sharing with it, to be current. The erase
  // comes second because the names are read from the entry.
  glDeleteTextures(static_cast<GLsizei>(it->second.textures.size()), it->second.textures.data());
  R().swapchains.erase(it);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainImages(XrSwapchain handle, uint32_t capacity, uint32_t* count,
                                                        XrSwapchainImageBaseHeader* images) {
  auto it = R().swapchains.find(Id(handle));
  if (it == R().swapchains.end()) return XR_ERROR_HANDLE_INVALID;
  *count = static_cast<uint32_t>(it->second.textures.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  // The caller passes its array of OpenGL images by way of the base type; the cast back is needed
  // for the right step between elements. Only the image name is written, leaving the caller's type
  // and next as they are.
  auto* gl = reinterpret_cast<XrSwapchainImageOpenGLKHR*>(images);
  for (uint32_t i = 0; i < *count; ++i) gl[i].image = it->second.textures[i];
  return XR_SUCCESS;
}

// Gives null for an unknown handle. The pointer refers into a std::map, so it stays valid while
// other swapchains come and go, until this one is destroyed.
Swapchain* FindSwapchain(XrSwapchain handle) {
  auto it = R().swapchains.find(Id(handle));
  return it == R().swapchains.end() ? nullptr : &it->second;
}

// Writes the image a quad layer shows to the configured mirror file, top row first. The
// images are textures of the caller's context, which is current while it ends its frame.
void MirrorPanel(XrSwapchain handle) {
  const Runtime& r = R();
  const std::string path = r.config.value("mirror", std::string());
  const int only = r.config.value("mirrorFrame", 0);
  const Swapchain* s = FindSwapchain(handle);
  // Without mirrorFrame, or with 0, each frame that has a quad layer overwrites the file and the
  // last one remains. An unknown swapchain is passed over silently.
  if (path.empty() || (only > 0 && only != r.waitedFrames) || s == nullptr || s->released >= s->textures.size()) return;
  // Four bytes per pixel: a 640 x 720 image takes 1,843,200. The cast comes first so that the
  // product is computed as size_t and not as int.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(s->width) * s->height * 4);
  // The caller's bindings are left as they were.
  GLint bound = 0, alignment = 4;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glBindTexture(GL_TEXTURE_2D, s->textures[s->released]);
  // Rows must lie without gaps, as the buffer was sized. With a caller's alignment of 8, a row 641
  // pixels wide would grow from 2564 to 2568 bytes and the read would run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  // OpenGL returns the bottom row first, a PNG begins with the top one. The setting is global to
  // stb_image_write, so it is put back after writing.
  stbi_flip_vertically_on_write(1);
  stbi_write_png(path.c_str(), s->width, s->height, 4, pixels.data(), s->width * 4);
  stbi_flip_vertically_on_write(0);
}

XRAPI_ATTR XrResult XRAPI_CALL AcquireSwapchainImage(XrSwapchain handle, const XrSwapchainImageAcquireInfo*,
                                                     uint32_t* index) {
  CountCall("xrAcquireSwapchainImage");
  Swapchain* s = FindSwapchain(handle);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  // A configured failure returns before anything changes: no image counts as acquired and the ring
  // does not advance.
  if (XrResult f = Failure("xrAcquireSwapchainImage", std::to_string(s->width)); f < 0) {
    *index = 0xDEADBEEF;  // what an unchecked caller would index with
    return f;
  }
  // Both order faults are recorded, yet the image is still handed out.
  if (!R().frameBegun) Fault("xrAcquireSwapchainImage outside a begun frame");
  if (s->acquired > 0) Fault("xrAcquireSwapchainImage twice without a release");
  ++s->acquired;
  s->waited = false;
  // Remembered because xrReleaseSwapchainImage is not told which image it releases.
  s->current = s->next;
  *index = s->next;
  s->next = (s->next + 1) % s->textures.size();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL WaitSwapchainImage(XrSwapchain handle, const XrSwapchainImageWaitInfo* info) {
  Swapchain* s = FindSwapchain(handle);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  if (XrResult f = Failure("xrWaitSwapchainImage", std::to_string(s->width)); f < 0) return f;
  if (s->acquired == 0) Fault("xrWaitSwapchainImage without an acquired image");
  // Expects callers to wait without a limit; a finite timeout is recorded but the wait succeeds at
  // once all the same.
  if (info->timeout != XR_INFINITE_DURATION) Fault("xrWaitSwapchainImage with a time limit");
  s->waited = true;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ReleaseSwapchainImage(XrSwapchain handle, const XrSwapchainImageReleaseInfo*) {
  CountCall("xrReleaseSwapchainImage");
  Swapchain* s = FindSwapchain(handle);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  if (s->acquired == 0) {
    Fault("xrReleaseSwapchainImage without an acquired image");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // The image counts as released even if the missing wait makes the call fail below. Otherwise
  // xrEndFrame would report the same mistake again as an image still acquired.
  --s->acquired;
  s->released = s->current;
  if (!s->waited) return XR_ERROR_CALL_ORDER_INVALID;
  s->waited = false;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL PollEvent(XrInstance, XrEventDataBuffer* event) {
  Runtime& r = R();
  // Done before the queue is tested, so the first poll after the n-th xrWaitFrame can already
  // return the events scripted for frame n.
  QueueScript();
  if (r.events.empty()) return XR_EVENT_UNAVAILABLE;
  *event = r.events.front();
  r.events.pop_front();
  // From here on the order checks go by the new state. One event is delivered per call, so several
  // queued states need as many polls.
  if (event->type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
    r.state = reinterpret_cast<XrEventDataSessionStateChanged*>(event)->state;
  }
  // A lost or exiting session is over: it is destroyed without being ended.
  if (event->type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING || r.state == XR_SESSION_STATE_LOSS_PENDING ||
      r.state == XR_SESSION_STATE_EXITING) {
    // Further xrWaitFrame calls now return XR_ERROR_SESSION_NOT_RUNNING, and xrDestroySession
    // raises no fault for a running session. STOPPING is not among these states: there the caller
    // still has to call xrEndSession.
    r.running = false;
    r.frameOpen = r.frameBegun = false;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL BeginSession(XrSession, const XrSessionBeginInfo* info) {
  CountCall("xrBeginSession");
  Runtime& r = R();
  if (XrResult f = Failure("xrBeginSession"); f < 0) return f;
  // Compares with the state last delivered, so beginning before the READY event has been polled is
  // recorded as a fault.
  if (r.state != XR_SESSION_STATE_READY) Fault("xrBeginSession outside READY");
  if (info->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
    Fault("xrBeginSession not stereo");
  r.running = true;
  // The session climbs by one state per poll. With "focus": false it rests at VISIBLE, where
  // xrSyncActions counts as a fault.
  QueueState(XR_SESSION_STATE_SYNCHRONIZED);
  QueueState(XR_SESSION_STATE_VISIBLE);
  if (r.config.value("focus", true)) QueueState(XR_SESSION_STATE_FOCUSED);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EndSession(XrSession) {
  CountCall("xrEndSession");
  Runtime& r = R();
  if (!r.running) Fault("xrEndSession without a running session");
  r.running = false;
  // Drops a frame that was still open, so the next session does not start with a fault about it.
  r.frameOpen = r.frameBegun = false;
  // Only IDLE follows by itself; EXITING or a new READY has to come from the script.
  QueueState(XR_SESSION_STATE_IDLE);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL RequestExitSession(XrSession) {
  // The session goes on running until the application has polled STOPPING and ended it.
  QueueState(XR_SESSION_STATE_STOPPING);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL WaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* state) {
  CountCall("xrWaitFrame");
  Runtime& r = R();
  if (!r.running) return XR_ERROR_SESSION_NOT_RUNNING;
  // Raised before Failure is asked, so "frames": [3] fails the third wait itself, and a failed
  // wait still uses up its number. Calls outside a running session returned above and are not
  // counted.
  ++r.waitedFrames;
  if (XrResult f = Failure("xrWaitFrame"); f < 0) return f;
  // The counter has already moved on, so the frame left open is the one before it.
  if (r.frameOpen || r.frameBegun)
    Fault("xrWaitFrame while frame " + std::to_string(r.waitedFrames - 1) + " was not ended");
  r.frameOpen = true;
  const int64_t period = r.config.value("periodNs", int64_t{11111111});
  state->predictedDisplayPeriod = period;
  // Time is computed, not measured, and the call does not sleep: with the default period, frame 3
  // is predicted for 33,333,333 ns.
  state->predictedDisplayTime = period * r.waitedFrames;
  state->shouldRender = XR_TRUE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL BeginFrame(XrSession, const XrFrameBeginInfo*) {
  CountCall("xrBeginFrame");
  Runtime& r = R();
  // A configured failure leaves the frame waited but not begun, so the next xrWaitFrame reports it
  // as not ended.
  if (XrResult f = Failure("xrBeginFrame"); f < 0) return f;
  if (!r.frameOpen) {
    Fault("xrBeginFrame without xrWaitFrame");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  r.frameOpen = false;
  r.frameBegun = true;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EndFrame(XrSession, const XrFrameEndInfo* info) {
  CountCall("xrEndFrame");
  Runtime& r = R();
  if (!r.frameBegun) {
    Fault("xrEndFrame without xrBeginFrame");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Closed before the layers are examined, so the frame is over even if a configured failure is
  // returned at the end.
  r.frameBegun = false;
  for (const auto& [id, s] : r.swapchains) {
    if (s.acquired > 0) Fault("xrEndFrame with an image still acquired");
  }
  json frame = {{"frame", r.waitedFrames}, {"layers", json::array()}};
  if (info->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE) Fault("xrEndFrame not opaque");
  // Layers are recorded in the order submitted. Types other than projection and quad leave no
  // entry.
  for (uint32_t i = 0; i < info->layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = info->layers[i];
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      const auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
      json views = json::array();
      for (uint32_t v = 0; v < p->viewCount; ++v) {
        const XrSwapchainSubImage& sub = p->views[v].subImage;
        views.push_back({{"rect", {sub.imageRect.extent.width, sub.imageRect.extent.height}},
                         {"pose", PoseRecord(p->views[v].pose)}});
      }
      frame["layers"].push_back({{"type", "projection"}, {"flags", p->layerFlags}, {"views", views}});
    } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
      const auto* q = reinterpret_cast<const XrCompositionLayerQuad*>(layer);
      frame["layers"].push_back({{"type", "quad"},
                                 {"flags", q->layerFlags},
                                 {"eyes", static_cast<int>(q->eyeVisibility)},
                                 {"rect", {q->subImage.imageRect.extent.width, q->subImage.imageRect.extent.height}},
                                 {"size", {q->size.width, q->size.height}},
                                 {"pose", PoseRecord(q->pose)}});
      // With several quad layers in a frame each one is written in turn, so the file keeps the
      // last.
      MirrorPanel(q->subImage.swapchain);
    }
  }
  // Stored before the configured failure is looked up, so the record shows what was submitted even
  // when xrEndFrame then fails.
  r.record["frames"].push_back(frame);
  if (XrResult f = Failure("xrEndFrame"); f < 0) return f;
  return XR_SUCCESS;
}

// OpenXR wants view angles in radians while the configuration gives degrees: 45 becomes about
// 0.785.
float Radians(float degrees) { return degrees * 3.14159265f / 180.0f; }

XRAPI_ATTR XrResult XRAPI_CALL LocateViews(XrSession, const XrViewLocateInfo*, XrViewState* state, uint32_t capacity,
                                           uint32_t* count, XrView* views) {
  Runtime& r = R();
  if (XrResult f = Failure("xrLocateViews"); f < 0) return f;
  *count = 2;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
  // Tracking is lost either for single frames through this list or throughout with "valid": false
  // on the head.
  const json untracked = r.config.value("untrackedFrames", json::array());
  const bool tracked = std::find(untracked.begin(), untracked.end(), r.waitedFrames) == untracked.end() &&
                       r.config.value("head", json::object()).value("valid", true);
  // With no flags set the call still succeeds and the poses below are still filled in; the caller
  // has to look at the flags to know they do not count.
  state->viewStateFlags = tracked ? (XR_VIEW_STATE_POSITION_VALID_BIT | XR_VIEW_STATE_ORIENTATION_VALID_BIT |
                                     XR_VIEW_STATE_POSITION_TRACKED_BIT | XR_VIEW_STATE_ORIENTATION_TRACKED_BIT)
                                  : 0;
  // Ordered left, right, up, down, with left and down negative in the default. A configured list
  // needs all four values, since each is read below.
  const std::vector<float> fov = r.config.value("fov", std::vector<float>{-45.0f, 45.0f, 45.0f, -45.0f});
  const XrPosef head = HeadPose();
  for (int eye = 0; eye < 2; ++eye) {
    views[eye].pose = head;
    // The eyes sit 32 mm to either side of the head (unturned heads only need this much).
    views[eye].pose.position.x += eye == 0 ? -0.032f : 0.032f;
    // Both eyes get the same field of view.
    views[eye].fov = {Radians(fov[0]), Radians(fov[1]), Radians(fov[2]), Radians(fov[3])};
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL LocateSpace(XrSpace space, XrSpace, XrTime, XrSpaceLocation* location) {
  Runtime& r = R();
  if (XrResult f = Failure("xrLocateSpace"); f < 0) return f;
  // Starts out as "not located" with an unturned pose at the origin; the flags are set only where
  // a pose counts as valid.
  location->locationFlags = 0;
  location->pose = {{0, 0, 0, 1}, {0, 0, 0}};
  const XrSpaceLocationFlags valid = XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
  if (auto it = r.referenceSpaces.find(Id(space)); it != r.referenceSpaces.end()) {
    // The base space and time of the request play no part: the head pose is returned exactly as
    // configured.
    if (it->second == XR_REFERENCE_SPACE_TYPE_VIEW) {
      location->pose = HeadPose();
      if (r.config.value("head", json::object()).value("valid", true)) location->locationFlags = valid;
    } else {
      location->locationFlags = valid;
    }
    return XR_SUCCESS;
  }
  auto it = r.actionSpaces.find(Id(space));
  if (it == r.actionSpaces.end()) return XR_ERROR_HANDLE_INVALID;
  const std::string hand = PathText(it->second.subactionPath);
  // Must pick the same kind as CreateActionSpace does, since that one names the configured failure
  // and this one the configured pose.
  const std::string kind = r.actions[it->second.action].name == "aim_pose" ? "aim" : "grip";
  // The action's own binding is not consulted. The key is put together from hand and kind, such as
  // "/user/hand/right/input/aim/pose".
  const std::string key = hand + "/input/" + kind + "/pose";
  const json poses = r.config.value("poses", json::object());
  const bool right = hand == "/user/hand/right";
  // Default: both controllers held at waist height in front of the player.
  XrPosef pose{{0, 0, 0, 1}, {right ? 0.2f : -0.2f, 1.1f, -0.35f}};
  bool tracked = true;
  if (poses.contains(key)) {
    // A configured pose may give only a part; the rest stays at the default for that hand.
    pose = PoseFromJson(poses[key], pose);
    tracked = poses[key].value("valid", true);
  }
  location->pose = pose;
  // Before the first successful xrSyncActions the pose is filled in but carries no valid flags.
  if (tracked && r.synced) location->locationFlags = valid;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StringToPath(XrInstance, const char* text, XrPath* path) {
  Runtime& r = R();
  if (text == nullptr || text[0] != '/') return XR_ERROR_PATH_FORMAT_INVALID;
  // The same text gives the same path for as long as the instance lives, which lets callers
  // compare paths as numbers. The first text becomes 1.
  auto it = std::find(r.paths.begin(), r.paths.end(), std::string(text));
  if (it == r.paths.end()) {
    r.paths.emplace_back(text);
    // Adding an element may move the vector's storage, so the iterator is taken anew.
    it = r.paths.end() - 1;
  }
  *path = static_cast<XrPath>(it - r.paths.begin() + 1);
  return XR_SUCCESS;
}

// The count includes the terminating zero: "/user/hand/left" has 15 characters and needs a
// capacity of 16.
XRAPI_ATTR XrResult XRAPI_CALL PathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count, char* buffer) {
  const std::string text = PathText(path);
  if (text.empty()) return XR_ERROR_PATH_INVALID;
  *count = static_cast<uint32_t>(text.size() + 1);
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateActionSet(XrInstance, const XrActionSetCreateInfo* info, XrActionSet* set) {
  if (XrResult f = Failure("xrCreateActionSet"); f < 0) return f;
  // One entry, not a list: a second action set would replace the first in the record.
  R().record["actionSet"] = {
      {"name", info->actionSetName}, {"localizedName", info->localizedActionSetName}, {"priority", info->priority}};
  *set = NewHandle<XrActionSet>();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroyActionSet(XrActionSet) {
  // Actions are not tied to a set here, so destroying a set removes all of them.
  R().actions.clear();
  R().record["actionSetDestroyed"] = true;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateAction(XrActionSet, const XrActionCreateInfo* info, XrAction* action) {
  // The action's name is the detail, so a test can fail the creation of one particular action.
  if (XrResult f = Failure("xrCreateAction", info->actionName); f < 0) return f;
  Action a{info->actionName, info->actionType, {}};
  json paths = json::array();
  for (uint32_t i = 0; i < info->countSubactionPaths; ++i) {
    a.subactionPaths.push_back(info->subactionPaths[i]);
    paths.push_back(PathText(info->subactionPaths[i]));
  }
  *action = NewHandle<XrAction>();
  R().actions[Id(*action)] = a;
  R().record["actions"].push_back({{"name", info->actionName},
                                   {"localizedName", info->localizedActionName},
                                   {"type", info->actionType},
                                   {"subactionPaths", paths}});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroyAction(XrAction action) {
  R().actions.erase(Id(action));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL SuggestBindings(XrInstance, const XrInteractionProfileSuggestedBinding* info) {
  Runtime& r = R();
  const std::string profile = PathText(info->interactionProfile);
  // Noted before any refusal, so the record also shows the profiles that were tried and turned
  // down.
  r.record["suggestedProfiles"].push_back(profile);
  const json refused = r.config.value("refusedProfiles", json::array());
  if (std::find(refused.begin(), refused.end(), profile) != refused.end()) return XR_ERROR_PATH_UNSUPPORTED;
  if (r.attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  auto& list = r.bindings[profile];
  // A second suggestion for a profile replaces the first, in the list as well as in the record.
  list.clear();
  json& recorded = r.record["bindings"][profile];
  recorded = json::array();
  for (uint32_t i = 0; i < info->countSuggestedBindings; ++i) {
    const uint64_t action = Id(info->suggestedBindings[i].action);
    list.emplace_back(action, PathText(info->suggestedBindings[i].binding));
    // Stored as a pair of action name and path; an action this runtime does not know is written as
    // "?".
    recorded.push_back({r.actions.count(action) ? r.actions[action].name : "?", list.back().second});
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateActionSpace(XrSession, const XrActionSpaceCreateInfo* info, XrSpace* space) {
  Runtime& r = R();
  const std::string kind = r.actions[Id(info->action)].name == "aim_pose" ? "aim" : "grip";
  if (XrResult f = Failure("xrCreateActionSpace", kind); f < 0) return f;
  *space = NewHandle<XrSpace>();
  r.actionSpaces[Id(*space)] = {Id(info->action), info->subactionPath};
  // A space made without a subaction path is recorded with an empty hand.
  r.record["actionSpaces"].push_back({r.actions[Id(info->action)].name, PathText(info->subactionPath)});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL AttachActionSets(XrSession, const XrSessionActionSetsAttachInfo*) {
  if (XrResult f = Failure("xrAttachSessionActionSets"); f < 0) return f;
  // From now on SuggestBindings returns XR_ERROR_ACTIONSETS_ALREADY_ATTACHED, until a new session
  // is created.
  R().attached = true;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL SyncActions(XrSession, const XrActionsSyncInfo*) {
  CountCall("xrSyncActions");
  Runtime& r = R();
  if (XrResult f = Failure("xrSyncActions"); f < 0) return f;
  // Recorded as a fault, but the sync still takes effect and succeeds.
  if (r.state != XR_SESSION_STATE_FOCUSED) Fault("xrSyncActions outside FOCUSED");
  r.synced = true;
  return XR_SUCCESS;
}

// Lets an input be written as true or false as well as a number. A pair reads as 0, so a float or
// boolean action bound to a thumbstick sees no movement; text would make get<float> throw.
float Number(const json& value) {
  return value.is_array() ? 0.0f : value.is_boolean() ? (value.get<bool>() ? 1.0f : 0.0f) : value.get<float>();
}

XRAPI_ATTR XrResult XRAPI_CALL GetActionStateFloat(XrSession, const XrActionStateGetInfo* info,
                                                   XrActionStateFloat* state) {
  json value;
  // An action with no binding for this hand under the configured profile is inactive and reads 0.
  // The value comes straight from the configuration, whether or not xrSyncActions was called.
  state->isActive = BoundInput(Id(info->action), info->subactionPath, value) ? XR_TRUE : XR_FALSE;
  state->currentState = state->isActive ? Number(value) : 0.0f;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetActionStateBoolean(XrSession, const XrActionStateGetInfo* info,
                                                     XrActionStateBoolean* state) {
  json value;
  state->isActive = BoundInput(Id(info->action), info->subactionPath, value) ? XR_TRUE : XR_FALSE;
  // Analog values press a button above one half: 0.7 is pressed, exactly 0.5 is not.
  state->currentState = state->isActive && Number(value) > 0.5f ? XR_TRUE : XR_FALSE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetActionStateVector2f(XrSession, const XrActionStateGetInfo* info,
                                                      XrActionStateVector2f* state) {
  json value;
  state->isActive = BoundInput(Id(info->action), info->subactionPath, value) ? XR_TRUE : XR_FALSE;
  state->currentState = {0.0f, 0.0f};
  // Only a list of two counts as a position. A plain number, including the 0 of an input at rest,
  // leaves the centre.
  if (state->isActive && value.is_array() && value.size() == 2)
    state->currentState = {value[0].get<float>(), value[1].get<float>()};
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetActionStatePose(XrSession, const XrActionStateGetInfo*, XrActionStatePose* state) {
  // Reported as active whatever is bound or tracked; a lost controller shows in the location flags
  // of LocateSpace instead.
  state->isActive = XR_TRUE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ApplyHapticFeedback(XrSession, const XrHapticActionInfo* info,
                                                   const XrHapticBaseHeader* header) {
  // The header is taken to be a vibration without looking at its type.
  const auto* v = reinterpret_cast<const XrHapticVibration*>(header);
  R().record["haptics"].push_back({{"action", R().actions[Id(info->action)].name},
                                   {"hand", PathText(info->subactionPath)},
                                   {"duration", v->duration},
                                   {"frequency", v->frequency},
                                   {"amplitude", v->amplitude}});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StopHapticFeedback(XrSession, const XrHapticActionInfo*) { return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL GetCurrentInteractionProfile(XrSession, XrPath, XrInteractionProfileState* state) {
  // No profile is reported as current, though BoundInput goes by the configured one.
  state->interactionProfile = XR_NULL_PATH;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateEnvironmentBlendModes(XrInstance, XrSystemId, XrViewConfigurationType,
                                                              uint32_t capacity, uint32_t* count,
                                                              XrEnvironmentBlendMode* modes) {
  *count = 1;
  // Opaque is the single mode offered, and xrEndFrame records a fault for any other.
  if (capacity >= 1) modes[0] = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  return XR_SUCCESS;
}

// Pairs the public name of a call with its function under the general pointer type; whoever looks
// it up has to cast it back to the real signature.
struct Entry {
  const char* name;
  PFN_xrVoidFunction function;
};

#define QV_ENTRY(name, function) \
  { name, reinterpret_cast<PFN_xrVoidFunction>(&function) }
// The only way from an OpenXR name to its function. A call added above stays out of reach until it
// is listed here, and the names need not match: xrSuggestInteractionProfileBindings leads to
// SuggestBindings.
const Entry kEntries[] = {
    QV_ENTRY("xrGetInstanceProcAddr", GetInstanceProcAddr),
    QV_ENTRY("xrEnumerateInstanceExtensionProperties", EnumerateInstanceExtensionProperties),
    QV_ENTRY("xrCreateInstance", CreateInstance),
    QV_ENTRY("xrDestroyInstance", DestroyInstance),
    QV_ENTRY("xrGetInstanceProperties", GetInstanceProperties),
    QV_ENTRY("xrResultToString", ResultToString),
    QV_ENTRY("xrStructureTypeToString", StructureTypeToString),
    QV_ENTRY("xrGetSystem", GetSystem),
    QV_ENTRY("xrGetSystemProperties", GetSystemProperties),
    QV_ENTRY("xrGetOpenGLGraphicsRequirementsKHR", GetOpenGLGraphicsRequirements),
    QV_ENTRY("xrGetAudioOutputDeviceGuidOculus", GetAudioOutputDeviceGuid),
    QV_ENTRY("xrCreateSession", CreateSession),
    QV_ENTRY("xrDestroySession", DestroySession),
    QV_ENTRY("xrCreateReferenceSpace", CreateReferenceSpace),
    QV_ENTRY("xrDestroySpace", DestroySpace),
    QV_ENTRY("xrEnumerateViewConfigurationViews", EnumerateViewConfigurationViews),
    QV_ENTRY("xrEnumerateSwapchainFormats", EnumerateSwapchainFormats),
    QV_ENTRY("xrCreateSwapchain", CreateSwapchain),
    QV_ENTRY("xrDestroySwapchain", DestroySwapchain),
    QV_ENTRY("xrEnumerateSwapchainImages", EnumerateSwapchainImages),
    QV_ENTRY("xrAcquireSwapchainImage", AcquireSwapchainImage),
    QV_ENTRY("xrWaitSwapchainImage", WaitSwapchainImage),
    QV_ENTRY("xrReleaseSwapchainImage", ReleaseSwapchainImage),
    QV_ENTRY("xrPollEvent", PollEvent),
    QV_ENTRY("xrBeginSession", BeginSession),
    QV_ENTRY("xrEndSession", EndSession),
    QV_ENTRY("xrRequestExitSession", RequestExitSession),
    QV_ENTRY("xrWaitFrame", WaitFrame),
    QV_ENTRY("xrBeginFrame", BeginFrame),
    QV_ENTRY("xrEndFrame", EndFrame),
    QV_ENTRY("xrLocateViews", LocateViews),
    QV_ENTRY("xrLocateSpace", LocateSpace),
    QV_ENTRY("xrStringToPath", StringToPath),
    QV_ENTRY("xrPathToString", PathToString),
    QV_ENTRY("xrCreateActionSet", CreateActionSet),
    QV_ENTRY("xrDestroyActionSet", DestroyActionSet),
    QV_ENTRY("xrCreateAction", CreateAction),
    QV_ENTRY("xrDestroyAction", DestroyAction),
    QV_ENTRY("xrSuggestInteractionProfileBindings", SuggestBindings),
    QV_ENTRY("xrCreateActionSpace", CreateActionSpace),
    QV_ENTRY("xrAttachSessionActionSets", AttachActionSets),
    QV_ENTRY("xrSyncActions", SyncActions),
    QV_ENTRY("xrGetActionStateFloat", GetActionStateFloat),
    QV_ENTRY("xrGetActionStateBoolean", GetActionStateBoolean),
    QV_ENTRY("xrGetActionStateVector2f", GetActionStateVector2f),
    QV_ENTRY("xrGetActionStatePose", GetActionStatePose),
    QV_ENTRY("xrApplyHapticFeedback", ApplyHapticFeedback),
    QV_ENTRY("xrStopHapticFeedback", StopHapticFeedback),
    QV_ENTRY("xrGetCurrentInteractionProfile", GetCurrentInteractionProfile),
    QV_ENTRY("xrEnumerateEnvironmentBlendModes", EnumerateEnvironmentBlendModes),
};
#undef QV_ENTRY

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* function) {
  *function = nullptr;
  // The output was set to null first, so each failing return below leaves the caller with a null
  // pointer. The instance is not looked at, which lets calls be resolved before one exists.
  if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
  // The audio call exists only with its extension listed.
  if (std::strcmp(name, "xrGetAudioOutputDeviceGuidOculus") == 0) {
    const std::vector<std::string> ext = Extensions();
    if (std::find(ext.begin(), ext.end(), "XR_OCULUS_audio_device_guid") == ext.end()) {
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    }
  }
  // The key "noRequirementsCall" hides this function as if the runtime lacked it.
  if (std::strcmp(name, "xrGetOpenGLGraphicsRequirementsKHR") == 0 && R().config.value("noRequirementsCall", false)) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  for (const Entry& entry : kEntries) {
    if (std::strcmp(entry.name, name) == 0) {
      *function = entry.function;
      return XR_SUCCESS;
    }
  }
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace

// The loader looks this symbol up by name in the library, so it needs C linkage and default
// visibility; the rest of the code stays in the unnamed namespace.
extern "C" __attribute__((visibility("default"))) XrResult xrNegotiateLoaderRuntimeInterface(
    const XrNegotiateLoaderInfo* loaderInfo, XrNegotiateRuntimeRequest* runtimeRequest) {
  // Refuses anything whose type, version or size differs from the structs above, before any field
  // of the answer is written. The loader's range has to include interface version 1: 1 to 1
  // passes, 2 to 3 does not.
  if (loaderInfo == nullptr || runtimeRequest == nullptr ||
      loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO || loaderInfo->structVersion != 1 ||
      loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo) ||
      runtimeRequest->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST || runtimeRequest->structVersion != 1 ||
      runtimeRequest->structSize != sizeof(XrNegotiateRuntimeRequest) || loaderInfo->minInterfaceVersion > 1 ||
      loaderInfo->maxInterfaceVersion < 1) {
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  runtimeRequest->runtimeInterfaceVersion = 1;
  runtimeRequest->runtimeApiVersion = XR_CURRENT_API_VERSION;
  // From here on the loader reaches the other calls through this one pointer and the table behind
  // it.
  runtimeRequest->getInstanceProcAddr = &GetInstanceProcAddr;
  return XR_SUCCESS;
}
