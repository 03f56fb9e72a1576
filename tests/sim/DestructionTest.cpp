// Breaking objects into their pieces: masses, scatter, hooks, impacts and the pieces' ageing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sim/Destruction.h"
#include "tests/sim/BreakableScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::Breakables;

// Mixing in Breakables gives each TEST_F a fresh scene and its helpers as plain calls. Tests that
// need several scenes in one body use TEST and make their own Breakables.
class DestructionTest : public ::testing::Test, public Breakables {};

TEST_F(DestructionTest, TheObjectGivesWayToItsPiecesOnce) {
  const Entity crate = AddCrate("Crate", {0, 3, 0}, BodyType::Dynamic, 10.0f);
  // Volumes 1 and 3 m³: the crate's 10 kg are shared by volume.
  const Entity small = AddPiece(crate, {-0.5f, 0, 0}, {1, 1, 1});
  const Entity large = AddPiece(crate, {0.5f, 0, 0}, {1, 1, 3});
  const Entity bare = AddPiece(crate, {0, 0.5f, 0}, glm::vec3(0.0f));  // no mesh: the least mass
  const Entity grandchild = AddPiece(small, {0, 0, 0}, {1, 1, 1});     // not a direct child: stays
  Build();
  ASSERT_TRUE(t.world.HasBody(crate));

  EXPECT_TRUE(Break(crate, {0, 3, 0}, 100.0f, 5.0f));
  const Registry& r = t.scene.registry;
  EXPECT_TRUE(r.Get<Breakable>(crate).broken);
  EXPECT_FALSE(t.world.HasBody(crate));
  EXPECT_FALSE(r.Get<MeshRenderer>(crate).visible);
  EXPECT_EQ(Hooks(crate), 1);
  // The two meshes total 4 m³, so they get 10 x 1/4 = 2.5 kg and 10 x 3/4 = 7.5 kg. The piece
  // without a mesh takes nothing from that share; its 0.2 kg comes on top.
  const struct {
    Entity piece;
    float mass;
  } pieces[] = {{small, 2.5f}, {large, 7.5f}, {bare, 0.2f}};
  for (const auto& p : pieces) {
    EXPECT_FALSE(r.AllOf<Parent>(p.piece));
    EXPECT_TRUE(t.world.IsDynamic(p.piece));
    const PhysicsBody& body = r.Get<PhysicsBody>(p.piece);
    EXPECT_NEAR(body.mass, p.mass, 1e-4f);
    EXPECT_EQ(body.shape, BodyShape::Convex);
    EXPECT_FLOAT_EQ(body.friction, 0.7f);
    EXPECT_FLOAT_EQ(body.restitution, 0.15f);
    EXPECT_TRUE(body.breakablePiece && body.grabbable);
    const BreakablePiece& piece = r.Get<BreakablePiece>(p.piece);
    // The break happens at 5 s and the crate's lifetime is 10 s, which makes 15; the spread of up
    // to 2 s keeps the pieces from vanishing together.
    EXPECT_GE(piece.despawnTime, 15.0f);
    EXPECT_LT(piece.despawnTime, 17.0f);
  }
  EXPECT_TRUE(r.Get<MeshRenderer>(small).visible);
  // Unparented in place: the world pose is kept.
  EXPECT_NEAR(glm::length(t.scene.registry.Get<Transform>(large).position - glm::vec3(0.5f, 3, 0)), 0.0f, 1e-5f);
  EXPECT_TRUE(r.AllOf<Parent>(grandchild));
  EXPECT_FALSE(t.world.HasBody(grandchild));

  EXPECT_FALSE(Break(crate, {0, 3, 0}, 1000.0f, 6.0f)) << "an object breaks once";
  EXPECT_EQ(Hooks(crate), 1);
  EXPECT_FALSE(Break(small, {0, 3, 0}, 1000.0f, 6.0f)) << "a piece is no Breakable";
  EXPECT_FALSE(Break(kNullEntity, {0, 0, 0}, 1000.0f, 6.0f));
}

