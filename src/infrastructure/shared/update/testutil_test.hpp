// Shared by the updater's tests: the loopback release service with a test
// key, and a client pointed at it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "platform/release/releasetest/releasetest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::shared::update::testutil {

inline constexpr std::string_view kInstance = "01JABCDEFGHJKMNPQRSTVWXYZ0";

inline SystemTime At(std::string_view rfc3339) { return *base::ParseRfc3339(rfc3339); }

// A release service on loopback serving manifests signed by a key of this
// run, and a client that trusts that key and asks that service.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()) << "loopback service"; }

  verify::KeyMap TestKeys() const { return {{std::string(releasetest::kTestKeyId), signer_.PublicKey()}}; }

  std::unique_ptr<Client> MakeClient(Config config = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (config.Product.empty()) config.Product = "tovu-phone";
    auto c = std::make_unique<Client>(config, TestKeys(), release::update::HttpClient({.Timeout = timeout}));
    c->WithInstance(std::string(kInstance)).WithEndpointResolver([url = service_.BaseURL()] { return url; });
    return c;
  }

  // Serves a manifest with `body` signed by the test key.
  void Serve(const releasetest::Body& body) { service_.SetManifest(releasetest::Envelope(signer_, body.Json())); }

  releasetest::Signer signer_;
  releasetest::ReleaseService service_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace tovu::shared::update::testutil
