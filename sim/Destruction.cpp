// Breaking objects into their pieces, and the pieces' ageing.
#include "sim/Destruction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/core/Log.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/EntityScripts.h"
#include "sim/Finite.h"

namespace qv::destruction {
namespace {

/// Pieces weigh this much per cubic metre when the object's own mass does not share out.
constexpr float kPieceDensity = 400.0f;     // kg/m³
constexpr float kMinPieceMass = 0.2f;       // kg
constexpr float kMinPieceVolume = 0.0001f;  // m³
/// Outward speed before the distance falloff (m/s).
constexpr float kMinScatterSpeed = 2.5f;
constexpr float kMaxScatterSpeed = 25.0f;
/// Random sideways and upward speed (m/s) on top of the outward speed.
constexpr float kJitter = 1.5f;
/// Pieces begin to vanish over this many seconds after the lifetime, and take one second.
constexpr float kDespawnSpread = 2.0f;
constexpr float kVanishTime = 1.0f;
constexpr float kMinVanishScale = 0.02f;

/// The break's own random numbers: a 32-bit linear congruential generator, so that every peer
/// scatters the same break the same way.
class BreakRandom {
 public:
  explicit BreakRandom(std::uint32_t seed) : x_(seed) {}
  /// A draw in [0, 1).
  float Next() {
    x_ = x_ * 1664525u + 1013904223u;
    return static_cast<float>(x_ >> 8) / 16777216.0f;
  }

 private:
  std::uint32_t x_;
};

/// (int32)(now x 1000) - entity x 1640531535 in wrapping 32-bit arithmetic. The milliseconds go
/// through a remainder first, so that a game running for weeks (or a time that is not finite)
/// never converts a float out of the integer's range.
std::uint32_t BreakSeed(Entity entity, float now) {
  double ms = std::fmod(static_cast<double>(now) * 1000.0, 4294967296.0);
  if (!std::isfinite(ms)) ms = 0.0;
  const auto millis = static_cast<std::uint32_t>(static_cast<std::int64_t>(ms));
  return millis - static_cast<std::uint32_t>(entity) * 1640531535u;
}

/// The volume of the object-space box of the piece's first mesh part, scaled by the piece's
/// world scale; 0 without a mesh.
float PieceVolume(const Scene& scene, Entity piece) {
  const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(piece);
  if (!renderer || renderer->parts.empty() || !renderer->parts.front().mesh) return 0.0f;
  const Mesh& mesh = *renderer->parts.front().mesh;
  const glm::vec3 size =
      glm::max(mesh.BoundsMax() - mesh.BoundsMin(), glm::vec3(0.0f)) * ScaleFromMatrix(scene.WorldMatrix(piece));
  const float volume = size.x * size.y * size.z;
  return std::isfinite(volume) ? std::max(volume, kMinPieceVolume) : kMinPieceVolume;
}

/// The object's direct children that are pieces, oldest entity index first, so that every peer
/// hands the random draws to the same pieces.
std::vector<Entity> PiecesOf(Scene& scene, Entity object) {
  std::vector<Entity> pieces;
  for (Entity e : scene.registry.View<BreakablePiece, Parent>()) {
    if (scene.registry.Get<Parent>(e).entity == object) pieces.push_back(e);
  }
  std::sort(pieces.begin(), pieces.end(), [](Entity a, Entity b) { return EntityIndex(a) < EntityIndex(b); });
  return pieces;
}

}  // namespace

bool Break(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts, Entity entity, const glm::vec3& point,
           float impact, float now) {
  Registry& registry = scene.registry;
  if (!registry.Valid(entity)) return false;
  Breakable* breakable = registry.TryGet<Breakable>(entity);
  if (!breakable || breakable->broken) return false;
  breakable->broken = true;
  const float lifetime = breakable->lifetime;

  // NaN passes through clamp and would reach every piece's velocity.
  const glm::vec3 hit = IsFinite(point) ? point : WorldTransform::Position(scene.WorldMatrix(entity));
  if (!(impact >= 0.0f) || !std::isfinite(impact)) impact = 0.0f;

  const glm::vec3 base = physics.Velocity(entity);
  const PhysicsBody* body = registry.TryGet<PhysicsBody>(entity);
  const float objectMass = body && body->type == BodyType::Dynamic ? body->mass : 0.0f;

  const std::vector<Entity> pieces = PiecesOf(scene, entity);
  physics.RemoveBody(entity);
  if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(entity)) renderer->visible = false;
  scene.UpdateWorldTransforms();

