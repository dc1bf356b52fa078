/*
 * Turns the control's messages into calls on one ssl_tunnel and the tunnel's callbacks into
 * messages back. A handler that takes data decodes it first and gives up when that fails;
 * INIT_DATA then creates the tunnel and starts it with a Tunnel_params record. From there
 * tunnel_established_cb_my sends the lease to the control, while tunnel_down_cb_my deletes the
 * tunnel, answers and schedules the close of the connection. The handlers and callbacks share
 * tunnel, params, connected and gui_waits in the dp object, and connected can be 0 while tunnel is
 * still set. The messaging object made during construction has to exist before handlers are filed
 * on it, and cleanup ends its use.
 */
#include "service/dp/dp.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/yxos.h"
#include "service/tls/wssl.h"
#include "service/tunnel/ssl_tunnel.h"

const char kTopic[] = "protocols";

namespace {

constexpr int kCallbackBuckets = 20;
constexpr const char* kUserDisconnected = "User has disconnected.";

// A null text becomes an empty string, so a field is null only when strdup runs out of memory. The
// copy comes from malloc, as Tunnel_params_free expects.
char* copy_text(const char* text) { return strdup(text ? text : ""); }

// The owner pointers come from a dp pointer given to ssl_tunnel_new, proxy_auth_owner or
// T_event_sched, so the cast goes back to the type it started from.
dp* dp_of(void* owner) { return static_cast<dp*>(owner); }

// A broken control connection, as the messaging layer would report it.
void report_send_failure(dp* d) {
  // OnError is called directly, not queued, so the disconnect it starts has already been requested
  // when this returns. Callers should not count on the connection afterwards.
  messaging_reason reason{VELL_REAS_MSG_SEND_FAILED, reason_text(VELL_REAS_MSG_SEND_FAILED)};
  d->OnError(&reason, sizeof reason, 0);
}

// After a tunnel ended or could not start: the reply when the control waits
// for one, then the control's connection is closed on the next loop round.
void report_end(dp* d, const char* fn, vell_client_reas_code code, const char* text) {
  // A reply needs both a code and a text. If either is missing, both are replaced, so a down
  // callback with code 5 and a null text is reported as 28 with the text for 28.
  if (d->gui_waits) {
    if (code == 0 || !text) {
      code = DP_REAS_USER_DISCONNECTED;
      text = reason_text(code);
    }
    send_var_message(d, code, text);
  }
  QX_LOG(kTopic, 3, 0, "%s: Closing messaging...", fn);
  // The caller may be running inside a tunnel callback or a message handler, so the connection is
  // closed from a timer after those calls have returned.
  T_event_sched(0, dp_msg_close_cb, d);
}

}  // namespace

// ---- Construction ------------------------------------------------------------

dp::dp() { setup_messaging(nullptr); }

// A null transport gives the same result as the default constructor, because setup_messaging
// chooses by the pointer.
dp::dp(PipeInterface* transport) { setup_messaging(transport); }

// A failed setup is only logged. msg is set in either case, so a caller cannot tell the outcome
// from the pointer.
void dp::setup_messaging(PipeInterface* transport) {
  const char* fn = "dp::dp";
  msg = new messaging(this);
  int ok = transport ? msg->setup(this, transport, 1, 0, kCallbackBuckets)
                     : msg->setup(this, MESSAGING_TCP_PIPE, 1, 0, kCallbackBuckets);
  if (ok)
    QX_LOG(kTopic, 3, 0, "%s: messaging setup - TCPIP", fn);
  else
    QX_LOG(kTopic, 0, 0, "%s: messaging setup failed!", fn);
}

dp::~dp() {
  if (!cleaned) {
    QX_LOG(kTopic, 3, 0, "%s: calling cleanup...", "dp::~dp");
    cleanup();
  }
}

