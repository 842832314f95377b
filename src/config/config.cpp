#include "config/config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>
#include <type_traits>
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

const int kDefaultPort = Settings{}.Port;
// The longest a save waits for more changes when the previous one carried several.
constexpr std::chrono::steady_clock::duration kGatherMax = std::chrono::milliseconds(2);

// The result is cleaned, so "a/" + "b" and "a" + "b" agree.
std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// How a member holding its empty value (false, 0, "", no elements) is written.
enum class IfEmpty { kWritten, kLeftOut, kNull };

// One stored member of record R: its name in config.json (and in the page's settings), the
// field, what a file without the member reads as, how an empty value is written, and for a
// setting whether the page may change it and to which numbers.
template <class R, class T>
struct Field {
  using Record = R;
  using Value = T;
  std::string_view name;
  T R::*member;
  T absent{};
  IfEmpty ifEmpty = IfEmpty::kWritten;
  bool page = false;
  int64_t min = 0;
  int64_t max = 0;
};

// Table<R>::Rows(): record R's fields in the order config.json holds them.
template <class R>
struct Table;

template <>
struct Table<Settings> {
  static const auto& Rows() {
    using B = Field<Settings, bool>;
    using I = Field<Settings, int>;
    using S = Field<Settings, std::string>;
    static const std::tuple rows{
        B{.name = "startWithWindows", .member = &Settings::StartAtLogin, .page = true},
        I{.name = "keyDelayMs",
          .member = &Settings::KeyDelayMs,
          .page = true,
          .min = 0,
          .max = 100},
        // Files written before the setting existed read it as on.
        B{.name = "typeAsKeys", .member = &Settings::TypeAsKeys, .absent = true, .page = true},
        B{.name = "paused", .member = &Settings::Paused, .page = true},
        B{.name = "usageCounts", .member = &Settings::UsageCounts, .page = true},
        B{.name = "sound", .member = &Settings::Sound},
        B{.name = "showToast", .member = &Settings::ShowToast},
        I{.name = "port", .member = &Settings::Port, .ifEmpty = IfEmpty::kLeftOut},
        S{.name = "pcName",
          .member = &Settings::PCName,
          .ifEmpty = IfEmpty::kLeftOut,
          .page = true},
        // Left out when empty, so older readers see the file they know.
        S{.name = "groupSeparator",
          .member = &Settings::GroupSeparator,
          .ifEmpty = IfEmpty::kLeftOut,
          .page = true},
    };
    return rows;
  }
};

template <>
struct Table<Phone> {
  static const auto& Rows() {
    using S = Field<Phone, std::string>;
    using T = Field<Phone, Time>;
    using N = Field<Phone, int64_t>;
    static const std::tuple rows{
        S{.name = "id", .member = &Phone::ID},
        S{.name = "name", .member = &Phone::Name},
        S{.name = "key", .member = &Phone::Key},
        T{.name = "pairedAt", .member = &Phone::PairedAt},
        T{.name = "lastSeen", .member = &Phone::LastSeen},
        N{.name = "lastTime", .member = &Phone::LastTime, .ifEmpty = IfEmpty::kLeftOut},
        N{.name = "scans", .member = &Phone::Scans, .ifEmpty = IfEmpty::kLeftOut},
    };
    return rows;
  }
};

template <>
struct Table<Usage> {
  static const auto& Rows() {
    static const std::tuple rows{
        Field<Usage, std::string>{.name = "day", .member = &Usage::Day},
        Field<Usage, int64_t>{.name = "scans", .member = &Usage::Scans},
        Field<Usage, int64_t>{.name = "total", .member = &Usage::Total},
    };
    return rows;
  }
};

template <>
struct Table<File> {
  static const auto& Rows() {
    using S = Field<File, std::string>;
    using T = Field<File, Time>;
    static const std::tuple rows{
        Field<File, int>{.name = "version", .member = &File::Version},
        S{.name = "installId", .member = &File::InstallID},
        S{.name = "secret", .member = &File::Secret},
        S{.name = "pcKey", .member = &File::PCKey},
        T{.name = "createdAt", .member = &File::CreatedAt},
        Field<File, Settings>{.name = "settings", .member = &File::settings},
        Field<File, std::vector<Phone>>{
            .name = "phones", .member = &File::Phones, .ifEmpty = IfEmpty::kNull},
        Field<File, Usage>{.name = "usage", .member = &File::usage},
        Field<File, std::vector<std::string>>{
            .name = "pinged", .member = &File::Pinged, .ifEmpty = IfEmpty::kLeftOut},
        Field<File, bool>{.name = "onboarded", .member = &File::Onboarded},
        T{.name = "lastUpdateCheck", .member = &File::LastUpdate},
    };
    return rows;
  }
};

