// The per-frame tick and the unreliable state channel. Clients send their own player and the
// objects they own to the host 30 times a second; the host sends every client a snapshot of
// everybody and every replicated object 20 times a second. Every packet goes on channel 1,
// unreliable and fragmentable: a lost one is corrected by the next, nothing is resent.
//
// Type 1, client state: type, clock (f32), player state record (26 bytes), n (u16), n x
// {net id u32, position 3 x f32, rotation x y z w f32}.
// Type 2, host snapshot: type, level sequence (u32), clock (f32), p (u16), p x {player id u16,
// player state record}, m (u16), m x {net id u32, position, rotation, visible u8}.
#include <algorithm>
#include <cmath>
#include <optional>

#include "net/NetImpl.h"
#include "net/NetJson.h"
#include "scene/GameplayComponents.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr std::size_t kSnapshotHeaderBytes = 11;  // up to and with p
constexpr std::size_t kClientHeaderBytes = 31;    // up to and with the player record
constexpr std::size_t kClientObjectBytes = net::kObjectPoseBytes;
constexpr std::size_t kSnapshotObjectBytes = net::kObjectPoseBytes + 1;
constexpr std::size_t kMaxRecordsPerPacket = 65535;  // the count is 16 bits

/// A player state record as read.
struct PlayerState {
  glm::vec3 position{0.0f};
  float yaw = 0.0f;
  float speed = 0.0f;
  std::uint8_t flags = 0;
  float aim = 0.0f;
  float aimPitch = 0.0f;
};

PlayerState ReadPlayerState(net::ByteReader& reader) {
  PlayerState s;
  s.position = reader.ReadVec3();
  s.yaw = reader.ReadF32();
  s.speed = reader.ReadF32();
  s.flags = reader.ReadU8();
  s.aim = static_cast<float>(reader.ReadU8()) / 255.0f;
  s.aimPitch = reader.ReadF32();
  return s;
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

/// Whatever a peer sends must be real numbers before it reaches an avatar, a kinematic body or
/// the host's relay.
bool Finite(const PlayerState& s) {
  return Finite(s.position) && std::isfinite(s.yaw) && std::isfinite(s.speed) && std::isfinite(s.aimPitch);
}

NetSample PlayerSample(double time, const PlayerState& s) {
  NetSample sample;
  sample.time = time;
  sample.position = s.position;
  sample.speed = s.speed;
  sample.grounded = (s.flags & net::kFlagGrounded) != 0;
  sample.yaw = s.yaw;
  sample.aim = s.aim;
  sample.aimPitch = s.aimPitch;
  sample.crouching = (s.flags & net::kFlagCrouching) != 0;
  return sample;
}

/// An object sample from a peer: a finite position and a rotation that can be normalised.
bool ObjectSample(double time, const glm::vec3& position, const glm::quat& rotation, bool visible, NetSample& out) {
  if (!Finite(position)) return false;
  const float length =
      std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z + rotation.w * rotation.w);
  if (!std::isfinite(length) || length < 1e-6f) return false;
  out = NetSample{};
  out.time = time;
  out.position = position;
  out.rotation = rotation / length;
  out.visible = visible;
  return true;
}

/// How many records of `recordBytes` a packet of `size` bytes so far may still take: at most
/// `objectsLeft`, under the packet cap and within the 16-bit count.
std::size_t RecordRoom(std::size_t size, std::size_t recordBytes, std::size_t objectsLeft) {
  const std::size_t fit = size < net::kMaxPacketBytes ? (net::kMaxPacketBytes - size) / recordBytes : 0;
  return std::min({objectsLeft, fit, kMaxRecordsPerPacket});
}

/// Writes a 16-bit count into its place in front of the records.
void PatchU16(net::Bytes& bytes, std::size_t at, std::size_t count) {
  bytes[at] = static_cast<std::uint8_t>(count & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(count >> 8);
}

}  // namespace

void Net::Update(float dt, const LocalPlayerState& local) {
  Impl& s = *impl_;
  if (!s.host) return;
  if (!std::isfinite(dt) || dt < 0.0f) dt = 0.0f;
  s.local = local;
  s.clock += dt;
  s.PumpEvents();
  if (!s.host || !s.scene) return;
  if (s.isHost) s.ReplicateSpawnsAndDestroys();
  s.PlayPlayers(dt);
  if (!s.isHost) s.ExpirePendingDestroys(dt);
  s.ApplyObjectSamples(dt);
  if (s.isHost) {
    s.SendSnapshot(dt);
  } else {
    s.SendClientState(dt);
  }
  enet_host_flush(s.host);
}

void Net::Impl::PlayPlayers(float dt) {
  bool aiming = false;
  for (auto& [id, player] : players) {  // ascending ids
    NetSample sample;
    if (player.playback.Sample(dt, sample)) {
      SetAvatarCrouch(player, sample.crouching);
      ApplyAvatarPose(player, sample.position, sample.yaw, sample.speed, sample.grounded, dt, sample.crouching);
      player.sampledAim = sample.aim;
      player.sampledAimPitch = sample.aimPitch;
    }
    aiming = aiming || player.sampledAim > 0.01f;
  }
  if (!aiming) return;
  scene->UpdateWorldTransforms();
  for (auto& [id, player] : players) AimAvatarArm(player);
}

