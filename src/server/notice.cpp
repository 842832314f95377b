/*
 * Keeps one pending notice under noticeMu_; a second taker gets an empty string.
 */
#include <utility>

#include "server/pairing.h"

namespace tl::server {

void Pairing::setNotice(std::string text) {
  MutexLock lock(noticeMu_);
  notice_ = std::move(text);
}

std::string Pairing::TakeNotice() {
  MutexLock lock(noticeMu_);
  return std::exchange(notice_, std::string());
}

}  // namespace tl::server
