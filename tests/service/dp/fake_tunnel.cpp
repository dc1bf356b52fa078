/*
 * Implements the ssl_tunnel members so that each call ends up in a FakeTunnel record instead of
 * opening a connection. The constructor appends a record to the list behind fake_tunnels(), and
 * the other members look it up again by their own address and add to it. The destructor marks the
 * record deleted but leaves it in the list, so a test can still read it afterwards. A reset drops
 * the records, so it belongs after the tunnels are gone.
 */
#include "tests/service/dp/fake_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qtest {

bool fake_tunnel_refuse = false;

std::vector<std::unique_ptr<FakeTunnel>>& fake_tunnels() {
  static std::vector<std::unique_ptr<FakeTunnel>> all;
  return all;
}

void reset_fake_tunnels() {
  fake_tunnels().clear();
  fake_tunnel_refuse = false;
}

namespace {

// The deleted test is needed because the heap may give a new tunnel the address of a dead one,
// whose record is still listed. With no match the test fails, and a shared dummy record spares
// callers a null check.
FakeTunnel* record_of(const ssl_tunnel* t) {
  for (auto& r : fake_tunnels())
    if (r->self == t && !r->deleted) return r.get();
  ADD_FAILURE_AT(__FILE__, __LINE__);
  static FakeTunnel none;
  return &none;
}

}  // namespace

}  // namespace qtest

using qtest::FakeTunnel;
using qtest::record_of;

ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner) {
  if (qtest::fake_tunnel_refuse) return nullptr;
  return new ssl_tunnel(status, established, owner);
}

ssl_tunnel::ssl_tunnel(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner) {
  auto r = std::make_unique<FakeTunnel>();
  r->self = this;
  r->status = status;
  r->established = established;
  r->owner = owner;
  qtest::fake_tunnels().push_back(std::move(r));
}

ssl_tunnel::~ssl_tunnel() {
  FakeTunnel* r = record_of(this);
  Tunnel_params_free(r->params);
  r->params = nullptr;
  r->deleted = true;
}

void ssl_tunnel::connect(Tunnel_params* params) {
  FakeTunnel* r = record_of(this);
  r->params = params;
  // Copied because the destructor frees params while the record lives on.
  r->username = params->username;
  r->passwd = params->passwd;
  r->gw_res = params->gw_res;
  r->fingerprint = params->server_fingerprint;
  r->calls.push_back("connect");
}

void ssl_tunnel::tunnel_disconnect(vell_client_reas_code code, const char* text) {
  // A null text is recorded as "(null)", since a std::string cannot be built from a null pointer.
  record_of(this)->calls.push_back("disconnect " + std::to_string(code) + " " + (text ? text : "(null)"));
}

void ssl_tunnel::reauthenticate(const char* cookie) {
  record_of(this)->calls.push_back(std::string("reauth ") + cookie);
}

void ssl_tunnel::proxy_authentication(const gui2d_proxy_creds_rp* c) {
  record_of(this)->calls.push_back("proxy " + std::to_string(c->user_length) + ":" + c->user + " " +
                                   std::to_string(c->password_length) + ":" + c->password);
}

void ssl_tunnel::SetAllowOnlyPacketsFromKiln(std::uint8_t flag) {
  // to_string takes the byte as an int, so a flag of 1 is recorded as "kiln 1" and not as a
  // control character.
  record_of(this)->calls.push_back("kiln " + std::to_string(flag));
}
