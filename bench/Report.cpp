/*
 * Turns the stages' measured results into a log table, results.json and results.md. WriteReport
 * drives it: it gathers the system text once for all three outputs, logs the table, then builds
 * and writes the two files, so the figures are in the log even when a write fails. The JSON and
 * Markdown builders only return their content and derive the score again from the same results.
 * With an empty GPU name, the system text asks the current OpenGL context for the GPU and version.
 */
#include "bench/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/core/Log.h"
#include "app/core/Utf8.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"
#include "render/Gl.h"

namespace qv::bench {
namespace {

/// One table row of results.md at most, as the report has always cut it.
constexpr std::size_t kMarkdownRowBytes = 511;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting runs twice, first to measure and then to write. vsnprintf uses up the va_list it is
  // given, so the measuring pass works on a copy.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The size passed includes the terminator, which lands on the string's own closing null; without
  // the + 1 the last character would be lost.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

/// A driver string of the current OpenGL context, "?" when it gives none.
std::string GlString(GLenum name) {
  const GLubyte* text = gl::glGetString ? gl::glGetString(name) : nullptr;
  return text ? reinterpret_cast<const char*>(text) : "?";
}

/// JSON numbers must be finite: a value that is not is written as 0.
double Finite(float value) { return std::isfinite(value) ? static_cast<double>(value) : 0.0; }

nlohmann::json StageJson(const StageResult& r) {
  // Each pass is a [name, ms] pair in an array, which keeps the order of the results; a JSON
  // object would sort its keys. Starting from array() also makes a stage without passes write []
  // rather than null.
  nlohmann::json passes = nlohmann::json::array();
  for (const auto& [pass, ms] : r.gpu_passes) passes.push_back(nlohmann::json::array({pass, Finite(ms)}));
  return {
      {"id", r.id},
      {"name", r.name},
      {"description", r.description},
      {"screenshot", r.screenshot},
      {"frames", r.frames},
      {"draw_calls", r.draw_calls},
      {"lights", r.lights},
      {"shadow_faces", r.shadow_faces},
      {"bodies", r.bodies},
      {"agents", r.agents},
      {"particles", r.particles},
      {"entities", r.entities},
      {"avg_fps", Finite(r.avg_fps)},
      {"low1_fps", Finite(r.low1_fps)},
      {"avg_ms", Finite(r.avg_ms)},
      {"p50_ms", Finite(r.p50_ms)},
      {"p99_ms", Finite(r.p99_ms)},
      {"max_ms", Finite(r.max_ms)},
      {"gpu_ms", Finite(r.gpu_ms)},
      {"physics_ms", Finite(r.physics_ms)},
      {"nav_ms", Finite(r.nav_ms)},
      {"scene_ms", Finite(r.scene_ms)},
      {"render_submit_ms", Finite(r.render_submit_ms)},
      {"gpu_passes", std::move(passes)},
  };
}

void LogTable(const std::vector<StageResult>& results, int width, int height, const std::string& system, float score) {
  Log(kLogInfo, "==================== BENCHMARK RESULTS (%dx%d) ====================", width, height);
  std::string_view rest = system;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    Log(kLogInfo, "  %.*s", static_cast<int>(rest.substr(0, end).size()), rest.data());
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  Log(kLogInfo, "  %-12s %8s %8s %8s %8s %8s %8s %8s %8s", "stage", "avg fps", "1% low", "frame", "gpu", "physics",
      "nav", "scene", "submit");
  for (const StageResult& r : results) {
    // Six characters of number plus "ms" fill the eight-character columns of the header above, so
    // the widths of both lines have to change together.
    Log(kLogInfo, "  %-12s %8.1f %8.1f %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms", r.id.c_str(), r.avg_fps,
        r.low1_fps, r.avg_ms, r.gpu_ms, r.physics_ms, r.nav_ms, r.scene_ms, r.render_submit_ms);
  }
  Log(kLogInfo, "  SCORE %.0f  (geometric mean of average FPS)", score);
}

/// Writes one report file; false after logging that it could not.
bool WriteChecked(const std::filesystem::path& path, const std::string& bytes) {
  std::string error;
  if (platform::WriteFileSynced(path, bytes, &error)) return true;
  Log(kLogError, "Could not write %s", path.string().c_str());
  if (!error.empty()) Log(kLogError, "  %s", error.c_str());
  return false;
}

}  // namespace

std::string SystemInfo(const std::string& gpuName) {
  std::string cpu = platform::CpuBrand();
  if (cpu.empty()) cpu = "unknown CPU";
  // Converts bytes to units of 2^30: 17179869184 bytes prints as 16 GB.
  const double ramGb = static_cast<double>(platform::TotalMemoryBytes()) / 1073741824.0;
  const unsigned threads = std::thread::hardware_concurrency();
  const std::string os = platform::OsDescription();
  std::string text;
  if (!gpuName.empty()) {
    text = Format("CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nGraphics API: Vulkan 1.3\nOS: %s", cpu.c_str(), threads,
                  ramGb, gpuName.c_str(), os.c_str());
  } else {
    text = Format("CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nOpenGL: %s\nOS: %s", cpu.c_str(), threads, ramGb,
                  GlString(GL_RENDERER).c_str(), GlString(GL_VERSION).c_str(), os.c_str());
  }
  // The OS line comes last, so it is the first to be shortened when long names push the text over
  // the limit.
  return CutUtf8(text, kSystemInfoBytes);
}

// TAA with SSR at scale 0.67 on Vulkan gives "Vulkan, TAA + SSR, render scale 67%" between the
// parentheses. Without TAA, the SSR, scale and VRS arguments have no effect.
std::string EngineText(AntiAliasing aa, bool ssr, float renderScale, bool vrsUsed, bool vulkan) {
  std::string text;
  if (aa == AntiAliasing::Taa) {
    text = ssr ? "TAA + SSR" : "TAA";
    // Only the temporal mode renders below the output size or shades coarser.
    if (renderScale < 0.999f) {
      // A reduced scale takes precedence over VRS, so with both only the percentage is named. The
      // 0.999 limit keeps a scale that is a rounding error under 1 from being listed as 100%.
      text += ", render scale " + std::to_string(std::lround(renderScale * 100.0f)) + "%";
    } else if (vrsUsed) {
      text += ", VRS";
    }
  } else {
    text = aa == AntiAliasing::Msaa ? "MSAA 4x" : "no AA";
  }
  // The first piece must be a std::string, because two character pointers can't be joined with +.
  return std::string("Quorvane (") + (vulkan ? "Vulkan, " : "") + text + ")";
}

nlohmann::json ReportJson(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                          const std::string& system) {
  nlohmann::json stages = nlohmann::json::array();
  for (const StageResult& r : results) stages.push_back(StageJson(r));
  return {
      {"engine", engine},
      {"resolution", {width, height}},
      {"system", system},
      {"score", Finite(Score(results))},
      {"stages", std::move(stages)},
  };
}

std::string ReportMarkdown(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                           const std::string& system) {
  const float score = Score(results);
  std::string md;
  md += "# " + engine + " benchmark\n\n";
  // lround has no defined result for infinity or NaN, so such a score is written as 0; 143.6
  // becomes 144.
  md += "**Score: " + std::to_string(std::isfinite(score) ? std::lround(score) : 0L) +
        "** (geometric mean of average FPS across stages) at " + std::to_string(width) + "x" + std::to_string(height) +
        ".\n\n";
  md += "```\n" + system + "\n```\n\n";
  md += "| Stage | What it stresses | Avg FPS | 1% low | Frame | GPU | Physics | Nav | Scene | Submit |\n";
  md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const StageResult& r : results) {
    md += CutUtf8(Format("| %s | %s | %.0f | %.0f | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n",
                         r.name.c_str(), r.description.c_str(), r.avg_fps, r.low1_fps, r.avg_ms, r.gpu_ms, r.physics_ms,
                         r.nav_ms, r.scene_ms, r.render_submit_ms),
                  kMarkdownRowBytes);
  }
  md +=
      "\nGPU is the time from the start to the end of the scene render on the GPU (timestamp queries); when the "
      "CPU is the bottleneck it includes time the GPU spends waiting for commands. Physics, Nav and Scene "
      "(animation, transforms, particles) are CPU time on the main thread; Submit is the CPU time spent issuing "
      "the render.\n\n";
  for (const StageResult& r : results) {
    md += "- **" + r.name + ":** " + std::to_string(r.draw_calls) + " draw calls, " + std::to_string(r.lights) +
          " lights, " + std::to_string(r.shadow_faces) + " shadow faces, " + std::to_string(r.bodies) +
          " physics bodies, " + std::to_string(r.agents) + " agents, " + std::to_string(r.particles) + " particles, " +
          std::to_string(r.entities) + " entities\n";
  }

