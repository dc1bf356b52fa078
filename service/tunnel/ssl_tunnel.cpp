/*
 * Carries one tunnel from connect to its final status report. The link comes up first, its
 * established callback sends the hello, and the lease that answers is copied, turned into an
 * adapter configuration and applied; the completion callback then tells the owner that the tunnel
 * is established. From then on IP frames pass between link and adapter, while protocol text shares
 * the link under its own packet type. Endings record a reason, set stopping_ and put
 * tunnel_stop_handler on the event loop, because the code that notices the end often runs inside a
 * callback of an object that tunnel_stop deletes.
 */
#include "service/tunnel/ssl_tunnel.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "platform/reg/reg.h"
#include "service/bindorder/snetcfg.h"
#include "service/lease/hl_mngr.h"
#include "service/link/tunnel_route.h"
#include "service/protocol/vell_protocol.h"
#include "service/proxyimg/proxy_image.h"
#include "service/runas/runas.h"
#include "service/tunnel/tunnel_link.h"

namespace {

const char kTopic[] = "ssl_tunnel";

const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";
// The pair whose binding rebindThread renews: this component on the adapter with the hardware id
// below.
const char kRebindComponent[] = "ms_server";
const char kAdapterHardwareId[] = "zq_vnk";

// The rebind thread: at most one per process. It is joined, never
// terminated: the next start and every tunnel's destructor wait for it.
std::mutex g_rebind_mu;
// Guarded by g_rebind_mu. It stays joinable after rebindThread has returned, until someone joins
// it, so joinable() means "not yet joined" and not "still running".
std::thread g_rebind_thread;
// Tells a running rebind from one that has ended but is not yet joined. Set before the thread
// starts, cleared by the thread as its last step.
std::atomic<bool> g_rebind_running{false};

// Moves the handle out under the lock and joins outside it, so the mutex is not held for the
// seconds a rebind can take. With no thread to join it returns at once.
void join_rebind_thread() {
  std::thread done;
  {
    std::lock_guard<std::mutex> lock(g_rebind_mu);
    done = std::move(g_rebind_thread);
  }
  if (done.joinable()) done.join();
}

// The rebind is two calls, first with false and then with true; the second is made only when the
// first did not fail (a negative result is a failure). The outcome is only logged, so no tunnel
// ends because of it.
void rebindThread() {
  static const char fn[] = "rebindThread";
  QX_LOG(kTopic, 2, 0, "%s: start", fn);
  bool ok = HrBindUnbindComponent(kRebindComponent, kAdapterHardwareId, false) >= 0 &&
            HrBindUnbindComponent(kRebindComponent, kAdapterHardwareId, true) >= 0;
  QX_LOG(kTopic, 2, 0, "%s: %s", fn, ok ? "Ok!" : "Failure!");
  g_rebind_running = false;
}

// Starts the rebind without blocking the event loop: while one is running the request is dropped,
// not queued.
void start_rebind_thread(const char* fn) {
  if (g_rebind_running) {
    // Binding waits up to 15 s for the network configuration lock; the
    // loop does not wait for the earlier thread.
    QX_LOG(kTopic, 1, 0, "%s: a rebind is still running; not started again", fn);
    return;
  }
  // Needed even though the thread function has returned: assigning to a std::thread that is still
  // joinable terminates the process. The wait is short, since the flag was already cleared.
  join_rebind_thread();  // one that has ended
  std::lock_guard<std::mutex> lock(g_rebind_mu);
  // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
  // ended quickly, and every later rebind would be refused.
  g_rebind_running = true;
  try {
    g_rebind_thread = std::thread(rebindThread);
  } catch (const std::system_error&) {
    // No thread was made, so nobody else would clear the flag. The tunnel goes on without the
    // rebind.
    g_rebind_running = false;
    QX_LOG(kTopic, 0, 0, "%s: failed to start the rebind thread", fn);
  }
}

// A null text becomes an empty string, so a null result means only that memory ran out. The caller
// owns the copy.
char* dup_text(const char* text) { return strdup(text ? text : ""); }

// Overwrites the text before freeing it. explicit_bzero is used because a plain memset just before
// free may be optimised away.
void wipe_free(char* secret) {
  if (!secret) return;
  explicit_bzero(secret, strlen(secret));
  free(secret);
}

}  // namespace

// Null when memory runs out. A tunnel that is returned may still lack its protocol object; connect
// checks for that.
ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner) {
  ssl_tunnel* t = new (std::nothrow) ssl_tunnel(status, established, owner);
  return t;
}

// runas_ records whether FLRunAsInit succeeded, so that the destructor calls FLRunAsTerm only to
// match a successful start.
ssl_tunnel::ssl_tunnel(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner)
    : established_(established), status_(status), owner_(owner) {
  runas_ = FLRunAsInit() == 0;
  protocol_ = new (std::nothrow)
      vell_protocol(this, send_vell_protocol, vell_connected, vell_reconnected, vell_disconnected, vell_abort);
}

