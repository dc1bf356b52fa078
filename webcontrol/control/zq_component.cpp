/*
 * Links the web control to a local service over a messaging channel: gateway, proxy and login data
 * go out as fixed-layout payloads, and the service's messages come back as state on the
 * CVellClient control. initPipe registers the handlers and opens the channel, and
 * ResetCommunicator closes it; communication_established_ records which of the two applies. Before
 * a cookie or proxy password is sent, peer_is_service checks who owns the listening port, if that
 * check is switched on. A successful send is not yet a connection: the control counts as connected
 * only when the CONNECTED handler runs. The handlers never end a thread themselves but set the
 * control's finished flag.
 */
#include "webcontrol/control/zq_component.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/messaging/reason.h"
#include "platform/base/bytes.h"
#include "platform/conntab/conntab.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/sock/sock.h"
#include "platform/svc/svc.h"
#include "service/trust/gw_trust.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/main_loop.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/proxy/proxy_detect.h"

using namespace plat;
namespace bytes = plat::bytes;

namespace {

constexpr char kTopic[] = "Component";

// Copies at most `size - 1` characters of text into a zero-filled field.
void put_text(unsigned char* field, std::size_t size, const std::string& text) {
  // The closing NUL is not written here but left over from the zero fill. With a 64-byte field and
  // 70 characters, 63 are copied and byte 63 stays zero.
  std::memcpy(field, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

// A NUL-terminated text inside a field of `size` bytes.
std::string field_text(const unsigned char* field, std::size_t size) {
  // A field filled to its last byte has no NUL; its full size is then taken as the length, so
  // nothing behind the field is read.
  const void* end = std::memchr(field, 0, size);
  return std::string(reinterpret_cast<const char*>(field),
                     end ? static_cast<const unsigned char*>(end) - field : size);
}

std::string dotted(std::uint32_t host) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
  return buf;
}

// A strict dotted IPv4 address (four numbers 0-255) in host order.
bool parse_dotted(const std::string& text, std::uint32_t* out) {
  unsigned a[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (unsigned v : a)
    if (v > 255) return false;
  // sscanf skips blanks and accepts a sign before a number, so "1. 2.3.4" and "1.+2.3.4" get this
  // far; only digits and dots may pass.
  if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
  *out = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
  return true;
}

// The first IPv4 address of a name, in network order as it came.
bool resolve_first(const std::string& name, std::uint32_t* network_order) {
  hostent* h = sock::gethostbyname(name.c_str());
  // A host entry can exist without an address. On failure the output is left as it was, so callers
  // must look at the result first.
  if (!h || !h->h_addr_list || !h->h_addr_list[0]) return false;
  std::memcpy(network_order, h->h_addr_list[0], 4);
  return true;
}

// Reads the four bytes in memory as big-endian, which gives the same number on any machine: 0A 00
// 00 01 becomes 0x0A000001.
std::uint32_t host_order(std::uint32_t network_order) {
  return bytes::be32(&network_order);
}

}  // namespace

// ---- Layouts.

void zq_encode_init_data(const zq_init_data& in, unsigned char out[ZQ_INIT_DATA_SIZE]) {
  // Clearing everything first supplies the NUL behind each text and the two padding bytes at 70.
  // The other fields follow without gaps, for example 78 + 256 = 334, so changing one size moves
  // all later offsets.
  std::memset(out, 0, ZQ_INIT_DATA_SIZE);
  bytes::put_le32(out + 0, in.gw_ip);
  put_text(out + 4, 64, in.gw_name);
  bytes::put_le16(out + 68, in.gw_port);
  bytes::put_le32(out + 72, in.proxy_ip);
  bytes::put_le16(out + 76, in.proxy_port);
  put_text(out + 78, 256, in.server_cn);
  put_text(out + 334, 256, in.username);
  put_text(out + 590, 128, in.password);
  put_text(out + 718, 256, in.server_fingerprint);
  out[974] = in.is_automatic_proxy_replacement;
}

// The password field (at 260, 128 bytes) overlaps the layout's two zero
// padding bytes at 386: the password is cut at 126 characters, so the
// padding stays zero and both texts stay NUL-terminated, as the service's
// own encoder writes them.
void zq_encode_proxy_creds_rp(const std::string& user, const std::string& password,
                              unsigned char out[ZQ_PROXY_CREDS_RP_SIZE]) {
  std::memset(out, 0, ZQ_PROXY_CREDS_RP_SIZE);
  std::size_t u = user.size() < 255 ? user.size() : 255;
  std::size_t p = password.size() < 126 ? password.size() : 126;
  std::memcpy(out + 4, user.data(), u);
  std::memcpy(out + 260, password.data(), p);
  // The lengths are those after cutting, and the password's comes first although its text lies
  // behind the user's. A 200-character password is announced as 126.
  bytes::put_le16(out + 0, static_cast<std::uint16_t>(p));
  bytes::put_le16(out + 2, static_cast<std::uint16_t>(u));
}

const char* client_reason_text(int code) { return reason_text(static_cast<vell_client_reas_code>(code)); }
int reason_severity(int code) { return message_severity(code); }

// ---- The owner of the service's listener.

bool zq_listener_is_service(std::uint16_t port, std::string* why, bool user_ok) {
  // Looks up the sockets listening on the port in the system's TCP table and requires an accepted
  // owner for each of them. On refusal *why holds the reason for the caller's log.
  DWORD size = 0;
  std::vector<unsigned char> table;
  DWORD e = 0;
  // The first call passes no buffer and only learns the size needed. The table can grow before the
  // next call, so the size is asked for again, in at most four calls; a buffer still too small
  // after that counts as an error.
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    e = conntab::get_tcp_table(table.empty() ? nullptr : table.data(), &size, FALSE, conntab::AF_INET_FAMILY,
                               conntab::TCP_TABLE_OWNER_PID_ALL, 0);
    if (e != ERROR_INSUFFICIENT_BUFFER) break;
  }
  if (e != 0) {
    *why = "the connection table cannot be read (error " + std::to_string(e) + ")";
    return false;
  }
  // The service's process, when the service manager knows it.
  DWORD service_pid = 0;
  // When the manager or the service cannot be opened, service_pid stays 0 and listeners are judged
  // by their user alone.
  if (SvcHandle manager = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SvcHandle service = svc_open(manager, VELL_SERVICE_NAME, SERVICE_QUERY_STATUS)) {
      service_status_process status{};
      if (svc_query_status_ex(service, &status)) service_pid = status.process_id;
      svc_close(service);
    }
    svc_close(manager);
  }
  std::uint32_t count = bytes::le32(table.data());
  int listeners = 0;
  // The table is a 4-byte count followed by rows of fixed size. The second condition stops at the
  // last whole row in the buffer, even if the count claims more.
  for (std::uint32_t i = 0; i < count && 4 + (i + 1) * conntab::TCP_ROW_SIZE <= table.size(); ++i) {
    const unsigned char* row = table.data() + 4 + i * conntab::TCP_ROW_SIZE;
    if (bytes::le32(row) != 2) continue;  // LISTEN
    // Address and port are stored in network order in the row, unlike the state and the process
    // id, which are read as little-endian.
    std::uint32_t local = bytes::be32(row + 4);
    std::uint16_t local_port = bytes::be16(row + 8);
    if (local_port != port || (local != 0x7F000001 && local != 0)) continue;
    ++listeners;
    DWORD pid = bytes::le32(row + 20);
    // Has to come before the comparison with service_pid: that is 0 when the service is unknown,
    // and an unseen owner would then match it.
    if (pid == 0) {
      *why = "the owner of the listener cannot be seen";
      return false;
    }
    if (pid == service_pid) continue;
    identity::Identity who;
    if (identity::process_identity(static_cast<pid_t>(pid), &who) != 0) {
      *why = "the owner of the listener (process " + std::to_string(pid) + ") cannot be read";
      return false;
    }
    // Root is accepted in any case, the current user only when user_ok is set. One listener with
    // another owner refuses the port, even if others passed.
    if (who.uid != 0 && !(user_ok && who.uid == effective_user_id())) {
      *why = "the listener belongs to process " + std::to_string(pid) + " of user " +
             (who.name.empty() ? std::to_string(who.uid) : who.name) + ", not to the service";
      return false;
    }
  }
  // Without this check, a port nobody listens on would pass, because the loop found nothing to
  // object to.
  if (listeners == 0) {
    *why = "nothing listens on port " + std::to_string(port);
    return false;
  }
  return true;
}

