#pragma once

#include "server/http.h"
#include "server/server.h"

namespace tl::server {

// The port of the local control service.
inline constexpr int kLocalPort = 8791;

// The local control service's handler for a listener on 127.0.0.1:`port`: the host check,
// then the router, with every /local/ route behind the key guard.
[[nodiscard]] http::Handler Local(Server& s, int port);

// Wraps one /local/ API handler in the key guard (access key, then Origin).
[[nodiscard]] http::Handler local(const Server& s, http::Handler h);

// The control page, as built into the program.
[[nodiscard]] std::string_view page();

}  // namespace tl::server
