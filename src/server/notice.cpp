#include <mutex>
#include <utility>

#include "server/pairing.h"

namespace tl::server {

void Pairing::setNotice(std::string text) {
  std::lock_guard lock(noticeMu_);
  notice_ = std::move(text);
}

std::string Pairing::TakeNotice() {
  std::lock_guard lock(noticeMu_);
  return std::exchange(notice_, std::string());
}

}  // namespace tl::server