void Net::Impl::SendState(ENetPeer* peer, const net::Bytes& bytes) {
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
  if (packet && enet_peer_send(peer, kStateChannel, packet) != 0) enet_packet_destroy(packet);
}

void Net::Impl::SendSnapshot(float dt) {
  snapshotTime += dt;
  if (snapshotTime < kSnapshotPeriod || players.empty()) return;
  snapshotTime = std::fmod(snapshotTime, kSnapshotPeriod);
  ++snapshotCounter;
  const bool full = snapshotCounter % kFullSnapshotEvery == 0;

  // A snapshot bigger than the packet cap would be dropped by every receiver: it goes out as
  // several packets with the same header, the players only in the first.
  std::vector<net::Bytes> packets;
  const auto begin = [&](bool withPlayers) {
    net::Bytes& bytes = packets.emplace_back();
    bytes.reserve(withPlayers ? 4096 : net::kMaxPacketBytes);
    net::WriteU8(bytes, kSnapshotType);
    net::Write32(bytes, levelSequence);
    net::Write32(bytes, static_cast<float>(clock));
    net::WriteU16(bytes, 0);
    if (!withPlayers) return;
    std::size_t count = 0;
    if (local.hasPlayer) {
      net::WritePlayerRecord(bytes, 1, local.position, local.yaw, local.speed, local.grounded, local.aim,
                             local.aimPitch, local.crouching);
      ++count;
    }
    for (const auto& [id, player] : players) {
      if (!player.hasState) continue;
      net::WritePlayerRecord(bytes, static_cast<std::uint16_t>(id), player.position, player.yaw, player.speed,
                             player.grounded, player.aim, player.aimPitch, player.crouching);
      ++count;
    }
    PatchU16(bytes, kSnapshotHeaderBytes - 2, count);
  };
  begin(true);
  // Each packet's records go through one writer with room for every object still to visit (or
  // as many as fit); unchanged ones leave theirs unused.
  std::optional<net::ObjectRecordWriter> records;
  std::size_t countAt = 0;
  const auto open = [&](std::size_t objectsLeft) {
    net::Bytes& bytes = packets.back();
    countAt = bytes.size();
    net::WriteU16(bytes, 0);
    records.emplace(bytes, RecordRoom(bytes.size(), kSnapshotObjectBytes, objectsLeft), true);
  };
  const auto close = [&] {
    PatchU16(packets.back(), countAt, records->Count());
    records.reset();
  };
  open(netIds.size());

  const Registry& registry = scene->registry;
  std::size_t visited = 0;
  for (const auto& [netId, entity] : netIds) {
    ++visited;
    if (!registry.Valid(entity)) continue;
    const auto* world = registry.TryGet<WorldTransform>(entity);
    const glm::mat4 matrix = world ? world->matrix : scene->WorldMatrix(entity);
    const glm::vec3 position = WorldTransform::Position(matrix);
    const glm::quat rotation = RotationFromMatrix(matrix);
    SentPose& last = lastSent[netId];
    // Equal as floats, component by component: a NaN always counts as changed.
    if (!full && position == last.position && rotation.x == last.rotation.x && rotation.y == last.rotation.y &&
        rotation.z == last.rotation.z && rotation.w == last.rotation.w)
      continue;
    last = {position, rotation};
    if (records->Full()) {
      close();
      begin(false);
      open(netIds.size() - visited + 1);
    }
    const auto* renderer = registry.TryGet<MeshRenderer>(entity);
    records->Write({netId, position, rotation}, !renderer || renderer->visible);
  }
  close();

  for (auto& [id, player] : players) {
    if (!player.peer) continue;
    for (const net::Bytes& bytes : packets) SendState(player.peer, bytes);
  }
}

