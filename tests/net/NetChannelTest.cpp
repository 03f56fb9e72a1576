// The binary state channel: when snapshots go out and what they carry, and what a receiver makes
// of packets that are cut short, stamped wrong or hostile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/NetBytes.h"
#include "net/NetJson.h"
#include "tests/net/NetLevelPeer.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::LevelPeer;
using test::PumpUntil;

// Checks both directions of the binary channel. For receiving, packets are built byte by byte,
// passed to HandleBinary on a client or a host, and judged by which players have state and which
// objects have a pose buffer. For sending, a real host serves a raw peer over UDP and the tests
// parse the bytes that arrive. Both halves rest on one snapshot layout: an 11-byte header, 28
// bytes per player, a 2-byte object count and 33 bytes per object, so a change of format must be
// carried into the offsets here.
struct PlayerRecord {
  std::uint16_t id;
  glm::vec3 position;
};
// The rotation defaults to the identity, so a record given only an id and a position is valid; an
// all-zero quaternion would be dropped by the receiver.
struct ObjectRecord {
  std::uint32_t id;
  glm::vec3 position;
  glm::quat rotation{1, 0, 0, 0};
};

// Lays out type 2, level sequence, clock and player count (1 + 4 + 4 + 2 = 11 bytes), then the
// players, the object count and the objects. The counts are 16 bits wide, so neither list may
// exceed 65,535 entries.
net::Bytes Snapshot(std::uint32_t sequence, float time, const std::vector<PlayerRecord>& players,
                    const std::vector<ObjectRecord>& objects) {
  net::Bytes b;
  net::WriteU8(b, 2);
  net::Write32(b, sequence);
  net::Write32(b, time);
  net::WriteU16(b, static_cast<std::uint16_t>(players.size()));
  for (const auto& p : players) net::WritePlayerRecord(b, p.id, p.position, 0.0f, 0.0f, true, 0.0f, 0.0f, false);
  net::WriteU16(b, static_cast<std::uint16_t>(objects.size()));
  for (const auto& o : objects) {
    net::Write32(b, o.id);
    net::WriteVec3(b, o.position);
    net::WriteQuat(b, o.rotation);
    net::WriteU8(b, 1);
  }
  return b;
}

// The opposite direction, type 1: the sender's own state has no id, so type, clock and state take
// 31 bytes before the object count. Its objects also lack the closing byte that a snapshot's
// objects have.
net::Bytes ClientState(float time, const glm::vec3& position, std::uint8_t flags,
                       const std::vector<ObjectRecord>& objects) {
  net::Bytes b;
  net::WriteU8(b, 1);
  net::Write32(b, time);
  net::WritePlayerState(b, position, 0.0f, 0.0f, flags, 0.0f, 0.0f);
  net::WriteU16(b, static_cast<std::uint16_t>(objects.size()));
  for (const auto& o : objects) {
    net::Write32(b, o.id);
    net::WriteVec3(b, o.position);
    net::WriteQuat(b, o.rotation);
  }
  return b;
}

/// A client of a game whose host is at level sequence 1, as after its welcome.
struct Client : LevelPeer {
  Client() {
    Start();
    Impl().connected = true;
    Impl().ownId = 2;
    // Snapshots are matched against this number: one stamped 1 is taken, one stamped 2 counts as
    // another level's.
    Impl().hostLevelSequence = Impl().levelSequence;
  }
  /// Hands `bytes` (exactly that many, a copy) to the packet handler.
  void ReceiveCut(const net::Bytes& bytes, std::size_t length, std::int32_t sender = 1) {
    // An exact-size copy has no valid bytes behind the cut, so a memory checker can catch a read
    // past the end.
    const net::Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    net::ByteReader reader(cut.data(), cut.size());
    Impl().HandleBinary(sender, reader);
  }
  void Receive(const net::Bytes& bytes, std::int32_t sender = 1) { ReceiveCut(bytes, bytes.size(), sender); }
  // Avatars are removed before the map is cleared, because their entities live in the scene and
  // not in the player record.
  void Forget() {
    for (auto& [id, player] : Impl().players) Impl().RemoveAvatar(player);
    Impl().players.clear();
    Impl().objectBuffers.clear();
  }
  int PlayersWithState() {
    int n = 0;
    for (const auto& [id, player] : Impl().players) n += player.hasState;
    return n;
  }
};

