#include "app/app.h"

#include <filesystem>
#include <limits>

#include "base/file.h"
#include "base/strformat.h"
#include "base/words.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/local.h"
#include "sys/typer.h"

namespace tl::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The control service's handler and header check compare the Host header with the port,
// which is known only once the listener holds it (port 0 takes a free one). A request in
// that moment waits for them, so none is ever judged against the wrong port.
class PortBound {
 public:
  void Set(http::Handler handler, http::HeaderCheck check) {
    {
      MutexLock lk(mu_);
      handler_ = std::move(handler);
      check_ = std::move(check);
      set_ = true;
    }
    cv_.NotifyAll();
  }
  void Serve(http::Request& req, http::Response& res) { waitSet().handler_(req, res); }
  std::optional<http::Response> Check(const http::Request& head) { return waitSet().check_(head); }

 private:
  PortBound& waitSet() {
    MutexLock lk(mu_);
    while (!set_) cv_.Wait(lk);
    return *this;
  }

  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
  // Written once under mu_ before set_, so after the wait they are only read (unguarded).
  http::Handler handler_;
  http::HeaderCheck check_;
};

}  // namespace

Result<std::unique_ptr<App>> App::New(const std::string& folder, Options opts) {
  if (!opts.platform) return Fail("no platform");
  // A stored computer key that does not decode makes the file unusable like broken JSON:
  // set aside, not a start that fails every time.
  auto loaded = config::Store::Load(folder, [](const config::File& f) -> Result<void> {
    if (f.PCKey.empty()) return {};
    auto key = pair::DecodeKey(f.PCKey);
    if (!key) return std::unexpected(key.error().WithPrefix("pairing key"));
    return {};
  });
  if (!loaded) return std::unexpected(loaded.error());

  std::unique_ptr<App> a(new App());
  a->opts_ = std::move(opts);
  a->sys_ = a->opts_.platform;
  a->folder_ = folder;
  a->localPort_ = a->opts_.localPort;
  a->cfg_ = std::move(loaded->store);
  a->fresh_ = loaded->fresh;
  a->log_ = std::make_unique<Logger>((fs::path(folder) / "tallowin.log").string());
  for (const std::string& note : loaded->notes) a->log_->Line(note);

  if (a->cfg_->Get().PCKey.empty()) {
    auto key = TL_TRY(pair::GenerateKey());
    TL_TRY(a->cfg_->Update([&](config::File& f) { f.PCKey = pair::EncodePrivate(key); }));
  }
  auto key = pair::DecodeKey(a->cfg_->Get().PCKey);
  if (!key) return std::unexpected(key.error().WithPrefix("pairing key"));
  std::string ownName = a->sys_->PCName();
  if (a->cfg_->Get().settings.PCName.empty() && !ownName.empty()) {
    TL_TRY(a->cfg_->Update([&](config::File& f) { f.settings.PCName = ownName; }));
  }

  server::Inputs in;
  in.ComputerName = ownName;
  in.Cfg = a->cfg_.get();
  in.PCKey = std::move(*key);
  in.LocalKey = HexEncode(RandomBytes(24));
  // Like a denial, a request nobody answered leaves a trace for the user who wonders later.
  in.Book = std::make_shared<pair::Book>(
      pair::Book::Callbacks{.OnExpired = [log = a->log_.get()](const pair::Request& r) {
        log->Line(StrFormat("pairing request from \"%s\" (%s, check %s) expired", r.Name.c_str(),
                            r.RemoteIP.c_str(), r.Check.c_str()));
      }});
  App* app = a.get();
  // Our own window shown by `show` holds the scans back while it is open.
  auto asOurWindow = [app](const std::function<void()>& show) {
    DialogMark open(*app);
    show();
  };
  a->background_ = std::make_unique<Background>(Background::Deps{
      .platform = a->sys_,
      .store = a->cfg_.get(),
      .outside = a->opts_.outside,
      .timing = a->opts_.timing,
      .setOffer = [app](std::optional<update::Manifest> m) { app->setUpdateOffer(std::move(m)); },
      .asOurWindow = asOurWindow,
      .stop = &a->stop_,
      .log = a->log_.get(),
  });
  in.Typer = a->sys_->NewTyper([cfg = a->cfg_.get()] { return cfg->Get().settings.TypeAsKeys; });
  a->srv_ = std::make_unique<server::Server>(
      server::Peers{.Now = a->opts_.clock, .Sys = &a->peers_, .Prog = &a->peers_}, std::move(in));
  auto& s = *a->srv_;
  // Every file set aside is told once on the page: otherwise every phone needing to pair
  // again, or an empty scan log, looks like a fault.
  std::string notice;
  if (loaded->brokenFile) {
    std::string kept = fs::path(loaded->brokenPath).filename().string();
    notice = loaded->fresh
                 ? "Tallowin couldn't read its settings file and started fresh; it is "
                   "kept as " +
                       kept + ". Pair your phones again."
                 : "Tallowin kept only the newest " + std::to_string(config::kMaxStoredPhones) +
                       " phones of its settings file; the whole file is kept as " + kept + ".";
  }
  s.Pairs().LogBrokenKeys();
  auto tell = [&](const std::optional<server::Unusable>& u, const std::string& what) {
    if (!u) return;
    if (!notice.empty()) notice += " ";
    notice += what + fs::path(u->Aside).filename().string() + ".";
  };
  auto logRead = TL_TRY(s.Log().SetLogPath((fs::path(folder) / "scanlog.json").string()));
  tell(logRead, "Tallowin couldn't read its scan log and started a new one; it is kept as ");
  auto journalRead = TL_TRY(s.Scans().OpenJournal((fs::path(folder) / "scans.journal").string(),
                                                  (fs::path(folder) / "scanids.json").string()));
  tell(journalRead, "Tallowin couldn't read its scan journal; it is kept as ");
  auto idsRead = TL_TRY(s.Scans().LoadScanIDs((fs::path(folder) / "scanids.json").string()));
  tell(idsRead,
       "Tallowin rebuilt its memory of answered scans from the scan log; the old one is kept as ");
  if (!notice.empty()) s.Pairs().setNotice(notice);
  a->phones_ = std::make_unique<PhoneListener>(s.LAN(), *a->log_, a->opts_.timing.lanRetry);
  a->prompts_ = std::make_unique<PromptWorker>(PromptWorker::Deps{
      .platform = a->sys_,
      .book = s.Ctx().In().Book,
      .pairing = &s.Pairs(),
      .store = a->cfg_.get(),
      .now = [&ctx = s.Ctx()] { return ctx.now(); },
      .openPairPage = [app] { app->OpenPage("pair"); },
      .asOurWindow = asOurWindow,
      .stop = &a->stop_,
      .log = a->log_.get(),
      .dialogGap = a->opts_.timing.dialogGap,
  });
  a->menu_ = std::make_unique<MenuController>(MenuController::Deps{
      .platform = a->sys_,
      .store = a->cfg_.get(),
      .log = a->log_.get(),
      .openPage = [app](const std::string& tab) { app->OpenPage(tab); },
      .status = [app] { return app->Status(); },
      .lanDown = [app] { return !app->LANListening(); },
      .setAutoRun = [app](bool on) { return app->setAutoRun(on); },
      .updateOffer = [&offer = s.Offer()] { return offer.Get(); },
      .asOurWindow = asOurWindow,
      .quit = [app] { app->Quit(); },
      .stop = &a->stop_,
      .tick = a->opts_.timing.menuTick,
  });
  return a;
}