// The order matters. Events go first, since they hold a bare pointer to this tunnel; then the link
// and the adapter link, whose callbacks use the protocol object and the lease; then those two. It
// also runs right after tunnel_stop, from the owner's status callback, and then finds both links
// already gone.
ssl_tunnel::~ssl_tunnel() {
  static const char fn[] = "ssl_tunnel::~ssl_tunnel";
  QX_LOG(kTopic, 3, 0, "%s: called", fn);
  T_event_desched(send_tunnel_test_packt, this);
  T_event_desched(reuse, this);
  T_event_desched(tunnel_stop_handler, this);
  QX_LOG(kTopic, 3, 0, "%s: did desched", fn);
  // The link goes before the parameters and the protocol object, because link_established_cb reads
  // both.
  delete link_;
  link_ = nullptr;
  QX_LOG(kTopic, 3, 0, "%s: deleted link", fn);
  // Restoring the browser's settings follows the flag of the parameters.
  bool restore_proxy = true;
  // The flag is copied out here because the parameters are freed in this block, while the proxy
  // settings are dealt with near the end. Without parameters the settings are restored.
  if (params_) {
    restore_proxy = params_->is_automatic_proxy_replacement != 0;
    if (params_->gw_res) QX_LOG(kTopic, 4, 0, "%s: delete gw_res", fn);
    if (params_->server_fingerprint) QX_LOG(kTopic, 4, 0, "%s: delete server_fingerprint", fn);
    if (params_->passwd) QX_LOG(kTopic, 4, 0, "%s: delete passwd", fn);
    if (params_->username) QX_LOG(kTopic, 4, 0, "%s: delete username", fn);
    QX_LOG(kTopic, 4, 0, "%s: now freeing tunnel params", fn);
    Tunnel_params_free(params_);
    params_ = nullptr;
  }
  if (hl_link_) {
    QX_LOG(kTopic, 2, 0, "%s: stopping vnk", fn);
    hl_mngr_release_link(hl_link_);
    hl_link_ = nullptr;
  }
  release_lease();
  delete protocol_;
  protocol_ = nullptr;
  {
    bool running;
    {
      std::lock_guard<std::mutex> lock(g_rebind_mu);
      // Asks joinable() and not g_rebind_running, so that a thread that has ended is joined too.
      // The lock must be released before join_rebind_thread, which takes the same non-recursive
      // mutex.
      running = g_rebind_thread.joinable();
    }
    if (running) {
      join_rebind_thread();
      QX_LOG(kTopic, 3, 0, "%s: smb rebind thread joined", fn);
    }
  }
  if (proxy_image_) {
    if (restore_proxy) proxy_image_->RestoreProxySetting();
    delete proxy_image_;
    proxy_image_ = nullptr;
  }
  if (runas_) FLRunAsTerm();
  QX_LOG(kTopic, 3, 0, "%s: end", fn);
}

// The blocks are an allocation of their own and go before the struct that points to them. Clearing
// hl_params_ makes a repeated call do nothing, and other methods take null to mean that no lease
// is held.
void ssl_tunnel::release_lease() {
  if (!hl_params_) return;
  free(hl_params_->blocks);
  free(hl_params_);
  hl_params_ = nullptr;
}

// ---- Start ---------------------------------------------------------------

void ssl_tunnel::connect(Tunnel_params* params) {
  static const char fn[] = "ssl_tunnel::connect";
  // The tunnel takes ownership of the parameters, even if the call is then turned down as already
  // connected. Passing the pointer it already holds keeps them.
  if (params != params_) {
    Tunnel_params_free(params_);
    params_ = params;
  }
  // stopping_ is checked as well because tunnel_stop sets the state back to TUNNEL_STOPPED but
  // leaves stopping_ true: a tunnel that has ended is not started again.
  if (state_ != TUNNEL_STOPPED || stopping_) {
    QX_LOG(kTopic, 1, 0, "%s: Already connected", fn);
    return;
  }
  // protocol_ is null when its allocation in the constructor failed. That is reported here,
  // through the status callback, since a constructor has no result.
  if (!params_ || !protocol_) {
    QX_LOG(kTopic, 0, 0, "%s: failed to create new link", fn);
    schedule_stop(TUNNEL_REAS_LINK_CREATE);
    return;
  }
  state_ = TUNNEL_CONNECTING;
  gw_ip_ = params_->gw_ip;
  protocol_->set_gateway(params_->gw_ip);
  link_ = tunnel_link_new(params_, this, link_established_cb, link_failure_cb, packet_receive_cb);
  if (!link_) {
    QX_LOG(kTopic, 0, 0, "%s: failed to create new link", fn);
    schedule_stop(TUNNEL_REAS_LINK_CREATE);
    return;
  }
  if (link_->init() < 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to init new link", fn);
    // The link is not deleted here; tunnel_stop does that when the scheduled stop runs.
    schedule_stop(TUNNEL_REAS_LINK_INIT);
  }
}

// Ends the tunnel from the event loop with a delay of 0, so the caller, often a callback of link_,
// returns before tunnel_stop deletes the link and the owner deletes the tunnel. stopping_ is set
// at once, so callbacks arriving in between configure nothing more. A later call replaces the
// reason.
void ssl_tunnel::schedule_stop(vell_client_reas_code code) {
  reason_code_ = static_cast<int>(code);
  reason_text_ = reason_text(code);
  stopping_ = true;
  T_event_sched(0, tunnel_stop_handler, this);
}