TEST(Destruction, PiecesFlyOutwardFasterForHarderHitsAndNearerPieces) {
  // A static crate (mass 0) of ten pieces 0.1 m on a side, 0.01 m³ in all: M = 4 kg, so impact 120
  // gives 3 x 120 / 4 = 90, clamped to 25, before the falloff 1 / (0.5 d + 1).
  const struct {
    // At distance 2 the falloff is 1 / (0.5 x 2 + 1) = 0.5, so 25 becomes 12.5. Impact 1 would
    // give 3 x 1 / 4 = 0.75, yet 1.25 is expected after halving: weak hits are raised to 2.5.
    // Impact 8 gives 3 x 8 / 4 = 6, inside both limits.
    float impact;
    float distance;  // of the piece from the hit, along +x
    float speed;     // expected outward speed before the jitter
  } rows[] = {{120.0f, 2.0f, 12.5f}, {120.0f, 0.0f, 25.0f}, {1.0f, 2.0f, 1.25f}, {8.0f, 0.0f, 6.0f}};
  for (const auto& row : rows) {
    Breakables w;
    const Entity crate = w.AddCrate("Crate", {0, 5, 0}, BodyType::Static, 0.0f);
    std::vector<Entity> pieces;
    for (int i = 0; i < 10; ++i) pieces.push_back(w.AddPiece(crate, {row.distance, 0, 0}, glm::vec3(0.1f)));
    w.Build();
    ASSERT_TRUE(w.Break(crate, {0, 5, 0}, row.impact, 1.0f));
    for (Entity piece : pieces) {
      EXPECT_NEAR(w.t.scene.registry.Get<PhysicsBody>(piece).mass, 0.4f, 1e-5f) << "400 kg/m³";
      // Read straight after the break with no physics step between, so neither gravity nor
      // contacts among the overlapping pieces have changed the speed.
      const glm::vec3 v = w.t.world.Velocity(piece);
      // A piece exactly at the hit point has no outward direction, so it is sent upward and the
      // speed is looked for in y instead of x.
      if (row.distance > 0.0f) {
        EXPECT_NEAR(v.x, row.speed, 0.75f) << "impact " << row.impact;  // x jitter within +-0.75
      } else {
        EXPECT_GE(v.y, row.speed) << "impact " << row.impact;  // straight up, plus 0..0.75
        EXPECT_LT(v.y, row.speed + 0.75f) << "impact " << row.impact;
      }
      EXPECT_NEAR(v.z, 0.0f, 0.75f);
    }
  }
}

