// Entities made and removed while a level runs (clones, models, finished trees, destroyed
// trees), walking a tree, and world poses in script space.
#include <gtest/gtest.h>

#include "scene/import/GltfImporter.h"
#include "script/ScriptConventions.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "sim/NavigationImpl.h"
#include "sim/PhysicsWorld.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::ScriptFixture;

// ScriptFixture supplies the scene, the context and Impl(); this class adds a physics world that
// takes part only once BuildPhysics has hooked it into the services. Tests with bodies call
// AddBody first, then BuildPhysics, then Start, so that the level starts with the bodies in place.
class ScriptSpawningTest : public ::testing::Test, public ScriptFixture {
 protected:
  /// A unit box body of the given type at a position.
  Entity AddBody(const char* name, BodyType type, const glm::vec3& position) {
    const Entity e = scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
    // The box body takes its size from the sprite, which gives a unit collider.
    scene.registry.Emplace<Sprite>(e);
    scene.registry.Emplace<PhysicsBody>(e, PhysicsBody{type, BodyShape::Box});
    return e;
  }
  // World matrices are refreshed before StartLevel so that bodies are built from current poses.
  // The service pointer has to be set before the script code under test runs, or clones and moves
  // would have no physics world to act on.
  void BuildPhysics() {
    context.services.physics = &physics;
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
  }
  PhysicsWorld physics;
};

void ExpectNear(const glm::vec3& a, const glm::vec3& b, const char* what) {
  // The limit is on the length of the whole difference, not on each component. A NaN in either
  // vector fails as well, because a comparison with NaN is false.
  EXPECT_LT(glm::length(a - b), 1e-4f) << what << ": " << a.x << "," << a.y << "," << a.z;
}