void Net::Impl::SendClientState(float dt) {
  if (!connected || !serverPeer) return;
  clientStateTime += dt;
  if (clientStateTime < kClientStatePeriod || (!local.hasPlayer && owners.empty())) return;
  clientStateTime = std::fmod(clientStateTime, kClientStatePeriod);

  // Like snapshots, split under the packet cap; the later packets say "no player", so the host
  // reads only their objects.
  std::vector<net::Bytes> packets;
  const auto begin = [&](bool withPlayer) {
    net::Bytes& bytes = packets.emplace_back();
    net::WriteU8(bytes, kClientStateType);
    net::Write32(bytes, static_cast<float>(clock));
    const bool player = withPlayer && local.hasPlayer;
    const auto flags = static_cast<std::uint8_t>((player && local.grounded ? net::kFlagGrounded : 0) |
                                                 (player && local.crouching ? net::kFlagCrouching : 0) |
                                                 (player ? 0 : net::kFlagNoPlayer));
    if (player) {
      net::WritePlayerState(bytes, local.position, local.yaw, local.speed, flags, local.aim, local.aimPitch);
    } else {
      net::WritePlayerState(bytes, glm::vec3(0.0f), 0.0f, 0.0f, flags, 0.0f, 0.0f);
    }
    net::WriteU16(bytes, 0);
  };
  begin(true);
  std::optional<net::ObjectRecordWriter> records;
  const auto open = [&](std::size_t objectsLeft) {
    net::Bytes& bytes = packets.back();
    records.emplace(bytes, RecordRoom(bytes.size(), kClientObjectBytes, objectsLeft), false);
  };
  const auto close = [&] {
    PatchU16(packets.back(), kClientHeaderBytes, records->Count());
    records.reset();
  };
  open(owners.size());
  const Registry& registry = scene->registry;
  std::size_t visited = 0;
  for (const auto& [netId, owner] : owners) {
    ++visited;
    if (owner != ownId) continue;
    const auto it = netIds.find(netId);
    if (it == netIds.end() || !registry.Valid(it->second)) continue;
    if (records->Full()) {
      close();
      begin(false);
      open(owners.size() - visited + 1);
    }
    const auto* world = registry.TryGet<WorldTransform>(it->second);
    const glm::mat4 matrix = world ? world->matrix : scene->WorldMatrix(it->second);
    records->Write({netId, WorldTransform::Position(matrix), RotationFromMatrix(matrix)});
  }
  close();
  for (const net::Bytes& bytes : packets) SendState(serverPeer, bytes);
}

void Net::Impl::HandleBinary(std::int32_t sender, net::ByteReader& reader) {
  const std::uint8_t type = reader.ReadU8();
  if (type == kClientStateType && isHost) {
    HandleClientState(sender, reader);
  } else if (type == kSnapshotType && !isHost) {
    HandleSnapshot(reader);
  }
}

void Net::Impl::ReceivePlayerState(std::int32_t id, RemotePlayer& player, const NetSample& sample) {
  player.position = sample.position;
  player.yaw = sample.yaw;
  player.speed = sample.speed;
  player.aim = sample.aim;
  player.aimPitch = sample.aimPitch;
  player.grounded = sample.grounded;
  player.crouching = sample.crouching;
  player.hasState = true;
  player.playback.Push(sample);
  if (player.body == kNullEntity) SpawnAvatar(id, player);
}

void Net::Impl::HandleClientState(std::int32_t sender, net::ByteReader& reader) {
  const auto it = players.find(sender);
  if (it == players.end()) return;
  const float time = reader.ReadF32();
  const PlayerState state = ReadPlayerState(reader);
  if (!reader.Ok() || !std::isfinite(time)) return;
  if (!(state.flags & net::kFlagNoPlayer) && Finite(state)) {
    ReceivePlayerState(sender, it->second, PlayerSample(time, state));
  }
  if (!reader.Ok() || reader.Left() < 2) return;
  const net::ObjectRecords records = reader.ReadObjectRecords(reader.ReadU16(), false);
  for (std::size_t i = 0; i < records.Size(); ++i) {
    const net::ObjectPose pose = records.Pose(i);
    if (OwnerOfNetId(pose.netId) != static_cast<std::uint32_t>(sender) || !netIds.contains(pose.netId)) continue;
    NetSample sample;
    if (ObjectSample(time, pose.position, pose.rotation, true, sample)) objectBuffers[pose.netId].Push(sample);
  }
}

void Net::Impl::HandleSnapshot(net::ByteReader& reader) {
  const std::uint32_t sequence = reader.ReadU32();
  const float time = reader.ReadF32();
  if (!reader.Ok() || sequence != hostLevelSequence || !connected || !std::isfinite(time)) return;
  const std::uint16_t playerCount = reader.ReadU16();
  for (std::uint16_t i = 0; i < playerCount; ++i) {
    const std::uint16_t id = reader.ReadU16();
    const PlayerState state = ReadPlayerState(reader);
    if (!reader.Ok()) break;
    // Id 0 is nobody's; the own player is this peer's to move.
    if (id == 0 || id == ownId || !Finite(state)) continue;
    auto found = players.find(id);
    if (found == players.end()) {
      if (!AddNamedPlayer(id)) continue;
      found = players.find(id);
    }
    ReceivePlayerState(id, found->second, PlayerSample(time, state));
  }
  if (!reader.Ok() || reader.Left() < 2) return;
  const net::ObjectRecords records = reader.ReadObjectRecords(reader.ReadU16(), true);
  for (std::size_t i = 0; i < records.Size(); ++i) {
    const net::ObjectPose pose = records.Pose(i);
    if (!netIds.contains(pose.netId) || OwnerOfNetId(pose.netId) == ownId) continue;
    NetSample sample;
    if (ObjectSample(time, pose.position, pose.rotation, records.Visible(i), sample)) {
      objectBuffers[pose.netId].Push(sample);
    }
  }
}

}  // namespace qv