// ---- ZqComponent.

ZqComponent::ZqComponent(int version, const char* msg_port)
    : DVIComponent(version), msg_port_(msg_port ? msg_port : "") {
  QX_LOG(kTopic, 2, 0, "%s: Entering (version=%d, MsgPort%s)", "ZqComponent::ZqComponent", version,
         msg_port_.c_str());
}

ZqComponent::~ZqComponent() {
  static const char fn[] = "ZqComponent::~ZqComponent";
  QX_LOG(kTopic, 2, 0, "%s: Entering", fn);
  if (replace_proxy_on_connect_) RestoreProxy();
  // Passes false so that destruction sends no request to the service; the channel is just closed
  // and the control marked as finished.
  ZqComponent::disconnect(false);
  prx_release_browser_config(&proxy_state_);
  QX_LOG(kTopic, 2, 0, "%s: Done.", fn);
}

// Set the port before initPipe. A channel already open keeps the port it was opened with, while
// peer_is_service reads the new value at once.
void ZqComponent::setMsgPort(const char* port) { msg_port_ = port ? port : ""; }

// Opens the channel once; further calls return true without touching it until ResetCommunicator
// has run. The handlers are registered before init, so a message that arrives as soon as the
// channel opens already finds its handler.
bool ZqComponent::initPipe(bool use_named_pipe) {
  static const char fn[] = "ZqComponent::initPipe";
  if (communication_established_) {
    QX_LOG(kTopic, 4, 0, "%s: communication has already been established", fn);
    return true;
  }
  messenger_.setup(this, use_named_pipe ? MESSAGING_NAMED_PIPE : MESSAGING_TCP_PIPE, 0, 0, 20);
  QX_LOG(kTopic, 4, 0, "%s: Adding callback and err callback", fn);
  messenger_.add_msg(ZQ_D2GUI_DISCONNECTED_RP, new method_wrapper<ZqComponent, _d2gui_disconnect_rp>(
                                                   &ZqComponent::vell_d2gui_DISCONNECTED_RP));
  messenger_.add_msg(ZQ_D2GUI_CONNECTED,
                     new method_wrapper<ZqComponent, _d2gui_encdom>(&ZqComponent::vell_d2gui_CONNECTED));
  messenger_.add_msg(ZQ_D2GUI_PROXY_CREDS_RQ, new method_wrapper<ZqComponent, _d2gui_proxy_creds_rq>(
                                                  &ZqComponent::vell_d2gui_PROXY_CREDS_RQ));
  messenger_.set_err_cb(new method_wrapper<ZqComponent, messaging_reason>(&ZqComponent::vell_d2gui_ERROR));
  QX_LOG(kTopic, 4, 0, "%s: Initializing messaging (port=%s)", fn, msg_port_.c_str());
  if (!messenger_.init(msg_port_.c_str())) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to initialize messaging (port=%s)", fn, msg_port_.c_str());
    // Undoes the setup; the flag is still false, so a later call starts over from the beginning.
    messenger_.shutdown();
    return false;
  }
  communication_established_ = true;
  QX_LOG(kTopic, 4, 0, "%s: Returning true", fn);
  return true;
}

