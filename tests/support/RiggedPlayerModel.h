#pragma once
// A small rigged player body as a player.glb would bring it: a box figure 1.84 m tall, feet at
// the origin, facing -z with its right side toward +x, skinned rigidly (each box to one joint)
// to a skeleton with the joint names the player body looks for (Hips, Spine, Neck, Head,
// LeftArm/LeftForeArm/LeftHand, RightArm/RightForeArm/RightHand, and the legs), and the
// locomotion clips "player_idle", "player_walk", "player_run", "player_jump", "player_crouch"
// and "player_crouch_walk". Every clip keys the same joints, so one clip fades into another and
// none leaves a limb where the last one put it. Shirt blue, trousers grey, head and hands pale.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/GltfWriter.h"

namespace qv::test {

/// World positions of the figure's joints in its rest pose (m), for tests that check a pose.
struct RiggedPlayerJoints {
  static constexpr float kShoulderHeight = 1.42f;
  static constexpr float kShoulderX = 0.22f;
  static constexpr float kUpperArm = 0.30f;
  static constexpr float kForeArm = 0.28f;
};

namespace rigged_player {

/// One joint of the skeleton: its name, its parent (an index into the list, -1 for the root)
/// and its position relative to that parent in the rest pose.
struct Joint {
  const char* name;
  int parent;
  float x, y, z;
};

inline const std::vector<Joint>& Skeleton() {
  static const std::vector<Joint> joints = {
      {"Hips", -1, 0, 0.95f, 0},                                  // 0
      {"Spine", 0, 0, 0.25f, 0},                                  // 1
      {"Neck", 1, 0, 0.30f, 0},                                   // 2
      {"Head", 2, 0, 0.10f, 0},                                   // 3
      {"LeftArm", 1, -RiggedPlayerJoints::kShoulderX, 0.22f, 0},  // 4
      {"LeftForeArm", 4, 0, -RiggedPlayerJoints::kUpperArm, 0},   // 5
      {"LeftHand", 5, 0, -RiggedPlayerJoints::kForeArm, 0},       // 6
      {"RightArm", 1, RiggedPlayerJoints::kShoulderX, 0.22f, 0},  // 7
      {"RightForeArm", 7, 0, -RiggedPlayerJoints::kUpperArm, 0},  // 8
      {"RightHand", 8, 0, -RiggedPlayerJoints::kForeArm, 0},      // 9
      {"LeftUpLeg", 0, -0.1f, -0.02f, 0},                         // 10
      {"LeftLeg", 10, 0, -0.45f, 0},                              // 11
      {"LeftFoot", 11, 0, -0.44f, 0},                             // 12
      {"RightUpLeg", 0, 0.1f, -0.02f, 0},                         // 13
      {"RightLeg", 13, 0, -0.45f, 0},                             // 14
      {"RightFoot", 14, 0, -0.44f, 0},                            // 15
  };
  return joints;
}

/// The vertices of one material's boxes, each vertex bound to one joint with weight 1.
struct Primitive {
  std::vector<float> positions, normals, weights;
  std::vector<uint8_t> joints;
  std::vector<uint32_t> indices;