// ---- Link callbacks ------------------------------------------------------

void ssl_tunnel::link_established_cb(void* arg) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  QX_LOG(kTopic, 1, 0, "%s: link is established - starting authentication and Homelane",
         "ssl_tunnel::link_established_cb");
  const char* cookie = t->params_ ? t->params_->passwd : "";
  if (t->reuse_count_ > 0 && t->hl_params_) {
    t->protocol_->send_hello_to_server(cookie, htonl(t->hl_params_->address), true, "1");
  } else {
    t->protocol_->send_hello_to_server(cookie, 0, false, "1");
  }
}

void ssl_tunnel::link_failure_cb(void* arg, int code, const char*) { static_cast<ssl_tunnel*>(arg)->on_link_failure(code); }

// Decides between another try on the same link and the end of the tunnel. During the retries the
// state and the adapter configuration stay as they are, so a reconnection can carry on with them.
void ssl_tunnel::on_link_failure(int code) {
  static const char fn[] = "ssl_tunnel::link_failure_cb";
  QX_LOG(kTopic, 1, 0, "%s: got link failure, close tunnel", fn);
  if (stopping_) {
    // The tunnel is already ending: the reason it ends with stays, and a
    // clean disconnect that can no longer drain ends now.
    QX_LOG(kTopic, 3, 0, "%s: the tunnel is stopping; failure %d ignored", fn, code);
    T_event_sched(0, tunnel_stop_handler, this);
    return;
  }
  // Code 32 counts as a lost link only while a reuse is under way. On a first connection it ends
  // the tunnel and is reported as it is.
  if (code == TUNNEL_REAS_LINK_LOST || (code == 32 && reuse_count_ > 0)) {
    // The count covers one outage, not the tunnel's lifetime: on_connected and vell_reconnected
    // set it back to 0.
    if (reuse_count_ < TUNNEL_MAX_REUSE) {
      QX_LOG(kTopic, 1, 0, "%s: scheduling reuse to %d milli-seconds", fn, TUNNEL_REUSE_MS);
      T_event_sched(TUNNEL_REUSE_MS, reuse, this);
      reuse_count_++;
      return;
    }
    // Once the tries are used up the owner is told of the lost link, even if the last try failed
    // with 32.
    code = TUNNEL_REAS_LINK_LOST;
  }
  schedule_stop(static_cast<vell_client_reas_code>(code));
}

// Starts the existing link object again instead of making a new one. When it comes up,
// link_established_cb runs once more and, with reuse_count_ above 0, asks for the old address.
int ssl_tunnel::reuse(void* arg) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  if (t->params_ && t->link_ && t->link_->init() < 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to init new link (reuse)", "ssl_tunnel::reuse");
    t->schedule_stop(TUNNEL_REAS_LINK_INIT);
  }
  return 0;
}

void ssl_tunnel::packet_receive_cb(const char* payload, void* arg, int type, int length) {
  static const char fn[] = "ssl_tunnel::packet_receive_cb";
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  if (!t || !payload) {
    QX_LOG(kTopic, 0, 0, "%s: bad input", fn);
    return;
  }
  // The types match those given to send_packet: 1 is protocol text (send_vell_protocol), 2 an IP
  // frame (send_ip_frame).
  switch (type) {
    case 1:
      QX_LOG(kTopic, 4, 0, "%s: Vell Protocol packet arrived", fn);
      if (t->protocol_) t->protocol_->handle_vell_protocol_packet(payload, length);
      break;
    case 2:
      if (t->state_ != TUNNEL_CONNECTED) {
        QX_LOG(kTopic, 1, 0, "%s: Trying to inject packet while not connected", fn);
        break;
      }
      // TUNNEL_CONNECTED is set before the adapter link is allocated, so hl_link_ can still be
      // null here. Such a frame is dropped and logged.
      if (!t->hl_link_ || hl_link_inject_packet(t->hl_link_, payload, length) != 0)
        QX_LOG(kTopic, 1, 0, "%s: failed to inject packet to vnk", fn);
      break;
    default:
      QX_LOG(kTopic, 1, 0, "%s: Unknown ssl_tunnel state (%d)", fn, type);
      break;
  }
}

// ---- Protocol callbacks --------------------------------------------------

int ssl_tunnel::send_vell_protocol(void* arg, const char* text, int length) {
  static const char fn[] = "ssl_tunnel::send_vell_protocol";
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  QX_LOG(kTopic, 5, 0, "%s: working link is %08lx", fn, reinterpret_cast<unsigned long>(t ? t->link_ : nullptr));
  if (!t || !text || length <= 0) {
    QX_LOG(kTopic, 0, 0, "%s: input missing", fn);
    return -1;
  }
  if (!t->link_) return -1;
  // Type 1 with no prefix: the text starts right at the pointer, unlike adapter packets, which
  // have extra_prefix bytes in front.
  return t->link_->send_packet(1, length, const_cast<char*>(text), 0);
}

void ssl_tunnel::vell_connected(void* arg, const vell_lease_data* lease) { static_cast<ssl_tunnel*>(arg)->on_connected(lease); }