// The source gets non-default values in settings and in runtime fields alike, so the checks can
// tell three outcomes apart: a field copied, a field reset, and a component left off the clone
// altogether.
TEST_F(ScriptSpawningTest, CloneCopiesItsTableOfComponentsAndResetsRuntimeState) {
  Registry& r = scene.registry;
  // The holder makes the source's local and world poses differ. With scale 2 and x = 10, the local
  // (1, 2, 3) becomes (10 + 2*1, 2*2, 2*3) = (12, 4, 6) in the world, at scale 2.
  const Entity holder = scene.CreateEntity("Holder", Transform{{10, 0, 0}, glm::quat(1, 0, 0, 0), glm::vec3(2.0f)});
  const Entity source = scene.CreateEntity("Template", Transform{{1, 2, 3}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
  const Entity child = scene.CreateEntity("Child");
  r.Emplace<Parent>(child, Parent{source});
  r.Emplace<Parent>(source, Parent{holder});
  MeshRenderer mesh;
  mesh.visible = false;
  mesh.castShadows = false;
  r.Emplace<MeshRenderer>(source, mesh);
  // An id that no physics world handed out. The clone has to come back with -1; copying the 7
  // would make two entities claim one body.
  r.Emplace<PhysicsBody>(source, PhysicsBody{BodyType::None}).bodyId = 7;
  r.Emplace<Light>(source).intensity = 3.0f;
  r.Emplace<CustomProps>(source, CustomProps{R"({"hp":3})"});
  Sprite sprite;
  sprite.visible = false;
  r.Emplace<Sprite>(source, sprite);
  r.Emplace<Script>(source, Script{"t.lua", "function on_start(self) _G.started = self.name end"});
  // Of these four values the clone keeps just the source name. It gets network id 0, an empty part
  // list and isPart false, so it does not pass for the source or claim the source's child.
  r.Emplace<Replicated>(source, Replicated{9, "Template", {child}, true});
  CharacterAnimation animation;
  animation.walkClip = "walk";
  animation.hasLastPosition = true;
  animation.currentClip = "walk";
  r.Emplace<CharacterAnimation>(source, animation);
  ParticleEmitter emitter;
  // burst is a setting and is copied. The pending, live and done values below describe what this
  // one emitter is in the middle of, so the clone starts them afresh; rateCarry is the exception
  // and arrives as 0.5.
  emitter.burst = 4;
  emitter.pendingCount = 5;
  emitter.pendingTime = 2.0f;
  emitter.liveCount = 3;
  emitter.rateCarry = 0.5f;
  emitter.burstDone = true;
  r.Emplace<ParticleEmitter>(source, emitter);
  NavAgent agent;
  agent.speed = 6.0f;
  agent.crowdIndex = 3;
  agent.hasTarget = true;
  r.Emplace<NavAgent>(source, agent);
  // From here down the components only have to be present: the clone must end up with none of
  // them, so their default values do.
  r.Emplace<Template>(source);
  r.Emplace<SoundSource>(source);
  r.Emplace<Vehicle>(source);
  r.Emplace<Wheel>(source);
  r.Emplace<Breakable>(source);
  r.Emplace<BreakablePiece>(source);
  r.Emplace<MorphWeights>(source);
  r.Emplace<Skin>(source);
  r.Emplace<RestPose>(source);
  r.Emplace<Mirror>(source);
  r.Emplace<MaterialOverride>(source);
  r.Emplace<PlayerStart>(source);
  r.Emplace<PlayerModel>(source);
  r.Emplace<PlayerTag>(source);
  // The source is already a Template when the level starts, so its own script is skipped. That
  // leaves the clone as the one entity that can set `started`.
  Start();

  const Entity clone = Impl().CloneEntity(source);
  ASSERT_FALSE(IsNull(clone));
  EXPECT_EQ(Eval<std::string>("started"), "Template");  // on_start ran before CloneEntity returned
  EXPECT_EQ(r.Get<NameComponent>(clone).name, "Template");
  // A root at the source's world pose; the source's child stays with the source.
  EXPECT_FALSE(r.AllOf<Parent>(clone));
  ExpectNear(r.Get<Transform>(clone).position, {12, 4, 6}, "position");
  ExpectNear(r.Get<Transform>(clone).scale, glm::vec3(2.0f), "scale");
  // The matrix is read with no UpdateWorldTransforms in between, so CloneEntity itself has to
  // leave it up to date.
  ExpectNear(WorldTransform::Position(r.Get<WorldTransform>(clone).matrix), {12, 4, 6}, "world matrix");
  EXPECT_EQ(r.Get<Parent>(child).entity, source);

  // A hidden source gives a visible clone, for the mesh here and the sprite below, while
  // castShadows keeps the source's false. A hidden template can therefore be cloned without
  // showing each copy by hand.
  EXPECT_TRUE(r.Get<MeshRenderer>(clone).visible);
  EXPECT_FALSE(r.Get<MeshRenderer>(clone).castShadows);
  EXPECT_EQ(r.Get<PhysicsBody>(clone).bodyId, -1);
  EXPECT_EQ(r.Get<Light>(clone).intensity, 3.0f);
  EXPECT_EQ(r.Get<CustomProps>(clone).json, R"({"hp":3})");
  EXPECT_TRUE(r.Get<Sprite>(clone).visible);
  EXPECT_EQ(r.Get<Script>(clone).name, "t.lua");
  const Replicated& replicated = r.Get<Replicated>(clone);
  EXPECT_EQ(replicated.source, "Template");
  EXPECT_EQ(replicated.networkId, 0u);
  EXPECT_TRUE(replicated.parts.empty());
  EXPECT_FALSE(replicated.isPart);
  EXPECT_EQ(r.Get<CharacterAnimation>(clone).walkClip, "walk");
  EXPECT_FALSE(r.Get<CharacterAnimation>(clone).hasLastPosition);
  EXPECT_EQ(r.Get<CharacterAnimation>(clone).currentClip, "");
  const ParticleEmitter& e = r.Get<ParticleEmitter>(clone);
  EXPECT_EQ(e.burst, 4);
  EXPECT_EQ(e.rateCarry, 0.5f);
  EXPECT_EQ(e.pendingCount, 0);
  EXPECT_EQ(e.pendingTime, 0.0f);
  EXPECT_EQ(e.liveCount, 0);
  EXPECT_FALSE(e.burstDone);
  EXPECT_EQ(r.Get<NavAgent>(clone).speed, 6.0f);
  EXPECT_EQ(r.Get<NavAgent>(clone).crowdIndex, -1);
  EXPECT_FALSE(r.Get<NavAgent>(clone).hasTarget);
  // Fourteen components are folded into one check, so a failure says that some component was
  // copied but not which. Because Template stays behind, the clone is an ordinary entity whose
  // script may run.
  EXPECT_EQ(
      (r.AllOf<Template>(clone) || r.AllOf<SoundSource>(clone) || r.AllOf<Vehicle>(clone) || r.AllOf<Wheel>(clone) ||
       r.AllOf<Breakable>(clone) || r.AllOf<BreakablePiece>(clone) || r.AllOf<MorphWeights>(clone) ||
       r.AllOf<Skin>(clone) || r.AllOf<RestPose>(clone) || r.AllOf<Mirror>(clone) || r.AllOf<MaterialOverride>(clone) ||
       r.AllOf<PlayerStart>(clone) || r.AllOf<PlayerModel>(clone) || r.AllOf<PlayerTag>(clone)),
      false);

  // A script position replaces the world position (script space is Z-up).
  const Entity placed = Impl().CloneEntity(source, glm::vec3(1, 2, 3));
  // Script (x, y, z) is engine (x, z, -y), so (1, 2, 3) lands at (1, 3, -2). The position is taken
  // as a world position: the holder's offset and scale do not enter into it.
  ExpectNear(r.Get<Transform>(placed).position, {1, 3, -2}, "given position");
  EXPECT_TRUE(IsNull(Impl().CloneEntity(kNullEntity)));
}

TEST_F(ScriptSpawningTest, CloneGetsItsOwnBodyAndAFailingScriptLeavesTheEntity) {
  const Entity crate = AddBody("Crate", BodyType::Dynamic, {0, 5, 0});
  BuildPhysics();
  Start();
  // The script is attached after Start, so the level start has not tried to load it. The single
  // error expected below must then come from the clone's copy.
  scene.registry.Emplace<Script>(crate, Script{"bad.lua", "this is not lua"});
  ASSERT_NE(physics.FindBody(crate), nullptr);
  // Copied by value, so that the id from before the cloning is still at hand once a second body
  // has been added.
  const BodyRecord sourceBody = *physics.FindBody(crate);
  const Entity clone = Impl().CloneEntity(crate, glm::vec3(3, 0, 0));
  ASSERT_TRUE(scene.registry.Valid(clone));
  ASSERT_NE(physics.FindBody(clone), nullptr);
  EXPECT_NE(physics.FindBody(clone)->bodyId, sourceBody.bodyId);
  EXPECT_EQ(physics.FindBody(crate)->bodyId, sourceBody.bodyId);
  EXPECT_EQ(physics.BodyCount(), 2);
  // The chunk does not compile, so there is no instance, yet the entity and its body stay. A
  // script error does not undo the clone.
  EXPECT_EQ(Impl().FindInstance(clone), nullptr);
  ASSERT_EQ(ErrorLines().size(), 1u);
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
  // The parser's own wording after the line number is left open.
  EXPECT_EQ(ErrorLines()[0].rfind("Script bad.lua: bad.lua:1:", 0), 0u) << ErrorLines()[0];
}

TEST_F(ScriptSpawningTest, FinishSpawnForTheNetworkAndForStreaming) {
  // Each row gives the flag passed to FinishSpawn and what should follow from it. A spawn for the
  // network neither runs scripts nor keeps nav agents; a spawn for streaming does both.
  struct Row {
    bool forNetwork;
    bool scriptsRun;
    bool agentsKept;
  } rows[] = {{false, true, true}, {true, false, false}};
  for (const auto& row : rows) {
    ScriptFixture level;
    PhysicsWorld physics;
    level.context.services.physics = &physics;
    // The scene is still empty here and the level starts before the tree is built, so any body or
    // script instance found later was made by FinishSpawn.
    physics.StartLevel(level.scene);
    Registry& r = level.scene.registry;
    level.Start();
    // root > a > b, built as an import would: a is the top-level entity.
    const Entity root = level.scene.CreateEntity("Root", Transform{{0, 10, 0}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
    // Each script appends its own name to one global, so the string records the order of the calls
    // as well as the fact that they ran.
    const Entity a = level.AddScript("A", "function on_start(self) _G.ran = (_G.ran or '') .. self.name end", root);
    const Entity b = level.AddScript("B", "function on_start(self) _G.ran = (_G.ran or '') .. self.name end", a);
    r.Emplace<Template>(b);  // ignored here, unlike at the level start
    r.Emplace<NavAgent>(b);
    r.Emplace<Sprite>(a);
    r.Emplace<PhysicsBody>(a, PhysicsBody{BodyType::Dynamic, BodyShape::Box});
    // This entity has a script but hangs outside the root. It shows that FinishSpawn starts the
    // scripts of the given tree and not every waiting script in the scene.
    const Entity outsider = level.AddScript("Outsider", "function on_start() _G.outsider = true end");

    // Only a is passed as top-level entity; b has to be reached through its Parent link.
    EXPECT_EQ(level.Impl().FinishSpawn(root, {a}, row.forNetwork), root);
    // The global is fetched as a plain object because it is nil when no script ran, and nil is not
    // a string.
    EXPECT_EQ(level.Global<sol::object>("ran").is<std::string>(), row.scriptsRun);
    if (row.scriptsRun) {
      EXPECT_EQ(level.Global<std::string>("ran"), "BA");  // newest Parent first
    }
    EXPECT_EQ(level.Impl().FindInstance(outsider), nullptr);
    EXPECT_EQ(r.AllOf<NavAgent>(b), row.agentsKept);
    ASSERT_NE(physics.FindBody(a), nullptr);
    // The body starts at the world pose, which the transforms were brought up to first.
    CharacterInput input;
    // One step lets the body fall a little, which the 0.01 tolerance covers. A body made before
    // the world matrices were refreshed would miss the 10 units of height that a gets from the
    // root.
    physics.Step(kFixedStep, level.scene, input);
    EXPECT_NEAR(WorldTransform::Position(level.scene.WorldMatrix(a)).y, 10.0f, 0.01f);
  }

  Start();
  const Entity empty = scene.CreateEntity("Empty");
  // With no top-level entities there is nothing to spawn, so the result is null and the root is
  // destroyed too. Callers must not use the root they passed in after a null result.
  EXPECT_TRUE(IsNull(Impl().FinishSpawn(empty, {}, false)));
  EXPECT_FALSE(scene.registry.Valid(empty));
}

TEST_F(ScriptSpawningTest, AgentsJoinTheCrowdWhenClonedOrSpawnedAndLeaveItWhenDestroyed) {
  // Set before MakeBox below, since the test needs the floor's geometry for navigation but creates
  // no GL context.
  SetGlObjectsEnabled(false);
  Registry& r = scene.registry;
  const Entity floor = scene.CreateEntity("Floor", Transform{{0, -0.5f, 0}});
  r.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({10, 0.5f, 10}, 1.0f), nullptr});
  r.Emplace<PhysicsBody>(floor);
  const Entity guard = scene.CreateEntity("Guard", Transform{{1, 0, 1}});
  r.Emplace<NavAgent>(guard);
  Navigation navigation;
  context.services.navigation = &navigation;
  // The order is matrices, navigation, scripts: Build works from the scene as it stands, and the
  // scripts must find a finished crowd for clones to join.
  scene.UpdateWorldTransforms();
  ASSERT_TRUE(navigation.Build(scene));
  Start();
  dtCrowd& crowd = *navigation.ImplForTests().crowd;

  // Script (-2, 2, 0) is engine (-2, 0, -2), which is at the guard's height and still over the
  // floor.
  const Entity clone = Impl().CloneEntity(guard, glm::vec3(-2, 2, 0));
  // The index is kept in a local because the NavAgent goes away with the clone, while its crowd
  // slot is still looked up at the end of the test.
  const int cloneIndex = r.Get<NavAgent>(clone).crowdIndex;
  ASSERT_GE(cloneIndex, 0);
  EXPECT_NE(cloneIndex, r.Get<NavAgent>(guard).crowdIndex);

  for (bool forNetwork : {false, true}) {
    const Entity root = scene.CreateEntity("Root");
    const Entity walker = scene.CreateEntity("Walker", Transform{{3, 0, 3}});
    r.Emplace<Parent>(walker, Parent{root});
    r.Emplace<NavAgent>(walker);
    // The walker is not in the crowd before this call. A local spawn must give it a crowd index,
    // while a network spawn must take the component away.
    Impl().FinishSpawn(root, {walker}, forNetwork);
    if (forNetwork) {
      EXPECT_FALSE(r.AllOf<NavAgent>(walker)) << "the owner moves it";
    } else {
      EXPECT_GE(r.Get<NavAgent>(walker).crowdIndex, 0);
    }
  }

  Impl().DestroyTree(clone);
  // The slot itself still exists in the crowd; leaving means that it is marked inactive, not that
  // later agents move up.
  EXPECT_FALSE(crowd.getAgent(cloneIndex)->active);
}

TEST_F(ScriptSpawningTest, SpawnModelLoadsFromTheLevelFolderAndLeavesNothingOnFailure) {
  test::TempDir dir;
  test::GltfWriter model;
  model.AddNode({{"name", "Lamp"}});
  model.AddNode({{"name", "Shade"}});
  // The second dot is deliberate: taking the stem removes just the last extension, so the root is
  // called "lamp.post" and not "lamp".
  model.Write(dir / "models" / "lamp.post.glb", test::GltfWriter::Form::Glb);
  // The model path given to SpawnModel is relative to this folder, so it must be set before the
  // call.
  scene.levelFolder = dir.Path().string();
  Start();

  std::vector<Entity> top;
  const Transform pose{{1, 2, 3}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)};
  const Entity root = Impl().SpawnModel("models/lamp.post.glb", pose, false, &top);
  ASSERT_FALSE(IsNull(root));
  EXPECT_EQ(scene.registry.Get<NameComponent>(root).name, "lamp.post");  // the stem
  EXPECT_EQ(scene.registry.Get<Transform>(root).position, glm::vec3(1, 2, 3));
  // Neither node has a parent in the file, so both are top-level and both hang directly under the
  // new root.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(scene.registry.Get<Parent>(top[0]).entity, root);

  // Taken before the failing call, so that a root created early and then forgotten would show up
  // as one entity too many.
  const std::size_t count = scene.registry.Size();
  // `top` still holds the two entities of the first spawn. Passing it again shows that a failed
  // call clears the list and leaves no stale handles in it.
  EXPECT_TRUE(IsNull(Impl().SpawnModel("models/none.glb", pose, false, &top)));
  EXPECT_TRUE(top.empty());
  EXPECT_EQ(scene.registry.Size(), count);
  EXPECT_TRUE(IsNull(scene.FindEntity("none")));
}

TEST_F(ScriptSpawningTest, DestroyTreeTakesEveryChildBeforeItsParent) {
  Start();
  const Entity root = scene.CreateEntity("Root");
  const Entity child = AddScript("Child", "", root);
  const Entity grandchild = scene.CreateEntity("Grandchild");
  scene.registry.Emplace<Parent>(grandchild, Parent{child});
  // The child was added after Start, so its script has to be started by hand to give DestroyTree
  // an instance to deal with.
  Impl().StartEntityScript(child);
  // The pointer is used again after DestroyTree, which relies on the instance staying where it is:
  // it is marked failed and loses its entity, but is not erased.
  ScriptInstance* script = Impl().FindInstance(child);
  ASSERT_NE(script, nullptr);
  Impl().DestroyTree(root);
  EXPECT_TRUE(script->failed);
  EXPECT_TRUE(IsNull(script->entity));
  EXPECT_EQ(Impl().FindInstance(child), nullptr);
  // The registry hands out the most recently freed slot first: the root went last.
  EXPECT_EQ(EntityIndex(scene.CreateEntity("x")), EntityIndex(root));
  // Slots come back in reverse order of freeing. The order root, child, grandchild here therefore
  // means that grandchild was destroyed first, then child, then root.
  EXPECT_EQ(EntityIndex(scene.CreateEntity("y")), EntityIndex(child));
  EXPECT_EQ(EntityIndex(scene.CreateEntity("z")), EntityIndex(grandchild));
  Impl().DestroyTree(root);  // already gone: nothing
}

TEST_F(ScriptSpawningTest, ForEachInTreeVisitsParentsFirstAndEachEntityOnce) {
  Start();
  const Entity root = scene.CreateEntity("root");
  auto child = [&](const char* name, Entity parent) {
    const Entity e = scene.CreateEntity(name);
    scene.registry.Emplace<Parent>(e, Parent{parent});
    return e;
  };
  const Entity a = child("a", root);
  child("b", root);
  child("a1", a);
  child("elsewhere", scene.CreateEntity("other"));
  std::string order;
  Impl().ForEachInTree(root, [&](Entity e) { order += scene.registry.Get<NameComponent>(e).name + " "; });
  // The walk goes deep before it goes wide: a1 follows its parent a and comes before a's sibling
  // b.
  EXPECT_EQ(order, "root a a1 b ");

  // A Parent cycle: root -> a -> root.
  scene.registry.Emplace<Parent>(root, Parent{a});
  order.clear();
  Impl().ForEachInTree(root, [&](Entity e) { order += scene.registry.Get<NameComponent>(e).name + " "; });
  // a now counts root among its children, yet root appears once. Without a check for entities
  // already seen, the walk would not end.
  EXPECT_EQ(order, "root a a1 b ");
}

TEST_F(ScriptSpawningTest, WorldPoseRoundTripsAlsoUnderAMovedParent) {
  Start();
  // Rotation and a scale of 2 are both needed here: with a parent that was merely shifted, a
  // conversion that forgot to undo either one would still pass.
  const Entity parent = scene.CreateEntity(
      "Parent", Transform{{5, 1, -2}, glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3))), glm::vec3(2.0f)});
  const Entity child = scene.CreateEntity("Child", Transform{{1, 1, 1}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
  scene.registry.Emplace<Parent>(child, Parent{parent});

  for (Entity e : {parent, child}) {
    // The parent goes first, so the child is placed under a parent that has already moved. Script
    // (3, -4, 7) reads back unchanged and is engine (3, 7, 4).
    ASSERT_TRUE(Impl().SetWorldPosition(e, {3, -4, 7}));
    ExpectNear(Impl().WorldPosition(e), {3, -4, 7}, "position");
    ExpectNear(WorldTransform::Position(scene.WorldMatrix(e)), {3, 7, 4}, "engine position");
  }
  // Moving the parent carries the child; its world position follows.
  const glm::vec3 before = Impl().WorldPosition(child);
  // Script z is up, so this lifts the parent by 10. The child's local transform is untouched, and
  // it must still move along.
  Impl().SetWorldPosition(parent, Impl().WorldPosition(parent) + glm::vec3(0, 0, 10));
  EXPECT_GT(glm::length(Impl().WorldPosition(child) - before), 1.0f);

  const glm::quat turn = glm::angleAxis(1.2f, glm::normalize(glm::vec3(0, 1, 1)));
  const glm::vec3 position = Impl().WorldPosition(child);
  const glm::vec3 scale = ScaleFromMatrix(scene.WorldMatrix(child));
  ASSERT_TRUE(Impl().SetWorldRotation(child, turn));
  // The result is compared with `turn` directly, with no swap of axes: unlike SetWorldPosition,
  // SetWorldRotation takes its value in engine space.
  const glm::quat got = RotationFromMatrix(scene.WorldMatrix(child));
  // q and -q are the same rotation, so the sign of the dot product is dropped; a value near 1
  // means the same orientation.
  EXPECT_GT(std::abs(glm::dot(got, turn)), 0.9999f);
  ExpectNear(Impl().WorldPosition(child), position, "position kept");
  ExpectNear(ScaleFromMatrix(scene.WorldMatrix(child)), scale, "scale kept");

  // Non-finite values change nothing.
  const Transform kept = scene.registry.Get<Transform>(child);
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(Impl().SetWorldPosition(child, {nan, 0, 0}));
  EXPECT_FALSE(Impl().SetWorldPosition(child, {0, 0, -inf}));
  EXPECT_FALSE(Impl().SetWorldRotation(child, glm::quat(nan, 0, 0, 0)));
  EXPECT_TRUE(Transform::Equals(scene.registry.Get<Transform>(child), kept));

  Impl().DestroyTree(parent);
  // The child went with its parent. Reading a destroyed entity gives zero, and the setter below
  // still returns true: false is the answer to a non-finite value, not to a missing entity.
  EXPECT_EQ(Impl().WorldPosition(child), glm::vec3(0.0f));
  EXPECT_TRUE(Impl().SetWorldPosition(child, {1, 1, 1}));  // gone: nothing happens
}

TEST_F(ScriptSpawningTest, SettingPositionsMovesThePlayerAndDynamicBodiesOnly) {
  const Entity crate = AddBody("Crate", BodyType::Dynamic, {0, 5, 0});
  const Entity wall = AddBody("Wall", BodyType::Static, {0, 0, 8});
  // The player has to exist before CreateCharacter, which ties the physics character to this
  // entity.
  context.playerEntity = scene.CreateEntity("Player");
  BuildPhysics();
  physics.CreateCharacter({0, 0, 0}, context.playerEntity);
  Start();

  Impl().SetWorldPosition(context.playerEntity, {2, 3, 4});  // script (2, 3, 4) is engine (2, 4, -3)
  // Checked before any physics step, so SetWorldPosition must move the character itself and not
  // leave that to the next step.
  ExpectNear(physics.CharacterPosition(), {2, 4, -3}, "character");
  ExpectNear(scene.registry.Get<Transform>(context.playerEntity).position, {2, 4, -3}, "player transform");

  Impl().SetWorldPosition(crate, {6, 0, 5});
  Impl().SetWorldPosition(wall, {-6, 0, 5});
  CharacterInput input;
  scene.UpdateWorldTransforms();
  // The step brings the body's pose back into the crate's transform. Had just the transform been
  // set, the crate would return to x = 0; x = 6 afterwards shows that the body moved too.
  physics.Step(kFixedStep, scene, input);
  ExpectNear(scene.registry.Get<Transform>(wall).position, {-6, 5, 0}, "static transform");
  EXPECT_NEAR(scene.registry.Get<Transform>(crate).position.x, 6.0f, 1e-3f);
  // The tolerance is wider than for x because the crate falls for one step.
  EXPECT_NEAR(scene.registry.Get<Transform>(crate).position.y, 5.0f, 0.01f);
}

// Calls that each stay within their spawn budget must still not add up to more bodies than the
// physics can step: past the level's ceiling, copies with a body are refused; other spawns go on.
TEST_F(ScriptSpawningTest, SpawnsWithABodyAreRefusedPastTheLevelsCeiling) {
  AddBody("Crate", BodyType::Dynamic, {0, 1, 0});
  // An entity without a body, for checking at the end that the ceiling holds back bodies and not
  // spawning as such.
  scene.CreateEntity("Marker");
  BuildPhysics();
  AddTestScript("filler.lua",
                "local n = 0\n"
                "function on_update() local crate = find('Crate') for i = 1, 3000 do n = n + 1 spawn(crate, vec3(n, 1, "
                "0)) end end");
  // The ceiling is the point here, not the watchdog: 3,000 bodies in one call can take longer
  // than the usual five seconds under the sanitizers on a busy machine.
  Impl().limits.timeBudget = 600.0;
  Start();
  // Four updates ask for 4 * 3,000 = 12,000 copies. The crate and three full updates make 9,001
  // bodies, so the fourth update gets 999 more and is refused at 10,000.
  for (int i = 0; i < 4; ++i) Frame();

  EXPECT_EQ(physics.BodyCount(), kMaxLevelBodies);
  const auto errors = ErrorLines();
  // The refusal is raised as a Lua error inside on_update, which ends the loop and silences the
  // script. That is why there is one line and not one for each refused copy.
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Script filler.lua: spawn: the level already has 10000 physics bodies, the most it may "
                            "hold, so nothing was spawned\n",
                            0),
            0u)
      << errors[0];
  // clone() is a second way to make a body and must meet the same ceiling, with its own name in
  // the message.
  const auto cloned = RunLua("find('Crate'):clone()");
  ASSERT_TRUE(cloned.has_value());
  EXPECT_NE(cloned->find("clone: the level already has 10000 physics bodies"), std::string::npos) << *cloned;
  EXPECT_EQ(physics.BodyCount(), kMaxLevelBodies);
  EXPECT_EQ(Eval<bool>("spawn('Marker') ~= nil"), true);
}

}  // namespace
}  // namespace qv
