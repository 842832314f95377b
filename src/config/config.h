#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tl::config {

// The user's settings; the defaults are a new file's.
struct Settings {
  bool StartAtLogin = true;  // start at login (the login item on this build)
  int KeyDelayMs = 0;        // pause between typed keys, ms
  bool TypeAsKeys = true;    // type characters as the layout's own keys where it has them
  bool Paused = false;       // scans are not typed while set
  bool UsageCounts = true;   // anonymous usage counts allowed
  // Not acted on by this build, but read and written back as the file holds them (unknown
  // members are dropped on the next save, so only a member keeps the user's value).
  bool Sound = false;
  bool ShowToast = true;
  int Port = 8790;     // phone-facing TCP port; "port" left out when 0
  std::string PCName;  // name shown to phones; "pcName" left out when empty
  // Typed in place of each group separator in a code; empty: removed, as every control
  // character is. "groupSeparator" left out when empty, so older files read as removed.
  std::string GroupSeparator;

  bool operator==(const Settings&) const = default;
};

// One paired phone.
struct Phone {
  std::string ID;        // 32 lower-case hex digits, as the phone sent it
  std::string Name;      // display name
  std::string Key;       // shared key, base64url of 32 bytes
  Time PairedAt;         // UTC
  Time LastSeen;         // UTC; zero time until the first accepted signed request
  int64_t LastTime = 0;  // request time (ms) of the last accepted signed request
  int64_t Scans = 0;     // scans typed from this phone

  bool operator==(const Phone&) const = default;
};

// Scan counters.
struct Usage {
  std::string Day;    // local date "YYYY-MM-DD" the day count belongs to
  int64_t Scans = 0;  // scans typed on Day
  int64_t Total = 0;  // scans typed since the file was created

  bool operator==(const Usage&) const = default;
};

// The whole of config.json.
struct File {
  int Version = 1;
  std::string InstallID;  // 32 hex digits; empty means "not set up"
  std::string Secret;     // 64 hex digits
  std::string PCKey;      // base64url P-256 private scalar; empty until the first start
  Time CreatedAt;         // UTC
  Settings settings;
  std::vector<Phone> Phones;  // pairing order; written as null when empty
  Usage usage;
  std::vector<std::string> Pinged;  // usage counts already sent; left out when empty
  bool Onboarded = false;
  // "lastUpdateCheck": never set by this build, but kept as the file holds it, like Sound.
  Time LastUpdate;

  // Field by field; times compare wall clock and zone, not the monotonic reading.
  bool operator==(const File&) const = default;
};

// Each record's member names, the values an absent member reads as and which empty members
// are left out are written once, in the record's field table in config.cpp; encoding,
// decoding and the page's settings all follow it.

// Encodes a File as config.json's exact bytes: two-space indent, the fields' order, times
// written as they are stored, no final line feed.
[[nodiscard]] std::string Encode(const File& f);
// The settings as config.json holds them (field order; "port" left out when 0, "pcName"
// and "groupSeparator" when empty); the control page's state shows them in the same form.
[[nodiscard]] json::Ordered SettingsJSON(const Settings& s);
// The most phone records config.json may hold; a file with more keeps the newest (pairing
// allows far fewer, so only a damaged or foreign file has more).
inline constexpr size_t kMaxStoredPhones = 100;
// Largest config.json that is read, in bytes; a bigger one cannot be used.
inline constexpr size_t kMaxConfigBytes = 64 << 20;

// Decodes config.json into a File whose absent or null members hold their empty values
// (false, 0, ""), not the defaults of a new file. Member names match without regard to case;
// unknown members are ignored. Error "bad config: <cause>" when the text is not JSON, or a
// value has the wrong type or an integer has a fraction or is out of range.
[[nodiscard]] Result<File> Decode(std::string_view text);

// The settings a page's body asks to change: startWithWindows, keyDelayMs (0-100),
// typeAsKeys, paused, usageCounts, pcName and groupSeparator, each as sent, the others
// untouched. Names and text are taken as sent; cleaning them is the caller's.
class SettingsChange {
 public:
  // The value the body gave `field`, or none when the body left it out or held null.
  template <class T>
  [[nodiscard]] std::optional<T> Sent(T Settings::*field) const;
  // Changes the value a sent `field` is set to (the caller's cleaning); nothing when the
  // body left the field out.
  template <class T>
  void Replace(T Settings::*field, T value);

 private:
  friend Result<SettingsChange> ReadSettingsChange(const json::Json& body);
  friend void Apply(const SettingsChange& change, Settings& s);

  Settings values_;
  uint32_t sent_ = 0;  // bit i: the settings table's row i was sent
};

