/*
 * Builds a glTF level in memory through GltfWriter and puts it on disk together with the script
 * and sound that go with it. ShowcaseLevel works from the bottom up: materials, then meshes, then
 * nodes, because each step refers to the one before by the index it returned. AddShowcaseBox makes
 * the level's meshes, and MonoWav wraps the tone from ShowcaseWav. WriteShowcase ties these
 * together and has to use the same relative paths as the level. The sample game also builds on
 * AddShowcaseBox and MonoWav, so a change to either alters its files as well.
 */
#pragma once
// A level that uses every group of `qv_` properties, as a Blender export would write it: scene
// settings with a green horizon, a ground, instanced pillars, a crate, a statue with a lower
// level of detail, a mirror, an area light, a sun and a lamp, a car on four wheels, a scripted
// door whose script is also kept as scripts/door.lua, a trigger, a breakable vase, a guard, a
// particle emitter, a sound, a replicated ball, a morphing flag and a template. The showcase
// generator writes it for people to look at; tests load it and fuzz seeds start from it.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/GltfWriter.h"

namespace qv::test {

/// The door's script, embedded in the level and written as scripts/door.lua beside it.
inline const char* kShowcaseDoorScript = "print('door ready')\n";

/// A box of the given half extents with normals and UVs (24 vertices; each face's UVs span
/// 0..`uvScale`, so a texture repeats that many times), or without UVs.
inline int AddShowcaseBox(GltfWriter& w, float hx, float hy, float hz, int material, bool uvs = true,
                          float uvScale = 1.0f) {
  std::vector<float> positions, normals, texcoords;
  std::vector<uint32_t> indices;
  // Each face gets four vertices of its own, since a corner shared by three faces could not hold
  // three different normals. That makes 6 x 4 = 24 vertices and 36 indices.
  const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const float half[3] = {hx, hy, hz};
  for (const auto& n : axes) {
    // Two tangent axes u, v with u x v = n.
    float u[3], v[3];
    // a is the axis the normal lies on, and b and c follow it in cyclic order, so e_b x e_c = e_a.
    // Giving v the sign of the normal keeps u x v = n on negative faces too: for n = (0,-1,0), a =
    // 1, u = (0,0,1), v = (-1,0,0), and their cross product is (0,-1,0).
    int a = n[0] != 0 ? 0 : n[1] != 0 ? 1 : 2;
    int b = (a + 1) % 3, c = (a + 2) % 3;
    float s = n[a];
    for (int k = 0; k < 3; ++k) u[k] = v[k] = 0;
    u[b] = 1;
    v[c] = s;
    // Taken before the corners are pushed, so it is the index of this face's first vertex: 0, 4, 8
    // and so on up to 20.
    uint32_t base = static_cast<uint32_t>(positions.size() / 3);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& corner : corners) {
      // The sum is -1 or 1 on every axis, so scaling by the half extents lands on a box corner.
      // With half extents (0.4, 2, 0.4), the +X face's first corner is (0.4, -2, -0.4).
      for (int k = 0; k < 3; ++k) positions.push_back((n[k] + u[k] * corner[0] + v[k] * corner[1]) * half[k]);
      normals.insert(normals.end(), {n[0], n[1], n[2]});
      // The second coordinate is flipped because glTF puts the UV origin at the image's upper
      // left: corner (-1,-1) gets (0, uvScale) and corner (1,1) gets (uvScale, 0).
      texcoords.insert(texcoords.end(), {(0.5f + 0.5f * corner[0]) * uvScale, (0.5f - 0.5f * corner[1]) * uvScale});
    }
    // Both triangles run counter-clockwise seen from outside, which is glTF's front side.
    // Reordering the corners or these indices could turn faces inside out.
    indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  int mesh = w.AddTriangles(positions, indices, material);
  auto& attributes = w.doc["meshes"][mesh]["primitives"][0]["attributes"];
  // Normals and UVs are added to the primitive that AddTriangles made, one entry per vertex in the
  // order of the positions.
  attributes["NORMAL"] = w.AddFloats(normals, "VEC3");
  if (uvs) attributes["TEXCOORD_0"] = w.AddFloats(texcoords, "VEC2");
  return mesh;
}

inline GltfWriter ShowcaseLevel() {
  using nlohmann::json;
  GltfWriter w;
  auto material = [&](const char* name, std::vector<float> colour, float metallic = 0.0f, float roughness = 0.6f) {
    return w.Append("materials",
                    {{"name", name},
                     {"pbrMetallicRoughness",
                      {{"baseColorFactor", colour}, {"metallicFactor", metallic}, {"roughnessFactor", roughness}}}});
  };
  int stone = material("Stone", {0.55f, 0.55f, 0.5f, 1});
  int red = material("Red", {0.8f, 0.1f, 0.08f, 1});
  int blue = material("Blue", {0.1f, 0.25f, 0.8f, 1});
  int gold = material("Gold", {0.9f, 0.7f, 0.2f, 1}, 1.0f, 0.3f);
  // Opaque despite the name: alpha is 1, and full metallic with a very low roughness makes a
  // polished metal for the mirror.
  int glass = material("Glass", {0.9f, 0.9f, 0.95f, 1}, 1.0f, 0.05f);
  int dark = material("Tyre", {0.05f, 0.05f, 0.05f, 1});

  int ground = AddShowcaseBox(w, 30, 0.1f, 30, stone);
  int pillar = AddShowcaseBox(w, 0.4f, 2, 0.4f, blue);
  int crate = AddShowcaseBox(w, 0.5f, 0.5f, 0.5f, red, /*uvs=*/false);
  int statueHigh = AddShowcaseBox(w, 0.6f, 1.2f, 0.6f, gold);
  int statueLow = AddShowcaseBox(w, 0.6f, 1.2f, 0.6f, stone);
  int mirror = AddShowcaseBox(w, 2, 1.5f, 0.02f, glass);
  int body = AddShowcaseBox(w, 0.9f, 0.35f, 1.8f, red);
  int wheel = AddShowcaseBox(w, 0.15f, 0.4f, 0.4f, dark);
  int door = AddShowcaseBox(w, 0.8f, 1.2f, 0.1f, gold);
  // Shared by Zone, Vase, Guard and Ball, so a new size changes all four, and Vase and Guard would
  // no longer rest on the ground.
  int small = AddShowcaseBox(w, 0.3f, 0.3f, 0.3f, blue);
  int flag = AddShowcaseBox(w, 0.6f, 0.4f, 0.02f, red);
  // A morph target needs one offset per vertex of its mesh, so the 24 must match what
  // AddShowcaseBox produces. At the weight of 0.5 set below, every vertex moves by 0.025 on each
  // axis.
  int wave = w.AddFloats(std::vector<float>(24 * 3, 0.05f), "VEC3");
  w.doc["meshes"][flag]["primitives"][0]["targets"] = json::array({{{"POSITION", wave}}});
  w.doc["meshes"][flag]["weights"] = {0.5};
  w.doc["meshes"][flag]["extras"] = {{"targetNames", {"Wave"}}};

  // The Sun and Lamp nodes pick their light by its position in this array, 0 and 1, so the order
  // matters.
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] =
      json::array({{{"type", "directional"}, {"intensity", 3}, {"color", {1, 0.95, 0.85}}},
                   {{"type", "point"}, {"intensity", 200}, {"color", {1, 0.6, 0.3}}, {"range", 15}}});
  w.doc["extensionsUsed"] = {"KHR_lights_punctual", "EXT_mesh_gpu_instancing"};

