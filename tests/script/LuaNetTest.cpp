// The `net` table as scripts call it, over a recording stand-in for the multiplayer service:
// argument forms (integers only where the API says so), what reaches the service, the player
// and game lists, and the neutral answers without a service.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "script/ScriptNetwork.h"
#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

/// Answers from its fields and records what it was asked to do.
class FakeNetwork : public ScriptNetwork {
 public:
  // The arguments are recorded before the answer is given, so a host call that fails still shows
  // what was asked.
  bool Host(int port, int maxPlayers) override {
    hosted = {port, maxPlayers};
    return hostWorks;
  }
  bool Join(const std::string& address, int port) override {
    joined = {address, port};
    return true;
  }
  void Leave() override { ++leaves; }
  bool IsActive() const override { return true; }
  bool IsHost() const override { return hosting; }
  bool IsClient() const override { return false; }
  bool IsConnected() const override { return true; }
  std::uint32_t Id() const override { return id; }
  std::string Name() const override { return name; }
  int MaxPlayers() const override { return 6; }
  std::vector<NetPlayerInfo> Players() const override { return players; }
  void SetState(const std::string& key, const nlohmann::json& value) override { state[key] = value; }
  nlohmann::json GetState(const std::string& key) const override {
    // An unknown key answers with JSON null, the same as a key set to nil, and net.get turns both
    // into the caller's default.
    auto it = state.find(key);
    return it == state.end() ? nlohmann::json() : it->second;
  }
  void Send(const std::string& message, const nlohmann::json& value, std::int32_t target) override {
    sent.push_back({message, value, target});
  }
  void SetName(const std::string& text) override { name = text; }
  void Give(Entity entity, std::int32_t player) override { given.push_back({entity, player}); }
  // This owner and the `false` below differ on purpose from the answers without a service, which
  // are 1 and true, so a test can tell that the service was asked.
  std::uint32_t OwnerOf(Entity) const override { return 3; }
  bool IsMine(Entity) const override { return false; }
  Entity ObjectEntity(std::uint32_t netId) const override {
    // Each lookup is noted, also one that finds nothing, so a test can prove that an id was turned
    // away before it got here.
    asked.push_back(netId);
    auto it = objects.find(netId);
    return it == objects.end() ? kNullEntity : it->second;
  }
  void SetAvatar(const std::string& path) override { avatars.push_back(path); }
  void SendObjectEvent(Entity entity, const nlohmann::json& event) override { objectEvents.push_back({entity, event}); }
  void Advertise(const nlohmann::json& info, bool enabled) override { advertised = {info, enabled}; }
  std::vector<LanGame> LanGames() override { return games; }

  struct Sent {
    std::string name;
    nlohmann::json value;
    std::int32_t to;
  };
  bool hostWorks = true;
  bool hosting = true;
  // Empty means Host was not called since the last reset, which no pair of numbers could express.
  std::optional<std::pair<int, int>> hosted;
  std::optional<std::pair<std::string, int>> joined;
  int leaves = 0;
  std::uint32_t id = 1;
  std::string name = "Host";
  std::vector<NetPlayerInfo> players;
  std::map<std::string, nlohmann::json> state;
  std::vector<Sent> sent;
  std::vector<std::pair<Entity, std::int32_t>> given;
  std::map<std::uint32_t, Entity> objects;
  // Mutable because ObjectEntity is const and still has to record its calls.
  mutable std::vector<std::uint32_t> asked;
  std::optional<std::pair<nlohmann::json, bool>> advertised;
  std::vector<LanGame> games;
  std::vector<std::string> avatars;
  std::vector<std::pair<Entity, nlohmann::json>> objectEvents;
};

// Connects the fake service to the script context. The title is set because hosting and
// advertising announce it under the key "game".
class LuaNetTest : public ::testing::Test, public ScriptFixture {
 protected:
  LuaNetTest() {
    context.services.net = &network;
    context.title = "My Game";
  }
  FakeNetwork network;
};

