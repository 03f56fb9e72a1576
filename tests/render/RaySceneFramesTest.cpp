// The ray scene across frames: a RayScene kept from frame to frame redoes only what changed, and
// must give exactly what one built from scratch gives. Also the exact shortcut beneath it: the
// FNV-1a folds against the byte-wise hash.
#include <gtest/gtest.h>

#include <glm/ext/matrix_transform.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "render/core/FnvHash.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/RayScene.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// llround folded byte by byte, as the hash is defined.
uint64_t ReferenceQuantized(uint64_t hash, const float* values, size_t count, double scale) {
  for (size_t i = 0; i < count; ++i) {
    // The product is taken in double before rounding to a whole number. At scale 10000 a value of
    // 0.25 becomes 2500, and changes too small to move the rounded number leave the hash alone.
    uint64_t bits = static_cast<uint64_t>(std::llround(static_cast<double>(values[i]) * scale));
    for (int b = 0; b < 8; ++b, bits >>= 8) {
      // Bytes go in lowest first, always eight per value, and HashBytes updates hash in place.
      const unsigned char byte = static_cast<unsigned char>(bits & 0xffu);
      HashBytes(hash, &byte, 1);
    }
  }
  return hash;
}

TEST(FnvHash, FoldsGiveTheByteWiseHash) {
  // Rounding: halves away from zero, the edge of the fast path at 2^52, beyond 64 bits, no number.
  const double doubles[] = {0.0,
                            -0.0,
                            0.5,
                            -0.5,
                            1.5,
                            -1.5,
                            2.5,
                            -2.5,
                            0.49999999999999994,
                            -0.49999999999999994,
                            1e-300,
                            4503599627370495.5,
                            -4503599627370495.5,
                            4503599627370496.0,
                            9007199254740993.0,
                            -9007199254740992.0,
                            9.3e18,
                            -9.3e18,
                            1e300,
                            kInf,
                            -kInf,
                            kNaN};
  // 2.5 must give 3, where rounding to even gives 2. The value just below 0.5 must give 0, though
  // adding 0.5 to it in double already yields 1.
  for (double x : doubles) EXPECT_EQ(RoundHalfAwayFromZero(x), std::llround(x)) << x;

  const float values[] = {0.0f,   -0.0f,   1.0f,     -1.0f,  0.00004f, 0.00005f,  -0.00005f, 0.00006f,
                          198.0f, -198.0f, 1e-40f,   1e10f,  -1e10f,   1e20f,     -1e20f,    kInf,
                          -kInf,  kNaN,    12.3456f, -0.25f, 0.75f,    1677.7216f};
  for (double scale : {1.0, 10000.0}) {
    for (const float& v : values) {
      // Single values first, so that a failure names the value that caused it.
      EXPECT_EQ(FnvFoldQuantized(kFnvOffsetBasis, &v, 1, scale), ReferenceQuantized(kFnvOffsetBasis, &v, 1, scale))
          << v << " x " << scale;
    }
    const size_t all = std::size(values);
    // The whole array in one call also checks that the hash is carried from each value to the
    // next.
    EXPECT_EQ(FnvFoldQuantized(kFnvOffsetBasis, values, all, scale),
              ReferenceQuantized(kFnvOffsetBasis, values, all, scale));
  }

  // Words of fewer bytes: zero, one byte, the top byte only, all ones.
  for (uint64_t word : {0ull, 1ull, 255ull, 256ull, 0x80000000ull, 0xffffffffull, 0x123456789abcdefull, ~0ull}) {
    // Bytes above the width must not count: 256 in one byte folds a single zero, the same as the
    // word 0.
    for (int width : {1, 4, 8}) {
      uint64_t reference = 12345;
      HashBytes(reference, &word, static_cast<size_t>(width));  // little-endian, as the machine is
      EXPECT_EQ(FnvFoldLowBytes(12345, word, width), reference) << word << " in " << width;
    }
  }
}

// A small level: two static meshes shared by many entities, two materials, an entity of two
// parts, and one skinned entity bent by two joints.
struct Level {
  // Items with an odd index draw the ball and the others the box. Every third one from 0 is red
  // and the rest are grey, so meshes and materials are shared in different patterns. The steps of
  // the test rely on this: item 7 starts with the ball and item 8 in grey, so giving them the box
  // and red is a real change.
  Scene scene;
  std::shared_ptr<Mesh> box = Mesh::MakeBox({0.5f, 1.0f, 0.25f}, 1.0f);
  std::shared_ptr<Mesh> ball = Mesh::MakeSphere(0.7f, 8, 4);
  std::shared_ptr<Mesh> limb = Mesh::MakeBox({0.2f, 1.0f, 0.2f}, 1.0f);
  std::shared_ptr<Material> grey = std::make_shared<Material>();
  std::shared_ptr<Material> red = std::make_shared<Material>();
  std::vector<Entity> drawn;
  Entity skinned = kNullEntity, joint = kNullEntity;

