/*
 * Checks how a scene turns local poses and parent links into world matrices, and how it finds,
 * clears and moves its entities. World placement is read in two ways: from the WorldTransform
 * component, which UpdateWorldTransforms brings up to date, and from WorldMatrix or WorldPosition,
 * which reflect a write at once. Tests therefore write a pose, run the update and then compare the
 * cached value, often against the direct one. The stamps in WorldTransform tell which update last
 * compared an entity and which last changed it, so tests can also show that untouched work is
 * skipped.
 */
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/WorkerPool.h"

namespace qv {
namespace {

// Builds a pose from a position, a turn about the vertical Y axis in radians and one scale for the
// three axes.
Transform At(glm::vec3 position, float yaw = 0.0f, float scale = 1.0f) {
  Transform t;
  t.position = position;
  t.rotation = glm::angleAxis(yaw, glm::vec3(0, 1, 0));
  t.scale = glm::vec3(scale);
  return t;
}

// Compares element by element in glm's [column][row] order. The default tolerance suits
// coordinates of a few units; the test with 5000 roots passes 1e-2, because floats near 5000 are
// about 0.0005 apart and 1e-4 is finer than one such step.
void ExpectNear(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-4f) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "element [" << c << "][" << r << "]";
}

/// A scene and a one-line way to hang an entity under another.
struct SceneFixture : ::testing::Test {
  // The link is added after creation, so the new entity's WorldTransform holds its local pose
  // until the next update. The parent is not checked here, which lets tests link to entities they
  // destroy later.
  Entity Child(const std::string& name, Entity parent, const Transform& t) {
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<Parent>(e, parent);
    return e;
  }
  // Returns the cached result, which is only as fresh as the last UpdateWorldTransforms. The
  // reference is into the pool, so read it again after adding or removing components.
  const WorldTransform& World(Entity e) { return scene.registry.Get<WorldTransform>(e); }

  WorkerPool serial{0, false};
  Scene scene;
};

TEST_F(SceneFixture, CreateEntityGivesNameTransformAndLocalMatrix) {
  const Entity parent = scene.CreateEntity("Base", At({10, 0, 0}));
  const Entity child = Child("Arm", parent, At({0, 2, 0}));
  EXPECT_EQ(scene.registry.Get<NameComponent>(child).name, "Arm");
  const WorldTransform& world = World(child);
  // Stamps of 0 mark a WorldTransform that no update has handled yet; the first update gives the
  // scene stamp 1. cachedParent likewise stays null although the Parent component is already
  // there.
  EXPECT_EQ(world.changedStamp, 0u);
  EXPECT_EQ(world.evaluatedStamp, 0u);
  EXPECT_EQ(world.cachedParent, kNullEntity);
  EXPECT_EQ(world.Position(), glm::vec3(0, 2, 0)) << "only the local pose before the first update";
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(child).Position(), glm::vec3(10, 2, 0));
  EXPECT_EQ(World(child).cachedParent, parent);
  EXPECT_EQ(scene.TransformStamp(), 1u);
}

// An exact name wins over a shortened one, even when the shortened one is newer. Shortening drops
// one trailing dot with exactly three digits, so "Crate.001.002" answers to "Crate.001", while
// "Crate.01" and "Crate.12a" are left whole. Among equally good matches the newest comes first.
TEST_F(SceneFixture, FindEntityByNameAndDuplicateSuffix) {
  struct Case {
    std::vector<std::string> names;  // in creation order
    std::string query;
    int expected;  // index into names, -1 = null
  };
  const Case cases[] = {
      {{"Crate", "Crate.001"}, "Crate", 0},
      {{"Crate.001", "Crate"}, "Crate", 1},
      {{"Crate.001", "Crate.002"}, "Crate", 1},  // the first met from the newest
      {{"Crate", "Crate"}, "Crate", 1},          // exact matches: newest first too
      {{"Crate.12a"}, "Crate", -1},
      {{"Crate.01"}, "Crate", -1},
      {{"Crate.01"}, "Crate.", -1},
      {{".001"}, "", -1},  // 4 characters: never shortened
      {{"A.123"}, "A", 0},
      {{"Crate"}, "Crate.001", -1},  // the query is never shortened
      {{"Crate.001.002"}, "Crate.001", 0},
      {{}, "Crate", -1},
  };
  for (const Case& c : cases) {
    // A fresh scene for each row, so names from earlier rows cannot match.
    Scene s;
    std::vector<Entity> made;
    for (const std::string& name : c.names) made.push_back(s.CreateEntity(name));
    const Entity expected = c.expected < 0 ? kNullEntity : made[c.expected];
    std::string label;
    for (const std::string& name : c.names) label += name + " ";
    EXPECT_EQ(s.FindEntity(c.query), expected) << "names: " << label << "query: " << c.query;
  }
}

