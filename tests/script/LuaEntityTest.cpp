// The Entity type's identity, transform and hierarchy members as scripts use them: liveness and
// neutral values, world poses through the parent chain, axes and aiming, the hierarchy and its
// refused loops, shared props, and calls into another entity's script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "scene/Camera.h"
#include "sim/PhysicsWorld.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

class LuaEntityTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaEntityTest() { context.services.camera = &camera; }
  glm::vec3 Vec(const std::string& expression) { return Eval<glm::vec3>(expression); }
  void ExpectVec(const std::string& expression, const glm::vec3& expected, float tolerance = 1e-4f) {
    const glm::vec3 v = Vec(expression);
    EXPECT_LT(glm::length(v - expected), tolerance) << expression << " = " << v.x << ", " << v.y << ", " << v.z;
  }
  Camera camera;
};

TEST_F(LuaEntityTest, ADestroyedEntityStaysAliveUntilTheUpdateEndsThenEveryMemberIsNeutral) {
  const Entity crate = AddScript("Crate", R"(
    function on_update(self)
      if not done then
        done = true
        self:destroy()
        _G.still_valid = self.valid
        _G.me = self
      end
    end)");
  const Entity other = scene.CreateEntity("Other", Transform{{3, 0, 4}});
  scene.registry.Emplace<Sprite>(crate);
  scene.registry.Emplace<CustomProps>(crate, CustomProps{R"({"hp": 3})"});
  Start();
  ASSERT_FALSE(RunLua("a, b = find('Crate'), find('Crate') t = {} t[a] = 1 t[b] = 2"));
  EXPECT_TRUE(Eval<bool>("a == b and not rawequal(a, b) and t[a] == 1 and t[b] == 2"));
  EXPECT_EQ(Eval<std::string>("tostring(a)"), "Entity(Crate)");
  Frame();
  EXPECT_TRUE(Eval<bool>("still_valid"));
  EXPECT_FALSE(scene.registry.Valid(crate));
  EXPECT_EQ(Eval<std::string>("tostring(me)"), "Entity(destroyed)");
  EXPECT_TRUE(Eval<bool>("me == a"));  // identity outlives the entity

  // Every member answers neutrally; setters and methods do nothing and raise nothing.
  struct Row {
    const char* expression;
    const char* expected;  // tostring of the value
  } rows[] = {
      {"me.valid", "false"},
      {"me.name", ""},
      {"me.held", "false"},
      {"me.net_id", "0"},
      {"me.position", "vec3(0.000, 0.000, 0.000)"},
      {"me.rotation", "vec3(0.000, 0.000, 0.000)"},
      {"me.scale", "vec3(1.000, 1.000, 1.000)"},
      {"me.forward", "vec3(0.000, 0.000, 0.000)"},
      {"me.right", "vec3(0.000, 0.000, 0.000)"},
      {"me.up", "vec3(0.000, 0.000, 0.000)"},
      {"me.visible", "false"},
      {"#me:children()", "0"},
      {"me:find_child('x')", "nil"},
      {"me.parent", "nil"},
      {"me.props", "nil"},
      {"me:clone()", "nil"},
      {"me:call('on_update')", "nil"},
      {"me:distance_to(find('Other'))", "5.0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Eval<std::string>("tostring(" + std::string(row.expression) + ")"), row.expected) << row.expression;
  }
  ASSERT_FALSE(
      RunLua("me.position = vec3(1, 2, 3) me.rotation = vec3(0, 0, 90) me.scale = vec3(2, 2, 2) me.visible = true "
             "me:move(1, 1, 1) me:rotate(0, 0, 5) me:look_at(vec3(1, 0, 0)) me:set_parent(find('Other')) "
             "me:destroy() find('Other'):set_parent(me)"));
  EXPECT_FALSE(scene.registry.AllOf<Parent>(other));
  EXPECT_TRUE(ErrorLines().empty());
  // Wrong kinds still raise, alive or not.
  for (const char* wrong : {"me:move(1, 2)", "me:find_child(3)", "me.position = 5", "me.name = 'x'",
                            "me:distance_to(nil)", "me:call()", "Entity.new()", "me:look_at({1, 2, 3})"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
}

TEST_F(LuaEntityTest, PosesReadBackAtOnceThroughTheParentChain) {
  const Entity parent =
      scene.CreateEntity("Parent", Transform{{10, 0, 0}, glm::angleAxis(1.0f, glm::vec3(0, 1, 0)), glm::vec3(2.0f)});
  const Entity child = scene.CreateEntity("Child", Transform{{1, 0, 0}});
  scene.registry.Emplace<Parent>(child, Parent{parent});
  Start();
  // The parent moves and the child's world pose follows before any transform update.
  ASSERT_FALSE(RunLua("p, c = find('Parent'), find('Child') p.position = vec3(-5, 7, 2) c.position = vec3(1, 2, 3)"));
  ExpectVec("p.position", {-5, 7, 2});
  ExpectVec("c.position", {1, 2, 3});
  ASSERT_FALSE(RunLua("c.rotation = vec3(30, 20, 10)"));
  ExpectVec("c.rotation", {30, 20, 10}, 1e-3f);
  ExpectVec("c.position", {1, 2, 3});
  ASSERT_FALSE(RunLua("c:move(1, -1, 0.5)"));
  ExpectVec("c.position", {2, 1, 3.5});
  EXPECT_NEAR(Eval<double>("c:distance_to(p)"), std::sqrt(49.0 + 36.0 + 1.5 * 1.5), 1e-4);

  // Scale is local and swaps its second and third components without a sign change.
  ASSERT_FALSE(RunLua("c.scale = vec3(1, 2, 3)"));
  EXPECT_EQ(scene.registry.Get<Transform>(child).scale, glm::vec3(1, 3, 2));
  ExpectVec("c.scale", {1, 2, 3});
  ExpectVec("p.scale", {2, 2, 2});

  // Non-finite values change nothing and are reported under the member's name.
  const Transform before = scene.registry.Get<Transform>(child);
  ASSERT_FALSE(
      RunLua("c.position = vec3(0/0, 0, 0) c.rotation = vec3(math.huge, 0, 0) c.scale = vec3(1, -math.huge, 1) "
             "c:move(0, 0/0, 0) c:rotate(math.huge, 0, 0) c:look_at(vec3(0, 0/0, 0))"));
  const Transform& after = scene.registry.Get<Transform>(child);
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.rotation, before.rotation);
  EXPECT_EQ(after.scale, before.scale);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 6u);
  const char* names[] = {"position", "rotation", "scale", "move", "rotate", "look_at"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(errors[i].rfind(std::string("Script ") + names[i] + ":", 0), 0u) << errors[i];
}

// position, rotation and valid have index functions of their own in front of the binding
// layer's. Every access, wrong kinds and calls of the metamethods with other values included,
// must end as it does through the general lookup: each row runs both ways and the results,
// error texts and logged lines are compared.
TEST_F(LuaEntityTest, TheCommonMembersAnswerExactlyAsTheGeneralLookupDoes) {
  const Entity parent = scene.CreateEntity("Parent", Transform{{4, 0, 1}, glm::angleAxis(0.5f, glm::vec3(0, 1, 0))});
  const Entity box = scene.CreateEntity("Box", Transform{{1, 2, 3}});
  scene.registry.Emplace<Parent>(box, Parent{parent});
  scene.CreateEntity("Gone");
  Start();
  ASSERT_NE(Impl().fastMembers.solIndex, nullptr) << "the Entity type's own index functions are not in place";
  ASSERT_FALSE(RunLua("b, gone = find('Box'), find('Gone') gone:destroy() mt = getmetatable(b)"));
  Frame();

  const char* rows[] = {
      "return b.position",
      "return b.rotation",
      "return b.valid",
      "return gone.position, gone.rotation, gone.valid",
      "b.position = vec3(1, -2, 0.5) return b.position",
      "b.rotation = vec3(10, 20, 30) return b.rotation",
      "gone.position = vec3(1, 2, 3) gone.rotation = vec3(1, 2, 3) return gone.position",
      "b.position = vec3(0/0, 0, 0) b.rotation = vec3(0, math.huge, 0) return b.position, b.rotation",
      // A read is a copy of its own: changing it moves nothing.
      "local p = b.position p.x = 99 return rawequal(p, b.position), b.position, getmetatable(p) == "
      "getmetatable(vec3())",
      "return b.name, b.positio, b.Position",
      "b.position = 5",
      "b.position = nil",
      "b.position = {1, 2, 3}",
      "b.rotation = 'up'",
      "b.position = b",
      "b.valid = true",
      "b.valid = false",
      "return mt.__index({}, 'position')",
      "return mt.__index(5, 'valid')",
      "return mt.__index(vec3(), 'rotation')",
      "mt.__newindex({}, 'position', vec3())",
      "mt.__newindex(vec3(), 'rotation', vec3())",
      "mt.__newindex(b, 'position', vec3(1, 2, 3), 'extra') return b.position",
      // Tables that borrow the types' metatables are no entities and no vectors.
      "return setmetatable({}, mt).position",
      "setmetatable({}, mt).rotation = vec3()",
      "b.position = setmetatable({}, getmetatable(vec3()))",
  };
  auto run = [&] {
    const std::size_t logged = ErrorLines().size();
    std::vector<std::string> results;
    for (const char* row : rows) {
      EXPECT_FALSE(RunLua("b.position, b.rotation = vec3(3, 2, 1), vec3(0, 0, 45)"));
      const std::string code = std::string("local r = table.pack(pcall(function() ") + row +
                               " end)) for i = 1, r.n do r[i] = tostring(r[i]) end return table.concat(r, ' | ')";
      results.push_back(Eval<std::string>("(function() " + code + " end)()"));
    }
    const std::vector<std::string> lines = ErrorLines();
    results.insert(results.end(), lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end());
    return results;
  };
  std::vector<std::string> fast;
  ASSERT_NO_FATAL_FAILURE(fast = run());
  // The state the fast path leaves is the one the general lookup must start from.
  FastEntityMembers& members = Impl().fastMembers;
  const FastEntityMembers kept = members;
  std::fill(std::begin(members.names), std::end(members.names), nullptr);
  std::vector<std::string> general;
  ASSERT_NO_FATAL_FAILURE(general = run());
  members = kept;
  ASSERT_EQ(fast.size(), general.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i], general[i]) << (i < std::size(rows) ? rows[i] : "logged line");
  }
  EXPECT_EQ(fast[0].rfind("true | vec3(", 0), 0u) << fast[0];
  EXPECT_EQ(fast[10].rfind("false | ", 0), 0u) << fast[10];  // a wrong kind still raises

  // A script that defines one of these names on the type gets its own definition.
  ASSERT_FALSE(RunLua("Entity.valid = 'mine'"));
  EXPECT_EQ(Impl().fastMembers.names[static_cast<int>(FastEntityMember::kValid)], nullptr);
  EXPECT_NE(Impl().fastMembers.names[static_cast<int>(FastEntityMember::kPosition)], nullptr);
}