void ssl_tunnel::on_connected(const vell_lease_data* lease) {
  static const char fn[] = "ssl_tunnel::vell_connected";
  QX_LOG(kTopic, 1, 0, "%s: Negotaition has ended successfuly", fn);
  // A tunnel whose stop is scheduled configures nothing more: it would only
  // tell the control of a connection that is already ending.
  if (stopping_) return;
  // Set before the check of configuring_: a lease that is not applied still means that the gateway
  // answered, so frames may pass and the retry count starts afresh.
  state_ = TUNNEL_CONNECTED;
  reuse_count_ = 0;
  if (configuring_) {
    // The lease before this one is still being applied: applying another
    // now would configure the adapter twice.
    QX_LOG(kTopic, 1, 0, "%s: a configuration is still being applied; this lease is not applied", fn);
    return;
  }
  if (hl_link_ || hl_params_) {
    // A new lease after a reconnection: the old configuration goes first.
    QX_LOG(kTopic, 1, 0, "%s: releasing the previous configuration", fn);
    if (hl_link_) {
      hl_mngr_release_link(hl_link_);
      hl_link_ = nullptr;
    }
    release_lease();
  }
  // The zero fill is relied on: copy_ipcp_params leaves the last byte of each text untouched as
  // its terminator, and release_lease may meet a null blocks pointer.
  hl_params_ = static_cast<hl_params*>(calloc(1, sizeof(hl_params)));
  if (!hl_params_) {
    QX_LOG(kTopic, 0, 0, "%s: failed to calloc hl_params", fn);
    schedule_stop(TUNNEL_REAS_PARAMS_ALLOC);
    return;
  }
  if (!copy_ipcp_params(lease)) {
    release_lease();
    schedule_stop(TUNNEL_REAS_PARAMS_ALLOC);
    return;
  }
  // Must come before hl_link_init, which hands the value read here to the new adapter link.
  ConfigReadOnlyBindingOrderMonitoring();
  QX_LOG(kTopic, 3, 0, "%s: Sending KA", fn);
  if (protocol_) protocol_->send_keepalive(0);
  // The interval was checked by the parser (1 s up to a period that fits).
  std::int64_t ms = static_cast<std::int64_t>(hl_params_->keepalive_s) * 1000;
  QX_LOG(kTopic, 3, 0, "%s: setting KA to %d", fn, static_cast<int>(ms));
  // The product was formed in 64 bits, since in 32 bits it would wrap from 4,294,968 s upwards. An
  // interval of 30 s gives 30000. The event repeats until vell_disconnected, tunnel_stop or the
  // destructor takes it off the loop.
  T_event_sched_periodic(ms, send_tunnel_test_packt, this);
  hl_link_init();
}

// Copies the lease into the tunnel's own hl_params, which outlives the callback. It fails only
// when the blocks cannot be allocated; the caller then releases the partly filled struct.
bool ssl_tunnel::copy_ipcp_params(const vell_lease_data* lease) {
  static const char fn[] = "ssl_tunnel::copy_ipcp_params";
  hl_params* p = hl_params_;
  p->address = lease->address;
  p->mask = lease->mask;
  for (int i = 0; i < 3; i++) {
    p->dns[i] = lease->dns[i];
    p->wins[i] = lease->wins[i];
  }
  p->gateway = lease->gateway;
  // Copies at most one byte less than the field, so a longer text is cut and the zero from calloc
  // ends it. The app names below work the same way.
  strncpy(p->dns_suffix, lease->dns_suffix, sizeof p->dns_suffix - 1);
  p->keepalive_s = static_cast<std::uint32_t>(lease->keepalive_s);
  // Apps beyond the room in hl_params are left out without failing the lease.
  int apps = lease->app_count < HL_PARAMS_MAX_APPS ? lease->app_count : HL_PARAMS_MAX_APPS;
  QX_LOG(kTopic, 3, 0, "%s: got %d apps.", fn, apps);
  for (int i = 0; i < apps; i++) {
    strncpy(p->apps[i], lease->apps[i], HL_PARAMS_APP_SIZE - 1);
    QX_LOG(kTopic, 4, 0, "%s: added [%s]", fn, p->apps[i]);
  }
  p->app_count = static_cast<std::uint32_t>(apps);
  if (lease->block_count > 0) {
    p->blocks = static_cast<hl_block*>(calloc(lease->block_count, sizeof(hl_block)));
    if (!p->blocks) {
      QX_LOG(kTopic, 0, 0, "%s: failed to calloc subnet for hl_params", fn);
      return false;
    }
    for (int i = 0; i < lease->block_count; i++) p->blocks[i] = hl_block{lease->blocks[i].address, lease->blocks[i].mask};
    // Set only after the array is filled, so a count above 0 means that blocks is valid. Without
    // blocks both stay zero, and the loops over routes and proxy ranges do nothing.
    p->block_count = static_cast<std::uint32_t>(lease->block_count);
  }
  return true;
}