// "Newest" means last in the packed name storage, not last created. Neither door is named exactly
// "Door", so the suffix match and the storage order decide between them.
TEST_F(SceneFixture, FindEntityFollowsPackedOrderAfterRemovals) {
  const Entity a = scene.CreateEntity("Door.001");
  const Entity b = scene.CreateEntity("Door.002");
  scene.CreateEntity("Other");
  // Renaming b moves it to the back of the name storage: packed a, Other, b.
  scene.registry.Remove<NameComponent>(b);
  // Emplace appends, so b now lies behind a and "Other" and is the first match met when walking
  // from the back.
  scene.registry.Emplace<NameComponent>(b, "Door.002");
  EXPECT_EQ(scene.FindEntity("Door"), b);
  // Removing the first named entity pulls the last one into its place: packed b, Other.
  scene.registry.Destroy(a);
  EXPECT_EQ(scene.FindEntity("Door"), b);
}

TEST_F(SceneFixture, DeadParentMeansRootAndParentStays) {
  const Entity parent = scene.CreateEntity("P", At({5, 0, 0}));
  const Entity child = Child("C", parent, At({1, 0, 0}));
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(child).Position(), glm::vec3(6, 0, 0));
  scene.registry.Destroy(parent);
  scene.UpdateWorldTransforms(serial);
  // The child falls from x = 5 + 1 to its own local x = 1: with the parent gone, its local pose is
  // taken as the world pose.
  EXPECT_EQ(World(child).Position(), glm::vec3(1, 0, 0));
  EXPECT_EQ(World(child).cachedParent, kNullEntity);
  ASSERT_TRUE(scene.registry.AllOf<Parent>(child));
  // The update leaves the component and its stale identifier in place. Code that reads Parent must
  // check that the entity is still alive.
  EXPECT_EQ(scene.registry.Get<Parent>(child).entity, parent);
  ExpectNear(scene.WorldMatrix(child), World(child).matrix);

  // A parent without Transform is no parent either.
  const Entity bare = scene.registry.Create();
  // This entity is alive, so validity alone is not enough: without a Transform there is nothing to
  // place the child by, and it stays a root.
  scene.registry.Emplace<Parent>(child, bare);
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(child).Position(), glm::vec3(1, 0, 0));
}

