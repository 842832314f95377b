#include "pair/error_code.h"

#include <string>

namespace tl::pair {

const std::error_category& ErrorCategory() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "pair"; }
    std::string message(int c) const override {
      switch (static_cast<ErrorCode>(c)) {
        case ErrorCode::kMalformed: return "missing or malformed auth headers";
        case ErrorCode::kBadSignature: return "bad signature";
        case ErrorCode::kReplay: return "replayed or out-of-order request";
        case ErrorCode::kClock: return "phone clock too far from the PC clock";
        case ErrorCode::kBadPhoneKey: return "bad phone key";
        case ErrorCode::kNoSuchRequest: return "no such request";
        case ErrorCode::kNotPending: return "request is not pending";
        case ErrorCode::kBadSharedKey: return "stored key does not decode";
        case ErrorCode::kListFull: return "too many pairing requests waiting";
        case ErrorCode::kStopped: return "the phone stopped waiting";
      }
      return "unknown pairing error";
    }
  };
  static const Category category;
  return category;
}

}  // namespace tl::pair