  void AddBox(int joint, float cx, float cy, float cz, float hx, float hy, float hz) {
    const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const float half[3] = {hx, hy, hz}, centre[3] = {cx, cy, cz};
    for (const auto& n : axes) {
      const int a = n[0] != 0 ? 0 : n[1] != 0 ? 1 : 2, b = (a + 1) % 3, c = (a + 2) % 3;
      float u[3] = {0, 0, 0}, v[3] = {0, 0, 0};
      u[b] = 1;
      v[c] = n[a];  // u x v = n: counter-clockwise seen from outside
      const uint32_t base = static_cast<uint32_t>(positions.size() / 3);
      for (const auto& corner : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}}) {
        for (int k = 0; k < 3; ++k)
          positions.push_back(centre[k] + (n[k] + u[k] * corner.first + v[k] * corner.second) * half[k]);
        normals.insert(normals.end(), {n[0], n[1], n[2]});
        joints.insert(joints.end(), {static_cast<uint8_t>(joint), 0, 0, 0});
        weights.insert(weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
      }
      indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
  }
};

/// A rotation about x by `degrees` (glTF order x, y, z, w); a positive turn swings a hanging
/// limb forward (toward -z).
inline std::vector<float> AboutX(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return {std::sin(h), 0, 0, std::cos(h)};
}
/// A rotation about z by `degrees`; a positive turn lifts a hanging right arm out to the side.
inline std::vector<float> AboutZ(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return {0, 0, std::sin(h), std::cos(h)};
}

/// Keys of one clip: per joint a rotation per key time (about x unless `sideways`), and the
/// hips' height per key time.
struct ClipKeys {
  std::vector<float> times;
  std::map<std::string, std::vector<float>> forward;   // joint name -> degrees about x per key
  std::map<std::string, std::vector<float>> sideways;  // joint name -> degrees about z per key
  std::vector<float> hipsHeight;
};

}  // namespace rigged_player

inline GltfWriter RiggedPlayerModel() {
  using namespace rigged_player;
  GltfWriter w;
  const auto& skeleton = Skeleton();
  std::vector<std::array<float, 3>> world(skeleton.size());
  for (std::size_t i = 0; i < skeleton.size(); ++i) {
    const Joint& j = skeleton[i];
    const std::array<float, 3> base = j.parent < 0 ? std::array<float, 3>{0, 0, 0} : world[j.parent];
    world[i] = {base[0] + j.x, base[1] + j.y, base[2] + j.z};
  }

  // The boxes, in the rest pose's world coordinates.
  Primitive shirt, trousers, skin;
  trousers.AddBox(0, 0, 0.98f, 0, 0.16f, 0.08f, 0.1f);       // pelvis
  shirt.AddBox(1, 0, 1.32f, 0, 0.19f, 0.2f, 0.11f);          // chest
  skin.AddBox(2, 0, 1.53f, 0, 0.05f, 0.04f, 0.05f);          // neck
  skin.AddBox(3, 0, 1.72f, 0, 0.1f, 0.12f, 0.11f);           // head
  shirt.AddBox(3, 0, 1.74f, -0.12f, 0.025f, 0.025f, 0.03f);  // nose: shows where it faces
  for (float side : {-1.0f, 1.0f}) {
    const int arm = side < 0 ? 4 : 7, leg = side < 0 ? 10 : 13;
    const float ax = side * RiggedPlayerJoints::kShoulderX, lx = side * 0.1f;
    shirt.AddBox(arm, ax, 1.27f, 0, 0.05f, 0.15f, 0.05f);
    shirt.AddBox(arm + 1, ax, 0.98f, 0, 0.045f, 0.14f, 0.045f);
    skin.AddBox(arm + 2, ax, 0.78f, 0, 0.04f, 0.07f, 0.03f);
    trousers.AddBox(leg, lx, 0.71f, 0, 0.07f, 0.22f, 0.07f);
    trousers.AddBox(leg + 1, lx, 0.27f, 0, 0.055f, 0.21f, 0.055f);
    trousers.AddBox(leg + 2, lx, 0.03f, -0.05f, 0.05f, 0.03f, 0.1f);
  }
  auto material = [&](const char* name, std::vector<float> colour) {
    return w.Append("materials",
                    {{"name", name}, {"pbrMetallicRoughness", {{"baseColorFactor", colour}, {"metallicFactor", 0.0}}}});
  };
  nlohmann::json primitives = nlohmann::json::array();
  for (const auto& [primitive, colour] : {std::pair{&shirt, std::vector<float>{0.15f, 0.35f, 0.8f, 1}},
                                          std::pair{&trousers, std::vector<float>{0.25f, 0.25f, 0.28f, 1}},
                                          std::pair{&skin, std::vector<float>{0.9f, 0.72f, 0.58f, 1}}}) {
    const int m = material(primitive == &shirt ? "Shirt" : primitive == &trousers ? "Trousers" : "Skin", colour);
    primitives.push_back({{"attributes",
                           {{"POSITION", w.AddFloats(primitive->positions, "VEC3")},
                            {"NORMAL", w.AddFloats(primitive->normals, "VEC3")},
                            {"JOINTS_0", w.AddAccessor(primitive->joints, "VEC4", GltfWriter::kUnsignedByte)},
                            {"WEIGHTS_0", w.AddFloats(primitive->weights, "VEC4")}}},
                          {"indices", w.AddAccessor(primitive->indices, "SCALAR", GltfWriter::kUnsignedInt)},
                          {"material", m}});
  }
  const int mesh = w.Append("meshes", {{"primitives", primitives}});

  // The skeleton's nodes: children are added before their parents so that each lists them.
  std::vector<int> nodes(skeleton.size(), -1);
  for (std::size_t i = skeleton.size(); i-- > 0;) {
    nlohmann::json node = {{"name", skeleton[i].name}, {"translation", {skeleton[i].x, skeleton[i].y, skeleton[i].z}}};
    nlohmann::json children = nlohmann::json::array();
    for (std::size_t c = i + 1; c < skeleton.size(); ++c) {
      if (skeleton[c].parent == static_cast<int>(i)) children.push_back(nodes[c]);
    }
    if (!children.empty()) node["children"] = children;
    nodes[i] = w.AddNode(node, false);
  }
  std::vector<float> inverseBind;
  for (const auto& p : world) {
    inverseBind.insert(inverseBind.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -p[0], -p[1], -p[2], 1});
  }
  const int skinIndex = w.AddSkin(nodes, inverseBind);
  w.doc["scenes"] = nlohmann::json::array({{{"nodes", nlohmann::json::array()}}});
  w.doc["scenes"][0]["nodes"].push_back(nodes[0]);
  w.AddNode({{"name", "Body"}, {"mesh", mesh}, {"skin", skinIndex}});

