#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tl::config {

// The user's settings, member order as written to config.json.
struct Settings {
  bool StartWithWindows = true;  // start at login (the login item on this build)
  int KeyDelayMs = 0;            // pause between typed keys, ms
  bool Paused = false;           // scans are not typed while set
  bool UsageCounts = true;       // anonymous usage counts allowed
  bool Sound = false;            // kept in the file, not acted on
  bool ShowToast = true;         // kept in the file, not acted on
  int Port = 8790;               // phone-facing TCP port; "port" left out when 0
  std::string PCName;            // name shown to phones; "pcName" left out when empty
};

// One paired phone.
struct Phone {
  std::string ID;      // 32 lower-case hex digits, as the phone sent it
  std::string Name;    // display name
  std::string Key;     // shared key, base64url of 32 bytes
  Time PairedAt;       // UTC
  Time LastSeen;       // UTC; zero time until the first accepted signed request
  int64_t LastTime = 0;  // request time (ms) of the last accepted signed request
  int64_t Scans = 0;     // scans typed from this phone
};

// Scan counters.
struct Usage {
  std::string Day;  // local date "YYYY-MM-DD" the day count belongs to
  int64_t Scans = 0;  // scans typed on Day
  int64_t Total = 0;  // scans typed since the file was created
};

// The whole of config.json.
struct File {
  int Version = 1;
  std::string InstallID;  // 32 hex digits; empty means "not set up"
  std::string Secret;     // 64 hex digits
  std::string PCKey;      // base64url P-256 private scalar; empty until the first start
  Time CreatedAt;         // UTC
  Settings settings;
  std::vector<Phone> Phones;        // pairing order; written as null when empty
  Usage usage;
  std::vector<std::string> Pinged;  // usage counts already sent; left out when empty
  bool Onboarded = false;
  Time LastUpdate;  // "lastUpdateCheck"; never set by this build
};

// Encodes a File as config.json's exact bytes (two-space indent, fixed member order).
[[nodiscard]] std::string Encode(const File& f);
// Decodes config.json. Error "bad config" (with a cause) when it is not readable.
[[nodiscard]] Result<File> Decode(std::string_view text);

// The default data folder: $TALLOWIN_DATA, else the user's configuration folder + "Tallowin".
[[nodiscard]] std::string Dir();

// Owns config.json for the whole process. Thread-safe.
class Store {
 public:
  // Loads (or creates) the configuration in `folder`. `fresh` is set when a new
  // configuration was made. A store is returned with the save's error when only the
  // final save failed (the caller treats that as fatal).
  struct Loaded {
    std::unique_ptr<Store> store;
    bool fresh = false;
    MaybeError err;
  };
  [[nodiscard]] static Result<Loaded> Load(const std::string& folder);

  // A deep copy of the live configuration.
  [[nodiscard]] File Get() const;
  // Applies `change` to the live configuration and saves it; the save's error, if any.
  // The change stays in memory even when the save fails. `change` must not call back
  // into the store.
  [[nodiscard]] MaybeError Update(const std::function<void(File&)>& change);

  // Path of config.json.
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  MaybeError saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  File f_;
};

// n random bytes as 2n lower-case hex digits.
[[nodiscard]] std::string randHex(size_t n);

}  // namespace tl::config