TEST_F(LuaEntityTest, AxesRotateAboutOwnAxesAndLookAtAnyTarget) {
  scene.CreateEntity("Box", Transform{{0, 1, 0}});
  Start();
  ASSERT_FALSE(RunLua("b = find('Box')"));
  ExpectVec("b.forward", {0, 1, 0});
  ExpectVec("b.right", {1, 0, 0});
  ExpectVec("b.up", {0, 0, 1});
  // A heading of 90 turns left; a further pitch of 90 about its own x then points forward up.
  ASSERT_FALSE(RunLua("b:rotate(0, 0, 90)"));
  ExpectVec("b.forward", {-1, 0, 0});
  ASSERT_FALSE(RunLua("b:rotate(90, 0, 0)"));
  ExpectVec("b.forward", {0, 0, 1});
  ExpectVec("b.right", {0, 1, 0});

  // The box stands at script (0, 0, 1). Straight above and below give a valid basis too.
  struct Row {
    glm::vec3 target;
  } rows[] = {{{5, 0, 1}}, {{3, -4, 13}}, {{0, 0, 50}}, {{0, 0, -9}}, {{0.0000001f, 0, -9}}};
  for (const Row& row : rows) {
    Lua()["target"] = row.target;
    ASSERT_FALSE(RunLua("b:look_at(target)"));
    const glm::vec3 direction = glm::normalize(row.target - glm::vec3(0, 0, 1));
    ExpectVec("b.forward", direction);
    EXPECT_NEAR(Eval<float>("b.up:length()"), 1.0f, 1e-4f);
    EXPECT_NEAR(Eval<float>("b.up:dot(b.forward)"), 0.0f, 1e-4f);
  }
  // Upright where the direction allows.
  ASSERT_FALSE(RunLua("b:look_at(vec3(3, 4, 1))"));
  ExpectVec("b.up", {0, 0, 1});
  // Its own position gives no direction: nothing changes.
  const glm::quat before = scene.registry.Get<Transform>(Eval<Ent>("b").entity).rotation;
  ASSERT_FALSE(RunLua("b:look_at(b.position)"));
  EXPECT_EQ(scene.registry.Get<Transform>(Eval<Ent>("b").entity).rotation, before);
}

