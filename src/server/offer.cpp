#include "server/offer.h"

#include <mutex>

namespace tl::server {

void UpdateOffer::Set(std::optional<update::Manifest> m) {
  std::lock_guard lock(mu_);
  offer_ = std::move(m);
}

std::optional<update::Manifest> UpdateOffer::Get() const {
  std::lock_guard lock(mu_);
  return offer_;
}

}  // namespace tl::server
