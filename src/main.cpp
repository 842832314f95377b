#include <csignal>
#include <cstdio>
#include <iostream>
#include <filesystem>

#include "app/app.h"
#include "app/flags.h"
#include "base/file.h"
#include "base/json.h"
#include "base/product.h"
#include "config/config.h"

namespace {

int waitForInterrupt(sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig != SIGINT) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto parsed = tl::app::ParseFlags(std::vector<std::string>(argv + 1, argv + argc), err);
  if (parsed.exitStatus >= 0) {
    std::fputs(err.c_str(), stderr);
    return parsed.exitStatus;
  }
  const auto& flags = parsed.flags;
  if (flags.version) {
    std::printf("Tallowin for %s %s\n", tl::kPlatformLabel.data(), tl::kVersion.data());
    return 0;
  }

  // SIGINT is taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string folder = flags.data.empty() ? tl::config::Dir() : flags.data;
  auto app = tl::app::App::New(folder);
  if (!app) {
    std::fprintf(stderr, "Tallowin for %s: Tallowin couldn't start: %s\n",
                 tl::kPlatformLabel.data(), app.error().message.c_str());
    return 1;
  }
  if (auto e = (*app)->Start()) {
    std::fprintf(stderr, "Tallowin for %s: %s\n", tl::kPlatformLabel.data(), e->message.c_str());
    return 1;
  }
  std::string url = (*app)->URL();
  auto record = tl::json::Dump(tl::json::Ordered{{"URL", url}});
  (void)tl::WriteFileAtomic((std::filesystem::path(folder) / "instance.json").string(), record);
  std::printf("Tallowin is running. Control page: %s\n", url.c_str());
  std::fflush(stdout);

  waitForInterrupt(set);
  return 0;
}
