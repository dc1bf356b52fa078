// The trust a state root needs for the control's downloads: a TLS chain for
// the test portal and a code-signing root with the accepted signer, both in
// the ROOT store, and the HTTPS portal serving <root>/portal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/cab_kit.h"
#include "tests/support/https_portal.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace qtest {

inline void start_signed_portal(const std::string& root, std::unique_ptr<Pki>& tls, std::unique_ptr<CodeSignKit>& kit,
                                HttpsPortal& portal) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/certs/ROOT");
  fs::create_directories(root + "/c/Windows/Temp");
  tls = std::make_unique<Pki>(root + "/tls");
  ASSERT_TRUE(tls->make_server_chain());
  write_file(root + "/tls/server.pem", read_file(tls->cert("leaf")) + read_file(tls->cert("inter")));
  fs::copy_file(tls->cert("root"), root + "/certs/ROOT/tls-root.pem");
  fs::create_directories(root + "/code");
  kit = std::make_unique<CodeSignKit>(root + "/code");
  long day = 86400;
  ASSERT_TRUE(kit->make({"root", "/O=Quillan Test/CN=Quillan Test Code Root", "", true, "", false, -60 * day, 60 * day}));
  ASSERT_TRUE(kit->make({"signer", "/O=Zorquin Software Technologies Ltd./CN=Zorquin Software Technologies Ltd.", "root"}));
  fs::copy_file(kit->cert("root"), root + "/certs/ROOT/code-root.pem");
  ASSERT_TRUE(portal.start(root + "/portal", root + "/tls/server.pem", tls->key("leaf")));
}

}  // namespace qtest
