#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "pair/crypto.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace tl::testing {

// A Server over a configuration store in a fresh temporary folder. Fixtures derive from it,
// call loadServer() first in SetUp under ASSERT_NO_FATAL_FAILURE, then set what their tests
// need (clock, book, handler). The folder outlives the store, the store outlives the server.
class ServerTest : public ::testing::Test {
 protected:
  // An entry for pairPhones: the phone's ID (32 hex digits) and its name.
  struct PairedPhone {
    std::string id;
    std::string name;
  };

  // Loads the store from `dir` and hands it and a newly generated computer key to `srv`.
  void loadServer() {
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    store = std::move(loaded->store);
    auto key = pair::GenerateKey();
    ASSERT_TRUE(key.has_value());
    srv.Cfg = store.get();
    srv.PCKey = *key;
  }

  // Records `phones` as paired at `pairedAt`, each sharing the raw key `shared` (32 bytes)
  // with this computer, in one save of the store.
  void pairPhones(std::initializer_list<PairedPhone> phones, const std::string& shared,
                  Time pairedAt) {
    ASSERT_FALSE(store->Update([&](config::File& f) {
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
  server::Server srv;
};

}  // namespace tl::testing
