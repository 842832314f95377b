#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::update {

// The update manifest, the small JSON document at the manifest address.
struct Manifest {
  std::string Version;  // "version": offered version, "1.0.3" or "v1.1"
  std::string URL;      // "url": download address the browser opens
  std::string SHA256;   // "sha256": digest of the download, 64 hex digits (form checked only)
  std::string Notes;    // "notes": short text about the release; may be empty
  bool operator==(const Manifest&) const = default;
};

// The manifest address of this build (https, on the maker's web site).
[[nodiscard]] const std::string& ManifestURL();
// The five host names an update may be downloaded from, matched byte for byte.
[[nodiscard]] const std::vector<std::string>& AllowedHosts();

// The most body bytes Check reads; a longer body is cut off there and fails to decode.
inline constexpr size_t kMaxManifestBytes = 65536;
// Overall time limit of one check; the caller's deadline may end it sooner.
inline constexpr std::chrono::seconds kCheckLimit{20};

// Fetches the manifest from `manifestURL` (GET, redirects followed, User-Agent
// "TallowinPC/<version>") and gives it when it is valid and announces a version newer
// than `version`, the running program's version; none when it is not newer. Ends at
// `deadline` or after kCheckLimit, whichever comes first. Errors: the transport's own
// text, "update check: HTTP <code>" for any status but 200, "invalid json" or
// "bad manifest" when the body does not decode, or Valid's error.
[[nodiscard]] Result<std::optional<Manifest>> Check(std::chrono::steady_clock::time_point deadline,
                                                    std::string_view version,
                                                    const std::string& manifestURL = ManifestURL());

// Reads a manifest body: the first JSON value of `text` (whatever follows it is ignored),
// an object (or null) whose string members "version", "url", "sha256" and "notes" are
// matched without regard to case; absent or null members stay empty. Errors: "invalid json"
// when no JSON value starts the text, "bad manifest" when it is neither object nor null or
// a member is not a string. The fields are not checked: that is Valid's job.
[[nodiscard]] Result<Manifest> DecodeManifest(std::string_view text);

// Checks `m`, the first failure winning: "update url must be https" (the URL does not
// parse or its scheme is not https in any case), "update host not allowed: <host>" (the
// host without its port is not one of `hosts`), "bad sha256" (not 64 hex digits),
// "bad version" (Version reads as 0.0.0). Notes are not examined.
[[nodiscard]] Result<void> Valid(const Manifest& m,
                                 const std::vector<std::string>& hosts = AllowedHosts());

// The three numbers (major, minor, patch) of a version text: a leading lower-case "v" is
// dropped, the rest split at full stops into at most three pieces (the third keeps any
// further stops), each piece trimmed and read as a decimal integer with optional sign;
// a piece that is no integer, or is missing, counts as 0. "1.2.3.4" gives 1, 2, 0.
[[nodiscard]] std::array<int64_t, 3> parts(std::string_view version);

// Whether version `a` is strictly newer than `b`, comparing parts major first.
[[nodiscard]] bool Newer(std::string_view a, std::string_view b);

}  // namespace tl::update
