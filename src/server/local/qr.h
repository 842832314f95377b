#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "server/context.h"
#include "server/http.h"

namespace tl::server {

// The pairing page of this build's web site (the link's part before "#").
[[nodiscard]] std::string_view PairPage();

// `s` escaped as a URL query component: ASCII letters, digits and "-", "_", ".", "~" stay,
// a space becomes "+", every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string QueryEscape(std::string_view s);

// The pairing link: PairPage(), "#", then c=<code>&f=<fingerprint>&h=<hostPort>&n=<name>,
// each key and value escaped by QueryEscape. `hostPort` is "address:port" (":port" when
// the computer has no LAN address).
[[nodiscard]] std::string PairLink(std::string_view hostPort, std::string_view code,
                                   std::string_view fingerprint, std::string_view name);

// The computer's LAN address for the pairing link: the first of LocalIPs when that
// callback gives any, else sys::PrimaryIP(); empty when there is none.
[[nodiscard]] std::string ip(const Context& ctx);
// The fingerprint of the computer's public key (16 base64url characters).
[[nodiscard]] std::string pairFingerprint(const Context& ctx);

// The pairing link as the page shows it at `now`, for LAN address `addr`: the book's
// current code (renewed when missing or run out), whose expiry goes to `codeExp` when given,
// the port and name of the configuration `cfg`.
[[nodiscard]] std::string CurrentPairLink(const Context& ctx, const std::string& addr,
                                          const config::File& cfg, const Time& now,
                                          Time* codeExp = nullptr);

// `text` as a QR code at error-correction level M, drawn as a `size` by `size` pixel
// grey-scale PNG with as much quiet zone as fits (up to 4 modules). Errors: the input is
// too long for a QR code, or the symbol does not fit `size` pixels.
[[nodiscard]] Result<std::string> QRPNG(std::string_view text, int size);

// GET /local/qr.png: the current pairing link as a 320 by 320 PNG.
void localQR(const Context& ctx, http::Request& req, http::Response& res);

}  // namespace tl::server