void dp::cleanup() {
  const char* fn = "dp::cleanup";
  // Makes a second call harmless, such as the destructor's after an explicit cleanup.
  if (cleaned) return;
  QX_LOG(kTopic, 3, 0, "%s: delete msg obj", fn);
  delete msg;
  msg = nullptr;
  QX_LOG(kTopic, 3, 0, "%s: calling tunnel stop", fn);
  dp_delete_tunnel(this);
  // A close scheduled by report_end may still be queued with this object as its owner. Left there,
  // it would run on a dp that has been destroyed.
  T_event_desched(dp_msg_close_cb, this);
  cleaned = true;
}

int dp_add_msg_handlers(dp* d) {
  messaging* m = d->msg;
  int ok = 1;
  // The comparison with 0 matters because the results are joined bit by bit: a plain 2 from
  // add_msg would give 1 & 2 = 0. A failure does not stop the later handlers from being filed, but
  // the result stays 0.
  ok &= m->add_msg(VELL_GUI2D_HELLO_RQ, new method_wrapper<dp>(&dp::vell_gui2d_HELLO_RQ_cb)) != 0;
  ok &= m->add_msg(VELL_GUI2D_INIT_DATA, new method_wrapper<dp, _gui2d_init_data>(&dp::vell_gui2d_INIT_DATA)) != 0;
  ok &= m->add_msg(VELL_GUI2D_DISCONNECT_RQ,
                   new method_wrapper<dp, _gui2d_disconnect_rq>(&dp::vell_gui2d_DISCONNECT_RQ)) != 0;
  ok &= m->add_msg(VELL_GUI2D_PROXY_CREDS_RP,
                   new method_wrapper<dp, _gui2d_proxy_creds_rp>(&dp::vell_gui2d_PROXY_CREDS_RP)) != 0;
  ok &= m->add_msg(VELL_GUI2D_REAUTH_RQ, new method_wrapper<dp, _gui2d_reauth_data>(&dp::vell_gui2d_REAUTH_RQ)) != 0;
  ok &= m->add_msg(VELL_GUI2D_INIT_DATA_EX,
                   new method_wrapper<dp, _gui2d_init_data_ex>(&dp::vell_gui2d_INIT_DATA_EX)) != 0;
  return ok;
}

void init_err_cb(dp* d) {
  QX_LOG(kTopic, 3, 0, "%s: adding error callback", "init_err_cb");
  d->msg->set_err_cb(new method_wrapper<dp, messaging_reason>(&dp::OnError));
}

// ---- Handlers ----------------------------------------------------------------

void dp::vell_gui2d_HELLO_RQ_cb(void*, std::uint32_t, std::uint32_t) {
  const char* fn = "dp::vell_gui2d_HELLO_RQ_cb";
  QX_LOG(kTopic, 2, 0, "%s: {{ HELLO_RQ }} received, sending {{ HELLO_RP }}", fn);
  // Stays set until a disconnect request overwrites it, so a tunnel that ends by itself is still
  // answered with DISCONNECTED_RP.
  gui_waits = 1;
  if (!msg->send(VELL_D2GUI_HELLO_RP, nullptr, 0, 0)) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to send {{ HELLO_RP }} ! Reporting to application", fn);
    report_send_failure(this);
  }
}