// changedStamp holds the update that last recomputed the matrix, evaluatedStamp the update that
// last compared its inputs. An unchanged changedStamp is what lets a reader skip an entity, so
// both too few and too many recomputations fail here.
TEST_F(SceneFixture, RecomputesExactlyWhatChanged) {
  const Entity root = scene.CreateEntity("Root", At({1, 0, 0}));
  const Entity mid = Child("Mid", root, At({0, 1, 0}));
  const Entity leaf = Child("Leaf", mid, At({0, 0, 1}));
  const Entity other = scene.CreateEntity("Other", At({0, 0, 0}));
  scene.UpdateWorldTransforms(serial);
  const std::uint32_t first = scene.TransformStamp();
  EXPECT_EQ(World(leaf).Position(), glm::vec3(1, 1, 1));

  scene.UpdateWorldTransforms(serial);  // nothing written: nothing is even looked at
  for (Entity e : {root, mid, leaf, other}) {
    EXPECT_EQ(World(e).changedStamp, first);
    EXPECT_EQ(World(e).evaluatedStamp, first);
  }

  scene.registry.Get<Transform>(root).position.x = 3;  // a root move carries down
  scene.UpdateWorldTransforms(serial);
  for (Entity e : {root, mid, leaf}) EXPECT_EQ(World(e).changedStamp, scene.TransformStamp());
  EXPECT_EQ(World(other).changedStamp, first);
  EXPECT_EQ(World(leaf).Position(), glm::vec3(3, 1, 1));

  // Only the link is written; the leaf's Transform stays (0, 0, 1). The update must compare the
  // parent as well as the pose, or the leaf would stay at (3, 1, 1).
  scene.registry.Get<Parent>(leaf).entity = other;  // reparenting recomputes, same local pose
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(leaf).changedStamp, scene.TransformStamp());
  // Mid was last recomputed by the update before, when root moved, and the stamp has grown by one
  // since then.
  EXPECT_EQ(World(mid).changedStamp, scene.TransformStamp() - 1);
  EXPECT_EQ(World(leaf).Position(), glm::vec3(0, 0, 1));

  scene.registry.Remove<Parent>(leaf);  // losing the parent recomputes a root
  // Moving the former parent in the same step shows that the link is really gone: a leaf still
  // following it would end up at (0, 9, 1).
  scene.registry.Get<Transform>(other).position.y = 9;
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(leaf).cachedParent, kNullEntity);
  EXPECT_EQ(World(leaf).Position(), glm::vec3(0, 0, 1));
}

