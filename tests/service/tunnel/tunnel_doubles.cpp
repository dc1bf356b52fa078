/*
 * Replaces the lease manager, the binding-order call and the tunnel link with recorders, so that a
 * tunnel can be driven without a driver or a network. The hl_ functions keep their records in one
 * shared FakeLease, whose switches make some of them fail; links come from a factory that notes a
 * pointer to each. The state is global, so it has to be reset between tests. A lease's result
 * reaches the code under test through complete, called by the test or by a timer.
 */
#include "tests/service/tunnel/tunnel_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "foundation/event/tevent.h"
#include "service/bindorder/snetcfg.h"
#include "service/proxyimg/proxy_image.h"  // PRX_RESTORED

namespace qtest {
namespace {

FakeLease g_lease;
// Guards g_bind_calls alone; the other records have no lock.
std::mutex g_bind_mu;
std::vector<std::string> g_bind_calls;
std::vector<std::string> g_proxy_calls;
int g_proxy_restore_result = PRX_RESTORED;
std::vector<FakeLink*> g_links;
bool g_refuse_links = false;

// A link handle: the index of its configuration, plus one.
hl_link_cxt* handle_of(size_t index) { return reinterpret_cast<hl_link_cxt*>(index + 1); }

int auto_complete_timer(void*) {
  g_lease.complete(g_lease.auto_result);
  return 0;
}

tunnel_link* make_link(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                       tunnel_link_failure_cb failure, tunnel_link_packet_cb packet) {
  if (g_refuse_links) return nullptr;
  FakeLink* link = new FakeLink(tunnel, established, failure, packet);
  link->params = params;
  g_links.push_back(link);
  return link;
}

}  // namespace

void FakeLease::complete(int failed) {
  ASSERT_FALSE(configs.empty());
  const vnk_config_data& cfg = configs.back();
  // Both fields are read before the callback starts, so it may allocate another link and grow
  // configs.
  cfg.completion(failed, cfg.completion_arg);
}

FakeLease& fake_lease() { return g_lease; }

void reset_fake_lease() {
  // A timer left over from an earlier test would otherwise complete on the emptied lease and fail
  // for want of a configuration.
  T_event_desched(auto_complete_timer, nullptr);
  g_lease = FakeLease{};
}

std::vector<std::string> fake_bind_calls() {
  std::lock_guard<std::mutex> lock(g_bind_mu);
  return g_bind_calls;
}

void reset_fake_bind_calls() {
  std::lock_guard<std::mutex> lock(g_bind_mu);
  g_bind_calls.clear();
}

std::vector<std::string>& fake_proxy_calls() { return g_proxy_calls; }
int& fake_proxy_restore_result() { return g_proxy_restore_result; }

// The slot is set to null, not erased, so the other links keep their index and a test can see that
// this one is gone.
FakeLink::~FakeLink() { std::replace(g_links.begin(), g_links.end(), this, static_cast<FakeLink*>(nullptr)); }

std::vector<std::string> FakeLink::texts() const {
  std::vector<std::string> out;
  for (const Frame& f : frames) {
    if (f.type == 1) {
      EXPECT_FALSE(f.payload.empty());
      EXPECT_EQ(f.payload.back(), '\0');
      out.push_back(f.payload.substr(0, f.payload.size() - 1));
    }
  }
  return out;
}

std::vector<FakeLink*>& fake_links() { return g_links; }

void install_fake_links(bool refuse) {
  // The list owns no links, so clearing it deletes none.
  g_links.clear();
  g_refuse_links = refuse;
  tunnel_link_set_factory(make_link);
}

}  // namespace qtest

// ---- The lease manager's calls -------------------------------------------

using qtest::g_lease;

hl_link_cxt* hl_mngr_allocate_link(std::uint32_t* link_id, vnk_config_data* config) {
  if (g_lease.allocate_fails) return nullptr;
  g_lease.link_ids.push_back(*link_id);
  // The copy keeps the completion callback and its argument for complete after this call returns.
  g_lease.configs.push_back(*config);
  g_lease.live++;
  return qtest::handle_of(g_lease.configs.size() - 1);
}

int hl_link_readonly_binding_order_monitoring(hl_link_cxt*, int flag) {
  g_lease.readonly_flags.push_back(flag);
  return 0;
}

int hl_link_add_route_exclusion(hl_link_cxt*, std::uint32_t address, std::uint32_t mask) {
  g_lease.exclusions.emplace_back(address, mask);
  return 0;
}

int hl_link_add_route_ex(hl_link_cxt*, std::uint32_t network, std::uint32_t mask, std::uint32_t, std::uint32_t, int) {
  if (g_lease.route_fails) return 1;
  g_lease.routes.emplace_back(network, mask);
  return 0;
}

int hl_mngr_connect_link(hl_link_cxt*) {
  // Counted before the failure switch is read, so refused attempts count too, unlike refused
  // routes and allocations, which leave no record.
  g_lease.connects++;
  if (g_lease.connect_fails) return 1;
  // Completion comes from the event loop, so the caller has its 0 back before its callback runs.
  if (g_lease.auto_complete) T_event_sched(0, qtest::auto_complete_timer, nullptr);
  return 0;
}

void hl_mngr_release_link(hl_link_cxt*) {
  g_lease.releases++;
  g_lease.live--;
}

int hl_link_inject_packet(hl_link_cxt*, const void* packet, int length) {
  // The explicit length keeps zero bytes inside a packet.
  g_lease.packets.emplace_back(static_cast<const char*>(packet), length);
  return 0;
}

int hl_mngr_change_binding_order(hl_link_cxt*) {
  g_lease.binding_changes++;
  return 0;
}

int hl_mngr_unload_driver() {
  g_lease.unloads++;
  return 0;
}

int hl_mngr_load_driver() {
  g_lease.loads++;
  return 0;
}

// ---- The binding order ---------------------------------------------------

HRESULT HrBindUnbindComponent(const char* component, const char* other, bool bind) {
  std::lock_guard<std::mutex> lock(qtest::g_bind_mu);
  // A null second name is written as a dash: binding "a" with null gives "bind a -".
  qtest::g_bind_calls.push_back(std::string(bind ? "bind " : "unbind ") + component + " " + (other ? other : "-"));
  return SNETCFG_S_OK;
}