void dp::vell_gui2d_INIT_DATA(_gui2d_init_data* data, std::uint32_t length, std::uint32_t) {
  const char* fn = "dp::vell_gui2d_INIT_DATA";
  gui2d_init_data in;
  if (!vell_decode_init_data(data, length, &in)) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] {{ INIT_DATA }} of %u bytes is too short, ignoring it", fn, length);
    return;
  }
  QX_LOG(kTopic, 2, 0, "%s: {{ INIT_DATA }} received, creating and filling Tunnel_params structure", fn);
  // Set only after the decoding, so a message that is too short changes nothing. It is set before
  // the test for an existing tunnel, so when this request is refused the control still hears how
  // that tunnel ends.
  gui_waits = 1;
  // The decoded password is the session cookie and is left out of this line.
  QX_LOG(kTopic, 3, 0,
         "%s: Got data: username:%s, gw_ip:0x%08x, gw_port:%d, gw_name:%s, proxy_ip:0x%08x, proxy_port:%d, "
         "server_cn:%s, server_fingerprint: %s",
         fn, in.username, in.gw_ip, in.gw_port, in.gw_name, in.proxy_ip, in.proxy_port, in.server_cn,
         in.server_fingerprint);

  // Zeroed memory lets the early exits below call Tunnel_params_free while the strings are still
  // null.
  auto* p = static_cast<Tunnel_params*>(std::calloc(1, sizeof(Tunnel_params)));
  if (!p) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to allocate Tunnel_params", fn);
    // Each return after a successful decode wipes the local password. explicit_bzero is used
    // because a plain memset on a buffer that is not read again may be optimized away.
    explicit_bzero(in.password, sizeof in.password);
    return;
  }
  InitSecurity();

  // A tunnel that is still stopping after a disconnect request holds the
  // slot as much as a connected one: its stop is reported on it.
  if (connected || tunnel) {
    QX_LOG(kTopic, 1, 0, "%s: ALREADY CONNECTED", fn);
    // Only the reply is sent here. report_end would also schedule a close, which could cut the
    // control off from the tunnel that is still there.
    send_var_message(this, DP_REAS_ALREADY_CONNECTED, reason_text(DP_REAS_ALREADY_CONNECTED));
    Tunnel_params_free(p);
    explicit_bzero(in.password, sizeof in.password);
    return;
  }

  // Recorded before the tunnel is created because the failure path below already schedules
  // dp_msg_close_cb, which compares this number with the current one.
  tunnel_connection = msg->connection_generation();
  tunnel = ssl_tunnel_new(tunnel_down_cb_my, tunnel_established_cb_my, this);
  if (!tunnel) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to create new SSL Tunnel", fn);
    Tunnel_params_free(p);
    explicit_bzero(in.password, sizeof in.password);
    // The control waits for the outcome: it is told the tunnel cannot start.
    report_end(this, fn, DP_REAS_CANNOT_CONNECT, reason_text(DP_REAS_CANNOT_CONNECT));
    return;
  }

  // The strings are copied because the decoded record ends with this call, while the tunnel keeps
  // the parameters.
  p->username = copy_text(in.username);
  p->passwd = copy_text(in.password);
  p->gw_res = copy_text(in.server_cn);
  p->server_fingerprint = copy_text(in.server_fingerprint);
  explicit_bzero(in.password, sizeof in.password);
  p->gw_ip = in.gw_ip;
  p->gw_port = in.gw_port;
  p->proxy_ip = in.proxy_ip;
  p->proxy_port = in.proxy_port;
  p->ssl_alg = 0;
  p->is_automatic_proxy_replacement = in.is_automatic_proxy_replacement;
  // The tunnel asks for proxy credentials through this function. The control's answer arrives
  // later as PROXY_CREDS_RP and goes to proxy_authentication.
  p->proxy_auth_request = send_func_for_proxy_auth;
  p->proxy_auth_owner = this;
  // Stored before connect so that tunnel_established_cb_my can read gw_ip from it. After connect
  // this is a borrowed pointer that dp must not free.
  params = p;

  QX_LOG(kTopic, 3, 0, "%s: Starting Connect", fn);
  tunnel->connect(p);
  connected = 1;
}

void dp::vell_gui2d_DISCONNECT_RQ(_gui2d_disconnect_rq* data, std::uint32_t length, std::uint32_t) {
  std::uint32_t waitforreply = 0;
  if (!vell_decode_disconnect_rq(data, length, &waitforreply)) return;
  disconnect_rq(waitforreply);
}

