#include "config/config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "config/dir.h"
#include "config/folder.h"

namespace tl::config {
namespace {

using json::Json;
using json::Ordered;
using json::Reader;

constexpr int kDefaultPort = 8790;
// How long a save waits for more changes when the previous one carried several.
constexpr auto kGather = std::chrono::microseconds(300);

// Go-style path join: the result is cleaned, so "a/" + "b" and "a" + "b" agree.
std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// A File whose every field holds its empty value: what a reader starts from, so that an
// absent member reads as false, 0 or "" and never as a new file's default.
File emptyFile() {
  File f;
  f.Version = 0;
  f.settings = Settings{.StartWithWindows = false,
                        .KeyDelayMs = 0,
                        // Files written before the setting existed read it as on.
                        .TypeAsKeys = true,
                        .Paused = false,
                        .UsageCounts = false,
                        .Sound = false,
                        .ShowToast = false,
                        .Port = 0,
                        .PCName = {},
                        .GroupSeparator = {}};
  return f;
}

Ordered encodePhone(const Phone& p) {
  Ordered o = Ordered::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["key"] = p.Key;
  o["pairedAt"] = p.PairedAt.RFC3339();
  o["lastSeen"] = p.LastSeen.RFC3339();
  if (p.LastTime != 0) o["lastTime"] = p.LastTime;
  if (p.Scans != 0) o["scans"] = p.Scans;
  return o;
}

// Reads a nested object member into `read`'s fields; a value that is neither an object nor
// null marks `outer` unreadable.
template <class F>
void nested(Reader& outer, std::string_view key, F&& read) {
  const Json* v = outer.Find(key);
  if (v == nullptr) return;
  Reader r(*v);
  read(r);
  if (!r.ok()) outer.fail();
}

void decodePhone(const Json& v, Phone& p, Reader& outer) {
  Reader r(v);
  r.Get("id", p.ID)
      .Get("name", p.Name)
      .Get("key", p.Key)
      .Get("pairedAt", p.PairedAt)
      .Get("lastSeen", p.LastSeen)
      .Get("lastTime", p.LastTime)
      .Get("scans", p.Scans);
  if (!r.ok()) outer.fail();
}

}  // namespace

std::string randHex(size_t n) { return HexEncode(RandomBytes(n)); }

File NewFile() {
  File f;
  f.Version = 1;
  f.InstallID = randHex(16);
  f.Secret = randHex(32);
  f.CreatedAt = Now().UTC().WallOnly();
  return f;
}

Ordered SettingsJSON(const Settings& s) {
  Ordered o = Ordered::object();
  o["startWithWindows"] = s.StartWithWindows;
  o["keyDelayMs"] = s.KeyDelayMs;
  o["typeAsKeys"] = s.TypeAsKeys;
  o["paused"] = s.Paused;
  o["usageCounts"] = s.UsageCounts;
  o["sound"] = s.Sound;
  o["showToast"] = s.ShowToast;
  if (s.Port != 0) o["port"] = s.Port;
  if (!s.PCName.empty()) o["pcName"] = s.PCName;
  if (!s.GroupSeparator.empty()) o["groupSeparator"] = s.GroupSeparator;
  return o;
}

std::string Encode(const File& f) {
  Ordered o = Ordered::object();
  o["version"] = f.Version;
  o["installId"] = f.InstallID;
  o["secret"] = f.Secret;
  o["pcKey"] = f.PCKey;
  o["createdAt"] = f.CreatedAt.RFC3339();

  o["settings"] = SettingsJSON(f.settings);

  if (f.Phones.empty()) {
    o["phones"] = nullptr;
  } else {
    Ordered phones = Ordered::array();
    for (const Phone& p : f.Phones) phones.push_back(encodePhone(p));
    o["phones"] = std::move(phones);
  }

  Ordered uo = Ordered::object();
  uo["day"] = f.usage.Day;
  uo["scans"] = f.usage.Scans;
  uo["total"] = f.usage.Total;
  o["usage"] = std::move(uo);

  if (!f.Pinged.empty()) o["pinged"] = f.Pinged;
  o["onboarded"] = f.Onboarded;
  o["lastUpdateCheck"] = f.LastUpdate.RFC3339();
  return json::Dump(o, 2);
}

Result<File> Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error().WithPrefix("bad config"));
  const Json& v = *parsed;

  File f = emptyFile();
  Reader r(v);
  r.Get("version", f.Version)
      .Get("installId", f.InstallID)
      .Get("secret", f.Secret)
      .Get("pcKey", f.PCKey)
      .Get("createdAt", f.CreatedAt)
      .Get("onboarded", f.Onboarded)
      .Get("lastUpdateCheck", f.LastUpdate);

  nested(r, "settings", [&](Reader& s) {
    Settings& st = f.settings;
    s.Get("startWithWindows", st.StartWithWindows)
        .Get("keyDelayMs", st.KeyDelayMs)
        .Get("typeAsKeys", st.TypeAsKeys)
        .Get("paused", st.Paused)
        .Get("usageCounts", st.UsageCounts)
        .Get("sound", st.Sound)
        .Get("showToast", st.ShowToast)
        .Get("port", st.Port)
        .Get("pcName", st.PCName)
        .Get("groupSeparator", st.GroupSeparator);
  });
  nested(r, "usage", [&](Reader& u) {
    u.Get("day", f.usage.Day).Get("scans", f.usage.Scans).Get("total", f.usage.Total);
  });

  if (const Json* phones = r.Find("phones")) {
    if (!phones->is_array()) {
      r.fail();
    } else {
      for (const Json& e : *phones) decodePhone(e, f.Phones.emplace_back(), r);
    }
  }
  if (const Json* pinged = r.Find("pinged")) {
    if (!pinged->is_array()) {
      r.fail();
    } else {
      for (const Json& e : *pinged) {
        if (e.is_string()) {
          f.Pinged.push_back(e.get<std::string>());
        } else if (e.is_null()) {
          f.Pinged.emplace_back();
        } else {
          r.fail();
        }
      }
    }
  }
  if (!r.ok()) return Fail("bad config: wrong type or number");
  return f;
}

