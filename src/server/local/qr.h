#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "server/http.h"
#include "server/server.h"

namespace tl::server {

// The pairing page of this build's web site (the link's part before "#").
[[nodiscard]] std::string_view PairPage();

// `s` escaped as a URL query component: ASCII letters, digits and "-", "_", ".", "~" stay,
// a space becomes "+", every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string queryEscape(std::string_view s);

// The pairing link: PairPage(), "#", then c=<code>&f=<fingerprint>&h=<hostPort>&n=<name>,
// each key and value escaped by queryEscape. `hostPort` is "address:port" (":port" when
// the computer has no LAN address).
[[nodiscard]] std::string PairLink(std::string_view hostPort, std::string_view code,
                                   std::string_view fingerprint, std::string_view name);

// Whether `addr` is a dotted IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
[[nodiscard]] bool isPrivateV4(const std::string& addr);

// One network interface as the system lists it.
struct Interface {
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // IPv4 addresses as dotted texts (others left out)
};
// The private IPv4 addresses of the interfaces that are up and not loopback, in order.
[[nodiscard]] std::vector<std::string> privateAddrs(const std::vector<Interface>& ifaces);
// The system's interfaces, in the order it lists them.
[[nodiscard]] std::vector<Interface> Interfaces();
// The private IPv4 addresses of this computer's interfaces that are up and not loopback.
[[nodiscard]] std::vector<std::string> AllIPs();

// The local address of the default route (none when there is no IPv4 route), found by
// connecting a UDP socket to 192.0.2.1:9, which sends nothing.
[[nodiscard]] std::optional<std::string> routeAddr();
// `route` when it is private, else the first of `all`, else empty.
[[nodiscard]] std::string choosePrimary(const std::optional<std::string>& route,
                                        const std::vector<std::string>& all);
// The address of the default route when it is private, else the first of AllIPs, else "".
[[nodiscard]] std::string PrimaryIP();

// The computer's LAN address for the pairing link: the first of LocalIPs when that
// callback gives any, else PrimaryIP(); empty when there is none.
[[nodiscard]] std::string ip(const Server& s);
// The fingerprint of the computer's public key (16 base64url characters).
[[nodiscard]] std::string pairFingerprint(const Server& s);

// The pairing link as the page shows it at `now`, for LAN address `addr`: the book's
// current code (renewed when missing or run out), whose expiry goes to `codeExp` when given,
// the port and name of the configuration `cfg`.
[[nodiscard]] std::string currentPairLink(Server& s, const std::string& addr,
                                          const config::File& cfg, const Time& now,
                                          Time* codeExp = nullptr);

// `text` as a QR code at error-correction level M, drawn as a `size` by `size` pixel
// grey-scale PNG with as much quiet zone as fits (up to 4 modules). Errors: the input is
// too long for a QR code, or the symbol does not fit `size` pixels.
[[nodiscard]] Result<std::string> QRPNG(std::string_view text, int size);

// GET /local/qr.png: the current pairing link as a 320 by 320 PNG.
void localQR(Server& s, http::Request& req, http::Response& res);

}  // namespace tl::server
