#include "scene/import/LiveLink.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "net/NetJson.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

/// The editor's Z-up frame turned into the engine's Y-up one: -90 degrees about X, so the
/// editor's (x, y, z) lands at (x, z, -y).
const glm::mat4& ZUpToYUp() {
  static const glm::mat4 c = glm::mat4_cast(glm::angleAxis(glm::radians(-90.0f), glm::vec3(1.0f, 0.0f, 0.0f)));
  return c;
}

bool FiniteNumber(const nlohmann::json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

/// The first `count` elements of an array as numbers; false when it is no array, is shorter,
/// or one of them is not a finite number.
template <std::size_t N>
bool Numbers(const nlohmann::json& value, std::array<float, N>& out) {
  if (!value.is_array() || value.size() < N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!FiniteNumber(value[i])) return false;
    out[i] = value[i].get<float>();
  }
  return true;
}

/// True when any number anywhere in the value is not finite. Such a value is a hostile or broken
/// line; positions and colours built from it would spread NaN through the frame.
bool HoldsNonFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (HoldsNonFinite(element)) return true;
    }
  }
  return false;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string Text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = Member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

/// The entity the editor means: its exact name, Blender's duplicate rule of Scene::FindEntity,
/// and a name the editor gave a duplicate suffix that the level does not have (Cube.001 for Cube).
Entity FindEdited(const Scene& scene, const std::string& name) {
  Entity entity = scene.FindEntity(name);
  if (IsNull(entity) && HasDuplicateSuffix(name))
    entity = scene.FindEntity(std::string_view(name).substr(0, name.size() - 4));
  return entity;
}

void ApplyTransform(const nlohmann::json& edit, Entity entity, Scene& scene, PhysicsWorld& physics, int& changes) {
  const nlohmann::json* matrix = Member(edit, "matrix");
  std::array<float, 16> m{};
  if (!matrix || matrix->size() != 16 || !Numbers(*matrix, m)) return;
  glm::mat4 editor;
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row) editor[column][row] = m[static_cast<std::size_t>(column * 4 + row)];
  // A light shines down its own -Z, which the importer already turned with the node: only the
  // placement changes frame, so its own rotation is kept relative to the Z-up frame.
  const glm::mat4& c = ZUpToYUp();
  const glm::mat4 world = scene.registry.AllOf<Light>(entity) ? c * editor : c * editor * glm::inverse(c);
  scene.SetWorldMatrix(entity, world);
  if (physics.HasBody(entity)) physics.SetBodyTransform(entity, glm::vec3(world[3]), RotationFromMatrix(world));
  ++changes;
}

void ApplyLight(const nlohmann::json& edit, Entity entity, Scene& scene, int& changes) {
  Light* light = scene.registry.TryGet<Light>(entity);
  if (!light) return;
  // A member of another kind counts as absent, as in every JSON a peer sends.
  std::array<float, 3> colour{};
  if (const auto* value = Member(edit, "color"); value && Numbers(*value, colour)) {
    light->color = glm::vec3(colour[0], colour[1], colour[2]);
  }
  // The editor's energy is in its own watts (suns: strength), which is what the level's lights
  // hold when exported with raw lighting units.
  if (const auto* value = Member(edit, "energy"); value && value->is_number()) light->intensity = value->get<float>();
  if (const auto* value = Member(edit, "angle"); value && value->is_number()) light->sunAngle = value->get<float>();
  std::array<float, 2> size{};
  if (const auto* value = Member(edit, "size"); value && Numbers(*value, size)) {
    light->areaWidth = size[0];
    light->areaHeight = size[1];
  }
  ++changes;
}

void ApplyVisible(const nlohmann::json& edit, Entity entity, Scene& scene, int& changes) {
  MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity);
  if (!renderer) return;
  if (const auto* value = Member(edit, "value"); value && value->is_boolean()) renderer->visible = value->get<bool>();
  ++changes;
}

}  // namespace