  Level() {
    red->baseColor = {1, 0, 0, 1};
    for (int i = 0; i < 12; ++i) {
      const Entity e = scene.CreateEntity("item", Transform{{i * 1.5f, 0.1f * i, -2.0f * (i % 3)}});
      MeshRenderer r;
      r.parts.push_back({i % 2 ? ball : box, i % 3 ? grey : red});
      // Item 5 has two parts, a grey ball and a red box under one transform. A later step takes
      // the second part away again.
      if (i == 5) r.parts.push_back({box, red});
      scene.registry.Emplace<MeshRenderer>(e, std::move(r));
      drawn.push_back(e);
    }
    joint = scene.CreateEntity("joint", Transform{{0, 3, 0}});
    const Entity root = scene.CreateEntity("root", Transform{{-4, 0, 0}});
    // The vertices are copied, so limb keeps its unskinned data and the body gets a mesh of its
    // own.
    std::vector<Vertex> vertices = limb->Vertices();
    for (Vertex& v : vertices) {
      v.joints = {0, 1, 0, 0};
      // Weights go with the joint indices 0 and 1 set above, which are positions in skin.joints:
      // root first, then joint. Lower vertices follow root alone, and upper ones take 0.8 of
      // joint, so moving joint bends the body rather than shifting it whole.
      v.weights = v.position.y > 0.0f ? glm::vec4(0.2f, 0.8f, 0, 0) : glm::vec4(1, 0, 0, 0);
    }
    skinned = scene.CreateEntity("body", Transform{});
    MeshRenderer r;
    r.parts.push_back({std::make_shared<Mesh>(vertices, limb->Indices()), grey});
    scene.registry.Emplace<MeshRenderer>(skinned, std::move(r));
    Skin skin;
    skin.joints = {root, joint};
    scene.registry.Emplace<Skin>(skinned, skin);
    // World matrices are derived from the transforms, so this has to come after the last entity is
    // made.
    scene.UpdateWorldTransforms();
  }
};

// The hash as defined, from the outputs of a build and the joints in the scene.
uint64_t ReferenceHash(const RayScene& rays, const Level& level) {
  // The order is part of the definition: all instances, then the joints of the visible skinned
  // entity, then the materials. Folding the same data in another order gives another hash.
  uint64_t hash = kFnvOffsetBasis;
  for (const RtInstance& instance : rays.Instances()) {
    hash = ReferenceQuantized(hash, &instance.objectToWorld[0][0], 16, 10000.0);
    // The root and the material index go in as raw bytes, since only the float data is quantized.
    HashBytes(hash, &instance.blasRoot, 4);
    HashBytes(hash, &instance.material, 4);
  }
  // A hidden body adds no joints, so hiding it takes both its instance and its joint matrices out
  // of the hash.
  if (level.scene.registry.Get<MeshRenderer>(level.skinned).visible) {
    const Skin& skin = level.scene.registry.Get<Skin>(level.skinned);
    for (Entity joint : skin.joints) {
      const glm::mat4 m = level.scene.WorldMatrix(joint);
      hash = ReferenceQuantized(hash, &m[0][0], 16, 10000.0);
    }
  }
  // Reads the materials as one run of floats, 16 to each. This needs at least one material and a
  // struct of exactly 16 packed floats, so a new field means changing the count here.
  return ReferenceQuantized(hash, &rays.Materials()[0].baseColor.x, rays.Materials().size() * 16, 10000.0);
}

