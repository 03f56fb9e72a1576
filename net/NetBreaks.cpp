// Breaks of replicated objects. The host alone breaks them: a client sends it a "break" request
// and breaks its own copy only when the host's "obj" event says so, so every peer sees one
// break. Whatever a peer sends is checked before it can reach the simulation.
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/core/Json.h"
#include "net/NetImpl.h"
#include "net/NetRead.h"
#include "net/NetMessageType.h"
#include "scene/GameplayComponents.h"
#include "scene/Scene.h"

namespace qv {
namespace {

/// Entities examined from an object event's entity up its parents.
constexpr int kMaxObjectEventDepth = 64;

/// A point of exactly three numbers that are finite as floats.
bool ReadPoint(const nlohmann::json* value, glm::vec3& point) {
  if (!value || !value->is_array() || value->size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json& v = (*value)[i];
    if (!v.is_number()) return false;
    point[i] = static_cast<float>(v.get<double>());
    if (!std::isfinite(point[i])) return false;
  }
  return true;
}

nlohmann::json PointJson(const glm::vec3& p) { return nlohmann::json::array({p.x, p.y, p.z}); }

}  // namespace

void Net::SendObjectEvent(Entity entity, const nlohmann::json& event) {
  Impl& s = *impl_;
  if (!s.isHost || !s.scene) return;
  const Registry& registry = s.scene->registry;
  for (int depth = 0; depth < kMaxObjectEventDepth; ++depth) {
    if (!registry.Valid(entity)) return;
    if (const auto* replicated = registry.TryGet<Replicated>(entity); replicated && replicated->networkId != 0) {
      s.Broadcast({{"t", net::WireName(net::MessageType::kObj)},
                   {"id", replicated->networkId},
                   {"ev", event},
                   {"level", s.levelSequence}},
                  0);
      return;
    }
    const Parent* parent = registry.TryGet<Parent>(entity);
    if (!parent) return;
    entity = parent->entity;
  }
}

void Net::ReplicateBreak(Entity entity, const glm::vec3& point, float force) {
  if (!impl_->isHost) return;
  SendObjectEvent(entity, {{"break", PointJson(point)}, {"force", force}});
}

void Net::RequestBreak(Entity entity, const glm::vec3& point, float force) {
  Impl& s = *impl_;
  if (s.isHost || !s.serverPeer || !s.scene || !s.scene->registry.Valid(entity)) return;
  const auto* replicated = s.scene->registry.TryGet<Replicated>(entity);
  if (!replicated || replicated->networkId == 0) return;
  s.SendTo(s.serverPeer, {{"t", net::WireName(net::MessageType::kBreak)},
                          {"id", replicated->networkId},
                          {"p", PointJson(point)},
                          {"force", force}});
}

std::vector<BreakRequest> Net::TakeBreaks() { return std::exchange(impl_->breaks, {}); }

void Net::Impl::HandleBreakRequest(const nlohmann::json& message) {
  if (!scene) return;
  const auto it = netIds.find(net::ReadUint32(message, "id", 0));
  if (it == netIds.end()) return;
  // A client may ask only for what it could have hit: a live replicated object that can still
  // break, at a real point and with a real force.
  const Entity entity = it->second;
  const Registry& registry = scene->registry;
  if (!registry.Valid(entity) || !registry.AllOf<Replicated>(entity)) return;
  const Breakable* breakable = registry.TryGet<Breakable>(entity);
  if (!breakable || breakable->broken) return;
  glm::vec3 point;
  if (!ReadPoint(json::Member(message, "p"), point)) return;
  const auto force = static_cast<float>(json::ReadNumber(message, "force", kDefaultBreakForce));
  if (!std::isfinite(force) || force < 0.0f) return;
  // One break per object per tick, however many requests came.
  for (const BreakRequest& queued : breaks) {
    if (queued.entity == entity) return;
  }
  breaks.push_back({entity, point, force});
}

void Net::Impl::HandleObjectEvent(const nlohmann::json& message) {
  if (!scene || net::ReadUint32(message, "level", 0) != hostLevelSequence) return;
  const auto it = netIds.find(net::ReadUint32(message, "id", 0));
  if (it == netIds.end() || !scene->registry.Valid(it->second)) return;
  const nlohmann::json* event = json::Member(message, "ev");
  if (!event || !event->is_object()) return;
  // The first member present decides what the event is.
  const Entity entity = it->second;
  if (const auto* clip = json::Member(*event, "anim")) {
    AnimationPlayParams params;
    params.loop = json::ReadBool(*event, "loop", false);
    params.speed = static_cast<float>(json::ReadNumber(*event, "speed", 1.0));
    params.fadeTime = static_cast<float>(json::ReadNumber(*event, "fade", 0.0));
    if (clip->is_string()) scene->PlayAnimation(clip->get<std::string>(), params, entity);
  } else if (event->contains("break")) {
    glm::vec3 point;
    if (!ReadPoint(json::Member(*event, "break"), point)) return;
    auto force = static_cast<float>(json::ReadNumber(*event, "force", kDefaultBreakForce));
    if (!std::isfinite(force)) force = kDefaultBreakForce;
    breaks.push_back({entity, point, force});
  } else if (const auto* clip = json::Member(*event, "stop")) {
    const auto fade = static_cast<float>(json::ReadNumber(*event, "fade", 0.0));
    if (clip->is_string()) scene->StopAnimation(clip->get<std::string>(), fade, entity);
  } else if (event->contains("auto")) {
    SetAutomaticAnimation(entity, json::ReadBool(*event, "auto", true));
  }
}

void Net::Impl::SetAutomaticAnimation(Entity root, bool automatic) {
  Registry& registry = scene->registry;
  // The object and everything below it, through Parent links.
  std::vector<Entity> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {  // each entity enters once, so a cycle ends
    for (Entity e : registry.View<Parent>()) {
      if (registry.Get<Parent>(e).entity == tree[i] && std::find(tree.begin(), tree.end(), e) == tree.end())
        tree.push_back(e);
    }
  }
  for (Entity e : tree) {
    if (auto* animation = registry.TryGet<CharacterAnimation>(e)) {
      animation->automatic = automatic;
      animation->currentClip.clear();
    }
  }
}

}  // namespace qv
