#pragma once
// TCP on the loopback address for development tools that talk to a running game: a listener
// that only this machine can reach, and the clients it accepts. Every socket is non-blocking
// and close-on-exec, so no call waits and no child process inherits one.
#include <cstddef>

namespace qv::platform {

/// What a receive without waiting found.
enum class ReceiveResult {
  kData,            // bytes arrived
  kNothingWaiting,  // the peer is connected, nothing has arrived yet
  kClosed,          // the peer closed its end
  kFailed,          // reset or another error: the connection is unusable
};

/// What opening a listener did.
enum class ListenResult {
  kListening,
  kNoSocket,  // the system gave no socket at all
  kBusy,      // binding or listening on the port failed (another program holds it)
};

/// One socket descriptor, closed when the handle goes. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : descriptor_(descriptor) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool IsOpen() const { return descriptor_ >= 0; }
  /// The system's descriptor, -1 when closed.
  int Native() const { return descriptor_; }
  void Close();

  /// Reads at most `capacity` bytes without waiting; `received` holds the count after kData.
  ReceiveResult Receive(char* buffer, std::size_t capacity, std::size_t& received);

 private:
  int descriptor_ = -1;
};

/// Opens a TCP listener bound to 127.0.0.1:`port` and no other address, with SO_REUSEADDR (a
/// restarted game gets its port back at once) but never SO_REUSEPORT, so that a second program
/// asking for the same port is refused and learns it is busy.
ListenResult ListenOnLoopback(int port, int backlog, Socket& listener);

/// The next client waiting on `listener`, non-blocking and close-on-exec; a closed socket when
/// none is waiting (or the listener is closed).
Socket AcceptWaiting(Socket& listener);

}  // namespace qv::platform