template <class T>
concept Record = requires { Table<T>::Rows(); };

// Calls visit(row, index) for each of R's rows, in order.
template <class R, class F>
void forEachField(F&& visit) {
  std::apply(
      [&](const auto&... row) {
        size_t i = 0;
        (visit(row, i++), ...);
      },
      Table<R>::Rows());
}

// What a reader starts from: every member holds what its absence reads as, so that an absent
// member reads as false, 0 or "" (or its row's value) and never as a new file's default.
template <Record R>
R absentRecord() {
  R r;
  forEachField<R>([&](const auto& row, size_t) {
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    if constexpr (Record<T>) {
      r.*row.member = absentRecord<T>();
    } else {
      r.*row.member = row.absent;
    }
  });
  return r;
}

template <Record R>
Ordered encodeRecord(const R& r);

template <class T>
Ordered encodeValue(const T& v) {
  if constexpr (Record<T>) {
    return encodeRecord(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.RFC3339();
  } else if constexpr (std::is_same_v<T, std::vector<Phone>>) {
    Ordered list = Ordered::array();
    for (const Phone& p : v) list.push_back(encodeRecord(p));
    return list;
  } else {
    return v;
  }
}

template <Record R>
Ordered encodeRecord(const R& r) {
  Ordered o = Ordered::object();
  forEachField<R>([&](const auto& row, size_t) {
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    const T& v = r.*row.member;
    std::string name(row.name);
    if (row.ifEmpty != IfEmpty::kWritten && v == T{}) {
      if (row.ifEmpty == IfEmpty::kNull) o[name] = nullptr;
      return;
    }
    o[name] = encodeValue(v);
  });
  return o;
}

template <Record R>
void decodeRecord(Reader& r, R& out);

// Reads member `name` of `r` into `out`; a value of the wrong shape marks `r` unreadable.
template <class T>
void decodeValue(Reader& r, std::string_view name, T& out) {
  if constexpr (Record<T>) {
    const Json* v = r.Find(name);
    if (v == nullptr) return;
    Reader inner(*v);
    decodeRecord(inner, out);
    if (!inner.ok()) r.fail();
  } else if constexpr (std::is_same_v<T, std::vector<Phone>>) {
    const Json* v = r.Find(name);
    if (v == nullptr) return;
    if (!v->is_array()) {
      r.fail();
      return;
    }
    for (const Json& e : *v) {
      Reader inner(e);
      decodeRecord(inner, out.emplace_back(absentRecord<Phone>()));
      if (!inner.ok()) r.fail();
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    const Json* v = r.Find(name);
    if (v == nullptr) return;
    if (!v->is_array()) {
      r.fail();
      return;
    }
    for (const Json& e : *v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (e.is_null()) {
        out.emplace_back();
      } else {
        r.fail();
      }
    }
  } else {
    r.Get(name, out);
  }
}

template <Record R>
void decodeRecord(Reader& r, R& out) {
  forEachField<R>([&](const auto& row, size_t) { decodeValue(r, row.name, out.*row.member); });
}

// The settings table's row for `field`, by its index; none for a field without a row.
template <class T>
std::optional<size_t> settingIndex(T Settings::*field) {
  std::optional<size_t> found;
  forEachField<Settings>([&](const auto& row, size_t i) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (std::is_same_v<typename Row::Value, T>) {
      if (row.member == field) found = i;
    }
  });
  return found;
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

Ordered SettingsJSON(const Settings& s) { return encodeRecord(s); }

std::string Encode(const File& f) { return json::Dump(encodeRecord(f), 2); }

namespace {

// What config.json may hold: the records are three levels deep and small; the phones list
// is the only long one, and it keeps its newest records.
const json::Limits kConfigLimits{
    .maxDepth = 16, .maxMembers = 1024, .maxElements = kMaxStoredPhones, .maxValues = 200000};

Result<File> decodeJSON(const Json& v) {
  File f = absentRecord<File>();
  Reader r(v);
  decodeRecord(r, f);
  if (!r.ok()) return Fail("bad config: wrong type or number");
  return f;
}

}  // namespace

Result<File> Decode(std::string_view text) {
  auto parsed = json::ParseBounded(text, kConfigLimits);
  if (!parsed) return std::unexpected(parsed.error().WithPrefix("bad config"));
  return decodeJSON(parsed->value);
}

template <class T>
std::optional<T> SettingsChange::Sent(T Settings::*field) const {
  auto i = settingIndex(field);
  if (!i || (sent_ & (1u << *i)) == 0) return std::nullopt;
  return values_.*field;
}

template <class T>
void SettingsChange::Replace(T Settings::*field, T value) {
  auto i = settingIndex(field);
  if (i && (sent_ & (1u << *i)) != 0) values_.*field = std::move(value);
}

template std::optional<bool> SettingsChange::Sent(bool Settings::*) const;
template std::optional<int> SettingsChange::Sent(int Settings::*) const;
template std::optional<std::string> SettingsChange::Sent(std::string Settings::*) const;
template void SettingsChange::Replace(bool Settings::*, bool);
template void SettingsChange::Replace(int Settings::*, int);
template void SettingsChange::Replace(std::string Settings::*, std::string);

Result<SettingsChange> ReadSettingsChange(const json::Json& body) {
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Table<Settings>::Rows())>> <= 32,
                "one bit of SettingsChange::sent_ per setting");
  Reader r(body);
  Settings values;
  uint32_t sent = 0;
  bool inRange = true;
  forEachField<Settings>([&](const auto& row, size_t i) {
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    if (!row.page || r.Find(row.name) == nullptr) return;
    if constexpr (std::is_same_v<T, int>) {
      // Read wide first, so a number beyond int is refused as out of range, not wrapped.
      int64_t n = 0;
      r.Get(row.name, n);
      if (!r.ok()) return;
      if (n < row.min || n > row.max) {
        inRange = false;
        return;
      }
      values.*row.member = static_cast<int>(n);
    } else {
      T v{};
      r.Get(row.name, v);
      if (!r.ok()) return;
      values.*row.member = std::move(v);
    }
    sent |= 1u << i;
  });
  if (!r.ok() || !inRange) return Fail("bad request");
  SettingsChange change;
  change.values_ = std::move(values);
  change.sent_ = sent;
  return change;
}

