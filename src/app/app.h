#pragma once

#include <memory>
#include <string>

#include "app/log.h"
#include "base/error.h"
#include "config/config.h"
#include "server/http.h"
#include "server/server.h"

namespace tl::app {

// The application object: owns the configuration, the log and the service object, and
// runs both HTTP services.
class App {
 public:
  // Loads the configuration in `folder`, opens the log, makes the computer's key pair on
  // the first start and the local access key, and wires the service object.
  [[nodiscard]] static Result<std::unique_ptr<App>> New(const std::string& folder);
  ~App();

  // Opens the control service on 127.0.0.1:8791 (fatal when taken) and the phone service
  // on all IPv4 addresses at the port setting (a failure is kept in LANError).
  [[nodiscard]] MaybeError Start();

  // The local page's address with the access key, and "&tab=<tab>" when `tab` is set.
  [[nodiscard]] std::string URL(const std::string& tab = "") const;
  // Why the phone service could not open, or none.
  [[nodiscard]] const MaybeError& LANError() const { return lanErr_; }

  std::unique_ptr<config::Store> Cfg;
  server::Server Srv;
  std::unique_ptr<Logger> Log;
  bool Fresh = false;

 private:
  App() = default;
  std::unique_ptr<http::Server> local_, lan_;
  MaybeError lanErr_;
};

}  // namespace tl::app
