#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// The computer's network interfaces and the LAN address chosen from them for the pairing
// link. The system calls are Interfaces and RouteAddr; the choice itself is pure
// (PrivateAddrs, ChoosePrimary), so it is tested with made-up interfaces.
namespace tl::sys {

// One network interface as the system lists it.
struct Interface {
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addrs;  // its IPv4 addresses as dotted texts (others left out)
  bool operator==(const Interface&) const = default;
};

// The system's interfaces in the order it lists them, each once, with its addresses in
// the system's order. Error: "getifaddrs: <errno text>".
[[nodiscard]] Result<std::vector<Interface>> Interfaces();

// The private IPv4 addresses (ip::IsPrivateV4) of the interfaces in `ifaces` that are up
// and not loopback, in order.
[[nodiscard]] std::vector<std::string> PrivateAddrs(const std::vector<Interface>& ifaces);

// The private IPv4 addresses of this computer's interfaces that are up and not loopback.
// Empty when there are none, and when the system will not list its interfaces: the pairing
// link then goes without an address, which the page shows as an unknown network.
[[nodiscard]] std::vector<std::string> AllIPs();

// The local address of the default IPv4 route, found by connecting a UDP socket to
// 192.0.2.1:9, which sends nothing; none when there is no IPv4 route.
[[nodiscard]] std::optional<std::string> RouteAddr();

// `route` when it is a private IPv4 address, else the first of `all`, else "".
[[nodiscard]] std::string ChoosePrimary(const std::optional<std::string>& route,
                                        const std::vector<std::string>& all);

// The address of the default route when it is private, else the first of AllIPs, else "".
// AllIPs is asked only when the route does not decide.
[[nodiscard]] std::string PrimaryIP();

}  // namespace tl::sys