std::string Dir() {
  const char* data = std::getenv("TALLOWIN_DATA");
  if (data != nullptr && data[0] != '\0') return data;
  std::optional<std::string> base = userConfigDir();
  if (!base) return "";
  return joinPath(*base, "Tallowin");
}

Result<Store::Loaded> Store::Load(const std::string& folder) {
  // Before the folder is made (nothing is made on another user's path) and again after (a
  // folder someone else made in the meantime is theirs).
  if (auto err = SecureFolder(folder)) return std::unexpected(*err);
  if (auto err = MakeDirs(folder, 0700)) return std::unexpected(*err);
  if (auto err = SecureFolder(folder)) return std::unexpected(*err);

  Loaded out;
  out.store.reset(new Store(joinPath(folder, "config.json")));
  Store& s = *out.store;

  bool usable = false;
  if (auto text = ReadFile(s.path_)) {
    if (auto f = Decode(*text)) {
      s.f_ = std::move(*f);
      usable = !s.f_.InstallID.empty();
    } else {
      // Kept for the user to recover by hand; a failed rename only loses that copy.
      out.brokenFile = std::rename(s.path_.c_str(), (s.path_ + ".broken").c_str()) == 0;
      out.notes.push_back("config.json could not be read (" + f.error().message + "); " +
                          (out.brokenFile ? "kept as config.json.broken, " : "") +
                          "started fresh: phones must pair again");
    }
  }
  if (!usable) {
    s.f_ = NewFile();
    out.fresh = true;
  }
  int& port = s.f_.settings.Port;
  if (port < 1 || port > 65535) {
    // Listening would take the number modulo 65536 and pick some other program's port.
    if (port != 0) {
      out.notes.push_back("config.json: port " + std::to_string(port) +
                          " is not a TCP port (1-65535); using " + std::to_string(kDefaultPort));
    }
    port = kDefaultPort;
  }
  if (s.f_.Secret.empty()) s.f_.Secret = randHex(32);

  if (auto err = s.save(s.f_)) return std::unexpected(*err);  // not shared yet
  return out;
}

File Store::Get() const {
  std::lock_guard lock(mu_);
  return f_;
}

MaybeError Store::Update(const std::function<void(File&)>& change) {
  std::unique_lock lock(mu_);
  change(f_);
  const uint64_t mine = ++changed_;
  changeMade_.notify_one();
  // A durable save costs milliseconds; while one runs, later changes wait and the next
  // save writes them all at once, so concurrent requests do not queue one fsync each.
  saveDone_.wait(lock, [&] { return saved_ >= mine || !saving_; });
  if (saved_ >= mine) return savedErr_;
  saving_ = true;
  if (lastBatch_ > 1) {
    // Several writers are at work: the ones the last save answered are about to send
    // their next change. Waiting a moment for them lets this save carry them too, instead
    // of one save for the first and another for the rest.
    changeMade_.wait_for(lock, kGather, [&] { return changed_ - saved_ > lastBatch_; });
  }
  const uint64_t upTo = changed_;
  File snapshot = f_;
  lock.unlock();
  MaybeError err = save(snapshot);
  lock.lock();
  saving_ = false;
  lastBatch_ = upTo - saved_;
  saved_ = upTo;
  savedErr_ = err;
  saveDone_.notify_all();
  return err;
}

MaybeError Store::save(const File& f) const {
  // WriteFileAtomic writes path.tmp, flushes it, renames it over path and flushes the
  // folder: a crash must never leave an empty config.json, which would read as a new
  // installation and lose every paired phone and the computer's key.
  if (auto err = WriteFileAtomic(path_, Encode(f), 0600)) return err->WithPrefix(path_);
  return std::nullopt;
}

}  // namespace tl::config
