/*
 * Replaces and copies the offer under mu_, so callers hold no reference into it.
 */
#include "server/offer.h"

namespace tl::server {

void UpdateOffer::Set(std::optional<update::Manifest> m) {
  MutexLock lock(mu_);
  offer_ = std::move(m);
}

std::optional<update::Manifest> UpdateOffer::Get() const {
  MutexLock lock(mu_);
  return offer_;
}

}  // namespace tl::server