// A number that is not a Lua integer counts as absent and gives way to the default, port 27960 or
// 8 players, even for text such as '27961' that Lua could convert. Integers beyond the range of
// int go to its nearest end: 1 << 40 becomes 2147483647.
TEST_F(LuaNetTest, HostAndJoinTakeOnlyLuaIntegersForTheirNumbers) {
  Start();
  struct Row {
    const char* call;
    int port;
    int players;
  } rows[] = {
      {"net.host()", 27960, 8},
      {"net.host(nil, 4)", 27960, 4},
      {"net.host(27961.0)", 27960, 8},  // a float is not an integer
      {"net.host('27961', 2)", 27960, 2},
      {"net.host(27977, 4)", 27977, 4},
      {"net.host(1 << 40, 1 << 40)", 2147483647, 2147483647},  // clamped, never wrapped
      {"net.host(-(1 << 40))", -2147483647 - 1, 8},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so that a call that never reaches the service cannot pass on the
    // values of the row before.
    network.hosted.reset();
    EXPECT_TRUE(Eval<bool>(row.call)) << row.call;
    ASSERT_TRUE(network.hosted) << row.call;
    EXPECT_EQ(network.hosted->first, row.port) << row.call;
    EXPECT_EQ(network.hosted->second, row.players) << row.call;
  }
  // Hosting advertises the game's title; a failed host advertises nothing.
  ASSERT_TRUE(network.advertised);
  EXPECT_EQ(network.advertised->first, nlohmann::json({{"game", "My Game"}}));
  network.hostWorks = false;
  // The successful calls above left an advertisement here; without the reset the check below would
  // find that one.
  network.advertised.reset();
  EXPECT_FALSE(Eval<bool>("net.host()"));
  EXPECT_FALSE(network.advertised);

  EXPECT_TRUE(Eval<bool>("net.join('10.0.0.2')"));
  EXPECT_EQ(*network.joined, std::make_pair(std::string("10.0.0.2"), 27960));
  // 4000.0 is whole but still a float, so the default port is used, while the integer 4000 below
  // is taken.
  EXPECT_TRUE(Eval<bool>("net.join('host', 4000.0)"));
  EXPECT_EQ(network.joined->second, 27960);
  EXPECT_TRUE(Eval<bool>("net.join('host', 4000)"));
  EXPECT_EQ(network.joined->second, 4000);
  // Unlike the optional numbers, the address, names, keys and entities must be of the right kind.
  // Numbers are not turned into text here, so set_name(1) is an error.
  for (const char* wrong :
       {"net.join()", "net.join(5)", "net.set_name(1)", "net.send()", "net.set(1, 2)", "net.get()", "net.give(nil, 1)",
        "net.give(player, 'x')", "net.owner(3)", "net.mine()", "net.avatar()"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
}

TEST_F(LuaNetTest, MessagesStateAndOwnershipReachTheService) {
  const Entity crate = scene.CreateEntity("Crate");
  network.objects[5] = crate;
  network.objects[6] = MakeEntity(77, 3);  // a stale id
  Start();
  // Five sends with different targets. A missing target or a float goes out as 0. (1 << 32) + 1
  // would become player 1 if cut to 32 bits, and -1 is no player either, so these two are dropped
  // without a Lua error.
  ASSERT_FALSE(RunLua(
      "net.send('ping', {n = 1}) net.send('hit', 2, 3) net.send('x', nil, 2.0) net.send('far', 1, (1 << 32) + 1) "
      "net.send('neg', 1, -1)"));
  ASSERT_EQ(network.sent.size(), 3u);  // the two without a player id send nothing
  EXPECT_EQ(network.sent[0].value, nlohmann::json({{"n", 1}}));
  EXPECT_EQ(network.sent[0].to, 0);
  EXPECT_EQ(network.sent[1].to, 3);
  EXPECT_EQ(network.sent[2].to, 0);  // 2.0 counts as absent
  EXPECT_TRUE(network.sent[2].value.is_null());

  EXPECT_EQ(Eval<int>("net.get('score', 0)"), 0);
  ASSERT_FALSE(RunLua("net.set('score', 12)"));
  EXPECT_EQ(Eval<int>("net.get('score', 0)"), 12);
  // Setting nil stores a JSON null, and reading it back gives the default again, as if the key had
  // never been set.
  ASSERT_FALSE(RunLua("net.set('score', nil)"));
  EXPECT_EQ(Eval<int>("net.get('score', 0)"), 0);
  EXPECT_TRUE(Eval<bool>("net.get('score') == nil"));

  EXPECT_EQ(Eval<Ent>("net.object(5)").entity, crate);
  // The service does return an entity for 6, but a stale one, and the null entity for 12345.
  // Scripts get nil for both, so they never hold a dead handle.
  EXPECT_TRUE(Eval<bool>("net.object(6) == nil and net.object(12345) == nil"));
  // Forgets the lookups made above, so that the list shows only what the next expression asks.
  network.asked.clear();
  // (1 << 32) + 5 cut to 32 bits would be 5, the crate. It has to be refused before the
  // conversion, not after the lookup.
  EXPECT_TRUE(Eval<bool>("net.object((1 << 32) + 5) == nil and net.object(-1) == nil"));
  EXPECT_TRUE(network.asked.empty()) << "a wrapped id reached the service";
  // Here a number that is not an integer is an error, not an absent value. 2^32 + 1 belongs in the
  // list because Lua's ^ operator gives a float.
  for (const char* wrong :
       {"net.object(5.5)", "net.object(5.0)", "net.object(2^32 + 1)", "net.object('5')", "net.object()"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }

  // give rounds the player; huge values clamp before the conversion, NaN is refused.
  ASSERT_FALSE(RunLua(
      "c = find('Crate') net.give(c, 0) net.give(c, 2.6) net.give(c, -2.4) net.give(c, 1e300) net.give(c, 0/0)"));
  // Five calls but four records: the NaN one reaches the service not at all and leaves the single
  // error line counted below. 2.6 rounds to 3 and -2.4 to -2.
  ASSERT_EQ(network.given.size(), 4u);
  EXPECT_EQ(network.given[0].second, 0);
  EXPECT_EQ(network.given[1].second, 3);
  EXPECT_EQ(network.given[2].second, -2);
  EXPECT_EQ(network.given[3].second, 2147483647);
  EXPECT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(Eval<int>("net.owner(c)"), 3);
  EXPECT_FALSE(Eval<bool>("net.mine(c)"));
  ASSERT_FALSE(RunLua("net.set_name('Ann') net.leave() net.avatar('bodies/robot.glb')"));
  EXPECT_EQ(Eval<std::string>("net.name()"), "Ann");
  EXPECT_EQ(network.leaves, 1);
  EXPECT_TRUE(Eval<bool>("net.active() and net.is_host() and not net.is_client() and net.connected()"));
  EXPECT_EQ(Eval<int>("net.id()"), 1);
  EXPECT_EQ(Eval<int>("net.max_players()"), 6);
}

// The host passes on what scripts do to an entity's animation as small JSON events, in the order
// of the calls. A crossfade has no event of its own: it goes out as an "anim" with loop true and
// speed 1. animate_character sends nothing itself, but only after it does setting auto_animate
// send one.
TEST_F(LuaNetTest, WhileHostingAnimationMembersTellTheClientsAndAvatarPathsReachTheService) {
  const Entity door = scene.CreateEntity("Door");
  Start();
  ASSERT_FALSE(
      RunLua("local door = find('Door') "
             "door:play_animation('open', {loop = true, speed = 2, fade = 0.5}) "
             "door:crossfade('swing', 0.25) "
             "door:stop_animation('open', 0.5) "
             "door.auto_animate = false "  // no CharacterAnimation: nothing happens, nothing is sent
             "door:animate_character({}) door.auto_animate = false "
             "net.avatar('bodies/robot.glb')"));
  const std::vector<nlohmann::json> expected = {
      {{"anim", "open"}, {"loop", true}, {"speed", 2.0}, {"fade", 0.5}},
      {{"anim", "swing"}, {"loop", true}, {"speed", 1.0}, {"fade", 0.25}},
      {{"stop", "open"}, {"fade", 0.5}},
      {{"auto", false}},
  };
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(network.objectEvents.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(network.objectEvents[i].first, door);
    EXPECT_EQ(network.objectEvents[i].second, expected[i]) << i;
  }
  EXPECT_EQ(network.avatars, std::vector<std::string>{"bodies/robot.glb"});

  // Not hosting: the clips play here only.
  network.hosting = false;
  ASSERT_FALSE(RunLua("find('Door'):play_animation('open')"));
  // The count is unchanged, so nothing was added once hosting was off.
  EXPECT_EQ(network.objectEvents.size(), expected.size());
}

TEST_F(LuaNetTest, AdvertiseAndTheListsOfGamesAndPlayers) {
  context.playerEntity = scene.CreateEntity("Me");
  const Entity avatar = scene.CreateEntity("Avatar");
  // Makes the second entry the local player. The service has no entity for that entry, yet scripts
  // find the context's player entity in it.
  network.id = 2;
  network.players = {{1, {1, 3, -2}, avatar, "Host", false},
                     {2, {0, 0, 0}, kNullEntity, "Me", true},
                     {3, {0, 0, 0}, kNullEntity, "NoBody", false}};
  LanGame race{"10.0.0.2", 27960, "Ann", 2, 8, {{"game", "My Game"}, {"mode", "race"}}};
  LanGame other{"10.0.0.3", 27961, "Bob", 1, 4, {{"game", "Other"}}};
  // Has no "game" in its info, to show that such a game is listed under the empty name.
  LanGame bare{"10.0.0.4", 27962, "Cid", 1, 4, nlohmann::json::object()};
  network.games = {race, other, bare};
  Start();

  struct Row {
    const char* call;
    nlohmann::json info;
    bool enabled;
  } rows[] = {
      {"net.advertise(false)", nlohmann::json::object(), false},
      {"net.advertise({mode = 'race'})", {{"mode", "race"}, {"game", "My Game"}}, true},
      {"net.advertise({game = 'Custom'})", {{"game", "Custom"}}, true},
      {"net.advertise()", {{"game", "My Game"}}, true},
      {"net.advertise('text')", {{"game", "My Game"}}, true},
      {"net.advertise(true)", {{"game", "My Game"}}, true},
  };
  // A table is sent with the title added, unless it brings its own "game". `false` sends an empty
  // object and switches advertising off; text, true or no argument advertise the title alone.
  for (const Row& row : rows) {
    ASSERT_FALSE(RunLua(row.call)) << row.call;
    EXPECT_EQ(network.advertised->first, row.info) << row.call;
    EXPECT_EQ(network.advertised->second, row.enabled) << row.call;
  }

  // Without an argument the list is complete; a name keeps only games whose "game" equals it.
  EXPECT_EQ(Eval<int>("#net.lan_games()"), 3);
  EXPECT_EQ(Eval<std::string>("net.lan_games('My Game')[1].info.mode"), "race");
  EXPECT_EQ(Eval<int>("#net.lan_games('My Game')"), 1);
  EXPECT_EQ(Eval<std::string>("net.lan_games('')[1].host"), "Cid");  // no "game" counts as ""
  // Kept in a global so that the next expression can read several fields of the same entry.
  ASSERT_FALSE(RunLua("g = net.lan_games('Other')[1]"));
  EXPECT_EQ(Eval<std::string>("g.address .. ':' .. g.port .. ' ' .. g.players .. '/' .. g.max"), "10.0.0.3:27961 1/4");

  ASSERT_FALSE(RunLua("p = net.players()"));
  EXPECT_EQ(Eval<int>("#p"), 3);
  EXPECT_TRUE(Eval<bool>("p[1].id == 1 and p[1].entity == find('Avatar') and not p[1].is_me and p[1].name == 'Host'"));
  // The service holds the engine position (1, 3, -2); the script sees it with its own axes, as (1,
  // 2, 3).
  EXPECT_EQ(Eval<glm::vec3>("p[1].position"), glm::vec3(1, 2, 3));
  EXPECT_TRUE(Eval<bool>("p[2].is_me and p[2].entity == player and p[2].crouching"));
  EXPECT_TRUE(Eval<bool>("not p[3].is_me and p[3].entity == nil"));
}

TEST_F(LuaNetTest, WithoutTheServiceEveryFunctionGivesItsNeutralValue) {
  // The fixture has already put the fake in place, so it is taken out again before the scripts
  // start.
  context.services.net = nullptr;
  scene.CreateEntity("Crate");
  Start();
  struct Row {
    const char* expression;
    const char* expected;
  } rows[] = {
      {"net.host()", "false"},
      {"net.max_players()", "0"},
      {"net.name()", ""},
      {"#net.lan_games()", "0"},
      {"net.join('a')", "false"},
      {"net.active()", "false"},
      {"net.is_host()", "false"},
      {"net.is_client()", "false"},
      {"net.connected()", "false"},
      {"net.id()", "0"},
      {"#net.players()", "0"},
      {"net.get('k', 7)", "7"},
      {"net.get('k')", "nil"},
      {"net.object(1)", "nil"},
      {"net.owner(find('Crate'))", "1"},
      {"net.mine(find('Crate'))", "true"},
  };
  for (const Row& row : rows) {
    // tostring brings booleans, numbers and nil into one form that a single table of rows can
    // compare.
    EXPECT_EQ(Eval<std::string>(std::string("tostring(") + row.expression + ")"), row.expected) << row.expression;
  }
  // These calls have no answer to check; they only have to run without raising an error.
  ASSERT_FALSE(
      RunLua("net.set_name('x') net.advertise({}) net.leave() net.send('a', 1) net.set('k', 1) "
             "net.give(find('Crate'), 2) net.avatar('a.glb')"));
  // The kind of the argument is checked even when there is no service to ask.
  EXPECT_TRUE(RunLua("net.object(1.5)"));
}

}  // namespace
}  // namespace qv