TEST(Destruction, TheSameBreakAtTheSameTimeScattersAlikeAndBadNumbersStayFinite) {
  // Each call builds the whole scene anew, so two results can differ only through the point, the
  // impact and the time.
  const auto scatter = [](const glm::vec3& point, float impact, float now) {
    Breakables w;
    const Entity crate = w.AddCrate("Crate", {0, 5, 0}, BodyType::Dynamic, 4.0f);
    std::vector<Entity> pieces;
    for (int i = 0; i < 4; ++i) pieces.push_back(w.AddPiece(crate, {i * 0.25f - 0.4f, 0.2f, 0}, glm::vec3(0.25f)));
    w.Build();
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this lambda
    // returns one.
    EXPECT_TRUE(w.Break(crate, point, impact, now));
    std::vector<glm::vec3> velocities;
    for (Entity piece : pieces) {
      velocities.push_back(w.t.world.Velocity(piece));
      EXPECT_TRUE(std::isfinite(velocities.back().x) && std::isfinite(velocities.back().y) &&
                  std::isfinite(velocities.back().z));
    }
    return velocities;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The velocities are compared exactly, without a tolerance: equal input must repeat the same
  // random sequence. In the next check only the time differs, 12500 against 12600 ms, and that
  // alone must change the scatter.
  EXPECT_EQ(scatter({0, 4.5f, 0}, 150.0f, 12.5f), scatter({0, 4.5f, 0}, 150.0f, 12.5f));
  EXPECT_NE(scatter({0, 4.5f, 0}, 150.0f, 12.5f), scatter({0, 4.5f, 0}, 150.0f, 12.6f));
  // A point that is not finite is the object's position; an impact that is not finite or below
  // 0 is 0; game times past 24.8 days (2^31 ms) and beyond any integer still seed the break.
  EXPECT_EQ(scatter({nan, 0, 0}, 150.0f, 3.0f), scatter({0, 5, 0}, 150.0f, 3.0f));
  EXPECT_EQ(scatter({0, 4.5f, 0}, nan, 3.0f), scatter({0, 4.5f, 0}, 0.0f, 3.0f));
  EXPECT_EQ(scatter({0, 4.5f, 0}, -inf, 3.0f), scatter({0, 4.5f, 0}, 0.0f, 3.0f));
  // Infinity counts as no impact at all; it is not clamped to the top speed as a large finite
  // impact is.
  EXPECT_EQ(scatter({0, 4.5f, 0}, inf, 3.0f), scatter({0, 4.5f, 0}, 0.0f, 3.0f));
  // 2.5e6 s is 2.5e9 ms, above 2^31 (about 2.15e9), and 3e38 overflows a float when turned into
  // milliseconds. Nothing is compared here: the checks inside scatter, that the break succeeds and
  // the speeds are finite, are the test.
  scatter({0, 4.5f, 0}, 150.0f, 2.5e6f);
  scatter({0, 4.5f, 0}, 150.0f, 3e38f);
  scatter({0, 4.5f, 0}, 150.0f, inf);
}

TEST_F(DestructionTest, AnObjectWithoutPiecesStillBreaksAndSaysSo) {
  const Entity vase = AddCrate("Vase", {0, 1, 0}, BodyType::Static, 0.0f);
  Build();
  // Must exist before the break, or the message would be written before anything captures it.
  test::CaptureStderr log;
  EXPECT_TRUE(Break(vase, {0, 1, 0}, 10.0f, 0.0f));
  EXPECT_NE(log.Text().find("'Vase' broke, but it has no pieces (was it exported with Breakable on?)"),
            std::string::npos);
  EXPECT_FALSE(t.world.HasBody(vase));
  EXPECT_EQ(Hooks(vase), 1);
}

TEST_F(DestructionTest, ImpactsBreakWhatTheyHitHardEnough) {
  const Entity exact = AddCrate("Exact", {0, 1, 0}, BodyType::Static, 0.0f, 80.0f);
  const Entity strong = AddCrate("Strong", {3, 1, 0}, BodyType::Static, 0.0f, 80.0f);
  const Entity unbreakable = AddCrate("Unbreakable", {6, 1, 0}, BodyType::Static, 0.0f, 0.0f);
  const Entity refused = AddCrate("Refused", {9, 1, 0}, BodyType::Static, 0.0f, 10.0f);
  const Entity held = AddCrate("Held", {12, 1, 0}, BodyType::Dynamic, 1.0f, 10.0f);
  const Entity heldTarget = AddCrate("HeldTarget", {15, 1, 0}, BodyType::Static, 0.0f, 10.0f);
  const Entity gone = AddCrate("Gone", {18, 1, 0}, BodyType::Static, 0.0f, 10.0f);
  const Entity plain = t.AddBox("Ball", BodyType::Dynamic, {0, 3, 0});
  Build();
  t.world.SetHeldEntity(held);
  // Destroyed after Build and before the impacts, so that one of the events below names an entity
  // that is no longer valid.
  t.scene.registry.Destroy(gone);

  // An event names two entities, and either may be the one that breaks, so the order within a pair
  // is varied. The events are handled in sequence: the second finds its object already broken by
  // the first and adds no request.
  const std::vector<BreakRequest> broken = Process(
      {
          {plain, exact, {0, 1.5f, 0}, 80.0f},       // exactly the strength: breaks
          {exact, plain, {0, 1.5f, 0}, 500.0f},      // already broken this frame
          {plain, strong, {3, 1.5f, 0}, 79.9f},      // too weak
          {unbreakable, plain, {6, 1.5f, 0}, 1e6f},  // strength 0: only a request breaks it
          {plain, refused, {9, 1.5f, 0}, 100.0f},    // the filter says no
          {held, heldTarget, {14, 1, 0}, 1e6f},      // the held object breaks nothing
          {heldTarget, held, {14, 1, 0}, 1e6f},
          {kNullEntity, gone, {18, 1, 0}, 1e6f},
          {plain, kNullEntity, {0, 0, 0}, std::numeric_limits<float>::quiet_NaN()},
      },
      2.0f, [&](Entity e) { return e != refused; });
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].entity, exact);
  EXPECT_EQ(broken[0].point, glm::vec3(0, 1.5f, 0));
  EXPECT_EQ(broken[0].force, 80.0f);
  EXPECT_EQ(Hooks(exact), 1);
  // The destroyed entity is left out, since it has no Breakable left to read.
  for (Entity e : {strong, unbreakable, refused, held, heldTarget})
    EXPECT_FALSE(t.scene.registry.Get<Breakable>(e).broken) << t.scene.registry.Get<NameComponent>(e).name;

  // Once nothing is held, the same impact breaks both.
  t.world.SetHeldEntity(kNullEntity);
  // One event yields two requests, as both sides are breakable and each is tested against its own
  // strength of 10.
  EXPECT_EQ(Process({{held, heldTarget, {14, 1, 0}, 1e6f}}, 2.0f).size(), 2u);
}