TEST(NetChannel, ASnapshotCutAtEveryByteUsesOnlyItsWholeRecords) {
  Client client;
  // Five object records can fill only two buffers: 77 and 0x100000 name nothing in this level, and
  // the second record for object 2 goes to the buffer that is already there.
  const net::Bytes full = Snapshot(1, 3.0f, {{1, {1, 0, 0}}, {3, {3, 0, 0}}, {4, {4, 0, 0}}},
                                   {{1, {0, 1, 0}}, {2, {0, 2, 0}}, {77, {}}, {0x100000, {}}, {2, {0, 3, 0}}});
  for (std::size_t length = 0; length <= full.size(); ++length) {
    client.Forget();
    client.ReceiveCut(full, length);
    // A record counts once its last byte is there: 38 bytes give no player, 39 give one and 95 all
    // three. The length is compared first because the subtraction is unsigned and would wrap below
    // 11. Objects work alike from byte 97: 129 bytes give none, 130 give one.
    const std::size_t players = length < 11 ? 0 : std::min<std::size_t>(3, (length - 11) / 28);
    EXPECT_EQ(client.PlayersWithState(), static_cast<int>(players)) << length;
    const std::size_t objectsAt = 11 + 3 * 28 + 2;
    const std::size_t objects = length < objectsAt ? 0 : std::min<std::size_t>(2, (length - objectsAt) / 33);
    EXPECT_EQ(client.Impl().objectBuffers.size(), objects) << length;
  }
  // Whole: the third player's record cut off leaves the first two and no objects.
  client.Forget();
  // The cut falls 10 bytes into the third record; what is left of it must not be read as an object
  // count.
  client.ReceiveCut(full, 11 + 2 * 28 + 10);
  EXPECT_EQ(client.PlayersWithState(), 2);
  EXPECT_TRUE(client.Impl().objectBuffers.empty());
}

TEST(NetChannel, AClientIgnoresWhatIsNotTheHostsToSay) {
  struct Case {
    const char* what;
    net::Bytes packet;
    int players;  // with state afterwards
    std::size_t objects;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A wrong level or clock discards the whole packet, a bad record only itself. With ids 2 and 1
  // in one snapshot, the client skips its own 2 and still takes 1, so one player has state.
  const Case cases[] = {
      {"another level's snapshot", Snapshot(2, 1.0f, {{1, {}}}, {{1, {}}}), 0, 0},
      {"its own id", Snapshot(1, 1.0f, {{2, {}}, {1, {}}}, {}), 1, 0},
      {"a non-finite clock", Snapshot(1, nan, {{1, {}}}, {{1, {}}}), 0, 0},
      {"a non-finite player", Snapshot(1, 1.0f, {{3, {nan, 0, 0}}, {1, {}}}, {}), 1, 0},
      {"non-finite and degenerate objects",
       Snapshot(1, 1.0f, {}, {{1, {0, 0, INFINITY}}, {2, {}, glm::quat(0, 0, 0, 0)}, {1, {1, 1, 1}}}), 0, 1},
      {"an unknown type", net::Bytes{3, 1, 0, 0, 0}, 0, 0},
      {"a client state", ClientState(1.0f, {}, 1, {{1, {}}}), 0, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh client, as state left by an earlier packet would add to the counts.
    Client client;
    client.Receive(c.packet);
    EXPECT_EQ(client.PlayersWithState(), c.players) << c.what;
    EXPECT_EQ(client.Impl().objectBuffers.size(), c.objects) << c.what;
    EXPECT_FALSE(client.Impl().players.contains(2)) << c.what;
  }

  // An object the client owns is its own to move.
  Client owner;
  owner.Impl().owners[2] = 2;
  owner.Receive(Snapshot(1, 1.0f, {}, {{1, {}}, {2, {}}}));
  EXPECT_TRUE(owner.Impl().objectBuffers.contains(1));
  EXPECT_FALSE(owner.Impl().objectBuffers.contains(2));

  // A flood of unknown players: as many as the player cap, one warning.
  Client flooded;
  std::vector<PlayerRecord> many;
  // Makes 65,535 records, the most the 16-bit count can announce.
  for (int id = 3; id < 65535 + 3; ++id) many.push_back({static_cast<std::uint16_t>(id), {}});
  test::CaptureStderr log;
  flooded.Receive(Snapshot(1, 1.0f, many, {}));
  EXPECT_EQ(flooded.Impl().players.size(), Net::Impl::kMaxRemotePlayers);
  const std::string text = log.Text();
  const std::string warning = "the host named more than 256 players";
  EXPECT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning), text.rfind(warning));
}

