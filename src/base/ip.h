#pragma once

#include <string_view>

// Classes of IP addresses, decided from the address text alone.
namespace tl::ip {

// Whether `addr` is a dotted IPv4 address (four decimal numbers 0-255, no leading zeros,
// nothing around it) in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16: an address the pairing
// link may name. Loopback, link-local (169.254.0.0/16), the shared range 100.64.0.0/10, IPv6 and
// anything that is no address are not.
[[nodiscard]] bool IsPrivateV4(std::string_view addr);

// Whether `host`, an IP address text without brackets or port, is on a local network, the
// peers the phone service admits: IPv4 in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 127.0.0.0/8, 169.254.0.0/16 or 100.64.0.0/10; IPv6 loopback (::1), unique local (fc00::/7),
// link-local (fe80::/10), or an IPv4-mapped address (::ffff:a.b.c.d) of one of those IPv4
// ranges. A name, an address with a zone ("%en0") and anything that is no address are not.
[[nodiscard]] bool IsLocalNetwork(std::string_view host);

}  // namespace tl::ip
