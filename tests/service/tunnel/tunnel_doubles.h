// Test doubles of what the tunnel calls: the lease manager (records the
// configuration and lets the test, or a 0 ms timer, call the completion
// back), the binding order, the proxy image, and the link.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/lease/hl_mngr.h"
#include "service/tunnel/tunnel_link.h"

namespace qtest {

struct FakeLease {
  // What the tunnel handed over.
  std::vector<vnk_config_data> configs;  // one per allocation
  std::vector<std::uint32_t> link_ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> exclusions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> routes;
  std::vector<int> readonly_flags;
  std::vector<std::string> packets;  // injected
  int connects = 0;
  int releases = 0;
  int binding_changes = 0;
  int unloads = 0;
  int loads = 0;
  int live = 0;  // links allocated and not released
  // Behaviour.
  bool allocate_fails = false;
  bool route_fails = false;
  bool connect_fails = false;
  // When set, a connect completes by itself on the next timer pass with
  // auto_result; otherwise the test calls complete().
  bool auto_complete = false;
  int auto_result = 0;

  // Calls the completion callback of the last allocated link.
  void complete(int failed);
};

FakeLease& fake_lease();
void reset_fake_lease();

// Calls of HrBindUnbindComponent ("unbind ms_server zq_vnk", ...), from any
// thread.
std::vector<std::string> fake_bind_calls();
void reset_fake_bind_calls();

// What the proxy images were asked ("new", "peer 192.0.2.1", "set 2",
// "restore", "delete").
std::vector<std::string>& fake_proxy_calls();
// What RestoreProxySetting returns (PRX_RESTORED unless a test says).
int& fake_proxy_restore_result();

// A link double: the test plays the gateway's side through the callbacks.
class FakeLink : public tunnel_link {
 public:
  struct Frame {
    int type;
    std::string payload;
    int headroom;
  };

  FakeLink(void* tunnel, tunnel_link_established_cb established, tunnel_link_failure_cb failure,
           tunnel_link_packet_cb packet)
      : tunnel_(tunnel), established_(established), failure_(failure), packet_(packet) {}
  ~FakeLink() override;

  int init() override {
    inits++;
    return init_result;
  }
  int send_packet(int type, int length, char* buffer, int headroom) override {
    if (!up) return -1;
    frames.push_back(Frame{type, std::string(buffer + headroom, buffer + length), headroom});
    return length - headroom;
  }
  void clean_disconnect(tunnel_link_done_cb completion) override {
    clean_disconnects++;
    up = false;
    completion(tunnel_);
  }
  int proxy_credentials(const char* user, const char* password) override {
    credentials.push_back(std::string(user) + ":" + password);
    return proxy_result;
  }
  int connect_direct() override {
    direct_connects++;
    return 1;
  }

  // The gateway's side.
  void establish() {
    up = true;
    established_(tunnel_);
  }
  void fail(int code) {
    up = false;
    failure_(tunnel_, code, "");
  }
  void receive(int type, const std::string& payload) { packet_(payload.data(), tunnel_, type, static_cast<int>(payload.size())); }
  void receive_text(const std::string& text) { receive(1, std::string(text.c_str(), text.size() + 1)); }

  // Control texts sent, without their NUL.
  std::vector<std::string> texts() const;

  bool up = false;
  int inits = 0;
  int init_result = 1;
  int clean_disconnects = 0;
  int direct_connects = 0;
  int proxy_result = 1;
  std::vector<Frame> frames;
  std::vector<std::string> credentials;
  Tunnel_params* params = nullptr;

 private:
  void* tunnel_;
  tunnel_link_established_cb established_;
  tunnel_link_failure_cb failure_;
  tunnel_link_packet_cb packet_;
};

// The links made through the factory since the last reset (the last one
// is null once deleted).
std::vector<FakeLink*>& fake_links();
// Installs the fake link factory; with refuse set it makes no link.
void install_fake_links(bool refuse = false);

}  // namespace qtest