TEST(NetChannel, TheHostTakesAClientsStateWholeAndOnlyTheObjectsItOwns) {
  LevelPeer host;
  host.Start();
  Net::Impl& s = host.Impl();
  s.isHost = true;
  s.connected = true;
  s.ownId = 1;
  s.AddPlayer(2);
  s.owners[1] = 2;  // the client owns the barrel, not the crate
  const net::Bytes packet = ClientState(2.0f, {4, 0, 4}, net::kFlagGrounded, {{1, {1, 1, 1}}, {2, {2, 2, 2}}});
  const auto receive = [&](std::size_t length, std::int32_t sender) {
    const net::Bytes cut(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
    net::ByteReader reader(cut.data(), cut.size());
    s.HandleBinary(sender, reader);
  };
  receive(30, 2);  // one byte short of the player record
  EXPECT_FALSE(s.players[2].hasState);
  EXPECT_TRUE(s.objectBuffers.empty());
  receive(packet.size(), 9);  // not a player of this game
  EXPECT_FALSE(s.players[2].hasState);
  receive(packet.size(), 2);
  EXPECT_TRUE(s.players[2].hasState);
  EXPECT_EQ(s.players[2].position, glm::vec3(4, 0, 4));
  EXPECT_TRUE(s.objectBuffers.contains(1));
  EXPECT_FALSE(s.objectBuffers.contains(2));

  // Without a player (flag bit 2) only the objects count.
  s.players[2].hasState = false;
  const net::Bytes noPlayer = ClientState(3.0f, {9, 9, 9}, net::kFlagNoPlayer, {{1, {5, 5, 5}}});
  net::ByteReader reader(noPlayer.data(), noPlayer.size());
  s.HandleBinary(2, reader);
  EXPECT_FALSE(s.players[2].hasState);
  // The buffer holds the pose from the packet at 2.0 and this one at 3.0, so the objects were
  // taken although the player was not.
  EXPECT_EQ(s.objectBuffers[1].Size(), 2u);
  // Breaks a client asks for: one per object per tick.
  host.scene.registry.Emplace<Breakable>(host.crate);
  const nlohmann::json request = {{"t", "break"}, {"id", 2}, {"p", {0, 1, 2}}};
  s.HandleMessage(2, request);
  s.HandleMessage(2, request);
  // Taking the breaks empties the queue and lets the same object be asked for again.
  EXPECT_EQ(host.net.TakeBreaks().size(), 1u);
  s.HandleMessage(2, request);
  EXPECT_EQ(host.net.TakeBreaks().size(), 1u) << "the next tick may ask again";

  // Back to the host: the client's queued poses are dropped.
  s.SetOwner(1, 1);
  EXPECT_FALSE(s.objectBuffers.contains(1));
}

/// The m of one snapshot packet (p player records skipped).
std::size_t ObjectCount(const std::string& packet) {
  // Reads the low byte first. Each char goes through uint8_t, since a signed char of 0x80 or more
  // would widen to a huge number. With one player, the object count sits at 11 + 28 = 39.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(packet[at])) |
           static_cast<std::size_t>(static_cast<std::uint8_t>(packet[at + 1])) << 8;
  };
  const std::size_t p = u16(9);
  return u16(11 + 28 * p);
}

