#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "pair/crypto.h"
#include "server/context.h"
#include "server/scan.h"
#include "server/server.h"
#include "support/fake_peers.h"
#include "support/temp_dir.h"

namespace tl::server {

// The scan service's locks and memory, for tests that check how it holds them.
struct ScanServiceTestAccess {
  static Mutex& memoryLock(ScanService& s) { return s.mu_; }
  static Mutex& typingLock(ScanService& s) { return s.typeMu_; }
  // {answers kept, keys in their order}, read under the memory lock.
  static std::pair<size_t, size_t> remembered(ScanService& s) {
    MutexLock lock(s.mu_);
    return {s.seen_.size(), s.seenQ_.size()};
  }
  // How many HoldTyping calls wait for the typing lock.
  static int holdsWaiting(ScanService& s) { return s.holds_.load(); }
  static bool remembers(ScanService& s, const std::string& key) {
    MutexLock lock(s.mu_);
    return s.seen_.contains(key);
  }
};

}  // namespace tl::server

namespace tl::testing {

// A Server over a configuration store in a fresh temporary folder. Fixtures derive from it,
// call loadServer() first in SetUp under ASSERT_NO_FATAL_FAILURE, then fill in what their
// tests need (`fake`, `inputs`); srv() builds the server from them on first use, and
// rebuild() builds a new one after a test changed them. The folder outlives the store, the
// store outlives the server.
class ServerTest : public ::testing::Test {
 protected:
  // An entry for pairPhones: the phone's ID (32 hex digits) and its name.
  struct PairedPhone {
    std::string id;
    std::string name;
  };

  // Loads the store from `dir` and gives it and a newly generated computer key to `inputs`.
  void loadServer() {
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    store = std::move(loaded->store);
    auto key = pair::GenerateKey();
    ASSERT_TRUE(key.has_value());
    inputs.Cfg = store.get();
    inputs.PCKey = *key;
  }

  // The server, built from `fake` and `inputs` on first use.
  server::Server& srv() {
    if (!server_) rebuild();
    return *server_;
  }
  // A new server from `fake` and `inputs` as they are now, in place of the old one
  // (handlers taken from the old one must be taken again).
  server::Server& rebuild() {
    server_.reset();
    server_ = std::make_unique<server::Server>(fake.peers(), inputs);
    return *server_;
  }

  // Records `phones` as paired at `pairedAt`, each sharing the raw key `shared` (32 bytes)
  // with this computer, in one save of the store.
  void pairPhones(std::initializer_list<PairedPhone> phones, const std::string& shared,
                  Time pairedAt) {
    ASSERT_TRUE(store->Update([&](config::File& f) {
      for (const auto& [id, name] : phones) {
        config::Phone p;
        p.ID = id;
        p.Name = name;
        p.Key = pair::Base64URLEncode(shared);
        p.PairedAt = pairedAt;
        f.Phones.push_back(p);
      }
    }));
  }

  TempDir dir;
  std::unique_ptr<config::Store> store;
  FakePeers fake;  // the computer and the program the server asks
  server::Inputs inputs;

 private:
  std::unique_ptr<server::Server> server_;
};

}  // namespace tl::testing