  // The pass table: every pass name any stage timed, in first-seen order.
  std::vector<std::string> passes;
  // Stages may time different passes: if the first has shadow and main and the second main and
  // bloom, the rows are shadow, main, bloom.
  for (const StageResult& r : results) {
    for (const auto& entry : r.gpu_passes) {
      if (std::find(passes.begin(), passes.end(), entry.first) == passes.end()) passes.push_back(entry.first);
    }
  }
  if (passes.empty()) return md;
  md += "\n### GPU time per pass (ms)\n\n| Pass |";
  for (const StageResult& r : results) md += " " + r.name + " |";
  md += "\n|---|";
  // One right-aligned column per stage. The header, this line and the rows below all walk the
  // results in the same order, which keeps each cell under its stage.
  for (std::size_t i = 0; i < results.size(); ++i) md += "---:|";
  md += "\n";
  for (const std::string& pass : passes) {
    md += "| " + pass + " |";
    for (const StageResult& r : results) {
      auto found = std::find_if(r.gpu_passes.begin(), r.gpu_passes.end(),
                                [&](const auto& entry) { return entry.first == pass; });
      // A dash marks a pass this stage didn't time, distinct from a measured 0.00. If a name
      // occurs twice in one stage, the first entry is shown.
      md += found == r.gpu_passes.end() ? std::string(" - |") : Format(" %.2f |", found->second);
    }
    md += "\n";
  }
  return md;
}

bool WriteReport(const std::filesystem::path& folder, const std::vector<StageResult>& results, int width, int height,
                 const std::string& engine, const std::string& gpuName) {
  const float score = Score(results);
  const std::string system = SystemInfo(gpuName);
  LogTable(results, width, height, system, score);

  // Texts from the system (a GPU or OS name) need not be UTF-8: they are written with
  // replacement characters rather than failing the whole report.
  const std::string json = ReportJson(results, width, height, engine, system)
                               .dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  bool written = WriteChecked(folder / "results.json", json);
  // The call stands left of && so that results.md is attempted even when results.json failed; the
  // other way round, the short circuit would skip it.
  written = WriteChecked(folder / "results.md", ReportMarkdown(results, width, height, engine, system)) && written;
  if (!written) return false;

  // With an error_code, a path that can't be made absolute doesn't throw: the folder is logged as
  // given and the report still counts as written.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  Log(kLogInfo, "  Report written to %s", (ec ? folder : absolute).string().c_str());
  return true;
}

}  // namespace qv::bench
