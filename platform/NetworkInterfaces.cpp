/*
 * Copies the IPv4 addresses of interfaces that are up, loopback included, out of the system's
 * list, in network byte order.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace qv::platform {

std::vector<Ipv4Interface> OwnIpv4Interfaces() {
  std::vector<Ipv4Interface> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (const ifaddrs* it = all; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    Ipv4Interface entry;
    entry.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    // The broadcast pointer shares storage with a point-to-point link's peer address; the flag
    // tells which it is.
    if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr && it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr)->sin_addr.s_addr;
    }
    list.push_back(entry);
  }
  freeifaddrs(all);
  return list;
}

}  // namespace qv::platform