// One RayScene lives through all steps while a new one is built beside it after each. Whatever the
// kept scene reuses wrongly shows up as a difference from the new one.
TEST(RayScene, AKeptSceneBuildsEveryFrameExactlyAsAFreshOne) {
  Level level;
  Scene& scene = level.scene;
  // Only the local transform changes here. The world matrix follows when the loop calls
  // UpdateWorldTransforms.
  auto move = [&](Entity e, glm::vec3 by) { scene.registry.Get<Transform>(e).position += by; };
  auto parts = [&](Entity e) -> std::vector<MeshPart>& { return scene.registry.Get<MeshRenderer>(e).parts; };
  RayScene kept;
  // A caller may build a top level of its own between frames: the next frame must not keep it.
  auto foreignTopLevel = [&] {
    // Three equal unit boxes share nothing with the level, so any top-level node left from this
    // build would differ from the fresh scene's.
    const std::vector<glm::vec3> lo(3, glm::vec3(0.0f)), hi(3, glm::vec3(1.0f));
    kept.BuildTlas(lo, hi);
  };

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Steps add up, as the level is not reset between them. Some undo an earlier one and others
  // depend on it, so a new step has to fit what came before.
  const Step steps[] = {
      {"the first frame", [] {}},
      {"nothing changed", [] {}},
      {"one instance moved",
       [&] {
         move(level.drawn[6], {0, 0.5f, 0});
       }},
      {"the last instance moved",
       [&] {
         move(level.drawn[0], {0.25f, 0, 0});
       }},
      {"the first instance moved",
       [&] {
         move(level.drawn[11], {0, 0, -1});
       }},
      {"a move below a tenth of a millimetre",
       [&] {
         // Item 3 stands at x = 4.5, so 4.50002 * 10000 = 45000.2 still rounds to 45000. The hash
         // stays the same and Build must report no change, yet the instances must still carry the
         // exact new position, as they are compared bit by bit.
         move(level.drawn[3], {0.00002f, 0, 0});
       }},
      {"one instance turned",
       [&] { scene.registry.Get<Transform>(level.drawn[4]).rotation = glm::angleAxis(0.3f, glm::vec3(0, 1, 0)); }},
      {"a part drawn with the other mesh", [&] { parts(level.drawn[7])[0].mesh = level.box; }},
      {"a part drawn with the other material", [&] { parts(level.drawn[8])[0].material = level.red; }},
      {"a material colour changed",
       [&] {
         // The material is edited in place: the parts still hold the same pointer, so comparing
         // pointers alone would miss this.
         level.grey->baseColor = {0.2f, 0.9f, 0.4f, 1};
       }},
      {"a material's alpha cutoff changed", [&] { level.red->alphaCutoff = 0.25f; }},
      {"an instance hidden", [&] { scene.registry.Get<MeshRenderer>(level.drawn[9]).visible = false; }},
      {"and shown again", [&] { scene.registry.Get<MeshRenderer>(level.drawn[9]).visible = true; }},
      {"the skinned entity hidden", [&] { scene.registry.Get<MeshRenderer>(level.skinned).visible = false; }},
      {"and shown again", [&] { scene.registry.Get<MeshRenderer>(level.skinned).visible = true; }},
      {"a joint moved",
       [&] {
         // The body's own transform stays as it was, so the change can only be noticed through the
         // joint's matrix.
         move(level.joint, {0.5f, 0, 0.1f});
       }},
      {"a second part removed", [&] { parts(level.drawn[5]).pop_back(); }},
      {"an instance with no number in its matrix",
       [&] { scene.registry.Get<Transform>(level.drawn[2]).position.x = kNaN; }},
      {"and a number again", [&] { scene.registry.Get<Transform>(level.drawn[2]).position.x = 3.0f; }},
      {"one instance removed", [&] { scene.registry.Destroy(level.drawn[4]); }},
      {"a new instance, walked first",
       [&] {
         const Entity e = scene.CreateEntity("new", Transform{{20, 0, 0}});
         scene.registry.Emplace<MeshRenderer>(e).parts.push_back({level.ball, level.grey});
         // Joins the list so that the step moving every instance includes it.
         level.drawn.push_back(e);
       }},
      {"a top level built over other boxes in between", foreignTopLevel},
      {"every instance moved",
       [&] {
         for (Entity e : level.drawn) {
           // Item 4 was destroyed by an earlier step but its handle is still in the list.
           if (scene.registry.Valid(e)) move(e, {0, 0, 0.125f});
         }
       }},
      {"the caches cleared", [&] { kept.Clear(); }},
      {"nothing changed after the clear", [] {}},
  };
  for (const Step& step : steps) {
    step.change();
    scene.UpdateWorldTransforms();
    // Has to be read before Build, which replaces it. After a clear the old hash is gone, so Build
    // must report a change even though the scene is the same.
    const uint64_t previousHash = kept.Hash();  // 0 after a clear
    const bool changed = kept.Build(scene);
    RayScene fresh;
    fresh.Build(scene);
    SCOPED_TRACE(step.what);
    // Build's result is held against the fresh hash, so a kept scene that wrongly reports no
    // change is caught even if its own hash is stale too.
    EXPECT_EQ(changed, fresh.Hash() != previousHash);
    EXPECT_EQ(kept.Hash(), fresh.Hash());
    // The two scenes could agree on a wrong hash, so it is also worked out byte by byte from the
    // fresh outputs.
    EXPECT_EQ(kept.Hash(), ReferenceHash(fresh, level));
    EXPECT_EQ(kept.InstanceCount(), fresh.InstanceCount());
    EXPECT_TRUE(SameBits(kept.Instances(), fresh.Instances()));
    EXPECT_TRUE(SameBits(kept.TopNodes(), fresh.TopNodes()));
    EXPECT_TRUE(SameBits(kept.TopIndices(), fresh.TopIndices()));
    EXPECT_TRUE(SameBits(kept.Materials(), fresh.Materials()));
    // Mesh data must lie in the same order as in a fresh build, with nothing left over from
    // earlier frames, because the instances refer to it by position.
    EXPECT_TRUE(SameBits(kept.MeshNodes(), fresh.MeshNodes()));
    EXPECT_TRUE(SameBits(kept.Triangles(), fresh.Triangles()));
    EXPECT_TRUE(SameBits(kept.TriangleAttributes(), fresh.TriangleAttributes()));
    EXPECT_EQ(kept.CommittedNodes(), fresh.CommittedNodes());
    // The counts must match those of a single build, so they must not pile up from frame to frame.
    EXPECT_EQ(kept.BuiltCount(), fresh.BuiltCount());
  }
}

}  // namespace
}  // namespace qv