TEST_F(LuaEntityTest, PlayerIdentityGroundAndTheViewAsForward) {
  context.playerEntity = scene.CreateEntity("Player");
  scene.CreateEntity("Crate");
  camera.yaw = -90.0f;
  camera.pitch = 30.0f;
  Start();
  EXPECT_TRUE(Eval<bool>("player.is_player and not find('Crate').is_player"));
  EXPECT_FALSE(Eval<bool>("player.on_ground or find('Crate').on_ground"));  // no physics world
  ExpectVec("player.forward", {0, std::cos(0.5235988f), std::sin(0.5235988f)});
}

TEST_F(LuaEntityTest, HierarchyKeepsWorldPosesAndRefusesLoops) {
  Registry& r = scene.registry;
  const Entity root = scene.CreateEntity("Root", Transform{{0, 5, 0}, glm::angleAxis(0.5f, glm::vec3(0, 0, 1))});
  const Entity arm = scene.CreateEntity("Arm", Transform{{1, 0, 0}});
  const Entity hand = scene.CreateEntity("Hand", Transform{{1, 0, 0}});
  const Entity sibling = scene.CreateEntity("Hand.001");
  const Entity other =
      scene.CreateEntity("Other", Transform{{-3, 2, 1}, glm::angleAxis(1.0f, glm::vec3(1, 0, 0)), glm::vec3(3.0f)});
  scene.CreateEntity("Hand");  // a root elsewhere with the same name
  r.Emplace<Parent>(arm, Parent{root});
  r.Emplace<Parent>(hand, Parent{arm});
  r.Emplace<Parent>(sibling, Parent{root});
  Start();
  ASSERT_FALSE(RunLua("root, arm, other = find('Root'), find('Arm'), find('Other')"));
  EXPECT_EQ(Eval<Ent>("root:find_child('Hand')").entity, hand);  // a grandchild, not the other root
  EXPECT_TRUE(Eval<bool>("arm:find_child('Root') == nil and arm:find_child('Arm') == nil"));
  EXPECT_TRUE(Eval<bool>("arm:find_child('Hand.001') == nil"));  // a sibling of arm's
  EXPECT_TRUE(Eval<bool>("root:find_child('Hand.0') == nil"));
  EXPECT_EQ(Eval<int>("#root:children()"), 2);
  EXPECT_EQ(Eval<Ent>("arm:children()[1]").entity, hand);
  EXPECT_TRUE(Eval<bool>("arm.parent == root and root.parent == nil"));

  // set_parent and back: the world pose stays, only the local Transform changes.
  ASSERT_FALSE(
      RunLua("p0, r0, h0 = arm.position, arm.rotation, arm:find_child('Hand').position arm:set_parent(other)"));
  EXPECT_EQ(r.Get<Parent>(arm).entity, other);
  ExpectVec("arm.position", Vec("p0"));
  ExpectVec("arm.rotation", Vec("r0"), 1e-3f);
  ExpectVec("arm:find_child('Hand').position", Vec("h0"));  // the subtree comes along
  ASSERT_FALSE(RunLua("arm:set_parent()"));
  EXPECT_FALSE(r.AllOf<Parent>(arm));
  ExpectVec("arm.position", Vec("p0"));
  ExpectVec("arm.rotation", Vec("r0"), 1e-3f);

  // Onto itself or below its own descendant: refused, nothing changes, reported.
  ASSERT_FALSE(
      RunLua("arm:set_parent(root) root:set_parent(arm) root:set_parent(root:find_child('Hand')) arm:set_parent(arm)"));
  EXPECT_FALSE(r.AllOf<Parent>(root));
  EXPECT_EQ(r.Get<Parent>(arm).entity, root);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& line : errors) EXPECT_EQ(line.rfind("Script set_parent:", 0), 0u) << line;

  // A loop made behind the scripts' back ends find_child's walk instead of hanging it.
  r.Emplace<Parent>(root, Parent{hand});
  EXPECT_TRUE(Eval<bool>("other:find_child('Hand') == nil"));
  EXPECT_EQ(Eval<Ent>("arm:find_child('Hand')").entity, hand);
}