/// Every way of writing a pose or a link that the update must notice, although it only looks
/// at pages written since it last ran.
TEST_F(SceneFixture, UpdateNoticesEveryKindOfWrite) {
  struct Case {
    const char* name;
    // A plain function pointer, which works because the lambdas below capture nothing; they
    // receive the scene and the three entities as arguments.
    void (*write)(Scene&, Entity root, Entity child, Entity other);
    glm::vec3 childPosition;
  };
  // Each row starts from root at the origin, child at (0, 0, 1) below it and other at (0, 9, 0). A
  // root moved to x = 5 must therefore bring the child to (5, 0, 1), and a child moved under other
  // must land at (0, 9, 1).
  const Case cases[] = {
      {"Get", [](Scene& s, Entity r, Entity, Entity) { s.registry.Get<Transform>(r).position.x = 5; }, {5, 0, 1}},
      {"TryGet",
       [](Scene& s, Entity r, Entity, Entity) { s.registry.TryGet<Transform>(r)->position.x = 5; },
       {5, 0, 1}},
      {"view",
       [](Scene& s, Entity, Entity, Entity) {
         // Excluding Parent visits root and other. The child's Transform is not written here, so
         // its new place can only come through root.
         s.registry.View<Transform>(Exclude<Parent>).Each([](Entity, Transform& t) { t.position.x += 5; });
       },
       {5, 0, 1}},
      {"pool position",
       [](Scene& s, Entity r, Entity, Entity) {
         // Writes by packed position, without naming the entity in the access. At(i) tells whose
         // element it is, and AtPosition must note the write just as Get does.
         Storage<Transform>& pool = s.registry.Pool<Transform>();
         for (std::size_t i = 0; i < pool.Size(); ++i)
           if (pool.At(i) == r) pool.AtPosition(i).position.x = 5;
       },
       {5, 0, 1}},
      {"Emplace",
       [](Scene& s, Entity r, Entity, Entity) {
         s.registry.Emplace<Transform>(r, At({5, 0, 0}));
       },
       {5, 0, 1}},
      {"SetWorldMatrix",
       [](Scene& s, Entity, Entity c, Entity) {
         // The given matrix replaces the whole pose, so the child's local z of 1 is gone and it
         // ends up at exactly (7, 0, 0).
         s.SetWorldMatrix(c, glm::translate(glm::mat4(1.0f), glm::vec3(7, 0, 0)));
       },
       {7, 0, 0}},
      {"reparent", [](Scene& s, Entity, Entity c, Entity o) { s.registry.Get<Parent>(c).entity = o; }, {0, 9, 1}},
      {"unparent", [](Scene& s, Entity, Entity c, Entity) { s.registry.Remove<Parent>(c); }, {0, 0, 1}},
      {"Unparent", [](Scene& s, Entity, Entity c, Entity) { s.Unparent(c); }, {0, 0, 1}},
      {"destroyed parent", [](Scene& s, Entity r, Entity, Entity) { s.registry.Destroy(r); }, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's scene is shared by all rows, so it is emptied before each one is set up.
    scene.Clear();
    const Entity root = scene.CreateEntity("Root", At({0, 0, 0}));
    const Entity child = Child("Child", root, At({0, 0, 1}));
    const Entity other = scene.CreateEntity("Other", At({0, 9, 0}));
    scene.UpdateWorldTransforms(serial);
    // A second update with nothing new, so the write below is noticed on its own account and not
    // because the entities were just created.
    scene.UpdateWorldTransforms(serial);
    c.write(scene, root, child, other);
    scene.UpdateWorldTransforms(serial);
    EXPECT_EQ(World(child).Position(), c.childPosition);
    ExpectNear(scene.WorldMatrix(child), World(child).matrix);
  }
}

TEST_F(SceneFixture, OnlyWrittenPagesAreLookedAtAndReadsWriteNothing) {
  std::vector<Entity> roots;
  // In an empty scene these roots fill three whole pages, with roots[i] lying on page i /
  // kComponentPageSize. The stamp checks below rely on that layout.
  for (std::size_t i = 0; i < 3 * kComponentPageSize; ++i)
    roots.push_back(scene.CreateEntity("R", At({float(i), 0, 0})));
  scene.UpdateWorldTransforms(serial);
  const std::uint32_t first = scene.TransformStamp();

  // Reads through the const registry, a const view and the scene's own queries note nothing.
  const Registry& reader = scene.registry;
  float sum = reader.Get<Transform>(roots[5]).position.x + reader.TryGet<Transform>(roots[6])->position.x;
  reader.View<Transform>().Each([&](Entity, const Transform& t) { sum += t.position.x; });
  sum += scene.WorldMatrix(roots[7])[3][0];
  EXPECT_GT(sum, 0.0f);
  scene.UpdateWorldTransforms(serial);
  for (Entity e : roots) ASSERT_EQ(World(e).evaluatedStamp, first);

  // A write in the middle page: that page is compared, the others are not.
  const Entity moved = roots[kComponentPageSize + 10];
  scene.registry.Get<Transform>(moved).position.y = 2;
  scene.UpdateWorldTransforms(serial);
  const std::uint32_t now = scene.TransformStamp();
  EXPECT_EQ(World(moved).changedStamp, now);
  EXPECT_EQ(World(moved).Position(), glm::vec3(float(kComponentPageSize + 10), 2, 0));
  EXPECT_EQ(World(roots[kComponentPageSize]).evaluatedStamp, now);
  EXPECT_EQ(World(roots[kComponentPageSize]).changedStamp, first);
  EXPECT_EQ(World(roots[0]).evaluatedStamp, first);
  EXPECT_EQ(World(roots.back()).evaluatedStamp, first);

  // A fresh WorldTransform (stamps 0) is recomputed even though no pose was written.
  scene.registry.Emplace<WorldTransform>(roots[0]);
  // The replaced component lost its matrix and its stamps. Looking only at written Transform pages
  // would leave roots[0] with an empty result.
  scene.UpdateWorldTransforms(serial);
  EXPECT_EQ(World(roots[0]).changedStamp, scene.TransformStamp());
  EXPECT_EQ(World(roots[0]).Position(), glm::vec3(0, 0, 0));
}

// The update compares the pose with the one it used last. By IEEE rules NaN is unequal even to
// itself, so such a pose counts as changed each time, while infinity equals itself and settles
// after one update.
TEST_F(SceneFixture, NanTransformIsRecomputedEveryUpdate) {
  // Any NaN, whatever its sign, never equals the cache, also when nothing is written; an
  // infinity does equal it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    void (*spoil)(Transform&, float, float);
    bool recomputedEveryTime;
  } cases[] = {
      {[](Transform& t, float n, float) { t.scale.x = n; }, true},
      {[](Transform& t, float n, float) { t.position.y = -n; }, true},
      {[](Transform& t, float n, float) { t.rotation.w = n; }, true},
      {[](Transform& t, float, float i) { t.position.x = i; }, false},
  };
  // The scene is cleared after each row but its stamp is not reset, so `first` is read anew every
  // time.
  for (const auto& c : cases) {
    Transform broken;
    c.spoil(broken, nan, inf);
    const Entity e = scene.CreateEntity("Broken", broken);
    const Entity child = Child("Child", e, At({0, 1, 0}));
    scene.UpdateWorldTransforms(serial);
    const std::uint32_t first = scene.TransformStamp();
    for (int i = 0; i < 3; ++i) {
      // Nothing is written between these updates, so the broken entity has to be revisited even
      // though its page has no new write. Its child is recomputed along with it, because a parent
      // that changed carries down.
      scene.UpdateWorldTransforms(serial);
      EXPECT_EQ(World(e).changedStamp, c.recomputedEveryTime ? scene.TransformStamp() : first);
      EXPECT_EQ(World(child).changedStamp, c.recomputedEveryTime ? scene.TransformStamp() : first);
    }
    scene.Clear();
  }
}