  // The clips. Unlisted joints of a clip stay in the rest pose (keyed at 0 degrees).
  const std::vector<std::string> keyed = {"Spine",     "LeftArm", "LeftForeArm", "RightArm", "RightForeArm",
                                          "LeftUpLeg", "LeftLeg", "RightUpLeg",  "RightLeg"};
  auto addClip = [&](const char* name, const ClipKeys& keys) {
    const int animation = w.AddAnimation(name);
    const int times = w.AddFloats(keys.times, "SCALAR");
    for (const std::string& joint : keyed) {
      std::size_t index = 0;
      while (skeleton[index].name != joint) ++index;
      std::vector<float> values;
      for (std::size_t k = 0; k < keys.times.size(); ++k) {
        const auto f = keys.forward.find(joint);
        const auto s = keys.sideways.find(joint);
        std::vector<float> q =
            f != keys.forward.end() ? AboutX(f->second[k]) : AboutZ(s != keys.sideways.end() ? s->second[k] : 0.0f);
        values.insert(values.end(), q.begin(), q.end());
      }
      w.AddChannel(animation, nodes[index], "rotation", times, w.AddFloats(values, "VEC4"));
    }
    std::vector<float> hips;
    for (float height : keys.hipsHeight) hips.insert(hips.end(), {0, height, 0});
    w.AddChannel(animation, nodes[0], "translation", times, w.AddFloats(hips, "VEC3"));
  };
  auto constant = [](std::size_t n, float value) { return std::vector<float>(n, value); };