void dp::disconnect_rq(std::uint32_t waitforreply) {
  const char* fn = "dp::vell_gui2d_DISCONNECT_RQ";
  QX_LOG(kTopic, 2, 0, "%s: {{ DISCONNECT_RQ }} received, gui is %swaiting for reply; %s", fn,
         waitforreply ? "" : "NOT ", tunnel ? "Calling tunnel_disconnect" : "Exiting");
  // Any value other than 0 counts as waiting, the suspend value included.
  gui_waits = static_cast<int>(waitforreply);
  if (tunnel) {
    // A suspend deletes the tunnel at once, without going through tunnel_down_cb_my, so the reply
    // has to be sent here. In the other case the tunnel stays until its down callback deletes it.
    if (waitforreply == VELL_DISCONNECT_SUSPEND) {
      send_var_message(this, DP_REAS_SUSPEND, reason_text(DP_REAS_SUSPEND));
      dp_delete_tunnel(this);
    } else {
      tunnel->tunnel_disconnect(DP_REAS_USER_DISCONNECTED, kUserDisconnected);
    }
  }
  QX_LOG(kTopic, 3, 0, "%s: closing the connection in the messaging object", fn);
  msg->close(0);
  connected = 0;
}

void dp::vell_gui2d_PROXY_CREDS_RP(_gui2d_proxy_creds_rp* data, std::uint32_t length, std::uint32_t) {
  QX_LOG(kTopic, 3, 0, "%s: Entering", "dp::vell_gui2d_PROXY_CREDS_RP");
  gui2d_proxy_creds_rp creds;
  if (!vell_decode_proxy_creds_rp(data, length, &creds)) return;
  // Credentials that arrive without a tunnel are dropped, but they are wiped below all the same.
  if (tunnel) tunnel->proxy_authentication(&creds);
  explicit_bzero(&creds, sizeof creds);
}

void dp::vell_gui2d_REAUTH_RQ(_gui2d_reauth_data* data, std::uint32_t length, std::uint32_t) {
  QX_LOG(kTopic, 2, 0, "%s: {{ REAUTH_RQ }} received", "dp::vell_gui2d_REAUTH_RQ");
  std::string cookie;
  if (!vell_decode_reauth_rq(data, length, &cookie)) return;
  if (tunnel) tunnel->reauthenticate(cookie.c_str());
  // Overwrites the characters themselves; clear() would only shorten the string and leave the
  // cookie in its buffer.
  explicit_bzero(cookie.data(), cookie.size());
}

void dp::vell_gui2d_INIT_DATA_EX(_gui2d_init_data_ex* data, std::uint32_t length, std::uint32_t) {
  QX_LOG(kTopic, 2, 0, "%s: {{ INIT_DATA_EX }} received, updating ssl tunnel ", "dp::vell_gui2d_INIT_DATA_EX");
  std::uint8_t only_kiln = 0;
  if (!vell_decode_init_data_ex(data, length, &only_kiln)) return;
  // The setting goes to the existing tunnel only. Without one it is lost and is not kept for the
  // next INIT_DATA.
  if (tunnel) tunnel->SetAllowOnlyPacketsFromKiln(only_kiln);
}

void dp::OnError(messaging_reason* reason, std::uint32_t, std::uint32_t) {
  const char* fn = "dp::OnError";
  if (!reason) return;
  QX_LOG(kTopic, 1, 0, "%s: Entered with error #%d (%s)", fn, static_cast<int>(reason->code),
         reason->text ? reason->text : reason_text(reason->code));
  // The pipe codes are tested as one inclusive range, so their numeric order matters. Errors
  // outside it, other than a failed send, are logged and leave the tunnel running.
  const bool broken = (reason->code >= VELL_REAS_PIPE_BROKEN && reason->code <= VELL_REAS_PIPE_WRITE_FAILED) ||
                      reason->code == VELL_REAS_MSG_SEND_FAILED;
  if (broken) {
    QX_LOG(kTopic, 2, 0, "%s: Disconnecting from SSL...", fn);
    cleanup_daemon(this, VELL_DISCONNECT_NO_REPLY);
  }
}