  // Blender writes object rotations as quaternions (x, y, z, w) in the exported Y-up frame.
  const json kSunTurn = {-0.42, 0.26, 0.13, 0.86};
  // Half a height of 0.1 lowered by 0.1 puts the top at y = 0. A box therefore stands on the
  // ground when its y equals its half height, as with Crate at 0.5 and Door at 1.2.
  w.AddNode({{"name", "Ground"}, {"mesh", ground}, {"translation", {0, -0.1, 0}}});
  // The rotation is a quarter turn about X that carries local +Y to world -Z, from z = 9 towards
  // the rest of the level.
  w.AddNode({{"name", "Start"},
             {"translation", {0, 0, 9}},
             {"rotation", {-0.7071068, 0, 0, 0.7071068}},
             {"extras", {{"qv_player_start", 1}}}});
  std::vector<float> pillarSpots, pillarSizes;
  // Six pillars 3 apart, from x = -7.5 to 7.5, with height scales growing from 0.6 to 1.0.
  for (int i = 0; i < 6; ++i) {
    pillarSpots.insert(pillarSpots.end(), {-7.5f + 3.0f * i, 2.0f, -8.0f});
    pillarSizes.insert(pillarSizes.end(), {1.0f, 0.6f + 0.08f * i, 1.0f});
  }
  int spots = w.AddFloats(pillarSpots, "VEC3");
  int sizes = w.AddFloats(pillarSizes, "VEC3");
  // One node draws all the pillars. Both accessors must hold the same number of entries, and as
  // the node has no transform of its own, the instance positions are world positions.
  w.AddNode(
      {{"name", "Pillar"},
       {"mesh", pillar},
       {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", spots}, {"SCALE", sizes}}}}}}}});
  // hp and loot carry no qv_ prefix, so the level also holds custom properties outside that group.
  w.AddNode({{"name", "Crate"},
             {"mesh", crate},
             {"translation", {-2.5, 0.5, 3}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_shape", "box"}, {"qv_mass", 20}, {"hp", 3}, {"loot", "key"}}}});
  // A child is added before its parent, which needs the child's index. The false goes with nodes
  // that are reached through a parent's children, as with the wheels below.
  int low = w.AddNode(
      {{"name", "StatueLow"}, {"mesh", statueLow}, {"extras", {{"qv_lod", 1}, {"qv_lod_screen", 0.05}}}}, false);
  w.AddNode({{"name", "Statue"}, {"mesh", statueHigh}, {"translation", {2.5, 1.2, 2}}, {"children", {low}}});
  w.AddNode({{"name", "Mirror"}, {"mesh", mirror}, {"translation", {0, 1.6, -4}}, {"extras", {{"qv_mirror", 1}}}});
  w.AddNode({{"name", "Panel"},
             {"translation", {-4, 3, 0}},
             {"rotation", {-0.7071068, 0, 0, 0.7071068}},
             {"extras", {{"qv_area_power", 400}, {"qv_area_color", {0.6, 0.8, 1}}, {"qv_area_size", {2, 1}}}}});
  w.AddNode({{"name", "Sun"},
             {"rotation", kSunTurn},
             {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}},
             {"extras", {{"qv_sun_angle", 0.01}}}});
  w.AddNode({{"name", "Lamp"}, {"translation", {4, 3, 4}}, {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}}});
  std::vector<int> wheels;
  // Relative to the car's origin: the first wheel ends up at (5.05, 0.6, 0.2) in the world, its
  // underside 0.2 above the ground.
  const float wheelSpots[4][3] = {
      {-0.95f, -0.2f, 1.2f}, {0.95f, -0.2f, 1.2f}, {-0.95f, -0.2f, -1.2f}, {0.95f, -0.2f, -1.2f}};
  for (int i = 0; i < 4; ++i)
    wheels.push_back(w.AddNode({{"name", "Wheel" + std::to_string(i)},
                                {"mesh", wheel},
                                {"translation", {wheelSpots[i][0], wheelSpots[i][1], wheelSpots[i][2]}},
                                {"extras", {{"qv_wheel", 1}}}},
                               false));
  w.AddNode({{"name", "Car"},
             {"mesh", body},
             {"translation", {6, 0.8, -1}},
             {"children", wheels},
             {"extras",
              {{"qv_body", "dynamic"},
               {"qv_mass", 900},
               {"qv_vehicle", 1},
               {"qv_vehicle_torque", 700},
               {"qv_replicate", 1}}}});
  w.AddNode({{"name", "Door"},
             {"mesh", door},
             {"translation", {-6, 1.2, 1}},
             {"extras",
              {{"qv_body", "kinematic"}, {"qv_script", kShowcaseDoorScript}, {"qv_script_name", "Door (door.lua)"}}}});
  // The scale turns the 0.3 half extents into 0.9, so the zone covers z from 2.1 to 3.9, in front
  // of the door at z = 1.
  w.AddNode({{"name", "Zone"},
             {"mesh", small},
             {"translation", {-6, 0.3, 3}},
             {"scale", {3, 3, 3}},
             {"extras", {{"qv_body", "trigger"}}}});
  w.AddNode({{"name", "Vase"},
             {"mesh", small},
             {"translation", {1, 0.3, 5}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_breakable", 1}, {"qv_break_strength", 30}}}});
  w.AddNode({{"name", "Guard"},
             {"mesh", small},
             {"translation", {-3, 0.3, -2}},
             {"extras",
              {{"qv_body", "none"},
               {"qv_ai_agent", 1},
               {"qv_ai_speed", 2.5},
               {"qv_anim_idle", "Idle"},
               {"qv_anim_walk", "Walk"}}}});
  w.AddNode({{"name", "Fire"},
             {"translation", {4, 0.2, 4}},
             {"extras",
              {{"qv_particles", 1},
               {"qv_p_rate", 60},
               {"qv_p_max", 600},
               {"qv_p_box", {0.3, 0.3, 0}},
               {"qv_p_color_curve", {1, 0.9, 0.3, 1, 1, 0.3, 0, 0}},
               {"qv_p_gravity", -0.2}}}});
  // The path is relative to the level's folder and must stay the one WriteShowcase writes the tone
  // to.
  w.AddNode({{"name", "Hum"},
             {"translation", {4, 1, 4}},
             {"extras", {{"qv_sound", "sounds/hum.wav"}, {"qv_sound_loop", 1}, {"qv_sound_autoplay", 1}}}});
  // The mesh is a box while the shape property says sphere, so what is drawn and what is asked for
  // as the body differ.
  w.AddNode({{"name", "Ball"},
             {"mesh", small},
             {"translation", {0, 3, 5}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_shape", "sphere"}, {"qv_replicate", 1}}}});
  w.AddNode({{"name", "Flag"}, {"mesh", flag}, {"translation", {2.5, 3, 2}}, {"extras", {{"qv_body", "none"}}}});
  // Kept at y = -5, well under the ground, whose underside is at -0.2.
  w.AddNode({{"name", "CrateTemplate"},
             {"mesh", crate},
             {"translation", {0, -5, 0}},
             {"extras", {{"qv_template", 1}, {"qv_body", "dynamic"}}}});

  // The scene script exists only as this embedded text; unlike the door's, WriteShowcase puts no
  // copy of it beside the level.
  w.doc["scenes"][0]["extras"] = {
      {"qv_sky_zenith", {0.1, 0.35, 0.2}},
      {"qv_sky_horizon", {0.3, 0.9, 0.35}},
      {"qv_ground", {0.25, 0.3, 0.2}},
      {"qv_gravity", 9.81},
      {"qv_exposure", 1.0},
      {"qv_scene_script", "print('showcase scene script')\n"},
      {"qv_scene_script_name", "showcase.lua"},
      {"qv_player_view", "first"},
      {"qv_stream", {{"distance", 120}}},
  };
  return w;
}

/// A mono 16-bit WAV file of the samples.
inline std::string MonoWav(int sampleRate, const std::vector<int16_t>& samples) {
  std::string out;
  // WAV numbers are little-endian. Shifting the bytes out one at a time gives the same file on any
  // host: 22050 (0x5622) becomes 22 56 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  const uint32_t count = static_cast<uint32_t>(samples.size());
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36, plus two bytes per sample. Without samples the result is a 44-byte
  // file with an empty data chunk.
  u32(36 + count * 2);
  out += "WAVEfmt ";
  u32(16);
  // Format 1 is uncompressed PCM, and the next 1 is the channel count. The byte rate, the 2 bytes
  // per frame and the 16 bits below all follow from one 16-bit channel and must change together.
  u16(1);
  u16(1);
  u32(sampleRate);
  u32(sampleRate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(count * 2);
  // The cast keeps the two's complement bits, so -2 is stored as FE FF.
  for (int16_t sample : samples) u16(static_cast<uint16_t>(sample));
  return out;
}

/// A mono 16-bit WAV of a soft tone, for the showcase's sound.
inline std::string ShowcaseWav(int sampleRate = 22050, float seconds = 0.5f) {
  // The product is cut to a whole count, 11025 by default. The seconds must not be negative, since
  // such a float has no defined conversion to an unsigned type.
  std::vector<int16_t> samples(static_cast<uint32_t>(sampleRate * seconds));
  // At 220 Hz the default half second holds exactly 110 cycles, so the end meets the start when
  // the level loops it. The peak of 3000 stays far inside the 16-bit range.
  for (uint32_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(3000.0 * std::sin(2.0 * 3.14159265 * 220.0 * i / sampleRate));
  return MonoWav(sampleRate, samples);
}

/// Writes showcase.gltf (with showcase.bin), scripts/door.lua and sounds/hum.wav into `folder`.
inline std::filesystem::path WriteShowcase(const std::filesystem::path& folder) {
  // Output streams do not create folders, so these come first; they also create the target folder
  // itself and accept ones that already exist.
  std::filesystem::create_directories(folder / "scripts");
  std::filesystem::create_directories(folder / "sounds");
  // Binary mode keeps the newline as it is, so the file matches the script text embedded in the
  // level byte for byte.
  std::ofstream(folder / "scripts" / "door.lua", std::ios::binary) << kShowcaseDoorScript;
  std::ofstream(folder / "sounds" / "hum.wav", std::ios::binary) << ShowcaseWav();
  return ShowcaseLevel().Write(folder / "showcase.gltf", GltfWriter::Form::GltfWithBin);
}

}  // namespace qv::test