bool LiveLink::Start(int port) {
  switch (platform::ListenOnLoopback(port, /*backlog=*/1, listener_)) {
    case platform::ListenResult::kListening: Log(kLogInfo, "Live link listening on 127.0.0.1:%d", port); return true;
    case platform::ListenResult::kBusy:
      Log(kLogWarn, "Live link: port %d is busy (another engine running?) - live link disabled", port);
      return false;
    case platform::ListenResult::kNoSocket: break;
  }
  return false;
}

void LiveLink::Disconnect() {
  client_.Close();
  buffer_.clear();
}

int LiveLink::Poll(Scene& scene, PhysicsWorld& physics) {
  if (!listener_.IsOpen()) return 0;
  if (!client_.IsOpen()) {
    client_ = platform::AcceptWaiting(listener_);
    if (!client_.IsOpen()) return 0;
    buffer_.clear();
    buffer_.reserve(kMaxBufferBytes);
    Log(kLogInfo, "Live link: Blender connected");
  }
  int changes = 0;
  bool closed = false;
  std::size_t readThisPoll = 0;
  while (readThisPoll < kMaxBytesPerPoll) {
    const std::size_t room =
        std::min({kReceiveChunk, kMaxBufferBytes - buffer_.size(), kMaxBytesPerPoll - readThisPoll});
    if (room == 0) {
      // The buffer is full: apply what is complete to make room (or drop a client whose line
      // alone fills it).
      if (!ApplyLines(scene, physics, changes)) return changes;
      continue;
    }
    const std::size_t held = buffer_.size();
    buffer_.resize(held + room);
    std::size_t received = 0;
    const platform::ReceiveResult result = client_.Receive(buffer_.data() + held, room, received);
    buffer_.resize(held + received);
    if (result == platform::ReceiveResult::kData) {
      readThisPoll += received;
      continue;
    }
    closed = result != platform::ReceiveResult::kNothingWaiting;
    break;
  }
  // What arrived before the editor closed its end is still applied.
  if (!ApplyLines(scene, physics, changes)) return changes;
  if (closed) {
    Disconnect();
    Log(kLogInfo, "Live link: Blender disconnected");
  }
  return changes;
}

bool LiveLink::ApplyLines(Scene& scene, PhysicsWorld& physics, int& changes) {
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(buffer_.data() + start, end - start);
    if (line.size() > kMaxLineBytes) {
      Log(kLogWarn, "Live link: a line longer than %zu bytes - disconnected the client", kMaxLineBytes);
      Disconnect();
      return false;
    }
    if (LooksLikeHttp(line)) {
      // A web page reached the port through the browser: nothing of its request is applied.
      Log(kLogWarn, "Live link: a client spoke HTTP - disconnected it");
      Disconnect();
      return false;
    }
    Apply(line, scene, physics, changes);
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxLineBytes) {
    Log(kLogWarn, "Live link: a line longer than %zu bytes - disconnected the client", kMaxLineBytes);
    Disconnect();
    return false;
  }
  return true;
}

bool LiveLink::LooksLikeHttp(std::string_view line) {
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",   "PUT ",   "HEAD ",
                                                  "OPTIONS ", "DELETE ", "PATCH ", "CONNECT "};
  for (std::string_view method : kMethods) {
    if (line.substr(0, method.size()) == method) return true;
  }
  return line.find(" HTTP/1.") != std::string_view::npos;
}

void LiveLink::Apply(std::string_view line, Scene& scene, PhysicsWorld& physics, int& changes) {
  const nlohmann::json edit = net::ParseJson(line);
  if (!edit.is_object() || HoldsNonFinite(edit)) return;
  const std::string op = Text(edit, "op");
  const Entity entity = FindEdited(scene, Text(edit, "name"));
  if (IsNull(entity)) return;
  if (op == "transform") {
    ApplyTransform(edit, entity, scene, physics, changes);
  } else if (op == "light") {
    ApplyLight(edit, entity, scene, changes);
  } else if (op == "visible") {
    ApplyVisible(edit, entity, scene, changes);
  }
}

}  // namespace qv
