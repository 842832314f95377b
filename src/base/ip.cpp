#include "base/ip.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <optional>

namespace tl::ip {

namespace {

constexpr uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

bool inV4(uint32_t addr, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// One parser for every class, so no text is an address to one check and not to another.
std::optional<uint32_t> parseV4(std::string_view text) {
  auto a = boost::urls::parse_ipv4_address(boost::core::string_view(text.data(), text.size()));
  if (!a) return std::nullopt;
  return a->to_uint();
}

bool privateV4(uint32_t x) {
  return inV4(x, v4(10, 0, 0, 0), 8) || inV4(x, v4(172, 16, 0, 0), 12) ||
         inV4(x, v4(192, 168, 0, 0), 16);
}

bool localV4(uint32_t x) {
  return privateV4(x) || inV4(x, v4(127, 0, 0, 0), 8) || inV4(x, v4(169, 254, 0, 0), 16) ||
         inV4(x, v4(100, 64, 0, 0), 10);
}

}  // namespace

bool IsPrivateV4(std::string_view addr) {
  std::optional<uint32_t> x = parseV4(addr);
  return x && privateV4(*x);
}

bool IsLocalNetwork(std::string_view host) {
  if (std::optional<uint32_t> x = parseV4(host)) return localV4(*x);
  auto a = boost::urls::parse_ipv6_address(boost::core::string_view(host.data(), host.size()));
  if (!a) return false;
  auto b = a->to_bytes();
  if (a->is_loopback()) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return a->is_v4_mapped() && localV4(v4(b[12], b[13], b[14], b[15]));
}

}  // namespace tl::ip