void ZqComponent::ResetCommunicator() {
  QX_LOG(kTopic, 2, 0, "%s: Entering", "ZqComponent::ResetCommunicator");
  // Makes repeated calls harmless: disconnect calls this each time, also when the channel is
  // already closed.
  if (!communication_established_) return;
  messenger_.shutdown();
  communication_established_ = false;
}

// Passes without a look at the port when peer_must_be_service_ is off. Otherwise the port must be
// a number from 1 to 65535; atoi turns an empty text or a pipe name into 0, which is refused.
bool ZqComponent::peer_is_service(const char* fn) {
  if (!peer_must_be_service_) return true;
  int port = std::atoi(msg_port_.c_str());
  std::string why;
  if (port > 0 && port < 65536 && zq_listener_is_service(static_cast<std::uint16_t>(port), &why, peer_may_be_user_)) return true;
  // zq_listener_is_service gives a reason with each refusal, so an empty one means that the port
  // number itself was rejected.
  if (why.empty()) why = "the message port is not a TCP port";
  QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Not sending to port %s: %s", fn, msg_port_.c_str(), why.c_str());
  return false;
}

// Returns 0 once INIT_DATA has been sent and -1 otherwise. A return of 0 says nothing yet about
// the gateway; that answer comes later, to vell_d2gui_CONNECTED or vell_d2gui_DISCONNECTED_RP.
int ZqComponent::connect(const std::string& host, std::uint16_t port, const std::string& server_cn,
                         const std::string& user, const std::string& cookie, const std::string& fingerprint,
                         bool replace_proxy) {
  static const char fn[] = "ZqComponent::connect";
  QX_LOG(kTopic, 2, 0, "%s: Entering", fn);
  if (!checkCommunications()) {
    QX_LOG(kTopic, 1, 0, "%s: Error, Can't communicate with component.", fn);
    return -1;
  }
  QX_LOG(kTopic, 4, 0, "%s: Connecting ...", fn);
  CVellClient* control = GetDockHost();
  zq_init_data d;
  // The texts are cut to one byte less than their payload fields, here 63 of 64. Cutting before
  // the lookup means that the name resolved and logged is also the one sent.
  d.gw_name = host.substr(0, 63);
  std::uint32_t network = 0;
  if (resolve_first(d.gw_name, &network)) {
    if (control) control->put_gw_ip(network);
    d.gw_ip = host_order(network);
  } else {
    QX_LOG(kTopic, 4, 0, "%s: gethostbyname failed. Considering '%s' an IP address", fn, d.gw_name.c_str());
    // A name that is neither resolvable nor an address cannot be reached:
    // refuse rather than send the conversion's all-bits-set address.
    if (!parse_dotted(d.gw_name, &d.gw_ip)) {
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] The gateway name '%s' does not resolve and is not an address; not connecting",
             fn, d.gw_name.c_str());
      return -1;
    }
  }
  d.gw_port = port;
  d.username = user.substr(0, 255);
  d.password = cookie.substr(0, 127);
  d.server_cn = server_cn.substr(0, 255);
  d.server_fingerprint = fingerprint.substr(0, 255);
  std::uint32_t proxy_ip = 0, proxy_port = 0;
  // Works from the control's host name, not from the host argument. Both values stay 0 when no
  // proxy is found.
  DetectProxy(&proxy_ip, &proxy_port);
  d.proxy_ip = proxy_ip;
  d.proxy_port = static_cast<std::uint16_t>(proxy_port);
  d.is_automatic_proxy_replacement = replace_proxy ? 1 : 0;
  // The cookie goes only to the service itself.
  if (!peer_is_service(fn)) {
    ResetCommunicator();
    return -1;
  }
  // Logs the fields of INIT_DATA except the password, which holds the cookie. A field added here
  // ends up in the log file.
  QX_LOG(kTopic, 4, 0,
         "%s: Sending data: username:%s, gw_ip:0x%08x, gw_port:%d, gw_name:%s, proxy_ip:0x%08x, proxy_port:%d, server "
         "cn:%s, server_fingerprint: %s, is_automatic_proxy_replacement: %s.",
         fn, d.username.c_str(), d.gw_ip, d.gw_port, d.gw_name.c_str(), d.proxy_ip, d.proxy_port, d.server_cn.c_str(),
         d.server_fingerprint.c_str(), d.is_automatic_proxy_replacement ? "true" : "false");
  unsigned char payload[ZQ_INIT_DATA_SIZE];
  zq_encode_init_data(d, payload);
  bool sent = send(ZQ_GUI2D_INIT_DATA, payload, sizeof payload);
  std::memset(payload, 0, sizeof payload);
  if (!sent) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ INIT_DATA }}, reporting to application", fn);
  } else {
    // Sent only after INIT_DATA went out. It is all zero unless the environment variable has a
    // non-empty value; even "0" sets the first byte.
    unsigned char ex[ZQ_INIT_DATA_EX_SIZE] = {0};
    const char* split = std::getenv("KILN_QLN_SPLIT_TUNNELING");
    if (split && *split) {
      QX_LOG(kTopic, 4, 0, "%s: KILN_QLN_SPLIT_TUNNELING exist, set is_allow_only_packet_from_kiln to true", fn);
      ex[0] = 1;
    }
    if (!send(ZQ_GUI2D_INIT_DATA_EX, ex, sizeof ex))
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ INIT_DATA_EX }}", fn);
  }
  // Only INIT_DATA decides the result; a failed INIT_DATA_EX is logged and the connection goes on.
  int result = sent ? 0 : -1;
  QX_LOG(kTopic, 2, 0, "%s: Returning %d", fn, result);
  return result;
}