TEST_F(SceneFixture, TransformsAddedLaterGetAWorldTransform) {
  const Entity root = scene.registry.Create();
  // Adding the component directly skips what CreateEntity does, so root and child have no
  // WorldTransform until the update creates one for each.
  scene.registry.Emplace<Transform>(root, At({0, 4, 0}));
  const Entity child = scene.registry.Create();
  scene.registry.Emplace<Transform>(child, At({1, 0, 0}));
  scene.registry.Emplace<Parent>(child, root);
  // An entity that lost its Transform but kept its WorldTransform keeps the counts level.
  const Entity stripped = scene.CreateEntity("Stripped");
  scene.registry.Remove<Transform>(stripped);
  scene.UpdateWorldTransforms(serial);
  ASSERT_TRUE((scene.registry.AllOf<WorldTransform>(root)));
  ASSERT_TRUE((scene.registry.AllOf<WorldTransform>(child)));
  EXPECT_EQ(World(root).Position(), glm::vec3(0, 4, 0));
  // The child must be placed under its parent in the same update that creates both components: (1,
  // 0, 0) on top of (0, 4, 0).
  EXPECT_EQ(World(child).Position(), glm::vec3(1, 4, 0));
}

TEST_F(SceneFixture, UnparentKeepsTheWorldPose) {
  const Entity parent = scene.CreateEntity("P", At({2, 3, 4}, 0.9f, 2.0f));
  const Entity child = Child("C", parent, At({1, 0, -1}, 0.4f));
  scene.UpdateWorldTransforms(serial);
  const glm::mat4 before = World(child).matrix;
  // Removing the link alone would make the child jump to its local pose. Unparent first writes the
  // world pose into the Transform, which works here because the parent's scale is the same on each
  // axis and so leaves no shear.
  scene.Unparent(child);
  EXPECT_FALSE(scene.registry.AllOf<Parent>(child));
  scene.UpdateWorldTransforms(serial);
  ExpectNear(World(child).matrix, before);

  // A copy and not a reference, or the comparison below would compare the component with itself.
  const Transform kept = scene.registry.Get<Transform>(parent);
  scene.Unparent(parent);  // no Parent: nothing changes
  EXPECT_TRUE(Transform::Equals(kept, scene.registry.Get<Transform>(parent)));
}