// ---- Clean-up and replies ----------------------------------------------------

void cleanup_daemon(dp* d, std::uint32_t waitforreply) {
  const char* fn = "cleanup_daemon";
  if (d->connected) {
    QX_LOG(kTopic, 2, 0, "%s: Running vell_gui2d_DISCONNECT_RQ, waitforreply=%d", fn, static_cast<int>(waitforreply));
    d->disconnect_rq(waitforreply);
    if (waitforreply == VELL_DISCONNECT_SUSPEND && YxOsVersion() >= YX_OS_VISTA) {
      QX_LOG(kTopic, 2, 0, "%s:In Vista and above- Closing messaging...", fn);
      d->msg->shutdown();
    }
    return;
  }
  // Also reached while a tunnel is stopping after a disconnect request, since connected is 0 by
  // then. That tunnel is left to its down callback.
  QX_LOG(kTopic, 2, 0, "%s: No tunnel. Closing messaging...", fn);
  if (waitforreply == VELL_DISCONNECT_SUSPEND)
    d->msg->shutdown();
  else
    d->msg->close(0);
}

// The length of `text` that lets a DISCONNECTED_RP fit in one message: a
// longer text (a gateway's, for example) is cut before the last character
// that fits, never inside a UTF-8 sequence.
static std::size_t disconnect_text_fit(const char* text) {
  const std::size_t room = MESSAGING_MAX_PAYLOAD - VELL_DISCONNECTED_RP_FIXED;
  std::size_t n = text ? std::strlen(text) : 0;
  if (n <= room) return n;
  // text[n] is the first byte to be dropped. If it is a continuation byte, the cut moves back to
  // the lead byte. With room 10 and a three-byte character E2 82 AC at 9 to 11, text[10] is 82, so
  // n becomes 9 and the whole character goes.
  n = room;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

int send_var_message(dp* d, vell_client_reas_code code, const char* text) {
  std::vector<unsigned char> payload;
  try {
    // Declared outside the if because text points into it until the payload has been encoded.
    std::string cut;
    const std::size_t fit = disconnect_text_fit(text);
    if (text && text[fit] != '\0') {
      QX_LOG("protocols", 2, 0, "%s: reason text of %zu bytes cut to %zu", "send_var_message", std::strlen(text), fit);
      cut.assign(text, fit);
      text = cut.c_str();
    }
    payload = vell_encode_disconnect_rp(code, text);
  } catch (const std::bad_alloc&) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to allocate buffer for variable length message", "send_var_message");
    return 0;
  }
  if (!d->msg->send(VELL_D2GUI_DISCONNECTED_RP, payload.data(), static_cast<std::uint32_t>(payload.size()), 0)) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to send {{ DISCONNECTED_RP }}", "send_var_message");
    return 0;
  }
  return 1;
}

void dp_delete_tunnel(dp* d) {
  // The tunnel's destructor frees the parameters it was given.
  delete d->tunnel;
  // The parameters were freed along with the tunnel, so both pointers are cleared together.
  // Deleting a null tunnel does nothing, which lets cleanup call this at any time.
  d->tunnel = nullptr;
  d->params = nullptr;
  d->connected = 0;
}

int tunnel_down_cb_my(vell_client_reas_code code, const char* text, void* owner) {
  dp* d = dp_of(owner);
  QX_LOG(kTopic, 2, 0, "%s: Disconnecting SSL tunnel...", "tunnel_down_cb_my");
  // Copy the text first: it may belong to the tunnel deleted here.
  std::string reason = text ? text : "";
  // Keeps a missing text apart from an empty one: report_end replaces the first and sends the
  // second as it is, if the code is not 0.
  const bool have_text = text != nullptr;
  // The slot is emptied before the reply goes out, so a new INIT_DATA sent in answer to it finds
  // no tunnel in the way.
  dp_delete_tunnel(d);
  report_end(d, "tunnel_down_cb_my", code, have_text ? reason.c_str() : nullptr);
  return 0;
}