void Apply(const SettingsChange& change, Settings& s) {
  forEachField<Settings>([&](const auto& row, size_t i) {
    if ((change.sent_ & (1u << i)) != 0) s.*row.member = change.values_.*row.member;
  });
}

std::string Dir() {
  const char* data = std::getenv("TALLOWIN_DATA");
  if (data != nullptr && data[0] != '\0') return data;
  std::optional<std::string> base = UserConfigDir();
  if (!base) return "";
  return joinPath(*base, "Tallowin");
}

Result<Store::Loaded> Store::Load(const std::string& folder,
                                  const std::function<Result<void>(const File&)>& check) {
  // Before the folder is made (nothing is made on another user's path) and again after (a
  // folder someone else made in the meantime is theirs).
  TL_TRY(SecureFolder(folder));
  TL_TRY(MakeDirs(folder, 0700));
  TL_TRY(SecureFolder(folder));

  Loaded out;
  out.store.reset(new Store(joinPath(folder, "config.json")));
  Store& s = *out.store;

  // The configuration as it is read and repaired; the store gets it once it is saved.
  File cur;
  // Why the file cannot be used, or empty; `kept` when some of it is kept all the same.
  std::string unusable;
  bool kept = false;
  // A file that may read again once the cause is gone is an error: making a new key now
  // would unpair every phone.
  DataFile file = TL_TRY(ReadDataFile(s.path_, kMaxConfigBytes));
  unusable = std::move(file.Unusable);
  if (auto& text = file.Text) {
    auto parsed = json::ParseBounded(*text, kConfigLimits);
    text->clear();
    text->shrink_to_fit();
    Result<File> f = parsed ? decodeJSON(parsed->value)
                            : std::unexpected(parsed.error().WithPrefix("bad config"));
    if (!f) {
      unusable = f.error().message;
    } else if (f->InstallID.empty()) {
      unusable = "no installId";
    } else if (Result<void> checked = check ? check(*f) : Result<void>{}; !checked) {
      unusable = checked.error().message;
    } else {
      cur = std::move(*f);
      if (parsed->dropped > 0) {
        kept = true;
        unusable = "more than " + std::to_string(kMaxStoredPhones) + " phones";
      }
    }
  }
  if (!unusable.empty()) {
    std::string aside = TL_TRY(SetAsideUnusable(s.path_, unusable));
    out.brokenFile = true;
    out.brokenPath = aside;
    out.notes.push_back(s.path_ + " could not be used (" + unusable + "); kept as " + aside +
                        (kept ? ", its newest " + std::to_string(kMaxStoredPhones) +
                                    " phones and everything else kept"
                              : ", started fresh: phones must pair again"));
  }
  if (unusable.empty() ? cur.InstallID.empty() : !kept) {
    cur = NewFile();
    out.fresh = true;
  }
  int& port = cur.settings.Port;
  if (port < 1 || port > 65535) {
    // Listening would take the number modulo 65536 and pick some other program's port.
    if (port != 0) {
      out.notes.push_back("config.json: port " + std::to_string(port) +
                          " is not a TCP port (1-65535); using " + std::to_string(kDefaultPort));
    }
    port = kDefaultPort;
  }
  if (cur.Secret.empty()) cur.Secret = randHex(32);

  TL_TRY(s.save(cur));
  MutexLock lock(s.mu_);  // nobody else has the store yet; taken for the analysis
  s.f_ = std::move(cur);
  return out;
}