TEST_F(SceneFixture, SetWorldMatrixUnderAParent) {
  const Entity parent = scene.CreateEntity("P", At({2, 0, 0}, 1.0f, 3.0f));
  const Entity child = Child("C", parent, At({0, 0, 0}));
  // The matrix is wanted in world space, so the parent's turn and its scale of 3 must be taken out
  // before the rest is stored as the child's local pose.
  const glm::mat4 wanted = At({7, 8, 9}, -0.5f, 1.5f).Matrix();
  scene.SetWorldMatrix(child, wanted);
  // Checked before the update runs: WorldMatrix follows the Transform chain and shows the write at
  // once, while the cached matrix catches up in the next step.
  ExpectNear(scene.WorldMatrix(child), wanted);
  scene.UpdateWorldTransforms(serial);
  ExpectNear(World(child).matrix, wanted);

  scene.registry.Destroy(parent);  // a dead parent: the matrix becomes the local pose
  scene.SetWorldMatrix(child, wanted);
  ExpectNear(scene.registry.Get<Transform>(child).Matrix(), wanted);
}

TEST_F(SceneFixture, WorldPositionReadsAndWritesOnlyTheTranslationOfTheWorldMatrix) {
  const Entity root = scene.CreateEntity("Root", At({1, 2, 3}, 0.4f, 2.0f));
  const Entity parent = scene.CreateEntity("P", At({2, 0, -1}, 1.0f, 3.0f));
  // Uneven scale above a turned child gives the child's world matrix shear, which a position,
  // rotation and scale cannot hold. Setting the position by decomposing a whole matrix would
  // therefore distort the pose.
  scene.registry.Get<Transform>(parent).scale = glm::vec3(3.0f, 0.5f, 2.0f);
  const Entity child = Child("C", parent, At({1, 1, 0}, -0.7f, 1.5f));
  const Entity grandchild = Child("G", child, At({0, -2, 4}, 0.2f));
  const Entity orphan = Child("O", scene.CreateEntity("Gone"), At({5, 0, 0}, 0.3f));
  scene.registry.Destroy(scene.registry.Get<Parent>(orphan).entity);  // placed by its own pose
  const Entity self = scene.CreateEntity("Self", At({0, 0, 1}, 0.5f));
  scene.registry.Emplace<Parent>(self, self);  // a cut chain
  // Each entity is moved in its turn, and child comes before grandchild. The `before` matrix is
  // thus read inside the loop, after the ancestor has already moved.
  for (Entity e : {root, child, grandchild, orphan, self}) {
    const std::string name = scene.registry.Get<NameComponent>(e).name;
    const glm::mat4 before = scene.WorldMatrix(e);
    const Transform local = scene.registry.Get<Transform>(e);
    const glm::vec3 read = scene.WorldPosition(e);
    EXPECT_LT(glm::length(read - glm::vec3(before[3])), 1e-5f) << name;
    const glm::vec3 wanted(-4.0f, 6.5f, 0.25f);
    scene.SetWorldPosition(e, wanted);
    glm::mat4 expected = before;
    // Column 3 of a glm matrix is the translation; the other columns, with turn, scale and shear,
    // must come out as they were.
    expected[3] = glm::vec4(wanted, 1.0f);
    ExpectNear(scene.WorldMatrix(e), expected);
    EXPECT_LT(glm::length(scene.WorldPosition(e) - wanted), 1e-4f) << name;
    // The rest of the pose is kept exactly, not decomposed anew.
    EXPECT_EQ(scene.registry.Get<Transform>(e).rotation, local.rotation) << name;
    EXPECT_EQ(scene.registry.Get<Transform>(e).scale, local.scale) << name;
  }
  const Entity bare = scene.registry.Create();  // no Transform: the origin, and nothing to move
  EXPECT_EQ(scene.WorldPosition(bare), glm::vec3(0.0f));
  scene.SetWorldPosition(bare, {1, 2, 3});
  EXPECT_FALSE(scene.registry.AllOf<Transform>(bare));
}