// The request has to go out before ResetCommunicator closes the channel. It waits for no reply and
// is skipped when there is no channel. The method can be called again after the channel is closed,
// and it still sets the control's flags.
void ZqComponent::disconnect(bool send_request) {
  static const char fn[] = "ZqComponent::disconnect";
  CVellClient* control = GetDockHost();
  if (control) control->put_is_connected(0);
  if (send_request && communication_established_) {
    unsigned char rq[ZQ_DISCONNECT_RQ_SIZE] = {0};  // waitforreply 0
    if (!send(ZQ_GUI2D_DISCONNECT_RQ, rq, sizeof rq))
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ DISCONNECT_RQ }}", fn);
  }
  ResetCommunicator();
  // Set after the channel is closed, so code that acts on finished does not find it still open.
  if (control) control->put_finished(1);
  if (replace_proxy_on_connect_) RestoreProxy();
  QX_LOG(kTopic, 2, 0, "%s: Done", fn);
}

void ZqComponent::reAuthenticate(const std::string& cookie) {
  static const char fn[] = "ZqComponent::reAuthenticate";
  QX_LOG(kTopic, 2, 0, "%s: Entering", fn);
  // The owner of the port is looked up only if a channel is open. Unlike in connect, a refusal
  // leaves the channel as it is.
  if (!communication_established_ || !peer_is_service(fn)) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ REAUTH_RQ }}", fn);
    return;
  }
  unsigned char rq[ZQ_REAUTH_RQ_SIZE] = {0};
  // The request is nothing but the cookie, cut to ZQ_REAUTH_RQ_SIZE - 1 characters so that the
  // last byte stays NUL.
  put_text(rq, sizeof rq, cookie);
  QX_LOG(kTopic, 4, 0, "%s: Sending reauthentication request", fn);
  if (!send(ZQ_GUI2D_REAUTH_RQ, rq, sizeof rq)) QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ REAUTH_RQ }}", fn);
  std::memset(rq, 0, sizeof rq);
}