  std::vector<float> volumes;
  volumes.reserve(pieces.size());
  float total = 0.0f;
  for (Entity piece : pieces) total += volumes.emplace_back(PieceVolume(scene, piece));

  BreakRandom random(BreakSeed(entity, now));
  const float sharedMass = objectMass > 0.0f ? objectMass : kPieceDensity * total;
  const float speed = std::clamp(3.0f * impact / std::max(1.0f, sharedMass), kMinScatterSpeed, kMaxScatterSpeed);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Entity piece = pieces[i];
    scene.Unparent(piece);
    if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(piece)) renderer->visible = true;

    PhysicsBody pieceBody;
    pieceBody.type = BodyType::Dynamic;
    pieceBody.shape = BodyShape::Convex;
    pieceBody.mass =
        std::max(kMinPieceMass, objectMass > 0.0f ? objectMass * volumes[i] / std::max(total, kMinPieceVolume)
                                                  : kPieceDensity * volumes[i]);
    pieceBody.friction = 0.7f;
    pieceBody.restitution = 0.15f;
    pieceBody.grabbable = true;
    pieceBody.breakablePiece = true;
    registry.Emplace<PhysicsBody>(piece, pieceBody);
    scene.UpdateWorldTransforms();
    physics.AddBody(scene, piece);

    const glm::vec3 delta = WorldTransform::Position(scene.WorldMatrix(piece)) - hit;
    const float distance = glm::length(delta);
    const glm::vec3 direction = distance > 0.001f ? delta / distance : glm::vec3(0.0f, 1.0f, 0.0f);
    const float r1 = random.Next(), r2 = random.Next(), r3 = random.Next();
    const glm::vec3 jitter((r3 - 0.5f) * kJitter, r2 * 0.5f * kJitter, (r1 - 0.5f) * kJitter);
    physics.SetVelocity(piece, base + direction * (speed / (0.5f * distance + 1.0f)) + jitter);

    if (lifetime > 0.0f) {
      registry.Get<BreakablePiece>(piece).despawnTime = now + lifetime + kDespawnSpread * random.Next();
    }
  }

  if (pieces.empty()) {
    const NameComponent* name = registry.TryGet<NameComponent>(entity);
    Log(kLogWarn, "'%s' broke, but it has no pieces (was it exported with Breakable on?)",
        name ? name->name.c_str() : "");
  }
  scripts.CallFunction(entity, "on_break");
  return true;
}

std::vector<BreakRequest> ProcessImpacts(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts,
                                         const std::vector<ImpactEvent>& impacts, float now,
                                         const std::function<bool(Entity)>& allow) {
  Registry& registry = scene.registry;
  std::vector<BreakRequest> breaks;
  for (const ImpactEvent& impact : impacts) {
    // A held object neither breaks nor breaks what it touches.
    const Entity held = physics.HeldEntity();
    if (!IsNull(held) && (impact.a == held || impact.b == held)) continue;
    for (Entity e : {impact.a, impact.b}) {
      if (IsNull(e) || !registry.Valid(e)) continue;
      const Breakable* breakable = registry.TryGet<Breakable>(e);
      if (!breakable || breakable->broken || !(breakable->strength > 0.0f) || !(breakable->strength <= impact.impact))
        continue;
      if (allow && !allow(e)) continue;
      if (Break(scene, physics, scripts, e, impact.point, impact.impact, now))
        breaks.push_back({e, impact.point, impact.impact});
    }
  }

  std::vector<Entity> gone;
  for (Entity e : registry.View<BreakablePiece, Transform>()) {
    BreakablePiece& piece = registry.Get<BreakablePiece>(e);
    const float t = piece.despawnTime;
    if (!(t >= 0.0f && t <= now)) continue;
    if (now - t >= kVanishTime) {
      gone.push_back(e);
      continue;
    }
    Transform& transform = registry.Get<Transform>(e);
    if (!piece.vanishing) {
      piece.vanishing = true;
      piece.vanishScale = transform.scale;
    }
    transform.scale = piece.vanishScale * std::max(kMinVanishScale, 1.0f - (now - t));
  }
  for (Entity e : gone) scripts.DestroyEntity(e);
  return breaks;
}

}  // namespace qv::destruction