// Reads the page's settings body, an object whose members are matched like config.json's.
// Error "bad request", nothing to apply, when the body is not an object or null, a member has
// the wrong type, or keyDelayMs is outside 0-100.
[[nodiscard]] Result<SettingsChange> ReadSettingsChange(const json::Json& body);
// Sets each field the change holds.
void Apply(const SettingsChange& change, Settings& s);

// A new configuration: version 1, fresh installId and secret, createdAt now in UTC, the
// default settings, everything else empty.
[[nodiscard]] File NewFile();

// The default data folder: $TALLOWIN_DATA when set and not empty, else the user's
// configuration folder joined with "Tallowin"; empty when there is no home folder (never a
// shared temporary folder, which another user could have prepared).
[[nodiscard]] std::string Dir();

// Owns config.json for the whole process. Thread-safe.
class Store {
 public:
  // Loads (or creates) the configuration in `folder`, made with mode 0700 when missing, and
  // rewrites config.json. The folder is first made this user's own (SecureFolder). A missing
  // file is replaced by NewFile() and `fresh` is set. A file that cannot be used (larger than
  // kMaxConfigBytes, not a regular file, not JSON of the right shape within its limits, no
  // installId, or refused by `check`, which sees the decoded file) is first set aside
  // (SetAside: "config.json.broken", never over an earlier copy), then replaced the same way.
  // A file with more than kMaxStoredPhones phones keeps the newest ones and the rest of its
  // content; the whole of it is set aside too. A port outside 1-65535 becomes 8790 (a note
  // says so when it was not 0). Error, nothing replaced, when the file is there but cannot
  // be read now (permissions, an I/O error: CannotRead) or cannot be set aside, and when the
  // folder cannot be made, SecureFolder refuses it, or the final save fails (a store that
  // cannot keep a pairing is no use). The errors name the path.
  struct Loaded {
    std::unique_ptr<Store> store;
    bool fresh = false;
    // The file could not be used and was set aside: told to the user once, so that every
    // phone having to pair again does not look like a fault.
    bool brokenFile = false;
    std::string brokenPath;          // where it was set aside
    std::vector<std::string> notes;  // repairs made to the file, for the application log
  };
  [[nodiscard]] static Result<Loaded> Load(
      const std::string& folder, const std::function<Result<void>(const File&)>& check = {});

  // A copy of the phone record whose ID is `id`, or none. Copies that record only.
  [[nodiscard]] std::optional<Phone> FindPhone(std::string_view id) const;
  // A copy of the settings alone.
  [[nodiscard]] Settings GetSettings() const;

  // A deep copy of the live configuration. Never waits for a save to reach the disk.
  [[nodiscard]] File Get() const;
  // The save a change joins: done once a save holding the change has reached the disk, with
  // that save's error. Shared by every change the save carries.
  struct Ticket {
    std::shared_ptr<const void> batch;
  };
  // Applies `change` to the live configuration (atomically for every reader) and returns
  // once a save holding it has reached the disk: that save's error, if any. The change stays
  // in memory even when the save fails. `change` must not call back into the store.
  [[nodiscard]] Result<void> Update(const std::function<void(File&)>& change);
  // Applies `change` like Update but does not wait: it joins the next save, which Wait (or
  // any later Update) starts. For changes that another durable record carries meanwhile.
  [[nodiscard]] Ticket Change(const std::function<void(File&)>& change);
  // Waits until the save that carries `t`'s change has reached the disk, starting it when
  // no save runs: that save's error. While one save runs, every change that arrives joins
  // the one after it, so concurrent writers share one flush instead of queueing one each.
  [[nodiscard]] Result<void> Wait(const Ticket& t);

  // Path of config.json (the folder joined with "config.json").
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Writes `f` to path_ atomically (mode 0600, flushed to disk). One save at a time.
  [[nodiscard]] Result<void> save(const File& f) const;

  struct Batch;

  // Guards the live configuration and the group commit. A leaf but for Change's `change`,
  // which runs under it; the disk write runs without it.
  mutable Mutex mu_;
  std::string path_;  // set once, before the store is shared
  File f_ GUARDED_BY(mu_);
  // Group commit: the batch new changes join (made by the first of them), how many it holds,
  // whether a save runs, how many changes the next save may expect (about those waiting when
  // the last one ended and those it answered, who are about to send their next one) and how
  // long the last save took (a save waits for them half of that at most).
  std::shared_ptr<Batch> next_ GUARDED_BY(mu_);
  uint64_t nextChanges_ GUARDED_BY(mu_) = 0;
  bool saving_ GUARDED_BY(mu_) = false;
  uint64_t expected_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::duration lastSave_ GUARDED_BY(mu_){};
  CondVar saveDone_;
  CondVar changeMade_;  // a change was made (a gathering save may go)
};

// n random bytes as 2n lower-case hex digits.
[[nodiscard]] std::string randHex(size_t n);

}  // namespace tl::config
