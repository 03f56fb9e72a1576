// The benchmark's own frame loop ("--benchmark"): each stage is built into the scene, started
// as a level and driven for a fixed number of frames at 1/60 s with vsync off; every frame is
// timed, a progress overlay is drawn, one screenshot per stage is taken, and the results go to
// the report. Only navigation, animation clips, transforms, physics and particle emission
// advance: no scripts, plugins, sound, network, streaming or player input.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/Application.h"
#include "app/core/Log.h"
#include "bench/Benchmark.h"
#include "render/Gl.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

/// The fixed step of every benchmark frame, seconds.
constexpr float kBenchStep = 0.016666668f;
/// Frames before measuring starts.
constexpr int kWarmUpFrames = 60;
/// OpenGL GPU timing: a ring of this many {start, end} timestamp pairs, read four frames late
/// so the measurement never waits for the frame being measured.
constexpr int kQuerySlots = 4;

// The difference is taken as whole nanoseconds and divided only afterwards, so fractions of a
// millisecond survive: 16,666,667 ns becomes about 16.67.
float Milliseconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0f;
}

/// The progress window of a benchmark frame.
void DrawOverlay(int index, int count, const bench::Stage& stage, int frame, int totalFrames, float fps, float gpuMs) {
  // Position and size are forced every frame and the window takes no input, so nothing the user
  // does can move the overlay or change what is drawn between two runs.
  ImGui::SetNextWindowPos(ImVec2(16.0f, 16.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.6f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs;
  ImGui::Begin("##bench", nullptr, flags);
  ImGui::Text("BENCHMARK  %d / %d   %s", index, count, stage.name.c_str());
  ImGui::TextDisabled("%s", stage.description.c_str());
  // The empty string matters: with a null text ImGui would print a percentage on the bar once the
  // warm-up is over.
  ImGui::ProgressBar(static_cast<float>(frame) / static_cast<float>(totalFrames), ImVec2(360.0f, 0.0f),
                     frame < kWarmUpFrames ? "warming up" : "");
  ImGui::Text("%.0f fps   gpu %.2f ms", fps, gpuMs);
  ImGui::TextDisabled("Esc to stop");
  ImGui::End();
}

}  // namespace

// Stages run one after another in the same scene, and each leaves one entry in `results`. An early
// stop leaves both loops by `break` instead of returning, so the queries are still deleted, the
// finished stages reported and vsync turned back on.
int Application::RunBenchmark() {
  const int n = options_.benchmarkFrames;
  glm::ivec2 resolution = window_.FramebufferSize();
  // The size is only quoted in the report. When the window gives no usable framebuffer size, the
  // Vulkan context's own extent stands in for it.
  if (useVulkan_ && (resolution.x < 1 || resolution.y < 1)) {
    resolution = {static_cast<int>(vkContext_.extent.width), static_cast<int>(vkContext_.extent.height)};
  }
  // With vsync on, frame times would follow the display's refresh instead of the work done. Both
  // ways out of this function turn it on again.
  window_.SetVsync(false);
  window_.SetCursorCaptured(false);
  statsOverlay_ = false;

  // The folder is made before anything runs: a benchmark whose report cannot be written has
  // measured nothing anyone can read.
  const std::filesystem::path folder = options_.benchmarkOut;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    Log(kLogError, "Benchmark: could not create the output folder %s%s%s", folder.string().c_str(), ec ? ": " : "",
        ec ? ec.message().c_str() : "");
    window_.SetVsync(true);
    return 1;
  }

  // Slot s keeps its start timestamp at index 2s and its end at 2s + 1. The folder check comes
  // first, so its early return has no queries to delete.
  std::array<GLuint, 2 * kQuerySlots> queries{};
  std::array<bool, kQuerySlots> slotUsed{};
  if (!useVulkan_) gl::glGenQueries(static_cast<GLsizei>(queries.size()), queries.data());

  const std::vector<bench::Stage> stages = bench::Stages();
  auto selected = [&](const bench::Stage& stage) {
    return options_.benchmarkStage.empty() || stage.id == options_.benchmarkStage;
  };
  // Counted ahead of the run because the overlay and the log show "index / count" from the first
  // stage on. With a count of 0 the loop below does nothing and the function returns 1.
  int count = 0;
  for (const bench::Stage& stage : stages) count += selected(stage) ? 1 : 0;
  if (count == 0) Log(kLogError, "No benchmark stage called '%s'", options_.benchmarkStage.c_str());

  std::vector<bench::StageResult> results;
  // SaveScreenshot returns nothing, so a picture that failed is noticed by comparing this counter
  // at the end.
  const int failuresBefore = screenshotFailures_;
  bool stoppedEarly = false;
  int index = 0;
  for (const bench::Stage& stage : stages) {
    if (!selected(stage)) continue;
    ++index;
    Log(kLogInfo, "Benchmark %d/%d: %s (%s)", index, count, stage.name.c_str(), stage.description.c_str());
    // Entities and world settings are both reset before the set-up, or one stage would inherit
    // them from the stage before. World transforms are brought up to date before StartLevel builds
    // on the scene.
    scene_.Clear();
    scene_.settings = WorldSettings{};
    scene_.levelName = "Benchmark: " + stage.name;
    stage.setup(scene_);
    scene_.UpdateWorldTransforms();
    StartLevel();
    HoldBenchmarkCamera();
    window_.SetTitle("Quorvane benchmark - " + stage.name);

    std::vector<bench::FrameSample> samples;
    samples.reserve(static_cast<std::size_t>(n));
    const std::string screenshotPath = (folder / ("bench_" + stage.id + ".png")).string();
    // The picture is taken halfway through the measured part: with n = 600 that is frame 360 of
    // 660. That frame is not sampled, which leaves 599 samples.
    const int screenshotFrame = n / 2 + kWarmUpFrames;
    const int totalFrames = n + kWarmUpFrames;
    Clock::time_point previousEnd = Clock::now();
    float gpuMs = 0.0f;

    for (int f = 0; f < totalFrames; ++f) {
      window_.Poll();
      // Checked before the UI frame begins, so stopping never leaves one open.
      if (window_.ShouldClose() || window_.KeyPressed(GLFW_KEY_ESCAPE)) {
        stoppedEarly = true;
        break;
      }
      BeginUiFrame();

      // Stage time comes from the frame number, not the clock: frame 90 is at 1.5 s however fast
      // the machine is, so a slow and a fast PC are asked to draw the same moments.
      bench::StageContext stageContext{scene_, navigation_, camera_, f, static_cast<float>(f) * kBenchStep};
      stage.update(stageContext);

      const Clock::time_point t0 = Clock::now();
      navigation_.Update(scene_, &physics_, kBenchStep);
      const Clock::time_point t1 = Clock::now();
      scene_.UpdateAnimations(kBenchStep);
      scene_.UpdateParticleEmitters(kBenchStep);
      scene_.UpdateWorldTransforms();
      const Clock::time_point t2 = Clock::now();
      CharacterInput noInput;
      physics_.Step(kBenchStep, scene_, noInput);
      const Clock::time_point t3 = Clock::now();
      // Transforms are updated a second time so that the render below sees the scene as the
      // physics step left it.
      scene_.UpdateWorldTransforms();
      const Clock::time_point t4 = Clock::now();

      bool began = true;
      if (useVulkan_) {
        // Settings are kept in the OpenGL renderer's object even on a Vulkan run, and are handed
        // over each frame. The report's engine text reads the same object.
        vkRenderer_.UseSettings(renderer_.settings);
        began = vkContext_.BeginFrame();
        if (began) vkRenderer_.Render(scene_, camera_, kBenchStep);
        gpuMs = vkContext_.gpuFrameMs;
      } else {
        const int slot = f % kQuerySlots;
        // The slot is read just before it is reused: frame 5 takes slot 1 and reads what frame 1
        // wrote. Slots stay marked from one stage to the next, so a stage's first four frames can
        // show the previous stage's times; the warm-up keeps those out of the samples.
        if (slotUsed[slot]) {
          GLuint64 start = 0, end = 0;
          gl::glGetQueryObjectui64v(queries[2 * slot], GL_QUERY_RESULT, &start);
          gl::glGetQueryObjectui64v(queries[2 * slot + 1], GL_QUERY_RESULT, &end);
          gpuMs = static_cast<float>(static_cast<double>(end - start) / 1000000.0);
        }
        gl::glQueryCounter(queries[2 * slot], GL_TIMESTAMP);
        renderer_.Render(scene_, camera_, window_.FramebufferSize(), kBenchStep);
        gl::glQueryCounter(queries[2 * slot + 1], GL_TIMESTAMP);
        slotUsed[slot] = true;
      }
      const Clock::time_point t5 = Clock::now();

      // The picture is read before the overlay is drawn, so the overlay is never in it.
      if (!useVulkan_ && f == screenshotFrame) SaveScreenshot(screenshotPath);
      // On Vulkan the picture is written while presenting, after the UI is drawn, so the overlay
      // is left out of that one frame.
      if (!(useVulkan_ && f == screenshotFrame)) {
        // The rate is that of the last sampled frame, so it reads 0 throughout the warm-up; 16 ms
        // gives 62.5. The lower bound avoids a division by zero.
        const float fps = samples.empty() ? 0.0f : 1000.0f / std::max(0.001f, samples.back().frame);
        DrawOverlay(index, count, stage, f, totalFrames, fps, gpuMs);
      }

      // Ends the UI frame even when Vulkan could not begin its own and nothing is presented.
      ImGui::Render();
      if (useVulkan_) {
        if (began) PresentVulkan(f == screenshotFrame ? screenshotPath : std::string());
      } else {
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        window_.SwapBuffers();
      }

      const Clock::time_point t6 = Clock::now();
      // Measured from the end of the previous frame, so polling, the stage's update and presenting
      // all count. `previousEnd` also moves on after the screenshot frame, which keeps the cost of
      // the picture out of the next sample.
      const float frameMs = Milliseconds(previousEnd, t6);
      previousEnd = t6;
      if (f >= kWarmUpFrames && f != screenshotFrame) {
        // In order: whole frame, GPU, physics, navigation, then animation, particles and both
        // transform passes together, and last the CPU time spent in the render branch.
        samples.push_back({frameMs, gpuMs, Milliseconds(t2, t3), Milliseconds(t0, t1),
                           Milliseconds(t3, t4) + Milliseconds(t1, t2), Milliseconds(t4, t5)});
      }
    }
    // A stage cut short is dropped whole; its partial samples never reach the results.
    if (stoppedEarly) break;

    bench::StageResult result = bench::Summarize(stage, std::move(samples));
    // These counts describe the scene and the renderer as the stage's last frame left them; they
    // are not averages over the stage.
    const FrameReport& report = useVulkan_ ? vkRenderer_.Report() : renderer_.Report();
    result.draw_calls = static_cast<int>(report.stats.draws);
    result.lights = static_cast<int>(report.stats.lights);
    result.shadow_faces = static_cast<int>(report.stats.shadow_faces);
    result.bodies = physics_.BodyCount();
    result.agents = static_cast<int>(scene_.registry.Count<NavAgent>());
    const Registry& registry = scene_.registry;
    for (Entity e : registry.View<ParticleEmitter>()) result.particles += registry.Get<ParticleEmitter>(e).liveCount;
    result.entities = static_cast<int>(scene_.registry.Count<Transform>());
    // Only the file name is stored, since the picture lies in the same folder as the report.
    result.screenshot = std::filesystem::path(screenshotPath).filename().string();
    const std::vector<GpuPassTime>& passes = useVulkan_ ? vkContext_.passTimings : report.passTimes;
    for (const GpuPassTime& pass : passes) result.gpu_passes.emplace_back(pass.label, pass.ms);
    Log(kLogInfo, "  %.1f fps avg, %.1f fps 1%% low, gpu %.2f ms", result.avg_fps, result.low1_fps, result.gpu_ms);
    results.push_back(std::move(result));
  }

  if (!useVulkan_) gl::glDeleteQueries(static_cast<GLsizei>(queries.size()), queries.data());
  if (stoppedEarly) Log(kLogWarn, "Benchmark stopped early; reporting the stages that finished");
  // Starts as true so that a stop during the first stage, which leaves nothing to write, returns
  // the early-stop code and not 1.
  bool reportWritten = true;
  if (!results.empty()) {
    const RenderStats& stats = useVulkan_ ? vkRenderer_.Report().stats : renderer_.Report().stats;
    const RenderSettings& settings = renderer_.settings;
    const std::string engine =
        bench::EngineText(settings.aa, settings.ssr, settings.render_scale, settings.vrs && stats.vrs, useVulkan_);
    reportWritten = bench::WriteReport(folder, results, resolution.x, resolution.y, engine,
                                       useVulkan_ ? vkContext_.deviceName : std::string());
  }
  window_.SetVsync(true);

  // Automation must be able to tell a full report from a partial one or from none.
  if (count == 0 || !reportWritten || screenshotFailures_ != failuresBefore) return 1;
  return stoppedEarly ? kBenchmarkStoppedExitCode : 0;
}

// Called after StartLevel for each stage. The fade and its target are both set to 0, so there is
// no difference left to fade across.
void Application::HoldBenchmarkCamera() {
  context_.level.cameraHeld = true;
  context_.level.controlsEnabled = false;
  context_.level.hud.fade = 0.0f;
  context_.level.hud.fadeTarget = 0.0f;
}

}  // namespace qv
