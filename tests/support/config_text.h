#pragma once

#include <string>
#include <string_view>

namespace tl::testing {

// config.json exactly as the program writes a file with the default settings, no phones, no
// usage and no pings: what a first start leaves. `port` 0 is left out, as the file does.
inline std::string DefaultConfigText(std::string_view installId, std::string_view secret,
                                     std::string_view pcKey, std::string_view createdAt, int port) {
  std::string portLine = port == 0 ? std::string() : ",\n    \"port\": " + std::to_string(port);
  return R"({
  "version": 1,
  "installId": ")" +
         std::string(installId) + R"(",
  "secret": ")" +
         std::string(secret) + R"(",
  "pcKey": ")" +
         std::string(pcKey) + R"(",
  "createdAt": ")" +
         std::string(createdAt) + R"(",
  "settings": {
    "startWithWindows": true,
    "keyDelayMs": 0,
    "typeAsKeys": true,
    "paused": false,
    "usageCounts": true,
    "sound": false,
    "showToast": true)" +
         portLine + R"(
  },
  "phones": null,
  "usage": {
    "day": "",
    "scans": 0,
    "total": 0
  },
  "onboarded": false,
  "lastUpdateCheck": "0001-01-01T00:00:00Z"
})";
}

}  // namespace tl::testing