void ssl_tunnel::vell_reconnected(void* arg) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  // The connection is back with the adapter configuration unchanged, so no lease is applied; only
  // the binding order is set again. Failing that is logged and the tunnel stays up.
  t->reuse_count_ = 0;
  if (!t->hl_link_ || hl_mngr_change_binding_order(t->hl_link_) != 0)
    QX_LOG(kTopic, 1, 0, "%s: failed to change VNK binding order, DNS resolution errors can occur",
           "ssl_tunnel::vell_reconnected");
}

void ssl_tunnel::vell_disconnected(void* arg, int code, const char* text) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  // Keep-alives end now rather than in tunnel_stop, as the other side has already closed the
  // session.
  T_event_desched(send_tunnel_test_packt, t);
  QX_LOG(kTopic, 1, 0, "%s: ppp is down - close tunnel", "ssl_tunnel::vell_disconnected");
  t->reason_code_ = code;
  // The same steps as schedule_stop, but with the text that came along preferred; a null or empty
  // one is replaced by the standard text for the code.
  t->reason_text_ = text && *text ? text : reason_text(static_cast<vell_client_reas_code>(code));
  t->stopping_ = true;
  T_event_sched(0, tunnel_stop_handler, t);
}

void ssl_tunnel::vell_abort(void* arg, int code, const char* text) {
  // Unlike vell_disconnected, this goes through tunnel_disconnect, which tries to send the gateway
  // a disconnect message before the stop.
  static_cast<ssl_tunnel*>(arg)->tunnel_disconnect(static_cast<vell_client_reas_code>(code), text);
}

// ---- Configuration ---------------------------------------------------------

void ssl_tunnel::ConfigReadOnlyBindingOrderMonitoring() {
  static const char fn[] = "ssl_tunnel::ConfigReadOnlyBindingOrderMonitoring";
  namespace reg = plat::reg;
  // The default is set first, so each failing path below only has to log. Reading it again for
  // every lease lets a changed registry value take effect at the next one.
  readonly_binding_order_ = 0;
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, kServiceKey, 0, reg::KEY_READ, &key) != plat::ERROR_SUCCESS) {
    QX_LOG(kTopic, 3, 0, "%s: failed to open registry key, setting default", fn);
  } else {
    plat::DWORD value = 0, type = 0, size = sizeof value;
    // Type and size are checked besides the result, because a value of another type could also fit
    // into the four bytes.
    if (reg::query_value(key, "ReadOnlyBindingOrderMonitoring", &type, &value, &size) != plat::ERROR_SUCCESS ||
        type != reg::REG_DWORD || size != sizeof value) {
      QX_LOG(kTopic, 3, 0, "%s: failed to get value from registry key, probably not created. Setting default", fn);
    } else {
      QX_LOG(kTopic, 3, 0, "%s: Value %lu read from registry", fn, static_cast<unsigned long>(value));
      if (value <= 1)
        readonly_binding_order_ = static_cast<std::uint8_t>(value);
      else
        QX_LOG(kTopic, 1, 0, "%s: invalid value %lu in registry key, setting default", fn,
               static_cast<unsigned long>(value));
    }
    reg::close_key(key);
  }
  QX_LOG(kTopic, 3, 0, "%s: ReadOnlyBindingOrderMonitoring = %s", fn, readonly_binding_order_ ? "true" : "false");
}

