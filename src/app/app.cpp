#include "app/app.h"

#include <filesystem>
#include <limits>

#include "app/typer.h"
#include "base/file.h"
#include "base/strformat.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/local.h"
#include "sys/typer.h"

namespace tl::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<App>> App::New(const std::string& folder) {
  return New(folder, Options{});
}

Result<std::unique_ptr<App>> App::New(const std::string& folder, Options opts) {
  auto loaded = config::Store::Load(folder);
  if (!loaded) return std::unexpected(loaded.error());

  std::unique_ptr<App> a(new App());
  a->opts = std::move(opts);
  a->folder = folder;
  a->localPort = a->opts.localPort;
  a->Cfg = std::move(loaded->store);
  a->Fresh = loaded->fresh;
  a->Log = std::make_unique<Logger>((fs::path(folder) / "tallowin.log").string());
  for (const std::string& note : loaded->notes) a->Log->Line(note);

  if (a->Cfg->Get().PCKey.empty()) {
    auto key = pair::GenerateKey();
    if (!key) return std::unexpected(key.error());
    if (auto err = a->Cfg->Update([&](config::File& f) { f.PCKey = pair::EncodePrivate(*key); }))
      return std::unexpected(*err);
  }
  auto key = pair::DecodeKey(a->Cfg->Get().PCKey);
  if (!key) return std::unexpected(key.error().WithPrefix("pairing key"));
  std::string ownName = a->opts.sys.PCName ? a->opts.sys.PCName() : std::string();
  if (a->Cfg->Get().settings.PCName.empty() && !ownName.empty()) {
    if (auto err = a->Cfg->Update([&](config::File& f) { f.settings.PCName = ownName; }))
      return std::unexpected(*err);
  }

  auto& s = a->Srv;
  s.ComputerName = ownName;
  s.Cfg = a->Cfg.get();
  s.PCKey = std::move(*key);
  s.LocalKey = HexEncode(RandomBytes(24));
  s.Logf = [log = a->Log.get()](const std::string& line) { log->Line(line); };
  // Like a denial, a request nobody answered leaves a trace for the user who wonders later.
  s.Book = std::make_shared<pair::Book>(pair::Book::Callbacks{
      .OnExpired = [log = a->Log.get()](const pair::Request& r) {
        log->Line(StrFormat("pairing request from \"%s\" (%s, check %s) expired", r.Name.c_str(),
                            r.RemoteIP.c_str(), r.Check.c_str()));
      }});
  a->wire();
  s.Typer = a->opts.sys.NewTyper
                ? a->opts.sys.NewTyper()
                : DefaultTyper([cfg = a->Cfg.get()] { return cfg->Get().settings.TypeAsKeys; });
  if (loaded->brokenFile) {
    // Shown once on the page: otherwise every phone needing to pair again looks like a fault.
    s.setNotice(
        "Tallowin couldn't read its settings file and started fresh; it is kept as "
        "config.json.broken. Pair your phones again.");
  }
  s.SetLogPath((fs::path(folder) / "scanlog.json").string());
  s.LoadScanIDs((fs::path(folder) / "scanids.json").string());
  return a;
}

App::~App() {
  Stop();
  // Stop the services before the objects their handlers use go away.
  {
    std::lock_guard lk(lanMu);
    if (lan_) lan_->Stop();
  }
  if (local_) local_->Stop();
  for (auto& t : tasks) t.join();
  if (clicker.joinable()) clicker.join();
  calls->close();
}

MaybeError App::Start() {
  auto cfg = Cfg->Get();
  (void)setAutoRun(cfg.settings.StartWithWindows);

  auto logLine = [log = Log.get()](const std::string& line) { log->Line(line); };
  http::Limits localLimits;  // 10 s for the headers
  localLimits.body = 10s;
  localLimits.idle = 10s;
  // Every peer is this computer: a limit per address would let 32 idle connections of any
  // local program keep the page out, so only the total counts, and its idlest gives way.
  localLimits.maxPerAddress = std::numeric_limits<size_t>::max();
  localLimits.headerCheck = server::LocalHeaders(Srv, localPort);
  localLimits.log = logLine;
  auto local = http::Server::Listen("127.0.0.1", static_cast<uint16_t>(localPort),
                                    server::Local(Srv, localPort), localLimits);
  if (!local) {
    return Error(StrFormat("Tallowin can't open its settings page (port %d is in use): %s",
                         localPort, local.error().message.c_str()));
  }
  local_ = std::move(*local);

  http::Limits lanLimits;
  lanLimits.read = 30s;
  lanLimits.write = 60s;
  lanLimits.idle = 10s;
  lanLimits.maxBodyBytes = 64 * 1024;  // no phone request comes near it
  lanLimits.maxPerAddress = 8;         // a phone needs one or two
  lanLimits.maxLargeBodyBytes = 1024 * 1024;  // 16 bodies of the most; a phone sends under 4 KiB
  lanLimits.log = logLine;
  int port = opts.lanPort.value_or(cfg.settings.Port);
  auto lan = http::Server::Listen("0.0.0.0", static_cast<uint16_t>(port), Srv.LAN(), lanLimits);
  {
    std::lock_guard lk(lanMu);
    lanAt = port;
    lanKept = lanLimits;
    if (!lan) {
      lanErr = lan.error();
      Log->Line(StrFormat("LAN listener on %d: %s", port, lan.error().message.c_str()));
    } else {
      lan_ = std::move(*lan);
    }
  }
  Log->Line(StrFormat("Tallowin for %s %s (%s) on :%d, page 127.0.0.1:%d", kPlatformLabel.data(),
                    kVersion.data(), kChannel.data(), port, localPort));

  spawn(&App::netLoop);
  spawn(&App::updateLoop);
  if (Fresh) tasks.emplace_back([this] { ping(std::string(ping::kInstall)); });
  spawn(&App::accessibilityCheck);
  spawn(&App::promptLoop);
  return std::nullopt;
}

std::string App::URL(const std::string& tab) const {
  std::string url = StrFormat("http://127.0.0.1:%d/#k=%s", localPort, Srv.LocalKey.c_str());
  if (!tab.empty()) url += "&tab=" + tab;
  return url;
}

}  // namespace tl::app
