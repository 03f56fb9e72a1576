#pragma once
// Remote state arrives 20 to 30 times a second, unreliably and with jitter. A NetPlayback keeps
// the last samples of one remote player or object and plays them back 0.1 s behind the newest,
// on the sender's own clock, so no clock synchronisation between peers is needed.
#include <array>
#include <cstddef>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <vector>

namespace qv {

/// One received state.
struct NetSample {
  /// The sender's network clock when it sent the state, seconds. Carried as f32 on the wire.
  double time = 0.0;
  glm::vec3 position{0.0f};                    // metres, engine frame (world position for objects)
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // an object's world rotation; identity for players
  float speed = 0.0f;                          // a player's horizontal speed, m/s
  bool grounded = true;                        // a player's grounded flag
  bool visible = true;                         // an object's visible flag
  float yaw = 0.0f;                            // a player's heading, degrees
  float aim = 0.0f;                            // a player's aim amount 0..1
  float aimPitch = 0.0f;                       // degrees
  bool crouching = false;
};

class NetPlayback {
 public:
  /// Samples held at most; a burst keeps the newest.
  static constexpr std::size_t kMaxSamples = 32;
  /// How far (s) playback runs behind the newest sample.
  static constexpr double kDelay = 0.1;
  /// A playback clock further than this (s) from its target jumps to it.
  static constexpr double kSnap = 0.25;

  /// Keeps a sample newer than every held one; drops it otherwise (late, repeated, reordered).
  void Push(const NetSample& sample);
  /// Advances the playback clock by `dt` and writes the state at that time; false (out
  /// untouched) only when nothing is held.
  bool Sample(float dt, NetSample& out);
  void Clear();

  bool Empty() const { return count_ == 0; }
  std::size_t Size() const { return count_; }
  double Clock() const { return clock_; }
  /// The i-th held sample, oldest first; i below Size().
  const NetSample& At(std::size_t i) const { return Data()[(head_ + i) & (Capacity() - 1)]; }

 private:
  /// Samples held without a separate block: a steady stream at 20 a second with the 0.1 s
  /// delay keeps about three, and ten thousand objects' buffers are walked every frame.
  static constexpr std::size_t kInlineSamples = 4;
  static_assert((kInlineSamples & (kInlineSamples - 1)) == 0 && (kMaxSamples & (kMaxSamples - 1)) == 0,
                "ring sizes are powers of two");

  const NetSample* Data() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  NetSample* Data() { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  std::size_t Capacity() const { return spilled_.empty() ? kInlineSamples : kMaxSamples; }
  NetSample& Slot(std::size_t i) { return Data()[(head_ + i) & (Capacity() - 1)]; }

  // A ring, oldest at head_: inline first, moved to kMaxSamples on the heap when a burst
  // needs more room, and kept there.
  std::array<NetSample, kInlineSamples> inline_{};
  std::vector<NetSample> spilled_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double clock_ = 0.0;
};

/// Shorter-arc spherical interpolation of unit quaternions; a plain component mix (not
/// renormalised) when they are nearly equal.
glm::quat NetSlerp(const glm::quat& a, glm::quat b, float t);

}  // namespace qv
