#pragma once

#include <system_error>

namespace tl::pair {

// The identities of the pairing module's errors that callers tell apart (Error::code).
enum class ErrorCode {
  kMalformed = 1,  // a signed request's headers are missing or malformed
  kBadSignature,   // its signature does not verify
  kReplay,         // its request time is not newer than the last one
  kClock,          // its request time is too far from the computer's clock
  kBadPhoneKey,    // a phone's public key is not a P-256 point
  kNoSuchRequest,  // no pairing request has the ID
  kNotPending,     // the pairing request was already decided or has expired
  kBadSharedKey,   // a paired phone's stored key does not decode
  kListFull,       // the pending list is full; a new request is turned away
  kStopped,        // the phone stopped asking for its request's status
};

// The category of these codes, named "pair".
[[nodiscard]] const std::error_category& ErrorCategory();
[[nodiscard]] inline std::error_code make_error_code(ErrorCode e) {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace tl::pair

template <>
struct std::is_error_code_enum<tl::pair::ErrorCode> : std::true_type {};
