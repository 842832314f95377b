#pragma once

#include <string>
#include <string_view>

#include "base/words.h"
#include "server/http.h"
#include "server/server.h"

namespace tl::server {

// The port of the local control service.
inline constexpr int kLocalPort = 8791;

// The local control service's handler for a listener on 127.0.0.1:`port`: the host check,
// then the router, with every /local/ route behind the key guard.
[[nodiscard]] http::Handler Local(Server& s, int port);

// The same Host check and key guard, decided from the headers before any body is read, for
// `http::Limits::headerCheck` of the listener `Local` serves.
[[nodiscard]] http::HeaderCheck LocalHeaders(const Server& s, int port);

// Whether `origin`, an Origin header's value, is a page on this computer's loopback service:
// exactly "http://", the host 127.0.0.1 or localhost, and an optional port of 1-65535, with
// nothing before the host or after the port.
[[nodiscard]] bool loopbackOrigin(std::string_view origin);

// The control page, as built into the program (written in the Mac wording).
[[nodiscard]] std::string_view page();
// The control page as served by the build whose platform word is `platform` ("Mac" or "PC")
// and whose words are `words`: both are set on the document's root element, so the page
// starts in that build's wording, with or without a state answer.
[[nodiscard]] std::string PageFor(std::string_view platform, const Words& words = kWords);

}  // namespace tl::server
