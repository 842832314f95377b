#include <mutex>

#include "server/server.h"

namespace tl::server {

void Server::setNotice(std::string text) {
  std::lock_guard lock(mu);
  notice = std::move(text);
}

void Server::SetUpdate(std::optional<update::Manifest> m) {
  std::lock_guard lock(mu);
  upd = std::move(m);
}

std::optional<update::Manifest> Server::Update() {
  std::lock_guard lock(mu);
  return upd;
}

}  // namespace tl::server