std::optional<Phone> Store::FindPhone(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = std::ranges::find(f_.Phones, id, &Phone::ID);
  if (it == f_.Phones.end()) return std::nullopt;
  return *it;
}

Settings Store::GetSettings() const {
  MutexLock lock(mu_);
  return f_.settings;
}

File Store::Get() const {
  MutexLock lock(mu_);
  return f_;
}

struct Store::Batch {
  // Both under the store's mu_ (the analysis cannot name another object's lock here).
  bool done = false;
  Result<void> err;
};

Result<void> Store::Update(const std::function<void(File&)>& change) {
  return Wait(Change(change));
}

Store::Ticket Store::Change(const std::function<void(File&)>& change) {
  MutexLock lock(mu_);
  // The one call out under the lock: the change is the transaction itself, and it is
  // documented not to call back into the store.
  change(f_);
  if (!next_) next_ = std::make_shared<Batch>();
  ++nextChanges_;
  changeMade_.NotifyOne();
  return Ticket{next_};
}

Result<void> Store::Wait(const Ticket& t) {
  auto* mine = static_cast<const Batch*>(t.batch.get());
  if (mine == nullptr) return {};
  MutexLock lock(mu_);
  // A save that ends wakes everyone: its own writers return, and one writer of the batch
  // that gathered meanwhile starts that batch's save.
  while (!mine->done && saving_) saveDone_.Wait(lock);
  if (mine->done) return mine->err;
  // Not done and no save running: this writer's batch is the gathering one.
  saving_ = true;
  if (expected_ > 1) {
    // Several writers are at work: the ones the last save answered are about to send their
    // next change. Waiting a small part of a save for them lets this save carry them too,
    // instead of one save for the first and another for the rest, phase after phase.
    auto gather = std::min<std::chrono::steady_clock::duration>(lastSave_, kGatherMax);
    const auto until = std::chrono::steady_clock::now() + gather;
    while (nextChanges_ < expected_) {
      if (!changeMade_.WaitUntil(lock, until)) break;
    }
  }
  std::shared_ptr<Batch> batch = std::move(next_);
  const uint64_t carried = std::exchange(nextChanges_, 0);
  File snapshot = f_;
  lock.Unlock();
  const auto began = std::chrono::steady_clock::now();
  Result<void> saved = save(snapshot);
  const auto took = std::chrono::steady_clock::now() - began;
  lock.Lock();
  batch->done = true;
  batch->err = saved;
  saving_ = false;
  // Down by one a save at most: a writer that waited behind another batch is counted again
  // the next time, and one that stopped writing costs a few short waits, not one every save.
  expected_ = std::max(nextChanges_ + carried, expected_ > 0 ? expected_ - 1 : 0);
  lastSave_ = took;
  saveDone_.NotifyAll();
  return saved;
}

Result<void> Store::save(const File& f) const {
  // WriteFileAtomic writes path.tmp, flushes it, renames it over path and flushes the
  // folder: a crash must never leave an empty config.json, which would read as a new
  // installation and lose every paired phone and the computer's key.
  if (auto written = WriteFileAtomic(path_, Encode(f), 0600); !written) {
    return std::unexpected(written.error().WithPrefix(path_));
  }
  return {};
}

}  // namespace tl::config