// Fills a zeroed configuration from the lease. The zero fill matters: the DNS and WINS counts are
// only ever incremented here, and the suffix texts rely on it for their end.
void ssl_tunnel::prepare_hl_config_data(vnk_config_data* cfg) {
  static const char fn[] = "ssl_tunnel::prepare_hl_config_data";
  const hl_params* p = hl_params_;
  // The host the link really talks to: the proxy when there is one, otherwise the gateway.
  cfg->peer_ip = params_ && params_->proxy_ip ? params_->proxy_ip : gw_ip_;
  vnk_if_config& ifc = cfg->if_config;
  ifc.address = p->address;
  ifc.mask = p->mask;
  ifc.dhcp_server = (p->address & ~p->mask) == 1 ? p->address + 1 : p->address - 1;
  ifc.mtu = TUNNEL_ADAPTER_MTU;
  ifc.lease_time = ifc.renewal_time = ifc.rebinding_time = TUNNEL_LEASE_SECONDS;
  for (int i = 0; i < 3; i++) {
    // Empty entries are skipped and the rest moved together: servers A, 0, B give a count of 2
    // with A and B in slots 0 and 1.
    if (p->dns[i]) ifc.dns[ifc.dns_count++] = p->dns[i];
    if (p->wins[i]) ifc.wins[ifc.wins_count++] = p->wins[i];
  }

  // DNS search suffixes: the lease's text split at commas, blanks and tabs
  // before each item skipped.
  const char* s = p->dns_suffix;
  while (*s == ' ' || *s == '\t') s++;
  if (!*s) {
    QX_LOG(kTopic, 3, 0, "%s: No DNS search suffixes configured.", fn);
  } else if (!strchr(s, ',')) {
    strncpy(ifc.suffixes[0], s, VNK_IF_SUFFIX_SIZE - 1);
    ifc.suffix_count = 1;
    QX_LOG(kTopic, 3, 0, "%s: only one suffix configured, setting search suffix counter to 1", fn);
  } else {
    int n = 0;
    // For "corp.example, lab.example" the first pass copies 12 characters and moves past the comma
    // and the blank; the second finds no comma, copies the rest and leaves with n = 2. A trailing
    // comma adds no entry, since the loop ends at the terminator.
    while (*s) {
      // Tested before the copy, so nothing is written past the last slot. A list that exactly
      // fills the slots has left the loop by then and gives no warning.
      if (n == VNK_IF_MAX_SUFFIXES) {
        QX_LOG(kTopic, 1, 0,
               "%s: More DNS search suffixes configured than we have room for (%d). Remaining suffxes '%s' ignored.",
               fn, VNK_IF_MAX_SUFFIXES, s);
        break;
      }
      const char* comma = strchr(s, ',');
      size_t len = comma ? static_cast<size_t>(comma - s) : strlen(s);
      // A suffix too long for its slot is cut, leaving one byte for the terminator.
      if (len > VNK_IF_SUFFIX_SIZE - 1) len = VNK_IF_SUFFIX_SIZE - 1;
      memcpy(ifc.suffixes[n], s, len);
      ifc.suffixes[n][len] = '\0';
      if (comma)
        QX_LOG(kTopic, 4, 0, "%s: added %s", fn, ifc.suffixes[n]);
      else
        QX_LOG(kTopic, 4, 0, "%s: added last %s", fn, ifc.suffixes[n]);
      n++;
      if (!comma) break;
      s = comma + 1;
      while (*s == ' ' || *s == '\t') s++;
    }
    ifc.suffix_count = static_cast<std::uint8_t>(n);
    QX_LOG(kTopic, 3, 0, "%s: setting search suffix counter to %d", fn, n);
  }

  cfg->route_profile_type = VNK_ROUTE_PROFILE_CLASSIC;
  cfg->packet_handler = ssl_tunnel_adapter_packet_cb;
  // The adapter link now holds a bare pointer to this tunnel, here and in completion_arg, so it
  // must be released before the tunnel is freed. tunnel_stop and the destructor both see to that.
  cfg->packet_opaque = this;
  cfg->extra_prefix = TUNNEL_EXTRA_PREFIX;
  cfg->completion = hl_cfg_completion_cb;
  cfg->completion_arg = this;
}

void ssl_tunnel::hl_link_init() {
  static const char fn[] = "ssl_tunnel::hl_link_init";
  vnk_config_data* cfg = static_cast<vnk_config_data*>(calloc(1, sizeof(vnk_config_data)));
  if (!cfg) {
    QX_LOG(kTopic, 0, 0, "%s: failed to calloc vnk_config_data", fn);
    schedule_stop(TUNNEL_REAS_CFG_ALLOC);
    return;
  }
  prepare_hl_config_data(cfg);
  std::uint32_t link_id = gw_ip_;
  hl_link_ = hl_mngr_allocate_link(&link_id, cfg);
  if (!hl_link_) {
    QX_LOG(kTopic, 0, 0, "%s: failed to allocate hl link", fn);
    // No link was made, so the configuration is still ours to free.
    free(cfg);
    schedule_stop(TUNNEL_REAS_HL_LINK);
    return;
  }
  // Has to precede vnk_config_routing_table, which connects the link.
  hl_link_readonly_binding_order_monitoring(hl_link_, readonly_binding_order_);
  if (!vnk_config_routing_table()) {
    QX_LOG(kTopic, 0, 0, "%s: configuration of routing table for vnk has failed", fn);
    // hl_link_ is kept; the scheduled tunnel_stop releases it.
    schedule_stop(TUNNEL_REAS_ROUTING);
  }
  free(cfg);  // the lease manager keeps its own copy
}

// Adds the routes to the link and then connects it. True means only that the configuration was
// started; its result comes later through hl_cfg_completion_cb.
bool ssl_tunnel::vnk_config_routing_table() {
  static const char fn[] = "ssl_tunnel::vnk_config_routing_table";
  std::uint32_t proxy_ip = 0;
  std::uint32_t excluded;
  if (get_use_proxy(&proxy_ip) && get_exclude_proxy_ip()) {
    excluded = proxy_ip;
    QX_LOG(kTopic, 3, 0, "%s: exclude proxy_ip %x", fn, excluded);
  } else {
    excluded = gw_ip_;
    QX_LOG(kTopic, 3, 0, "%s: exclude gw_ip %x", fn, excluded);
  }
  QX_LOG(kTopic, 3, 0, "%s: adding gw or proxy ip to excluded list", fn);
  // Keeps the one host that carries the tunnel (mask 0xFFFFFFFF) out of the tunnel's routes.
  // Otherwise a block containing that address would send the link's own packets back into the
  // adapter. A failure is logged, not fatal.
  if (hl_link_add_route_exclusion(hl_link_, excluded, 0xFFFFFFFF) != 0)
    QX_LOG(kTopic, 1, 0, "%s: failed to exclude %x from the routes", fn, excluded);
  for (std::uint32_t i = 0; i < hl_params_->block_count; i++) {
    if (hl_link_add_route_ex(hl_link_, hl_params_->blocks[i].address, hl_params_->blocks[i].mask, 0, 0, 0) == 1) {
      QX_LOG(kTopic, 0, 0, "%s: configuration of routing table for vnk has failed", fn);
      return false;
    }
  }
  QX_LOG(kTopic, 2, 0, "%s: configuration of routing table ended successfuly", fn);
  // Set before the call, because the completion clears it: set afterwards, it could stay true if
  // the completion had already run, and every later lease would be turned away.
  configuring_ = true;
  if (hl_mngr_connect_link(hl_link_) != 0) {
    configuring_ = false;
    // The driver is unloaded and loaded again so that a later attempt starts from a fresh one. The
    // result stays false even if both succeed.
    if (hl_mngr_unload_driver() != 0) QX_LOG(kTopic, 0, 0, "FAILURE to unload VNK driver");
    if (hl_mngr_load_driver() != 0) QX_LOG(kTopic, 0, 0, "FAILURE to load VNK driver");
    QX_LOG(kTopic, 0, 0, "%s: failed to apply vnk configuration", fn);
    return false;
  }
  return true;
}