App::~App() {
  Stop();
  // Stop the services before the objects their handlers use go away.
  if (phones_) phones_->Stop();
  if (local_) local_->Stop();
  if (prompts_) prompts_->Close();
  // Each waits for what it runs now: an alert being shown, a usage count being sent.
  if (menu_) menu_->Close();
  if (background_) background_->Close();
  calls_->Close();
}

Result<void> App::Start() {
  auto cfg = cfg_->Get();
  // Start goes on without the login item: the user can turn it on from the menu or the page.
  if (Result<void> set = setAutoRun(cfg.settings.StartAtLogin); !set)
    log_->Line("login item: " + set.error().message);

  auto logLine = [log = log_.get()](const std::string& line) { log->Line(line); };
  http::Limits localLimits;  // 10 s for the headers
  localLimits.body = 10s;
  localLimits.idle = 10s;
  // Every peer is this computer: a limit per address would let 32 idle connections of any
  // local program keep the page out, so only the total counts, and its idlest gives way.
  localLimits.maxPerAddress = std::numeric_limits<size_t>::max();
  auto bound = std::make_shared<PortBound>();
  localLimits.headerCheck = [bound](const http::Request& head) { return bound->Check(head); };
  localLimits.log = logLine;
  // A stop cancels the scan being typed, so no handler holds the stop up for long.
  localLimits.onStop = [s = srv_.get()] { s->Scans().Cancel(); };
  auto local = http::Server::Listen(
      "127.0.0.1", static_cast<uint16_t>(localPort_),
      [bound](http::Request& req, http::Response& res) { bound->Serve(req, res); }, localLimits);
  if (!local) {
    return Fail(StrFormat("Tallowin can't open its settings page (port %d is in use): %s",
                          localPort_, local.error().message.c_str()));
  }
  local_ = std::move(*local);
  localPort_ = local_->Port();
  bound->Set(server::Local(*srv_, localPort_), server::LocalHeaders(*srv_, localPort_));

  http::Limits lanLimits;
  lanLimits.read = 30s;
  lanLimits.write = 60s;
  lanLimits.idle = 10s;
  lanLimits.maxBodyBytes = 64 * 1024;         // no phone request comes near it
  lanLimits.maxPerAddress = 8;                // a phone needs one or two
  lanLimits.maxLargeBodyBytes = 1024 * 1024;  // 16 bodies of the most; a phone sends under 4 KiB
  lanLimits.log = logLine;
  lanLimits.onStop = [s = srv_.get()] { s->Scans().Cancel(); };
  int port = opts_.lanPort.value_or(cfg.settings.Port);
  port = phones_->Start(port, lanLimits);
  log_->Line(StrFormat("%s %s (%s) on :%d, page 127.0.0.1:%d", std::string(kWords.Product).c_str(),
                       kVersion.data(), kChannel.data(), port, localPort_));

  background_->Start();
  if (fresh_) background_->CountLater(std::string(ping::kInstall));
  prompts_->Start();
  return {};
}

std::string App::URL(const std::string& tab) const {
  std::string url =
      StrFormat("http://127.0.0.1:%d/#k=%s", localPort_, srv_->Ctx().In().LocalKey.c_str());
  if (!tab.empty()) url += "&tab=" + tab;
  return url;
}

}  // namespace tl::app