void ZqComponent::connectProxy(const std::string& user, const std::string& password) {
  static const char fn[] = "ZqComponent::connectProxy";
  // Proxy credentials pass the same check as the cookie; without a channel or an accepted owner
  // they are dropped and only the failure is logged.
  if (!communication_established_ || !peer_is_service(fn)) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ PROXY_CREDS_RP }}", fn);
    return;
  }
  unsigned char rp[ZQ_PROXY_CREDS_RP_SIZE];
  zq_encode_proxy_creds_rp(user, password, rp);
  if (!send(ZQ_GUI2D_PROXY_CREDS_RP, rp, sizeof rp))
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to send {{ PROXY_CREDS_RP }}", fn);
  std::memset(rp, 0, sizeof rp);
  QX_LOG(kTopic, 2, 0, "%s: Done", fn);
}

// Both outputs are cleared first, so each early return reads as "no proxy". Failing to resolve the
// gateway is no error here: connect goes on with zeros.
void ZqComponent::DetectProxy(std::uint32_t* address, std::uint32_t* port) {
  static const char fn[] = "ZqComponent::DetectProxy";
  *address = 0;
  *port = 0;
  CVellClient* control = GetDockHost();
  // Without a control the name is empty, which ends the detection below before any lookup is made.
  std::string host = control ? control->gethostName() : std::string();
  // The gateway host may carry its port ("gw.example.org:4443").
  host = host.substr(0, host.find(':'));
  std::uint32_t network = 0;
  if (host.empty() || !resolve_first(host, &network)) {
    QX_LOG("proxysupp", 1, 0, "%s: gethostbyname failed. Continuing without proxy...", fn);
    return;
  }
  prx_detected_proxy detected;
  // Only a result of 1 counts as a proxy found; after any other, whatever detected holds is
  // ignored.
  if (GetDetectedProxyIPnPort(&proxy_state_, host_order(network), &detected, 0) == 1) {
    *address = detected.address;
    *port = detected.port;
  }
  QX_LOG("proxysupp", 1, 0, "%s: Detected proxy IP: 0x%08x, port :%d", fn, *address, static_cast<int>(*port));
}