void ssl_tunnel::hl_cfg_completion_cb(int failed, void* arg) { static_cast<ssl_tunnel*>(arg)->on_cfg_completion(failed); }

void ssl_tunnel::on_cfg_completion(int failed) {
  static const char fn[] = "ssl_tunnel::hl_cfg_completion_cb";
  // Cleared before anything else, whatever the outcome, since on_connected applies no new lease
  // while it is set.
  configuring_ = false;
  // Ending: no rebind, no proxy replacement and no CONNECTED just before
  // the stop's report.
  if (stopping_) return;
  if (failed == 1) {
    QX_LOG(kTopic, 0, 0, "%s: vnk initialization has failed", fn);
    schedule_stop(TUNNEL_REAS_VNK_INIT);
    return;
  }
  QX_LOG(kTopic, 1, 0, "%s: vnk initialization has finished successfully", fn);
  plat::DWORD rebind_ms = 0;
  // rebind_ms works as a switch here: a value other than 0 starts the rebind, and its size is not
  // used as a delay.
  if (VoskDbGetDword(1, "parameters", "rebind_ms", &rebind_ms) == VOSK_DB_OK && rebind_ms != 0) {
    QX_LOG(kTopic, 2, 0, "%s: rebinding ms_service", fn);
    start_rebind_thread(fn);
  }
  if (params_ && params_->is_automatic_proxy_replacement) set_enc_domain_proxy();
  // Reported last, after the proxy settings have been replaced. The owner gets a pointer to the
  // tunnel's own lease, which release_lease frees on a new lease or at the end, so it must not
  // free it.
  if (established_) established_(hl_params_, owner_);
}

void ssl_tunnel::set_enc_domain_proxy() {
  static const char fn[] = "ssl_tunnel::set_enc_domain_proxy";
  if (proxy_image_) {
    // A new lease after a reconnection. The settings in force are the
    // previous image's replacement; the user's own are in that image. They
    // are put back first, so the new image stores the user's settings and
    // the final restore brings them back. An image that cannot restore stays
    // (with its replacement), so that the final restore tries again.
    if (proxy_image_->RestoreProxySetting() == PRX_FAILED) {
      QX_LOG(kTopic, 0, 0, "%s: failed to restore the previous proxy settings; keeping the previous replacement", fn);
      return;
    }
    delete proxy_image_;
    proxy_image_ = nullptr;
  }
  proxy_image_ = new (std::nothrow) ProxyImage(nullptr);
  // Without memory for the image the tunnel simply runs on with the user's proxy settings
  // unchanged.
  if (!proxy_image_) return;
  proxy_image_->setPeerIP(gw_ip_);
  std::vector<prx_enc_range> ranges;
  for (std::uint32_t i = 0; i < hl_params_->block_count; i++)
    ranges.push_back(prx_enc_range{hl_params_->blocks[i].address, hl_params_->blocks[i].mask});
  proxy_image_->SetEncDomainPrxSetting(ranges.data(), static_cast<int>(ranges.size()));
}

// ---- Packets from the adapter ----------------------------------------------

void ssl_tunnel_adapter_packet_cb(void* arg, const vnk_packet_desc* packet) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  if (!t) return;
  // With the flag clear the owner lookup is skipped altogether. With it set, a packet that fails
  // the check is dropped here.
  if (!t->allow_only_kiln_ || t->IsProcessInsideKiln(packet)) t->send_ip_frame(packet);
}

int ssl_tunnel::send_ip_frame(const vnk_packet_desc* packet) {
  if (!packet || !packet->start || packet->length <= 0) {
    QX_LOG(kTopic, 0, 0, "%s: input missing", "ssl_tunnel::send_ip_frame");
    return -1;
  }
  if (!link_) return -1;
  // The whole buffer goes to the link, prefix included; extra_prefix tells it how many bytes lie
  // in front of the IP header.
  return link_->send_packet(2, packet->length, packet->start, packet->extra_prefix);
}

// ---- Keep-alives -----------------------------------------------------------

int send_tunnel_test_packt(void* arg) {
  ssl_tunnel* t = static_cast<ssl_tunnel*>(arg);
  QX_LOG(kTopic, 4, 0, "%s: Sending KA", "send_tunnel_test_packt");
  if (t->protocol_) t->protocol_->send_keepalive(0);
  return 0;
}

