// The VR service against the test runtime (tests/xr/runtime): start-up and its failures, the
// frame loop and its failures, session state changes, controllers and vibration. The runtime
// records what it received; "faults" lists every call made out of order (a frame left open, an
// image released that was never acquired).
#include <gtest/gtest.h>

#include <openxr/openxr.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Window.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "xr/Xr.h"

namespace qv {
namespace {

using nlohmann::json;

// The OpenXR loader takes its runtime from the manifest that XR_RUNTIME_JSON names, so this path
// decides which runtime Init meets.
const std::string kManifest = std::string(QV_TEST_BINARY_DIR) + "/tests/xr/fake_openxr_runtime.json";

// One window serves the whole program, because every session is bound to its native handles. gtest
// opens it before the first test and destroys it after the last.
class GlWindow : public ::testing::Environment {
 public:
  // A fatal failure here makes gtest run no test at all, so the tests may use the window without
  // checking it.
  void SetUp() override { ASSERT_TRUE(window.Create(64, 64, "Quorvane VR test", false, false, false, true)); }
  void TearDown() override { window.Destroy(); }
  Window window;
};
// Registered during static initialisation, before the tests run. gtest owns and deletes the
// object; the pointer is kept only so that Headset can reach the window.
GlWindow* gWindow = static_cast<GlWindow*>(::testing::AddGlobalTestEnvironment(new GlWindow));

/// The test runtime with one configuration; Record() reads what it received once the instance
/// is gone (after Shutdown or a failed Init).
class Headset {
 public:
  // Everything must be in place before Init: the configuration file is written first, then the
  // environment points the loader and the runtime to it. The configuration is taken by value, so
  // adding "record" leaves the caller's table untouched.
  explicit Headset(json config = json::object(), const std::string& manifest = kManifest) {
    config["record"] = (dir_ / "record.json").string();
    dir_.Write("config.json", config.dump());
    env_.Set("XR_RUNTIME_JSON", manifest);
    env_.Set("QV_FAKE_XR_CONFIG", (dir_ / "config.json").string());
  }
  bool Init(float scale = 1.0f, const std::string& name = "VR test") {
    return xr.Init(gWindow->window.Native(), name, scale);
  }
  /// PollEvents and RenderFrame (with the panel when given) `frames` times; the eyes drawn.
  int Run(int frames, const Xr::Panel* panel = nullptr) {
    // Counts eye draws, not frames: an eye adds 1 only if it came with a framebuffer and a valid
    // pose. A good frame therefore adds 2, and one that draws nothing adds 0.
    int eyes = 0;
    for (int i = 0; i < frames; ++i) {
      // Exactly one poll goes with each draw. A second poll before the draw would end the pending
      // frame without layers, which PollingTwiceWithoutDrawingEndsTheFirstFrameEmpty checks.
      xr.PollEvents();
      xr.RenderFrame([&](int, const Xr::Eye& e) { eyes += e.framebuffer != 0 && e.poseValid; }, panel);
    }
    return eyes;
  }
  json Record() {
    const std::string text = test::TempDir::Read(dir_ / "record.json");
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so the caller gets an empty record. Comparing its absent "faults" through operator[]
    // then compares null with an empty array and fails the test instead of throwing.
    json record = json::parse(text, nullptr, false);
    return record.is_object() ? record : json::object();
  }
  const test::TempDir& Dir() const { return dir_; }
  Xr xr;

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
};

// One count for each recorded frame, in order: 0 for a frame ended empty, 1 for the eyes alone, 2
// for the eyes and the panel. The record must contain "frames", since a const lookup does not add
// a missing key.
std::vector<json> LayerCounts(const json& record) {
  std::vector<json> counts;
  for (const json& frame : record["frames"]) counts.push_back(frame["layers"].size());
  return counts;
}

// Each row breaks one step of the start. Init must then return false, leave no session, log
// exactly the expected warning, and have destroyed what it had already made.
TEST(XrStart, EveryFailingStepWarnsAndLeavesTheDesktop) {
  struct Case {
    const char* name;
    json config;
    std::string manifest;  // empty: the test runtime
    std::string line;      // the warning; empty: Init says nothing
  };
  test::TempDir dir;
  // The JSON stops before its value, so the loader finds the file but cannot parse it. The row
  // before it covers a file that does not exist.
  const std::string broken = dir.Write("broken.json", "{ \"runtime\": ").string();
  // "fail" maps a call to the result it returns. A suffix narrows it to one use of the call:
  // "xrCreateSwapchain:640" hits the swapchains 640 wide, which are the eyes, and
  // "xrCreateAction:squeeze" hits that one action.
  const Case cases[] = {
      // First, before the loader has opened the test runtime in this process. A runtime without
      // OpenGL is a program test: the loader keeps the extension list of a runtime it opened
      // without making an instance, which would spoil the cases after it.
      {"no manifest", json::object(), (dir / "missing.json").string(), Xr::kNoRuntime},
      {"broken manifest", json::object(), broken, Xr::kNoRuntime},
      {"instance",
       {{"fail", {{"xrCreateInstance", "XR_ERROR_RUNTIME_FAILURE"}}}},
       "",
       "VR: starting VR (xrCreateInstance) failed (-2)"},
      {"no headset",
       {{"fail", {{"xrGetSystem", "XR_ERROR_FORM_FACTOR_UNAVAILABLE"}}}},
       "",
       "VR: no headset found by Quorvane test runtime (XR_ERROR_FORM_FACTOR_UNAVAILABLE); playing on the desktop"},
      {"requirements",
       {{"fail", {{"xrGetOpenGLGraphicsRequirementsKHR", "XR_ERROR_RUNTIME_FAILURE"}}}},
       "",
       "VR: OpenGL requirements failed (XR_ERROR_RUNTIME_FAILURE)"},
      {"no requirements call", {{"noRequirementsCall", true}}, "", ""},
      {"session",
       {{"fail", {{"xrCreateSession", "XR_ERROR_GRAPHICS_DEVICE_INVALID"}}}},
       "",
       "VR: xrCreateSession failed (XR_ERROR_GRAPHICS_DEVICE_INVALID)"},
      {"play space",
       {{"stage", false}, {"fail", {{"xrCreateReferenceSpace:LOCAL", "XR_ERROR_RUNTIME_FAILURE"}}}},
       "",
       "VR: play space failed (XR_ERROR_RUNTIME_FAILURE)"},
      {"views",
       {{"fail", {{"xrEnumerateViewConfigurationViews", "XR_ERROR_RUNTIME_FAILURE"}}}},
       "",
       "VR: view configuration failed (XR_ERROR_RUNTIME_FAILURE)"},
      {"one view", {{"views", json::array({{{"recommended", {640, 720}}, {"max", {4096, 4096}}}})}}, "", ""},
      {"formats",
       {{"formats", json::array({0x881A})}},
       "",
       "VR: the headset offers no colour format the engine can draw (no RGBA8)"},
      {"eye swapchain",
       {{"fail", {{"xrCreateSwapchain:640", "XR_ERROR_OUT_OF_MEMORY"}}}},
       "",
       "VR: xrCreateSwapchain failed (XR_ERROR_OUT_OF_MEMORY)"},
      {"action set",
       {{"fail", {{"xrCreateActionSet", "XR_ERROR_OUT_OF_MEMORY"}}}},
       "",
       "VR: xrCreateActionSet failed (XR_ERROR_OUT_OF_MEMORY)"},
      {"an action",
       {{"fail", {{"xrCreateAction:squeeze", "XR_ERROR_OUT_OF_MEMORY"}}}},
       "",
       "VR: squeeze failed (XR_ERROR_OUT_OF_MEMORY)"},
      {"attach",
       {{"fail", {{"xrAttachSessionActionSets", "XR_ERROR_RUNTIME_FAILURE"}}}},
       "",
       "VR: xrAttachSessionActionSets failed (XR_ERROR_RUNTIME_FAILURE)"},
  };
  for (const Case& c : cases) {
    // Every row gets its own headset, and with it its own directory, configuration and record, so
    // one failure cannot show up in the next row.
    Headset headset(c.config, c.manifest.empty() ? kManifest : c.manifest);
    test::CaptureStderr log;
    EXPECT_FALSE(headset.Init()) << c.name;
    EXPECT_FALSE(headset.xr.HasSession()) << c.name;
    // A failed start must leave the object usable: the game loop may go on polling it while
    // playing on the desktop.
    headset.xr.PollEvents();  // nothing to poll: no crash
    const std::string text = log.Text();
    if (c.line.empty()) {
      // These rows fail quietly. Only warnings that start with "VR: " are ruled out; other output
      // is allowed.
      EXPECT_EQ(text.find("warn  VR: "), std::string::npos) << c.name << "\n" << text;
    } else {
      // The level in front and the newline behind pin both ends of the message, so a warning with
      // extra text after it does not match.
      EXPECT_NE(text.find("warn  " + c.line + "\n"), std::string::npos) << c.name << "\n" << text;
    }
    // Whatever was made was destroyed again, in order.
    if (c.manifest.empty() && c.config.value("fail", json::object()).count("xrCreateInstance") == 0) {
      // Rows with a bad manifest never reach the test runtime, and the xrCreateInstance row makes
      // no instance, so neither has a record to check.
      const json record = headset.Record();
      EXPECT_EQ(record.value("faults", json::array()), json::array()) << c.name;
    }
  }
}

// Follows one session from Init to focus and Shutdown, then compares the record with what a start
// should have asked of the runtime, and finally starts the same object again.
TEST(XrStart, AHealthyHeadsetStartsShowsTheGameAndStartsAgainAfterShutdown) {
  Headset headset;
  test::CaptureStderr log;
  // 130 bytes exceed what OpenXR allows for an application name, 128 with the terminating zero.
  // Init must cut the name to 127 instead of failing.
  ASSERT_TRUE(headset.Init(1.0f, std::string(130, 'q')));
  EXPECT_TRUE(headset.xr.IsRoomScale());
  EXPECT_FALSE(headset.xr.IsRunning());
  // No frame has been waited on yet, so there is no period to report. After the loop it is about
  // 1/90 s.
  EXPECT_EQ(headset.xr.FramePeriod(), 0.0f);
  int focusedAfter = 0;
  // The session gains focus through events, a few frames after Init. The limit of 5 ends the loop
  // if focus never comes; focusedAfter is then 5 and the check against 3 fails too.
  for (int frame = 1; frame <= 5 && !headset.xr.IsFocused(); ++frame) {
    headset.Run(1);
    focusedAfter = frame;
  }
  EXPECT_TRUE(headset.xr.IsFocused());
  EXPECT_LE(focusedAfter, 3);
  EXPECT_NEAR(headset.xr.FramePeriod(), 0.011111f, 1e-6f);
  EXPECT_TRUE(headset.xr.Head().valid);
  EXPECT_NEAR(headset.xr.Head().position.y, 1.6f, 1e-6f);
  const std::string text = log.Text();
  for (const char* line : {"info  VR: Test headset on Quorvane test runtime (room-scale play space)\n",
                           "info  VR: 640 x 720 per eye (sRGB; the runtime recommends 640 x 720, scale 1.00)\n",
                           "info  VR: the headset is showing the game\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The record is complete only once the instance is gone, so Shutdown has to come before Record.
  headset.xr.Shutdown();
  EXPECT_FALSE(headset.xr.HasSession());

  // Not const on purpose of the lookups below: a missing key then reads as null and fails its
  // comparison, while on a const object the lookup would be undefined.
  json record = headset.Record();
  EXPECT_EQ(record["faults"], json::array());
  EXPECT_EQ(record["applicationName"], std::string(127, 'q'));
  EXPECT_EQ(record["engineName"], "Quorvane");
  EXPECT_EQ(record["enabledExtensions"], json::array({"XR_KHR_opengl_enable"}));
  EXPECT_EQ(record["binding"], json({{"display", true}, {"context", true}, {"drawable", true}, {"fbConfig", true}}));
  // STAGE is the room-scale play space and VIEW follows the head. A headset without a stage falls
  // back to LOCAL, as the "play space" row above relies on.
  EXPECT_EQ(record["referenceSpaces"], json::array({"STAGE", "VIEW"}));
  // Two eyes for drawing and copying, then the panel for drawing only.
  ASSERT_EQ(record["swapchains"].size(), 3u);
  EXPECT_EQ(record["swapchains"][0]["usage"],
            XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT);
  EXPECT_EQ(record["swapchains"][0]["format"], 0x8C43);
  EXPECT_EQ(record["swapchains"][2]["width"], 1280);
  EXPECT_EQ(record["swapchains"][2]["height"], 720);
  EXPECT_EQ(record["swapchains"][2]["usage"], XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
  // The running session is ended once, by Shutdown.
  EXPECT_EQ(record["calls"]["xrEndSession"], 1);
  EXPECT_EQ(record["actionSetDestroyed"], true);

  // The same object starts again.
  ASSERT_TRUE(headset.Init());
  // Drawing again shows that the second start made a new session and new framebuffers, and kept no
  // state of the first that would stop the frames.
  EXPECT_GT(headset.Run(4), 0);
  headset.xr.Shutdown();
  EXPECT_EQ(headset.Record()["faults"], json::array());
}

// Unlike the failures above, every row here must start. The rows check the logged eye size, the
// play space, and two failures that cost only a feature.
TEST(XrStart, ScaleFormatAndPlaySpaceShapeTheStartLines) {
  struct Case {
    json config;
    float scale;
    const char* line;
  };
  // Two equal entries, one for each eye; a list with a single view makes the start fail.
  const json quest = {{{"recommended", {1832, 1920}}, {"max", {4096, 4096}}},
                      {{"recommended", {1832, 1920}}, {"max", {4096, 4096}}}};
  const json small = {{{"recommended", {1000, 1000}}, {"max", {1200, 1100}}},
                      {{"recommended", {1000, 1000}}, {"max", {1200, 1100}}}};
  // The scale is first held between 0.5 and 2: 3.0 becomes 2.00 and gives 1280 x 1440, 0.25
  // becomes 0.50 and gives 320 x 360. Then each axis is limited by the view's maximum: 1000 x 1000
  // at 2.00 would be 2000 x 2000 and ends as 1200 x 1100, with the scale still logged as 2.00.
  const Case cases[] = {
      {json::object(), 3.0f, "VR: 1280 x 1440 per eye (sRGB; the runtime recommends 640 x 720, scale 2.00)"},
      {json::object(), 0.25f, "VR: 320 x 360 per eye (sRGB; the runtime recommends 640 x 720, scale 0.50)"},
      {{{"views", quest}}, 1.5f, "VR: 2748 x 2880 per eye (sRGB; the runtime recommends 1832 x 1920, scale 1.50)"},
      {{{"views", small}}, 2.0f, "VR: 1200 x 1100 per eye (sRGB; the runtime recommends 1000 x 1000, scale 2.00)"},
      {{{"formats", json::array({0x8058})}},
       1.0f,
       "VR: 640 x 720 per eye (RGBA8; the runtime recommends 640 x 720, scale 1.00)"},
      {{{"stage", false}}, 1.0f, "VR: Test headset on Quorvane test runtime (seated play space)"},
      // The menu panel is not needed to play.
      {{{"fail", {{"xrCreateSwapchain:1280", "XR_ERROR_OUT_OF_MEMORY"}}}},
       1.0f,
       "VR: xrCreateSwapchain (the menu panel) failed (XR_ERROR_OUT_OF_MEMORY)"},
      {{{"fail", {{"xrCreateReferenceSpace:VIEW", "XR_ERROR_RUNTIME_FAILURE"}}}},
       1.0f,
       "VR: head space failed (XR_ERROR_RUNTIME_FAILURE)"},
  };
  for (const Case& c : cases) {
    Headset headset(c.config);
    test::CaptureStderr log;
    EXPECT_TRUE(headset.Init(c.scale)) << c.line;
    // Searched without a level, because the table mixes information lines with warnings.
    EXPECT_NE(log.Text().find(std::string(c.line) + "\n"), std::string::npos) << log.Text();
    EXPECT_EQ(headset.xr.IsRoomScale(), c.config.value("stage", true)) << c.line;
    headset.xr.Shutdown();
    EXPECT_EQ(headset.Record()["faults"], json::array()) << c.line;
  }
}

TEST(XrFrames, EyesAndThePanelAreSubmittedAsTwoLayers) {
  Headset headset;
  ASSERT_TRUE(headset.Init());
  std::vector<std::pair<int, Xr::Eye>> eyes;
  int panelDraws = 0;
  Xr::Panel panel;
  panel.pose.position = {0.0f, 1.45f, -1.4f};
  panel.width = 1.2f;
  // A draw counts only with a real framebuffer of the panel's full size, so a call with wrong
  // arguments shows up as a missing draw.
  panel.draw = [&](unsigned framebuffer, int width, int height) {
    panelDraws += framebuffer != 0 && width == 1280 && height == 720;
  };
  // Written out instead of calling Run, because the checks need each eye's index and data, not
  // just their number.
  for (int i = 0; i < 4; ++i) {
    headset.xr.PollEvents();
    headset.xr.RenderFrame([&](int index, const Xr::Eye& e) { eyes.emplace_back(index, e); }, &panel);
  }
  headset.xr.Shutdown();
  // The first frames may draw nothing while the session is still starting, so only one full pair
  // of eyes is required.
  ASSERT_GE(eyes.size(), 2u);
  EXPECT_EQ(eyes[0].first, 0);
  EXPECT_EQ(eyes[1].first, 1);
  EXPECT_EQ(eyes[0].second.width, 640);
  EXPECT_EQ(eyes[0].second.height, 720);
  EXPECT_NEAR(eyes[0].second.position.x, -0.032f, 1e-6f);
  EXPECT_NEAR(eyes[0].second.angleUp, glm::radians(45.0f), 1e-5f);
  // Each eye draws into its own swapchain, so the framebuffers must differ.
  EXPECT_NE(eyes[0].second.framebuffer, eyes[1].second.framebuffer);
  // The panel is drawn once per frame and the eyes twice, in the same frames.
  EXPECT_EQ(panelDraws * 2, static_cast<int>(eyes.size()));

  const json record = headset.Record();
  EXPECT_EQ(record["faults"], json::array());
  const json& last = record["frames"].back()["layers"];
  // The runtime composes layers in the order given, so the eyes must come first for the panel to
  // lie over them. The panel alone blends by its alpha.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["type"], "projection");
  EXPECT_EQ(last[0]["flags"], 0);
  EXPECT_EQ(last[0]["views"][1]["rect"], json::array({640, 720}));
  EXPECT_EQ(last[1]["type"], "quad");
  EXPECT_EQ(last[1]["flags"], XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT);
  EXPECT_EQ(last[1]["rect"], json::array({1280, 720}));
  EXPECT_NEAR(last[1]["size"][0].get<float>(), 1.2f, 1e-6f);
  // The height is not set by the caller; it follows from the width and the shape of the image: 1.2
  // x 720 / 1280 = 0.675.
  EXPECT_NEAR(last[1]["size"][1].get<float>(), 0.675f, 1e-6f);
  EXPECT_NEAR(last[1]["pose"]["position"][2].get<float>(), -1.4f, 1e-6f);
}

// Makes one call fail in frame 3 and checks that the frame is still closed properly, that images
// are released, and that the frames around it draw as usual.
TEST(XrFrames, EveryWaitedFrameIsEndedWhateverFails) {
  struct Case {
    const char* name;
    json config;
    const char* line;  // logged for frame 3; empty: nothing
    int frame3Layers;  // what frame 3 submitted; -1: it was never waited on
  };
  auto onFrame3 = [](const char* call) {
    // Fails the call once, in frame 3 only. "times" keeps a call made for both eyes from failing a
    // second time in that frame.
    return json{
        {"fail", {{call, {{"result", "XR_ERROR_RUNTIME_FAILURE"}, {"frames", json::array({3})}, {"times", 1}}}}}};
  };
  // The layer counts show how much of frame 3 survives. A failure on an eye image drops everything
  // (0), one on the panel leaves the eyes (1), and a failing xrEndFrame had already been given
  // both layers (2).
  const Case cases[] = {
      {"acquire", onFrame3("xrAcquireSwapchainImage:640"),
       "VR: xrAcquireSwapchainImage failed (XR_ERROR_RUNTIME_FAILURE)", 0},
      {"wait", onFrame3("xrWaitSwapchainImage:640"), "VR: xrWaitSwapchainImage failed (XR_ERROR_RUNTIME_FAILURE)", 0},
      {"panel acquire", onFrame3("xrAcquireSwapchainImage:1280"),
       "VR: xrAcquireSwapchainImage failed (XR_ERROR_RUNTIME_FAILURE)", 1},
      {"locate", onFrame3("xrLocateViews"), "", 0},
      {"tracking lost", {{"untrackedFrames", json::array({3})}}, "", 0},
      {"begin", onFrame3("xrBeginFrame"), "VR: xrBeginFrame failed (XR_ERROR_RUNTIME_FAILURE)", 0},
      {"wait frame", onFrame3("xrWaitFrame"), "VR: xrWaitFrame failed (XR_ERROR_RUNTIME_FAILURE)", -1},
      {"end", onFrame3("xrEndFrame"), "VR: xrEndFrame failed (XR_ERROR_RUNTIME_FAILURE)", 2},
  };
  for (const Case& c : cases) {
    Headset headset(c.config);
    ASSERT_TRUE(headset.Init()) << c.name;
    Xr::Panel panel;
    panel.draw = [](unsigned, int, int) {};
    // Starts after Init, so the text holds only what the frames log.
    test::CaptureStderr log;
    const int eyes = headset.Run(6, &panel);
    const std::string text = log.Text();
    headset.xr.Shutdown();
    const json record = headset.Record();
    EXPECT_EQ(record["faults"], json::array()) << c.name;
    if (*c.line != '\0') {
      EXPECT_NE(text.find(std::string("warn  ") + c.line + "\n"), std::string::npos) << c.name << text;
    }
    // The runtime also counts an acquire that failed, and that one has no image to release: hence
    // a difference of 1 in the acquire rows. In the "wait" row the image was acquired, so it must
    // be released although waiting for it failed, and the difference is 0.
    EXPECT_EQ(
        record["calls"]["xrAcquireSwapchainImage"].get<int>() - record["calls"].value("xrReleaseSwapchainImage", 0),
        c.config.dump().find("xrAcquireSwapchainImage") != std::string::npos ? 1 : 0)
        << c.name << ": only acquired images are released";
    int frame3Layers = -1;
    // Frames are matched by their own number, not by position, since a frame that was never waited
    // on is absent from the list.
    for (const json& frame : record["frames"]) {
      if (frame["frame"] == 3) frame3Layers = static_cast<int>(frame["layers"].size());
    }
    EXPECT_EQ(frame3Layers, c.frame3Layers) << c.name;
    // Six frames could give at most 12 eyes. Frame 3 and the starting frames may give none, so
    // three fully drawn frames are enough.
    EXPECT_GE(eyes, 6) << c.name << ": the other frames draw";
  }
}

TEST(XrFrames, PollingTwiceWithoutDrawingEndsTheFirstFrameEmpty) {
  Headset headset;
  ASSERT_TRUE(headset.Init());
  headset.Run(3);
  // The first poll opens a frame that nobody draws. The second must end it without layers before
  // opening the next, or the runtime would record a frame left open. The draw then belongs to the
  // second frame.
  headset.xr.PollEvents();
  headset.xr.PollEvents();
  headset.xr.RenderFrame([](int, const Xr::Eye&) {}, nullptr);
  headset.xr.Shutdown();
  const json record = headset.Record();
  EXPECT_EQ(record["faults"], json::array());
  const std::vector<json> counts = LayerCounts(record);
  ASSERT_GE(counts.size(), 2u);
  // The last two frames are the abandoned one, with no layers, and the drawn one, with the eyes
  // only because no panel was passed.
  EXPECT_EQ(counts[counts.size() - 2], 0u);
  EXPECT_EQ(counts.back(), 1u);
}

TEST(XrSessionStates, StoppingAndReadyAgainKeepVrLossAndExitLeaveIt) {
  {
    // Both changes arrive at frame 4, so the session must be ended and begun again within the same
    // run.
    Headset headset(json{{"script", {{{"frame", 4}, {"state", "STOPPING"}}, {{"frame", 4}, {"state", "READY"}}}}});
    ASSERT_TRUE(headset.Init());
    test::CaptureStderr log;
    headset.Run(8);
    const std::string text = log.Text();
    EXPECT_TRUE(headset.xr.IsRunning());
    EXPECT_FALSE(headset.xr.ExitRequested());
    const auto stopped = text.find("info  VR: the headset stopped showing the game\n");
    ASSERT_NE(stopped, std::string::npos) << text;
    // Searched from the stop onwards, because the first start logs the same line earlier in this
    // text.
    EXPECT_NE(text.find("info  VR: the headset is showing the game\n", stopped), std::string::npos) << text;
    headset.xr.Shutdown();
    const json record = headset.Record();
    EXPECT_EQ(record["faults"], json::array());
    // One begin for the start and one for the second READY; one end for STOPPING and one for
    // Shutdown.
    EXPECT_EQ(record["calls"]["xrBeginSession"], 2);
    EXPECT_EQ(record["calls"]["xrEndSession"], 2);
  }
  for (const json& step : {json{{"frame", 3}, {"state", "LOSS_PENDING"}}, json{{"frame", 3}, {"state", "EXITING"}},
                           json{{"frame", 3}, {"event", "INSTANCE_LOSS"}}}) {
    // json::array keeps the single step a list; plain braces around one value could be taken as a
    // copy of it.
    Headset headset(json{{"script", json::array({step})}});
    ASSERT_TRUE(headset.Init());
    headset.Run(6);
    // These events are final: the game is asked to leave VR, and no further frames run.
    EXPECT_TRUE(headset.xr.ExitRequested()) << step;
    EXPECT_FALSE(headset.xr.IsRunning()) << step;
    headset.xr.Shutdown();
    EXPECT_EQ(headset.Record()["faults"], json::array()) << step;
  }
}

TEST(XrControllers, ActionsAndBindingsForThreeProfiles) {
  // Two faults that must not stop the start: a refused profile only loses its bindings, and a
  // failed aim space only loses the pointer pose. The grip pose has its own space and stays valid.
  Headset headset(json{{"refusedProfiles", json::array({"/interaction_profiles/valve/index_controller"})},
                       {"fail", {{"xrCreateActionSpace:aim", "XR_ERROR_RUNTIME_FAILURE"}}}});
  test::CaptureStderr log;
  ASSERT_TRUE(headset.Init());
  const std::string text = log.Text();
  EXPECT_NE(
      text.find("info  VR: no bindings for /interaction_profiles/valve/index_controller (XR_ERROR_PATH_UNSUPPORTED)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("warn  VR: aim space failed (XR_ERROR_RUNTIME_FAILURE)\n"), std::string::npos) << text;
  headset.Run(4);
  EXPECT_TRUE(headset.xr.HandState(Hand::Right).grip.valid);
  EXPECT_FALSE(headset.xr.HandState(Hand::Right).aim.valid);
  headset.xr.Shutdown();

  const json record = headset.Record();
  EXPECT_EQ(record["actionSet"], json({{"name", "gameplay"}, {"localizedName", "Gameplay"}, {"priority", 0}}));
  const json hands = {"/user/hand/left", "/user/hand/right"};
  // JSON arrays compare in order, so this also fixes the order in which the actions are created.
  // Move and turn belong to no particular hand; the other actions are read or sent for each hand.
  const json expected = {
      {{"name", "move"},
       {"localizedName", "Move"},
       {"type", XR_ACTION_TYPE_VECTOR2F_INPUT},
       {"subactionPaths", json::array()}},
      {{"name", "turn"},
       {"localizedName", "Turn"},
       {"type", XR_ACTION_TYPE_VECTOR2F_INPUT},
       {"subactionPaths", json::array()}},
      {{"name", "trigger"},
       {"localizedName", "Trigger"},
       {"type", XR_ACTION_TYPE_FLOAT_INPUT},
       {"subactionPaths", hands}},
      {{"name", "squeeze"}, {"localizedName", "Grip"}, {"type", XR_ACTION_TYPE_FLOAT_INPUT}, {"subactionPaths", hands}},
      {{"name", "primary"},
       {"localizedName", "A / X"},
       {"type", XR_ACTION_TYPE_BOOLEAN_INPUT},
       {"subactionPaths", hands}},
      {{"name", "secondary"},
       {"localizedName", "B / Y"},
       {"type", XR_ACTION_TYPE_BOOLEAN_INPUT},
       {"subactionPaths", hands}},
      {{"name", "stick_click"},
       {"localizedName", "Thumbstick click"},
       {"type", XR_ACTION_TYPE_BOOLEAN_INPUT},
       {"subactionPaths", hands}},
      {{"name", "grip_pose"},
       {"localizedName", "Hand"},
       {"type", XR_ACTION_TYPE_POSE_INPUT},
       {"subactionPaths", hands}},
      {{"name", "aim_pose"},
       {"localizedName", "Pointer"},
       {"type", XR_ACTION_TYPE_POSE_INPUT},
       {"subactionPaths", hands}},
      {{"name", "haptic"},
       {"localizedName", "Rumble"},
       {"type", XR_ACTION_TYPE_VIBRATION_OUTPUT},
       {"subactionPaths", hands}},
  };
  EXPECT_EQ(record["actions"], expected);
  // The refused profile appears here because it was suggested, but it is absent from the bindings
  // below, which hold only what the runtime accepted.
  EXPECT_EQ(record["suggestedProfiles"], json::array({"/interaction_profiles/oculus/touch_controller",
                                                      "/interaction_profiles/valve/index_controller",
                                                      "/interaction_profiles/khr/simple_controller"}));
  const json& touch = record["bindings"]["/interaction_profiles/oculus/touch_controller"];
  EXPECT_EQ(touch.size(), 18u);
  // Two plain strings in braces make an array, the action and its path, which is the form of a
  // recorded binding.
  EXPECT_NE(std::find(touch.begin(), touch.end(), json({"primary", "/user/hand/left/input/x/click"})), touch.end());
  EXPECT_EQ(record["bindings"].count("/interaction_profiles/valve/index_controller"), 0u);
  const json simple = record["bindings"]["/interaction_profiles/khr/simple_controller"];
  EXPECT_EQ(simple.size(), 9u);
  EXPECT_EQ(simple[2], json({"secondary", "/user/hand/left/input/menu/click"}));
  // Only the grip spaces exist, since aim failed. json::array is needed: two pairs that each start
  // with a string would otherwise become an object with the key "grip_pose" twice.
  EXPECT_EQ(record["actionSpaces"], json::array({{"grip_pose", "/user/hand/left"}, {"grip_pose", "/user/hand/right"}}));
}

// Feeds raw input paths to the runtime and reads them back as hand states, so each row checks the
// bindings of one profile from end to end.
TEST(XrControllers, ButtonsFollowTheProfileAndOnlyFocusReadsThem) {
  struct Case {
    const char* name;
    json config;
    bool leftPrimary, leftSecondary;
    float rightTrigger;
    glm::vec2 leftStick;
  };
  // Used with two profiles: Index has an A button on the left controller, while Touch does not, so
  // there only the stick comes through.
  const json leftA = {{"/user/hand/left/input/a/click", 1}, {"/user/hand/left/input/thumbstick", {0.25, -1}}};
  const Case cases[] = {
      {"Index: left A is primary",
       {{"profile", "/interaction_profiles/valve/index_controller"}, {"inputs", leftA}},
       true,
       false,
       0.0f,
       {0.25f, -1.0f}},
      {"Touch: left A does not exist, X is primary",
       {{"inputs", {{"/user/hand/left/input/x/click", 1}, {"/user/hand/right/input/trigger/value", 0.75}}}},
       true,
       false,
       0.75f,
       {0.0f, 0.0f}},
      {"Touch without X", {{"inputs", leftA}}, false, false, 0.0f, {0.25f, -1.0f}},
      {"simple: select and menu",
       {{"profile", "/interaction_profiles/khr/simple_controller"},
        {"inputs", {{"/user/hand/right/input/select/click", 1}, {"/user/hand/left/input/menu/click", 1}}}},
       false,
       true,
       1.0f,
       {0.0f, 0.0f}},
      {"visible, not focused",
       {{"focus", false}, {"inputs", {{"/user/hand/left/input/x/click", 1}}}},
       false,
       false,
       0.0f,
       {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    Headset headset(c.config);
    ASSERT_TRUE(headset.Init()) << c.name;
    headset.Run(4);
    const XrHand& left = headset.xr.HandState(Hand::Left);
    const XrHand& right = headset.xr.HandState(Hand::Right);
    EXPECT_EQ(left.primary, c.leftPrimary) << c.name;
    EXPECT_EQ(left.secondary, c.leftSecondary) << c.name;
    // The simple controller has no analogue trigger; its select click arrives here as 1.0.
    EXPECT_FLOAT_EQ(right.trigger, c.rightTrigger) << c.name;
    // Compared exactly, which works because 0.25 and -1 have exact float values.
    EXPECT_EQ(left.stick, c.leftStick) << c.name;
    // Without focus the poses are invalid too, not just the buttons at rest.
    const bool focused = c.config.value("focus", true);
    EXPECT_EQ(left.grip.valid, focused) << c.name;
    EXPECT_EQ(right.aim.valid, focused) << c.name;
    headset.xr.Shutdown();
    EXPECT_EQ(headset.Record()["faults"], json::array()) << c.name;
  }
}

TEST(XrControllers, VibrationIsClampedAndSentOnlyWhileFocused) {
  Headset headset;
  headset.xr.Haptic(Hand::Right, 1.0f, 1.0f);  // no session: nothing
  ASSERT_TRUE(headset.Init());
  headset.xr.Haptic(Hand::Right, 1.0f, 1.0f);  // not yet focused: nothing
  headset.Run(4);
  ASSERT_TRUE(headset.xr.IsFocused());
  // Five calls with focus, of which four arrive. 1.7 is clamped to amplitude 1 and -0.2 to 0, 1e30
  // seconds becomes the longest duration, and -3 seconds becomes 0. The NaN amplitude is dropped,
  // so the last entry below comes from the -3 call.
  headset.xr.Haptic(Hand::Right, 1.7f, 0.25f);
  headset.xr.Haptic(Hand::Left, -0.2f, 0.1f);
  headset.xr.Haptic(Hand::Left, 0.5f, 1e30f);
  headset.xr.Haptic(Hand::Left, std::nanf(""), 0.1f);
  headset.xr.Haptic(Hand::Left, 0.5f, -3.0f);
  headset.xr.Shutdown();
  const json haptics = headset.Record()["haptics"];
  ASSERT_EQ(haptics.size(), 4u) << haptics;
  // 0.25 s is 250000000 ns.
  EXPECT_EQ(haptics[0], json({{"action", "haptic"},
                              {"hand", "/user/hand/right"},
                              {"duration", 250000000},
                              {"frequency", 0.0},
                              {"amplitude", 1.0}}));
  EXPECT_EQ(haptics[1]["hand"], "/user/hand/left");
  EXPECT_EQ(haptics[1]["amplitude"], 0.0);
  EXPECT_EQ(haptics[2]["duration"], XR_INFINITE_DURATION);
  EXPECT_EQ(haptics[3]["duration"], 0);
}

TEST(XrStart, TheHeadsetAudioDeviceComesWithItsExtensionOnly) {
  {
    // The runtime offers the audio extension here, so Init enables it beside the OpenGL one and
    // can ask for the device.
    Headset headset(json{{"extensions", {"XR_KHR_opengl_enable", "XR_OCULUS_audio_device_guid"}},
                         {"audioDevice", "{0.0.0.00000000}.{rift}"}});
    ASSERT_TRUE(headset.Init());
    EXPECT_EQ(headset.xr.AudioDeviceId(), L"{0.0.0.00000000}.{rift}");
    headset.xr.Shutdown();
    EXPECT_EQ(headset.Record()["enabledExtensions"].size(), 2u);
  }
  // The same device is configured but the extension is not offered, so the id must stay empty and
  // the start must still succeed.
  Headset headset(json{{"audioDevice", "{0.0.0.00000000}.{rift}"}});
  ASSERT_TRUE(headset.Init());
  EXPECT_EQ(headset.xr.AudioDeviceId(), L"");
}

}  // namespace
}  // namespace qv