int tunnel_established_cb_my(hl_params* lease, void* owner) {
  const char* fn = "tunnel_established_cb_my";
  dp* d = dp_of(owner);
  QX_LOG(kTopic, 2, 0, "%s: SSL tunnel connected...", fn);
  if (!lease) {
    QX_LOG(kTopic, 0, 0, "%s: Received incorrect data in hl_params", fn);
    return 0;
  }
  d2gui_encdom out{};
  out.address = lease->address;
  out.dns1 = lease->dns[0];
  out.dns2 = lease->dns[1];
  out.wins1 = lease->wins[0];
  out.wins2 = lease->wins[1];
  out.gw_ip = d->params ? d->params->gw_ip : 0;
  out.mask = lease->mask;
  // The size comes from the lease's field, so the target must be at least as large. The last
  // copied byte is then overwritten in case the source had no terminator.
  std::memcpy(out.dns_suffix, lease->dns_suffix, sizeof lease->dns_suffix);
  out.dns_suffix[sizeof lease->dns_suffix - 1] = '\0';
  std::uint32_t n = lease->app_count;
  // The count comes from the lease and is limited to the size of its array before it is used as an
  // index.
  if (n > HL_PARAMS_MAX_APPS) n = HL_PARAMS_MAX_APPS;
  QX_LOG(kTopic, 3, 0, "%s: there are %d apps", fn, static_cast<int>(n));
  std::vector<unsigned char> payload;
  try {
    for (std::uint32_t i = 0; i < n; ++i) {
      // An entry without a terminator gives at most HL_PARAMS_APP_SIZE - 1 characters.
      out.apps.emplace_back(lease->apps[i], strnlen(lease->apps[i], HL_PARAMS_APP_SIZE - 1));
      QX_LOG(kTopic, 4, 0, "%s: added app [%s]", fn, out.apps.back().c_str());
    }
    payload = vell_encode_encdom(out);
  } catch (const std::bad_alloc&) {
    QX_LOG(kTopic, 0, 0, "%s: Memory allocation for d2gui_encdom failed", fn);
    return 0;
  }
  QX_LOG(kTopic, 2, 0, "%s: Sending HL IP 0x%08x ", fn, out.address);
  if (!d->msg->send(VELL_D2GUI_CONNECTED, payload.data(), static_cast<std::uint32_t>(payload.size()), 0)) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to send {{ CONNECTED }} ! Reporting to application", fn);
    // The control never learned of the lease, so the error path disconnects the tunnel instead of
    // leaving it up unannounced.
    report_send_failure(d);
  }
  return 0;
}

int send_func_for_proxy_auth(void* owner) {
  const char* fn = "send_func_for_proxy_auth";
  dp* d = dp_of(owner);
  if (!d) {
    QX_LOG(kTopic, 0, 0, "%s: got a NULL object!", fn);
    return -1;
  }
  unsigned char payload[VELL_PROXY_CREDS_RQ_SIZE];
  vell_encode_proxy_creds_rq(payload);
  if (!d->msg->send(VELL_D2GUI_PROXY_CREDS_RQ, payload, sizeof payload, 0)) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to send the proxy auth request!", fn);
    return -1;
  }
  QX_LOG(kTopic, 3, 0, "%s: sent the proxy auth request", fn);
  return 0;
}

int dp_msg_close_cb(void* owner) {
  dp* d = dp_of(owner);
  // If the tunnel was asked for on generation 3 and the control has reconnected as 4, the numbers
  // differ and connection 4 is left open.
  if (d->msg && d->msg->connection_generation() != d->tunnel_connection) {
    QX_LOG(kTopic, 3, 0, "%s: the connection has ended already; the next one stays", "dp_msg_close_cb");
    return 0;
  }
  QX_LOG(kTopic, 3, 0, "%s: Calling msg.close() ...", "dp_msg_close_cb");
  if (d->msg) d->msg->close(0);
  return 0;
}