// ---- Ending ----------------------------------------------------------------

void ssl_tunnel::tunnel_disconnect(vell_client_reas_code code, const char* text) {
  static const char fn[] = "ssl_tunnel::tunnel_disconnect";
  QX_LOG(kTopic, 1, 0, "%s: tunnel received a disconnect request", fn);
  // The reason is stored before sending because the message carries reason_text_, and because a
  // link failure from here on keeps it: on_link_failure sees stopping_ and only schedules the
  // stop.
  reason_code_ = static_cast<int>(code);
  reason_text_ = text ? text : reason_text(code);
  stopping_ = true;
  bool sent = protocol_ && protocol_->send_disconnect(static_cast<int>(code), reason_text_.c_str()) == 0;
  // Draining needs a working link. A reuse_count_ above 0 means that the link was lost and is not
  // confirmed again, so waiting for it could hold up the end.
  if (sent && reuse_count_ == 0 && link_) {
    link_->clean_disconnect(tunnel_disconnect_completion);
  } else {
    QX_LOG(kTopic, 1, 0, "%s: %s -- disconnect NOW", fn, sent ? "in reuse " : "failed to send disconnect message ");
    tunnel_disconnect_completion(this);
  }
}

void ssl_tunnel::tunnel_disconnect_completion(void* arg) {
  static const char fn[] = "ssl_tunnel::tunnel_disconnect_completion";
  QX_LOG(kTopic, 1, 0, "%s: Tunnel has disconnected", fn);
  QX_LOG(kTopic, 1, 0, "%s: calling tunnel stop", fn);
  // Scheduled rather than called, since this can run from within the link's clean_disconnect and
  // tunnel_stop deletes that link.
  T_event_sched(0, tunnel_stop_handler, arg);
}

int tunnel_stop_handler(void* arg) {
  QX_LOG(kTopic, 2, 0, "tunnel_stop_handler: called!");
  static_cast<ssl_tunnel*>(arg)->tunnel_stop();
  return 0;  // the tunnel may be gone
}

void ssl_tunnel::tunnel_stop() {
  static const char fn[] = "ssl_tunnel::tunnel_stop";
  // Both fields are set before anything is released, so that callbacks arriving during the
  // teardown find a tunnel that is stopped and stopping.
  state_ = TUNNEL_STOPPED;
  stopping_ = true;
  T_event_desched(send_tunnel_test_packt, this);
  T_event_desched(reuse, this);
  // The adapter link goes before link_, because its packets are sent through link_.
  if (hl_link_) {
    QX_LOG(kTopic, 2, 0, "%s: stopping vnk", fn);
    hl_mngr_release_link(hl_link_);
    hl_link_ = nullptr;
  }
  delete link_;
  link_ = nullptr;
  QX_LOG(kTopic, 1, 0, "%s: error: %s", fn, reason_text(static_cast<vell_client_reas_code>(reason_code_)));
  // Local copies, because the callback deletes the tunnel: a pointer into reason_text_ would
  // dangle while the owner may still be reading it.
  std::string text = reason_text_;
  ssl_tunnel_status_cb status = status_;
  void* owner = owner_;
  // The owner deletes the tunnel in the callback: nothing may follow it.
  if (status) status(static_cast<vell_client_reas_code>(reason_code_), text.c_str(), owner);
}

// ---- The control's requests ------------------------------------------------

void ssl_tunnel::reauthenticate(const char* cookie) {
  if (!protocol_ || state_ != TUNNEL_CONNECTED || !params_) return;
  // Copied before the old cookie is wiped: the argument may be that very buffer, and if memory
  // runs out the old cookie stays in use.
  char* copy = dup_text(cookie);
  if (!copy) return;
  wipe_free(params_->passwd);
  params_->passwd = copy;
  // The session is to keep its address, so the hello asks for the current one, as after a reuse.
  std::uint32_t address = hl_params_ ? htonl(hl_params_->address) : 0;
  protocol_->send_hello_to_server(params_->passwd, address, true, "1");
}

void ssl_tunnel::proxy_authentication(const gui2d_proxy_creds_rp* credentials) {
  static const char fn[] = "ssl_tunnel::proxy_authentication";
  QX_LOG(kTopic, 2, 0, "%s: entered", fn);
  if (!link_) return;
  // Credentials are tried only when both lengths are non-zero. If either is missing, or the link
  // does not take them, the connection is tried without the proxy.
  if (credentials && credentials->user_length && credentials->password_length) {
    QX_LOG(kTopic, 2, 0, "%s: got username and password - doing auth", fn);
    if (link_->proxy_credentials(credentials->user, credentials->password)) return;
  }
  link_->connect_direct();
}

void ssl_tunnel::SetAllowOnlyPacketsFromKiln(std::uint8_t flag) {
  // Read for each adapter packet, so a change applies from the next packet without a reconnection.
  allow_only_kiln_ = flag;
  QX_LOG(kTopic, 2, 0, "%s: allow_only_packets_from_kiln=%s", "ssl_tunnel::SetAllowOnlyPacketsFromKiln",
         flag ? "true" : "false");
}