void ZqComponent::ReplaceProxy(const unsigned char*, std::uint32_t) {
  // The browser's proxy replacement belongs to the proxy image code, which
  // this build does not carry; the service replaces the proxy itself when
  // INIT_DATA asks it to.
  QX_LOG(kTopic, 2, 0, "%s: Done", "ZqComponent::ReplaceProxy");
}

void ZqComponent::RestoreProxy() { QX_LOG(kTopic, 2, 0, "%s: Done", "ZqComponent::RestoreProxy"); }

// The service asks again when it still lacks working credentials, so the first request opens the
// login and each later one reports a failed login. The flag is set even without a control.
void ZqComponent::OpenProxyLogin() {
  static const char fn[] = "ZqComponent::OpenProxyLogin";
  CVellClient* control = GetDockHost();
  if (proxy_login_done_ == 0) {
    QX_LOG(kTopic, 4, 0, "%s: Didn't do proxy login yet", fn);
    if (control) control->ProxyLogin(0);
  } else if (control) {
    control->ProxyLoginFail();
  }
  proxy_login_done_ = 1;
}

int ZqComponent::SetPopAppsInRegistry(const unsigned char* payload, std::uint32_t length) {
  static const char fn[] = "ZqComponent::SetPopAppsInRegistry";
  ClientDirector* director = vell_director();
  CVellClient* control = GetDockHost();
  // 300 bytes are the fixed part of the message, with the number of apps in its last four bytes at
  // 296. The length is checked before that number is read.
  if (!payload || !director || !control || length < 300) {
    QX_LOG(kTopic, 1, 0, "%s: bad params/environment!", fn);
    return -1;
  }
  QX_LOG(kTopic, 4, 0, "%s: enter", fn);
  // The gateway's list is kept under the CN this connection was made with
  // (its certificate was checked against it), not the page's current one.
  std::string cn = director->connected_cn();
  if (cn.empty()) {
    BSTR cn_b = nullptr;
    control->get_server_cn(&cn_b);
    cn = bstr_to_utf8(cn_b);
    bstr_free(cn_b);
  }
  std::uint32_t n = bytes::le32(payload + 296);
  // The count comes from the message, so it is limited to the whole records that really follow. A
  // message of exactly 300 bytes gives 0, and a partial record at the end is dropped.
  std::uint32_t fits = (length - 300) / ZQ_ENCDOM_APP_SIZE;
  if (n > fits) n = fits;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name = field_text(payload + 300 + i * ZQ_ENCDOM_APP_SIZE, ZQ_ENCDOM_APP_SIZE);
    QX_LOG(kTopic, 4, 0, "%s: app: [%s]", fn, name.c_str());
    // An empty path means that the director found no program for this name.
    std::string path = director->callAppLaunchCreateApp(name);
    if (!path.empty()) {
      // Asks first and writes only when the query returns 0, so an entry it reports for this path
      // and CN is not overwritten.
      if (!app_reg_cmd(path.c_str(), cn.c_str(), APP_REG_QUERY, nullptr))
        app_reg_cmd(path.c_str(), cn.c_str(), APP_REG_SET, "--OktoRun--");
    } else {
      // With no path to use, the app's name becomes the key. This entry is written each time,
      // without a query.
      app_reg_cmd(name.c_str(), cn.c_str(), APP_REG_SET, "--Other--");
      QX_LOG(kTopic, 4, 0, "%s: app [%s] was set as --Other--", fn, name.c_str());
    }
  }
  QX_LOG(kTopic, 4, 0, "%s: done", fn);
  return 1;
}

std::string ZqComponent::getAppLaunchCmd() {
  QX_LOG(kTopic, 2, 0, "%s: Entering", "ZqComponent::getAppLaunchCmd");
  return {};
}

// ---- Handlers.