TEST_F(LuaEntityTest, PropsAreOneSharedTablePerEntityAndLevel) {
  const Entity crate = scene.CreateEntity("Crate");
  scene.registry.Emplace<CustomProps>(crate,
                                      CustomProps{R"({"hp": 3, "tags": ["a", "b"], "at": {"x": 1, "y": 2, "z": 3}})"});
  scene.registry.Emplace<CustomProps>(scene.CreateEntity("Broken"), CustomProps{"{not json"});
  scene.registry.Emplace<CustomProps>(scene.CreateEntity("List"), CustomProps{"[1, 2]"});
  scene.CreateEntity("Plain");
  AddScript("writer.lua", "function on_start() find('Crate').props.seen = true end");
  Start();
  EXPECT_EQ(Eval<int>("find('Crate').props.hp"), 3);
  EXPECT_EQ(Eval<std::string>("find('Crate').props.tags[2]"), "b");
  EXPECT_EQ(Eval<float>("find('Crate').props.at.z"), 3.0f);
  EXPECT_TRUE(Eval<bool>("find('Crate').props.seen"));  // written by another script
  EXPECT_TRUE(Eval<bool>("rawequal(find('Crate').props, find('Crate').props)"));
  for (const char* name : {"Broken", "List", "Plain"}) {
    EXPECT_TRUE(Eval<bool>(std::string("next(find('") + name + "').props) == nil")) << name;
  }
  EXPECT_EQ(scene.registry.Get<CustomProps>(crate).json.find("seen"), std::string::npos);
  // The next level start begins with fresh tables.
  ASSERT_FALSE(RunLua("find('Crate').props.hp = 99"));
  scripts.EndLevel();
  Start();
  EXPECT_EQ(Eval<int>("find('Crate').props.hp"), 3);
}

