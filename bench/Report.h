#pragma once
// The benchmark's report, three ways: a results table in the log, results.json for programs and
// results.md for people, both in the output folder, with a description of the machine.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/Statistics.h"
#include "render/core/RenderSettings.h"

namespace qv::bench {

/// Longest system description, in bytes (cut on a character boundary).
constexpr std::size_t kSystemInfoBytes = 1023;

/// The machine in a few lines: CPU and threads, RAM, GPU, graphics API and OS. An empty
/// `gpuName` means OpenGL draws: the GPU and version then come from the current GL context.
std::string SystemInfo(const std::string& gpuName);

/// The engine as the report names it, from the anti-aliasing mode (2 TAA, 1 MSAA), reflections,
/// render scale and whether variable-rate shading was used in the last frame:
/// "Quorvane (Vulkan, TAA + SSR)", "Quorvane (MSAA 4x)", "Quorvane (TAA, render scale 75%)".
std::string EngineText(AntiAliasing aa, bool ssr, float renderScale, bool vrsUsed, bool vulkan);

/// results.json's document: engine, resolution, score, system and one object of 24 keys per
/// stage. Every number is finite (anything else is written as 0).
nlohmann::json ReportJson(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                          const std::string& system);

/// results.md's text.
std::string ReportMarkdown(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                           const std::string& system);

/// Logs the results table and writes results.json and results.md into `folder` (which exists).
/// Every write is checked: false after logging "Could not write %s" for a file that could not
/// be written, true after "  Report written to %s".
bool WriteReport(const std::filesystem::path& folder, const std::vector<StageResult>& results, int width, int height,
                 const std::string& engine, const std::string& gpuName);

}  // namespace qv::bench
