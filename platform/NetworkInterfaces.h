#pragma once
// This machine's own IPv4 addresses, as its network interfaces list them (for finding games on
// the local network without asking a name service, which may resolve the host name to a
// loopback address only).
#include <cstdint>
#include <vector>

namespace qv::platform {

/// One IPv4 address of an interface that is up. Both numbers are in network byte order.
struct Ipv4Interface {
  std::uint32_t address = 0;
  /// The interface's broadcast address; 0 when it has none (a point-to-point link).
  std::uint32_t broadcast = 0;
};

/// Every IPv4 address of every interface that is up, loopback included, in the system's order.
/// Empty when the system cannot list them.
std::vector<Ipv4Interface> OwnIpv4Interfaces();

}  // namespace qv::platform