void ZqComponent::vell_d2gui_CONNECTED(_d2gui_encdom* data, std::uint32_t length, std::uint32_t) {
  static const char fn[] = "ZqComponent::vell_d2gui_CONNECTED";
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  QX_LOG("protocols", 2, 0, "%s: {{ CONNECTED }} received", fn);
  CVellClient* control = GetDockHost();
  // Comes before the test for a missing control, so the pending event is removed in either case.
  T_event_desched(ConnectingForever, control);
  std::string leased = dotted(bytes::le32(p));
  QX_LOG(kTopic, 4, 0, "%s: Received HL IP %s", fn, leased.c_str());
  std::uint32_t enc_domains = bytes::le32(p + 284);
  std::uint32_t apps = bytes::le32(p + 296);
  // Domains and apps both start at offset 300, so the data there is taken as an app list only when
  // the number of domains is zero.
  if (enc_domains != 0) {
    QX_LOG(kTopic, 4, 0, "%s: Got an enc domain - old client?", fn);
  } else if (apps != 0) {
    QX_LOG(kTopic, 4, 0, "%s: Num of Apps Received: %u", fn, apps);
    SetPopAppsInRegistry(p, length);
  }
  if (replace_proxy_on_connect_) ReplaceProxy(p + 300, enc_domains);
  if (!control) return;
  BSTR ip = bstr_from_utf8(leased);
  control->put_homelane_ip(ip);
  bstr_free(ip);
  // Set after homelane_ip, so whoever sees the control connected can already read the address.
  control->put_is_connected(1);
  control->put_connect_time(static_cast<std::uint32_t>(std::time(nullptr)));
  int ignored = 0;
  control->show_message_box(50, "User is Connected.", &ignored);
  control->set_connected_once();
  control->AutoMini();
  QX_LOG(kTopic, 2, 0, "%s: Done", fn);
}

void ZqComponent::vell_d2gui_DISCONNECTED_RP(_d2gui_disconnect_rp* data, std::uint32_t length, std::uint32_t) {
  static const char fn[] = "ZqComponent::vell_d2gui_DISCONNECTED_RP";
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  QX_LOG("protocols", 2, 0, "%s: {{ DISCONNECTED_RP }} received", fn);
  CVellClient* control = GetDockHost();
  if (control) control->put_is_connected(0);
  // The code is at offset 4 and the text runs from offset 8 to the end of the message, or to the
  // first NUL.
  std::uint32_t code = bytes::le32(p + 4);
  std::string text = field_text(p + 8, length - 8);
  // Code 457 ends the session without a message. Code 49 is noted on the control as a power event
  // and shows no box either, though the log line before it is written for that code too.
  if (code != 457) {
    QX_LOG(kTopic, 4, 0, "%s: User will be shown dialog box Error number:'%d', Message:'%s'", fn,
           static_cast<int>(code), text.c_str());
    if (code == 49) {
      if (control) control->put_received_power_event(1);
    } else if (control) {
      int ignored = 0;
      control->show_message_box(static_cast<int>(code), text.c_str(), &ignored);
    }
  }
  // Set for every code, with or without a box. The channel stays open here and is closed through
  // disconnect.
  if (control) control->put_finished(1);
  QX_LOG(kTopic, 4, 0, "%s: Not exiting thread here. Must leave Mainloop", fn);
}

void ZqComponent::vell_d2gui_PROXY_CREDS_RQ(_d2gui_proxy_creds_rq*, std::uint32_t, std::uint32_t) {
  QX_LOG(kTopic, 4, 0, "%s: Got proxy authentication request", "ZqComponent::vell_d2gui_PROXY_CREDS_RQ");
  OpenProxyLogin();
}

// A messaging error ends the session for the control just as a disconnect message does, but
// without a message box. A missing reason is logged as 0.
void ZqComponent::vell_d2gui_ERROR(messaging_reason* reason, std::uint32_t, std::uint32_t) {
  QX_LOG(kTopic, 4, 0, "%s: messaging error %u", "ZqComponent::vell_d2gui_ERROR", reason ? reason->code : 0u);
  CVellClient* control = GetDockHost();
  if (!control) return;
  control->put_is_connected(0);
  control->put_finished(1);
}
