#include "platform/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qv::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

ReceiveResult Socket::Receive(char* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  if (descriptor_ < 0) return ReceiveResult::kFailed;
  for (;;) {
    const ssize_t n = ::recv(descriptor_, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return ReceiveResult::kData;
    }
    if (n == 0) return ReceiveResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::kNothingWaiting;
    return ReceiveResult::kFailed;
  }
}

ListenResult ListenOnLoopback(int port, int backlog, Socket& listener) {
  listener.Close();
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) return ListenResult::kNoSocket;
  // Only SO_REUSEADDR: it lets a restarted game bind past its old connections in TIME_WAIT,
  // while a live listener on the port still refuses the bind.
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 || ::setsockopt(s.Native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.Native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.Native(), backlog) != 0) {
    return ListenResult::kBusy;
  }
  listener = std::move(s);
  return ListenResult::kListening;
}

Socket AcceptWaiting(Socket& listener) {
  if (!listener.IsOpen()) return Socket();
  for (;;) {
    const int client = ::accept4(listener.Native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) return Socket(client);
    // A client that gave up before it was accepted is not this call's business: report none.
    if (errno != EINTR) return Socket();
  }
}

}  // namespace qv::platform
