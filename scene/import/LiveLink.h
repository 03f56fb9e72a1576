#pragma once
// The live link: while a level runs in development, an editor add-on connects to a local TCP
// port and sends edits of the open scene, one JSON object per line, which land on the entity of
// the same name at once. The link is one-way: the game never answers.
//
// Wire format (UTF-8, each object ended by "\n"; a "\r" before it is harmless):
//   {"op": "transform", "name": N, "matrix": [16 numbers, column by column, Z-up world matrix]}
//   {"op": "light", "name": N, "color": [r, g, b], "energy": W, "angle": rad, "size": [w, h]}
//   {"op": "visible", "name": N, "value": bool}
//
// Any local program, and any web page through the browser, can reach a loopback port, so the
// link trusts nothing it reads: a client that speaks HTTP is dropped before any of its request
// is applied, buffers and lines are bounded, one poll reads a bounded amount, and a line that is
// not plain well-formed data is ignored.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/LoopbackSocket.h"

namespace qv {

class Scene;
class PhysicsWorld;

class LiveLink {
 public:
  static constexpr int kDefaultPort = 47777;
  /// Bytes taken from the socket by one receive.
  static constexpr std::size_t kReceiveChunk = 64 * 1024;
  /// Longest line (bytes, line feed excluded); a longer one drops its client.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  /// Most bytes held for lines not yet applied.
  static constexpr std::size_t kMaxBufferBytes = 1024 * 1024;
  /// Most bytes read in one poll; the rest waits in the system for the next frame, so a client
  /// that floods the port cannot hold a frame.
  static constexpr std::size_t kMaxBytesPerPoll = 4 * 1024 * 1024;

  LiveLink() = default;
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  /// Listens on 127.0.0.1:`port` (only there) with room for one waiting client. Logs "Live link
  /// listening on 127.0.0.1:%d", or the warning "Live link: port %d is busy (another engine
  /// running?) - live link disabled" and false; false without a message when the system gives
  /// no socket.
  bool Start(int port = kDefaultPort);
  bool Listening() const { return listener_.IsOpen(); }
  bool Connected() const { return client_.IsOpen(); }

  /// Accepts a waiting client when none is connected, reads what arrived (without waiting) and
  /// applies every complete line in order. Returns the number of changes applied; the caller
  /// refreshes world transforms once when it is above 0. Main thread only.
  int Poll(Scene& scene, PhysicsWorld& physics);

  /// Applies one line (without its line feed); counts into `changes` what it changed. A line
  /// that is not a JSON object, names no entity, has an unknown op, a malformed or non-finite
  /// value, or names a component the entity lacks changes nothing.
  static void Apply(std::string_view line, Scene& scene, PhysicsWorld& physics, int& changes);

  /// True for a line that starts like an HTTP request or carries an HTTP version: a browser's
  /// request line, which comes before anything a page could smuggle in its body.
  static bool LooksLikeHttp(std::string_view line);

 private:
  void Disconnect();
  /// Applies the complete lines of the buffer and keeps the unfinished rest; false when the
  /// client was dropped for what it sent.
  bool ApplyLines(Scene& scene, PhysicsWorld& physics, int& changes);

  platform::Socket listener_;
  platform::Socket client_;
  std::string buffer_;
};

}  // namespace qv