TEST_F(SceneFixture, LongChainsAndCyclesAreCutAt64Levels) {
  // A chain of 100 entities each 1 m above the previous one.
  std::vector<Entity> chain{scene.CreateEntity("Link0", At({0, 1, 0}))};
  for (int i = 1; i < 100; ++i) chain.push_back(Child("Link" + std::to_string(i), chain.back(), At({0, 1, 0})));
  // The newest entities are visited first, so the update meets the deepest ones before their
  // ancestors: entities up to 64 levels deep still include every ancestor, deeper ones are
  // placed by their own Transform, whatever the order.
  scene.UpdateWorldTransforms(serial);
  for (int i = 0; i < 100; ++i) {
    // Link i has i ancestors. Link 64 still counts them all and stands at y = 65; link 65 is one
    // too deep, so its own Transform alone places it at y = 1. The cached and the direct result
    // must cut at the same depth.
    const float expected = i <= Scene::kMaxParentDepth ? float(i + 1) : 1.0f;
    EXPECT_EQ(World(chain[i]).Position().y, expected) << "link " << i;
    EXPECT_EQ(scene.WorldMatrix(chain[i])[3].y, expected) << "link " << i;
  }
  // Shortening the chain from the top brings the deep links back.
  scene.registry.Remove<Parent>(chain[50]);
  scene.UpdateWorldTransforms(serial);
  // With link 50 now a root, link 99 has 49 ancestors. Fifty links of 1 m each put it at y = 50.
  EXPECT_EQ(World(chain[99]).Position().y, 50.0f);

  // Cycles, including an entity that is its own parent, end and stay finite.
  const Entity a = scene.CreateEntity("A", At({1, 0, 0}));
  const Entity b = Child("B", a, At({0, 1, 0}));
  // Closes the loop: a hangs under b, which already hangs under a. Following the links would never
  // reach a root.
  scene.registry.Emplace<Parent>(a, b);
  const Entity self = scene.CreateEntity("Self", At({0, 0, 1}));
  scene.registry.Emplace<Parent>(self, self);
  // Runs twice so that a result from the first update cannot leak into the second and pile up
  // offsets around the loop.
  for (int i = 0; i < 2; ++i) scene.UpdateWorldTransforms(serial);
  for (Entity e : {a, b, self}) {
    // Members of a loop have no ancestor that can place them, so each one stands where its own
    // Transform says.
    ExpectNear(World(e).matrix, scene.registry.Get<Transform>(e).Matrix());
    ExpectNear(scene.WorldMatrix(e), World(e).matrix);
  }
  scene.Unparent(a);  // walks the cycle once (bounded), then the cycle is gone
  scene.UpdateWorldTransforms(serial);
  // Once a is a root again, b is an ordinary child and follows it, 1 m higher.
  EXPECT_EQ(World(b).Position(), World(a).Position() + glm::vec3(0, 1, 0));
}

