#include "ping/ping.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "update/http_client.h"

namespace tl::ping {
namespace {

constexpr std::string_view kIDLabel = "TallowinPC/ping/v1";

}  // namespace

bool IsEvent(std::string_view event) { return event == kInstall || event == kPaired; }

const std::string& URL() {
  static const std::string url = TALLOWIN_PING_URL;
  return url;
}

std::string ID(std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(kIDLabel.data()), kIDLabel.size(), mac, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len)).substr(0, 32);
}

std::string Encode(const Message& m) {
  json::Json v = {{"ch", m.Channel}, {"e", m.Event}, {"id", m.ID}, {"os", m.OS}, {"v", m.Version}};
  return json::Dump(v);
}

Result<void> Send(const Message& m, const std::string& address) {
  update::HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.headers.push_back("Content-Type: application/json");
  req.body = Encode(m);
  req.limit = kSendLimit;
  req.maxBody = 0;
  auto resp = TL_TRY(update::Fetch(req));
  if (resp.status < 200 || resp.status > 299)
    return Fail("ping " + m.Event + ": HTTP " + std::to_string(resp.status));
  return {};
}

Result<void> Once::Do(const std::string& event, const std::function<bool()>& sentAlready,
                      const std::function<Result<void>()>& send,
                      const std::function<void()>& note) {
  {
    MutexLock lock(mu_);
    if (busy_.contains(event)) return {};
    busy_.insert(event);
  }
  // Asked with the event marked busy but without the lock: the store has a lock of its own,
  // and another call for the event returns at the mark instead of asking too.
  Result<void> sent;
  if (!sentAlready()) {
    sent = send();
    if (sent) note();
  }
  MutexLock lock(mu_);
  busy_.erase(event);
  return sent;
}

Env SystemEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void Record(std::string_view eventName, Once& once, config::Store& store, const Product& product,
            const Sender& send, const Logger& log, const Env& env) {
  if (!IsEvent(eventName)) return;
  if (auto off = env("TALLOWIN_NO_PING"); off && !off->empty()) return;
  config::File snap = store.Get();
  if (!snap.settings.UsageCounts) return;

  const std::string event(eventName);
  auto has = [&](const config::File& f) {
    return std::find(f.Pinged.begin(), f.Pinged.end(), event) != f.Pinged.end();
  };
  auto sent = once.Do(
      event, [&] { return has(store.Get()); },
      [&]() -> Result<void> {
        return send(Message{ID(snap.Secret), event, product.Version, product.Channel, product.OS});
      },
      [&] {
        auto saved = store.Update([&](config::File& f) {
          if (!has(f)) f.Pinged.push_back(event);
        });
        // The count went out; only the file lags behind the memory until the next save.
        if (!saved) log("usage count " + event + " sent but not saved: " + saved.error().message);
      });
  if (!sent) log("usage count " + event + " not sent: " + sent.error().message);
}

}  // namespace tl::ping
