#pragma once

#include <optional>

#include "base/mutex.h"

#include "update/update.h"

namespace tl::server {

// The newer version found by the last successful update check, which the page offers.
// Written by the update task and read by the page's threads, under its own lock.
class UpdateOffer {
 public:
  // Stores the offer (none: up to date).
  void Set(std::optional<update::Manifest> m);
  // The stored offer, or none.
  [[nodiscard]] std::optional<update::Manifest> Get() const;

 private:
  mutable Mutex mu_;
  std::optional<update::Manifest> offer_ GUARDED_BY(mu_);
};

}  // namespace tl::server