TEST_F(DestructionTest, PiecesShrinkAfterTheirLifetimeAndGoASecondLater) {
  // The crate is scaled by 2: its pieces shrink from that size, not from 1.
  const Entity crate = AddCrate("Crate", {0, 5, 0}, BodyType::Static, 0.0f, 80.0f, 10.0f, glm::vec3(2.0f));
  std::vector<Entity> pieces;
  for (int i = 0; i < 6; ++i) pieces.push_back(AddPiece(crate, {i * 0.1f, 0, 0}, glm::vec3(0.1f)));
  const Entity forever = AddCrate("Forever", {5, 5, 0}, BodyType::Static, 0.0f, 80.0f, 0.0f);
  const Entity kept = AddPiece(forever, {0, 0, 0}, glm::vec3(0.1f));
  const Entity debris = t.scene.CreateEntity("Debris");  // below a piece: goes with it
  t.scene.registry.Emplace<Parent>(debris, Parent{pieces[0]});
  Build();
  ASSERT_TRUE(Break(crate, {0, 5, 0}, 100.0f, 100.0f));
  ASSERT_TRUE(Break(forever, {5, 5, 0}, 100.0f, 100.0f));
  // The lifetime of 0 given to this crate means its pieces stay for good, marked by a despawn time
  // of -1.
  EXPECT_EQ(t.scene.registry.Get<BreakablePiece>(kept).despawnTime, -1.0f);

  const Registry& r = t.scene.registry;
  for (Entity piece : pieces) {
    const float despawn = r.Get<BreakablePiece>(piece).despawnTime;
    EXPECT_GE(despawn, 110.0f);
    EXPECT_LT(despawn, 112.0f);
    EXPECT_EQ(r.Get<Transform>(piece).scale, glm::vec3(2.0f));
  }
  // The latest despawn time is below 112 and shrinking takes one second, so the last piece is gone
  // before 113 and the loop runs on past that. Steps of 0.25 are exact in a float, so the time
  // does not drift.
  for (float now = 100.0f; now <= 113.5f; now += 0.25f) {
    Process({}, now);
    for (Entity piece : pieces) {
      if (!r.Valid(piece)) continue;
      const float despawn = r.Get<BreakablePiece>(piece).despawnTime;
      ASSERT_LT(now - despawn, 1.0f) << "gone one second after it began to vanish";
      // Half a second after the despawn time the scale is 2 x 0.5 = 1. Near the end the factor
      // stops at 0.02, which keeps the scale at 0.04 or more and so never zero.
      const float expected = now < despawn ? 2.0f : 2.0f * std::max(0.02f, 1.0f - (now - despawn));
      EXPECT_NEAR(r.Get<Transform>(piece).scale.x, expected, 1e-5f) << "at " << now;
    }
  }
  for (Entity piece : pieces) EXPECT_FALSE(r.Valid(piece));
  EXPECT_FALSE(r.Valid(debris));
  EXPECT_TRUE(r.Valid(kept));
  EXPECT_TRUE(r.Valid(crate)) << "the broken object stays, hidden and without a body";
}

}  // namespace
}  // namespace qv