TEST_F(LuaEntityTest, CallGivesTheFirstResultAndKeepsTheCalleesErrorsToItself) {
  AddScript("target.lua", R"(
    function add(self, a, b) return a + b, 'dropped' end
    function who(self) return self.name end
    function nothing() end
    function fails(self) error('boom') end
    calls = 0
    function on_update() calls = calls + 1 end
    function count() return calls end
    not_a_function = 5
  )");
  AddScript("caller.lua", "");
  Start();
  ASSERT_FALSE(RunLua("t = find('target.lua')"));
  struct Row {
    const char* call;
    const char* result;
  } rows[] = {
      {"t:call('add', 1, 2)", "3"},
      {"select('#', t:call('add', 1, 2))", "1"},
      {"t:call('who')", "target.lua"},
      {"t:call('nothing')", "nil"},
      {"t:call('missing')", "nil"},
      {"t:call('print')", "nil"},  // a global counts: the environment falls back to it
      {"t:call('fails')", "nil"},
      {"t:call('not_a_function')", "nil"},
      {"find('caller.lua'):call('add', 1, 2)", "nil"},  // another script's function is not found, no error
  };
  for (const Row& row : rows)
    EXPECT_EQ(Eval<std::string>(std::string("tostring(") + row.call + ")"), row.result) << row.call;
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 2u);  // fails and not_a_function
  EXPECT_EQ(errors[0].rfind("Script target.lua: target.lua:5: boom", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Script target.lua:", 0), 0u) << errors[1];
  // The callee was not silenced.
  Frame();
  EXPECT_EQ(Eval<int>("t:call('count')"), 1);
}

TEST_F(LuaEntityTest, AScriptThatClonesItselfInOnStartEndsInAnErrorNotACrash) {
  AddScript("Breeder", "function on_start(self) self:clone() end");
  Start();
  const auto errors = ErrorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("stack overflow"), std::string::npos) << errors.front();
  Frame();
}

TEST_F(LuaEntityTest, VisibleReadsTheSpriteFirstAndWritesBoth) {
  Registry& r = scene.registry;
  const Entity both = scene.CreateEntity("Both");
  r.Emplace<MeshRenderer>(both);
  r.Emplace<Sprite>(both).visible = false;
  const Entity mesh = scene.CreateEntity("Mesh");
  r.Emplace<MeshRenderer>(mesh);
  scene.CreateEntity("Empty");
  Start();
  EXPECT_FALSE(Eval<bool>("find('Both').visible"));
  EXPECT_TRUE(Eval<bool>("find('Mesh').visible"));
  EXPECT_FALSE(Eval<bool>("find('Empty').visible"));
  ASSERT_FALSE(RunLua("find('Mesh').visible = false find('Both').visible = true find('Empty').visible = true"));
  EXPECT_FALSE(r.Get<MeshRenderer>(mesh).visible);
  EXPECT_TRUE(r.Get<MeshRenderer>(mesh).hiddenByScript);
  EXPECT_TRUE(r.Get<Sprite>(both).visible);
  EXPECT_TRUE(r.Get<MeshRenderer>(both).visible);
  EXPECT_FALSE(r.Get<MeshRenderer>(both).hiddenByScript);
}

}  // namespace
}  // namespace qv
