#pragma once
// The files of the sample game (examples/sample) that are made rather than written by hand:
// its level, as a Blender export with "Include > Custom Properties" would write it, with the
// game's Lua scripts (scripts/*.lua) embedded the way Blender keeps them; the chime it plays
// and its two textures. quorvane-sample writes them into the game's folder; a test checks that
// the copies in the repository are what this code makes.
//
// The level: a textured ground, a wall with a doorway whose door (scripts/door.lua) slides up
// when the player steps into the zone in front of it (scripts/zone.lua), which also rings the
// chime; a textured crate that falls on a breakable vase (scripts/vase.lua) at the start; a
// fountain of particles behind the wall; a sun and a lamp; and the level's own script
// (scripts/sample.lua).
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/GltfWriter.h"
#include "tests/support/ShowcaseLevel.h"

namespace qv::test {

/// The made files of the sample game by their path in its folder.
using SampleFiles = std::map<std::string, std::string>;

/// The level's file name in the game folder (game.json's "scene").
inline constexpr const char* kSampleLevel = "sample.gltf";

/// A `size` x `size` RGBA image of squares `cell` texels wide in two colours.
inline std::vector<uint8_t> SampleChecker(int size, int cell, std::vector<uint8_t> a, std::vector<uint8_t> b) {
  std::vector<uint8_t> rgba;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const auto& c = ((x / cell) + (y / cell)) % 2 ? a : b;
      rgba.insert(rgba.end(), {c[0], c[1], c[2], 255});
    }
  return rgba;
}

/// Wooden planks with a dark frame, for the crate.
inline std::vector<uint8_t> SampleCrateImage(int size) {
  std::vector<uint8_t> rgba;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const bool frame = x < 3 || y < 3 || x >= size - 3 || y >= size - 3;
      const bool gap = y % 8 == 0;
      const uint8_t grain = static_cast<uint8_t>((x * 7 + y * 3) % 11);
      if (frame) {
        rgba.insert(rgba.end(), {90, 55, 25, 255});
      } else if (gap) {
        rgba.insert(rgba.end(), {120, 80, 40, 255});
      } else {
        rgba.insert(rgba.end(), {static_cast<uint8_t>(190 + grain), static_cast<uint8_t>(140 + grain), 80, 255});
      }
    }
  return rgba;
}

/// A bell-like chime: two partials dying away over a second.
inline std::string SampleChimeWav() {
  const int rate = 22050;
  std::vector<int16_t> samples(rate * 6 / 5);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v =
        std::exp(-3.0 * t) * (0.7 * std::sin(2.0 * M_PI * 880.0 * t) + 0.3 * std::sin(2.0 * M_PI * 1320.0 * t));
    samples[i] = static_cast<int16_t>(std::lround(9000.0 * v));
  }
  return MonoWav(rate, samples);
}

