#pragma once
// A level with a skinned arm whose clip plays by itself: a two-joint column (Shoulder at the
// floor, Elbow 1 m up) skinned over nine rings, its clip "Wave" bending the elbow 90 degrees
// toward -x at 1 s and back at 2 s, on a grey floor under a sun. Seen from (0, 1.2, 5) looking
// along -z, the upper half of the arm stands upright at the start and lies to the left at 1 s.
#include <cmath>
#include <vector>

#include "tests/support/GltfWriter.h"
#include "tests/support/ShowcaseLevel.h"

namespace qv::test {

inline GltfWriter SkinnedArmLevel() {
  using nlohmann::json;
  GltfWriter w;
  const int grey = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.5, 0.5, 1}}}}});
  const int orange = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.9, 0.4, 0.1, 1}}}}});

  // Four sides of a 0.3 m square column from y = 0 to 2, each side a strip of eight quads with
  // its own normals; the lower joint's weight fades into the upper one's between 0.75 and 1.25 m.
  std::vector<float> positions, normals, weights;
  std::vector<uint8_t> joints;
  std::vector<uint32_t> indices;
  const float sides[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (const auto& n : sides) {
    const float tx = -n[1], tz = n[0];  // along the side, so that (t, up) faces outward
    const uint32_t base = static_cast<uint32_t>(positions.size() / 3);
    for (int ring = 0; ring <= 8; ++ring) {
      const float y = 0.25f * static_cast<float>(ring);
      const float upper = std::clamp((y - 0.75f) / 0.5f, 0.0f, 1.0f);
      for (float along : {-1.0f, 1.0f}) {
        positions.insert(positions.end(), {0.15f * (n[0] + along * tx), y, 0.15f * (n[1] + along * tz)});
        normals.insert(normals.end(), {n[0], 0.0f, n[1]});
        joints.insert(joints.end(), {0, 1, 0, 0});
        weights.insert(weights.end(), {1.0f - upper, upper, 0.0f, 0.0f});
      }
      if (ring < 8) {
        const uint32_t a = base + 2 * static_cast<uint32_t>(ring);
        indices.insert(indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
      }
    }
  }
  const int arm = w.AddTriangles(positions, indices, orange);
  auto& attributes = w.doc["meshes"][arm]["primitives"][0]["attributes"];
  attributes["NORMAL"] = w.AddFloats(normals, "VEC3");
  attributes["JOINTS_0"] = w.AddAccessor(joints, "VEC4", GltfWriter::kUnsignedByte);
  attributes["WEIGHTS_0"] = w.AddFloats(weights, "VEC4");

  const int elbow = w.AddNode({{"name", "Elbow"}, {"translation", {0, 1, 0}}}, false);
  const int shoulder = w.AddNode({{"name", "Shoulder"}, {"children", {elbow}}});
  const int skin = w.AddSkin({shoulder, elbow}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0,  0, 1,  //
                                                 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1});
  w.AddNode({{"name", "Arm"}, {"mesh", arm}, {"skin", skin}});
  w.AddNode({{"name", "Floor"}, {"mesh", AddShowcaseBox(w, 4, 0.05f, 4, grey)}, {"translation", {0, -0.05, 0}}});
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array({{{"type", "directional"}, {"intensity", 3}}});
  w.AddNode({{"name", "Sun"},
             {"rotation", {-0.38, 0.2, 0.0, 0.9}},
             {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});

  const float s = std::sqrt(0.5f);
  w.AddChannel(w.AddAnimation("Wave"), elbow, "rotation", {0, 1, 2}, {0, 0, 0, 1, 0, 0, s, s, 0, 0, 0, 1}, "VEC4");
  return w;
}

}  // namespace qv::test