TEST(SceneParallel, WorkerPoolAndSerialGiveIdenticalMatrices) {
  // Adds 5000 roots, and under each third one a chain of two more entities: 1667 chains, 8334
  // entities in total. Both scenes are built by the same calls, so an identifier from one names
  // its counterpart in the other.
  auto build = [](Scene& scene) {
    for (int i = 0; i < 5000; ++i) {
      const float f = float(i);
      const Entity root = scene.CreateEntity("R", At({f, std::sin(f), 0}, f * 0.01f, 1.0f + 0.001f * f));
      if (i % 3 == 0) {
        const Entity mid = scene.CreateEntity("M", At({0, 1, 0}, 0.3f));
        scene.registry.Emplace<Parent>(mid, root);
        const Entity leaf = scene.CreateEntity("L", At({0, 0, 1}, -0.2f, 0.5f));
        scene.registry.Emplace<Parent>(leaf, mid);
      }
    }
  };
  Scene parallel, serial;
  build(parallel);
  build(serial);
  WorkerPool workers(4, true), none(4, false);
  for (int round = 0; round < 2; ++round) {
    // The first round computes everything from new components, the second recomputes after a small
    // move of the roots, so both paths are compared.
    if (round == 1) {  // move every root a little
      // Get writes in place and neither adds nor removes a component, so the view being walked
      // stays intact.
      for (Entity e : parallel.registry.View<Transform>(Exclude<Parent>))
        parallel.registry.Get<Transform>(e).position.z += 1;
      for (Entity e : serial.registry.View<Transform>(Exclude<Parent>))
        serial.registry.Get<Transform>(e).position.z += 1;
    }
    parallel.UpdateWorldTransforms(workers);
    serial.UpdateWorldTransforms(none);
    const auto worlds = parallel.registry.View<WorldTransform>();
    ASSERT_EQ(worlds.SizeHint(), serial.registry.Count<WorldTransform>());
    for (Entity e : worlds) {
      const glm::mat4& a = worlds.Get<WorldTransform>(e).matrix;
      const glm::mat4& b = serial.registry.Get<WorldTransform>(e).matrix;
      // Compares raw bytes, which is stricter than a tolerance. The result must not depend on how
      // the work was divided or in what order it finished.
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "entity " << EntityIndex(e);
    }
  }
  // And the cache agrees with the uncached walk.
  for (Entity e : parallel.registry.View<WorldTransform>())
    ExpectNear(parallel.registry.Get<WorldTransform>(e).matrix, parallel.WorldMatrix(e), 1e-2f);
}

TEST_F(SceneFixture, ClearResetsTheLevelButNotTheStamp) {
  scene.CreateEntity("A");
  scene.levelName = "Level";
  scene.levelFolder = "/levels";
  scene.sceneScript = "print(1)";
  scene.settings.ambient = 0.1f;
  scene.settings.streamCells.push_back({});
  scene.clips.push_back({});
  scene.playbacks.push_back({});
  scene.UpdateWorldTransforms(serial);
  scene.Clear();
  EXPECT_EQ(scene.registry.Size(), 0u);
  EXPECT_EQ(scene.levelName, "Untitled");
  EXPECT_TRUE(scene.levelFolder.empty());
  EXPECT_TRUE(scene.sceneScript.empty());
  // Cleared settings go back to their defaults, here 0.6, and not to zero.
  EXPECT_EQ(scene.settings.ambient, 0.6f);
  EXPECT_TRUE(scene.settings.streamCells.empty());
  EXPECT_TRUE(scene.clips.empty());
  EXPECT_TRUE(scene.playbacks.empty());
  // One update ran before the clear and its stamp remains, so later updates go on from there and
  // do not repeat stamps that readers may still hold.
  EXPECT_EQ(scene.TransformStamp(), 1u);
  // The registry hands out indices from 0 again, so an index alone does not tell an entity of the
  // new level from one of the old.
  EXPECT_EQ(EntityIndex(scene.CreateEntity("B")), 0u);
}

TEST_F(SceneFixture, MovingASceneCarriesItsEntities) {
  const Entity e = scene.CreateEntity("Kept", At({1, 2, 3}));
  scene.levelName = "Moved";
  Scene running;
  running.CreateEntity("Old");
  running = std::move(scene);
  // e and "Old" were each the first entity of their scene and have the same identifier, so it
  // takes the lookups by name to show whose entities `running` now holds.
  EXPECT_EQ(running.FindEntity("Kept"), e);
  EXPECT_EQ(running.FindEntity("Old"), kNullEntity);
  EXPECT_EQ(running.levelName, "Moved");
}

}  // namespace
}  // namespace qv