/// The level, with the scripts' texts as they are embedded (by their file name in scripts/).
inline GltfWriter SampleLevel(const std::map<std::string, std::string>& scripts) {
  using nlohmann::json;
  GltfWriter w;
  auto script = [&](const std::string& file) { return scripts.at(file); };
  w.Append("samplers", {{"magFilter", 9729}, {"minFilter", 9987}, {"wrapS", 10497}, {"wrapT", 10497}});
  auto textured = [&](const char* name, const char* image) {
    const int source = w.Append("images", {{"uri", image}});
    const int texture = w.Append("textures", {{"source", source}, {"sampler", 0}});
    return w.Append(
        "materials",
        {{"name", name},
         {"pbrMetallicRoughness",
          {{"baseColorTexture", {{"index", texture}}}, {"metallicFactor", 0.0}, {"roughnessFactor", 0.8}}}});
  };
  auto plain = [&](const char* name, std::vector<float> colour, float metallic, float roughness) {
    return w.Append("materials",
                    {{"name", name},
                     {"pbrMetallicRoughness",
                      {{"baseColorFactor", colour}, {"metallicFactor", metallic}, {"roughnessFactor", roughness}}}});
  };
  const int grass = textured("Ground", "textures/ground.png");
  const int wood = textured("Crate", "textures/crate.png");
  const int stone = plain("Stone", {0.6f, 0.58f, 0.55f, 1}, 0.0f, 0.7f);
  const int brass = plain("Brass", {0.85f, 0.65f, 0.3f, 1}, 1.0f, 0.35f);
  const int glaze = plain("Glaze", {0.15f, 0.3f, 0.8f, 1}, 0.0f, 0.25f);

  const int ground = AddShowcaseBox(w, 12, 0.1f, 12, grass, /*uvs=*/true, /*uvScale=*/6);
  const int wallSide = AddShowcaseBox(w, 2.5f, 1.5f, 0.2f, stone);
  const int lintel = AddShowcaseBox(w, 1, 0.3f, 0.2f, stone);
  const int door = AddShowcaseBox(w, 1, 1.2f, 0.08f, brass);
  const int zone = AddShowcaseBox(w, 1.5f, 1, 1, -1, /*uvs=*/false);
  const int crate = AddShowcaseBox(w, 0.4f, 0.4f, 0.4f, wood);
  const int vase = AddShowcaseBox(w, 0.25f, 0.35f, 0.25f, glaze);
  const int shard = AddShowcaseBox(w, 0.12f, 0.17f, 0.12f, glaze);

  w.doc["extensions"]["KHR_lights_punctual"]["lights"] =
      json::array({{{"type", "directional"}, {"intensity", 3}, {"color", {1, 0.95, 0.85}}},
                   {{"type", "point"}, {"intensity", 150}, {"color", {0.5, 0.7, 1}}, {"range", 12}}});
  w.doc["extensionsUsed"] = {"KHR_lights_punctual"};

  w.AddNode({{"name", "Ground"}, {"mesh", ground}, {"translation", {0, -0.1, 0}}});
  w.AddNode({{"name", "Start"},
             {"translation", {0, 0, 6}},
             {"rotation", {-0.7071068, 0, 0, 0.7071068}},
             {"extras", {{"qv_player_start", 1}}}});
  w.AddNode({{"name", "WallLeft"}, {"mesh", wallSide}, {"translation", {-3.5, 1.5, -4}}});
  w.AddNode({{"name", "WallRight"}, {"mesh", wallSide}, {"translation", {3.5, 1.5, -4}}});
  w.AddNode({{"name", "Lintel"}, {"mesh", lintel}, {"translation", {0, 2.7, -4}}});
  w.AddNode({{"name", "Door"},
             {"mesh", door},
             {"translation", {0, 1.2, -4}},
             {"extras",
              {{"qv_body", "kinematic"}, {"qv_script", script("door.lua")}, {"qv_script_name", "Door (door.lua)"}}}});
  w.AddNode({{"name", "Zone"},
             {"mesh", zone},
             {"translation", {0, 1, -2.2}},
             {"extras",
              {{"qv_body", "trigger"},
               {"qv_shape", "box"},
               {"qv_script", script("zone.lua")},
               {"qv_script_name", "Zone (zone.lua)"}}}});
  w.AddNode({{"name", "Chime"},
             {"translation", {0, 2, -3.6}},
             {"extras", {{"qv_sound", "sounds/chime.wav"}, {"qv_sound_radius", 15}}}});
  json shards = json::array();
  for (float x : {-0.12f, 0.12f})
    for (float y : {-0.17f, 0.17f})
      shards.push_back(w.AddNode({{"name", "VaseShard"},
                                  {"mesh", shard},
                                  {"translation", {x, y, 0}},
                                  {"extras", {{"qv_piece", 1}, {"qv_body", "none"}, {"qv_visible", 0}}}},
                                 false));
  w.AddNode({{"name", "Vase"},
             {"mesh", vase},
             {"translation", {2.5, 0.35, 1}},
             {"children", shards},
             {"extras",
              {{"qv_body", "dynamic"},
               {"qv_shape", "box"},
               {"qv_mass", 2},
               {"qv_breakable", 1},
               {"qv_break_strength", 8},
               {"qv_script", script("vase.lua")},
               {"qv_script_name", "Vase (vase.lua)"}}}});
  w.AddNode({{"name", "Crate"},
             {"mesh", crate},
             {"translation", {2.5, 3.5, 1}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_shape", "box"}, {"qv_mass", 20}}}});
  w.AddNode({{"name", "Fountain"},
             {"translation", {0, 0.1, -8}},
             {"extras",
              {{"qv_particles", 1},
               {"qv_p_rate", 120},
               {"qv_p_max", 400},
               {"qv_p_life", 1.6},
               {"qv_p_speed", 5},
               {"qv_p_spread", 12},
               {"qv_p_gravity", 1},
               {"qv_p_size_start", 0.12},
               {"qv_p_size_end", 0.3},
               {"qv_p_color_start", {0.6, 0.8, 1, 1}},
               {"qv_p_color_end", {0.9, 0.95, 1, 0}}}}});
  // Blender writes object rotations as quaternions (x, y, z, w) in the exported Y-up frame.
  w.AddNode({{"name", "Sun"},
             {"rotation", {-0.42, 0.26, 0.13, 0.86}},
             {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
  w.AddNode(
      {{"name", "Lamp"}, {"translation", {0, 2.5, -7}}, {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}}});

  w.doc["scenes"][0]["extras"] = {
      {"qv_sky_zenith", {0.2, 0.4, 0.8}},     {"qv_sky_horizon", {0.75, 0.85, 0.95}},
      {"qv_ground", {0.3, 0.28, 0.25}},       {"qv_scene_script", script("sample.lua")},
      {"qv_scene_script_name", "sample.lua"},
  };
  return w;
}

/// Every made file of the sample game, from the scripts in `folder`/scripts; throws
/// std::runtime_error naming a script that cannot be read.
inline SampleFiles MakeSampleFiles(const std::filesystem::path& folder) {
  std::map<std::string, std::string> scripts;
  for (const char* name : {"door.lua", "zone.lua", "vase.lua", "sample.lua"}) {
    const std::filesystem::path path = folder / "scripts" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    scripts[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const GltfWriter level = SampleLevel(scripts);
  const std::string bin = std::filesystem::path(kSampleLevel).stem().string() + ".bin";
  SampleFiles files;
  // Indented, so that a reader of the repository sees the level's keys.
  files[kSampleLevel] = nlohmann::json::parse(level.JsonText(GltfWriter::Form::GltfWithBin, bin)).dump(1) + "\n";
  files[bin] = std::string(level.bin.begin(), level.bin.end());
  files["sounds/chime.wav"] = SampleChimeWav();
  auto png = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  files["textures/ground.png"] = png(EncodePng(64, 64, SampleChecker(64, 8, {96, 140, 70}, {120, 165, 85})));
  files["textures/crate.png"] = png(EncodePng(32, 32, SampleCrateImage(32)));
  return files;
}

/// Writes the made files into `folder`.
inline void WriteSampleFiles(const std::filesystem::path& folder, const SampleFiles& files) {
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
}

}  // namespace qv::test