  // Standing: the arms sway a little.
  addClip("player_idle", {{0, 1, 2},
                          {{"LeftForeArm", constant(3, 10)}, {"RightForeArm", constant(3, 10)}},
                          {{"LeftArm", {-4, -8, -4}}, {"RightArm", {4, 8, 4}}},
                          constant(3, 0.95f)});
  // Walking: a one-second stride, the arms swinging against the legs.
  addClip("player_walk", {{0, 0.25f, 0.5f, 0.75f, 1},
                          {{"LeftUpLeg", {25, 0, -25, 0, 25}},
                           {"RightUpLeg", {-25, 0, 25, 0, -25}},
                           {"LeftLeg", {-5, -40, -10, -5, -5}},
                           {"RightLeg", {-10, -5, -5, -40, -10}},
                           {"LeftArm", {-20, 0, 20, 0, -20}},
                           {"RightArm", {20, 0, -20, 0, 20}},
                           {"LeftForeArm", constant(5, 15)},
                           {"RightForeArm", constant(5, 15)}},
                          {},
                          {0.95f, 0.93f, 0.95f, 0.93f, 0.95f}});
  addClip("player_run", {{0, 0.15f, 0.3f, 0.45f, 0.6f},
                         {{"LeftUpLeg", {50, 0, -40, 0, 50}},
                          {"RightUpLeg", {-40, 0, 50, 0, -40}},
                          {"LeftLeg", {-20, -90, -30, -20, -20}},
                          {"RightLeg", {-30, -20, -20, -90, -30}},
                          {"LeftArm", {-45, 0, 45, 0, -45}},
                          {"RightArm", {45, 0, -45, 0, 45}},
                          {"LeftForeArm", constant(5, 80)},
                          {"RightForeArm", constant(5, 80)},
                          {"Spine", constant(5, -10)}},
                         {},
                         {0.93f, 0.9f, 0.93f, 0.9f, 0.93f}});
  // In the air: knees drawn up, arms out to the sides.
  addClip("player_jump", {{0, 1},
                          {{"LeftUpLeg", constant(2, 45)},
                           {"RightUpLeg", constant(2, 30)},
                           {"LeftLeg", constant(2, -80)},
                           {"RightLeg", constant(2, -60)}},
                          {{"LeftArm", constant(2, -70)}, {"RightArm", constant(2, 70)}},
                          constant(2, 0.95f)});
  // Crouching: hips down to 0.5 m, thighs forward, shins back, leaning forward.
  addClip("player_crouch", {{0, 1},
                            {{"LeftUpLeg", constant(2, 70)},
                             {"RightUpLeg", constant(2, 70)},
                             {"LeftLeg", constant(2, -120)},
                             {"RightLeg", constant(2, -120)},
                             {"Spine", constant(2, -20)},
                             {"LeftForeArm", constant(2, 40)},
                             {"RightForeArm", constant(2, 40)}},
                            {},
                            constant(2, 0.5f)});
  addClip("player_crouch_walk", {{0, 0.5f, 1},
                                 {{"LeftUpLeg", {85, 55, 85}},
                                  {"RightUpLeg", {55, 85, 55}},
                                  {"LeftLeg", constant(3, -120)},
                                  {"RightLeg", constant(3, -120)},
                                  {"Spine", constant(3, -20)},
                                  {"LeftForeArm", constant(3, 40)},
                                  {"RightForeArm", constant(3, 40)}},
                                 {},
                                 constant(3, 0.5f)});
  return w;
}

/// Puts an item in the model's right hand, as a model brings what its character carries: a
/// yellow torch 24 cm long, on along the arm out of the fist (so forward in a VR controller),
/// under the "RightHand" node and named `name`. Returns the item's node.
inline int AddRightHandItem(GltfWriter& w, const std::string& name) {
  rigged_player::Primitive torch;
  torch.AddBox(0, 0, -0.1f, 0, 0.025f, 0.12f, 0.025f);
  const int material = w.Append(
      "materials", {{"name", "Torch"},
                    {"pbrMetallicRoughness", {{"baseColorFactor", {0.95, 0.8, 0.1, 1.0}}, {"metallicFactor", 0.0}}}});
  const int mesh = w.AddTriangles(torch.positions, torch.indices, material);
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["NORMAL"] = w.AddFloats(torch.normals, "VEC3");
  const int item = w.AddNode({{"name", name}, {"mesh", mesh}, {"translation", {0, -0.04, 0}}}, false);
  for (auto& node : w.doc["nodes"]) {
    if (node.value("name", "") != "RightHand") continue;
    if (!node.contains("children")) node["children"] = nlohmann::json::array();
    node["children"].push_back(item);
  }
  return item;
}

}  // namespace qv::test