TEST(NetChannel, SnapshotsStartWithTheFirstPlayerAndCarryEveryObjectEveryTwentieth) {
  LevelPeer host;
  host.local.hasPlayer = true;
  host.Start();
  const int port = test::FreeUdpPort();
  ASSERT_TRUE(host.net.Host(port, 8));
  for (int i = 0; i < 10; ++i) host.Tick();  // nobody there: time piles up, nothing is sent
  EXPECT_EQ(host.Impl().snapshotCounter, 0u);
  test::RawPeer raw;
  raw.Connect(port);
  ASSERT_TRUE(PumpUntil({&host, &raw}, [&] { return !host.Impl().players.empty(); }));
  // The frame the player arrived in sent the first snapshot and kept the remainder.
  EXPECT_EQ(host.Impl().snapshotCounter, 1u);
  EXPECT_LT(host.Impl().snapshotTime, 0.05f);
  ASSERT_TRUE(PumpUntil({&raw}, [&] { return raw.binary.size() == 1; }));
  EXPECT_EQ(ObjectCount(raw.binary[0]), 2u) << "both objects are new to the client";

  // One tick now lasts exactly one send interval, so each Tick sends one snapshot and n follows
  // the counter.
  host.dt = 0.05f;
  std::vector<std::size_t> counts;
  for (std::uint32_t n = 2; n <= 40; ++n) {
    if (n == 5) host.scene.registry.Get<Transform>(host.crate).position.x += 1.0f;
    if (n == 10) host.scene.registry.Get<MeshRenderer>(host.barrel).visible = false;
    host.scene.UpdateWorldTransforms();
    host.Tick();
    ASSERT_EQ(host.Impl().snapshotCounter, n);
    ASSERT_TRUE(PumpUntil({&raw}, [&] { return raw.binary.size() == n; })) << n;
    counts.push_back(ObjectCount(raw.binary.back()));
  }
  for (std::uint32_t n = 2; n <= 40; ++n) {
    const std::size_t expected = n % 20 == 0 ? 2 : n == 5 ? 1 : 0;  // visibility alone waits
    // The first entry of counts belongs to snapshot 2, hence the offset.
    EXPECT_EQ(counts[n - 2], expected) << "snapshot " << n;
  }
  EXPECT_EQ(raw.binary[18].back(), 0) << "the 20th carries the barrel hidden";
}

TEST(NetChannel, ASnapshotOverThePacketCapGoesOutInSeveralPackets) {
  LevelPeer host;
  host.local.hasPlayer = true;
  // With the crate and the barrel this makes 9,002 objects, or 297,066 bytes of records, more than
  // one packet may hold.
  for (int i = 0; i < 9000; ++i) host.Box("Rock", {static_cast<float>(i), 0, 0});
  host.Start();
  const int port = test::FreeUdpPort();
  ASSERT_TRUE(host.net.Host(port, 8));
  test::RawPeer raw;
  raw.Connect(port);
  ASSERT_TRUE(PumpUntil({&host, &raw}, [&] { return raw.binary.size() >= 2; }));
  // Waits a fixed time for packets still on their way. The host is not pumped, so it sends nothing
  // new meanwhile.
  PumpUntil(
      {&raw}, [&] { return false; }, 0.2);
  // The first snapshot's packets: the same header (level and clock).
  std::vector<std::string> first;
  for (const std::string& packet : raw.binary) {
    // The first 9 bytes are type, level sequence and clock; a later snapshot has another clock and
    // is left out.
    if (packet.compare(0, 9, raw.binary[0], 0, 9) == 0) first.push_back(packet);
  }
  std::size_t objects = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string& packet = first[i];
    EXPECT_LE(packet.size(), net::kMaxPacketBytes);
    EXPECT_EQ(packet[0], 2);
    EXPECT_EQ(static_cast<int>(packet[9]), i == 0 ? 1 : 0) << "players only in the first";
    objects += ObjectCount(packet);
  }
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(objects, 9002u);
}

}  // namespace
}  // namespace qv
