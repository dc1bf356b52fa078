// ZqComponent: the control's side of the conversation with an installed
// client process (the tunnel service on 127.0.0.1:7776 for the network
// client): the connection data, the page's later requests, and the
// service's answers turned into the control's properties, balloons, events
// and messages.
//
// Threads: connect and the handlers run on the main-loop thread. The
// browser thread never calls the messenger itself: the director hands its
// disconnect, re-authentication and proxy credentials to the main loop
// (webcontrol/control/main_loop.h), which runs them here.
//
// Before the connection data (which carries the session cookie), a new
// cookie or proxy credentials are sent, the listener of the message port on
// 127.0.0.1 must belong to the tunnel service: its owning process is the
// process the service manager reports for the service, or runs as the local
// system account. Otherwise nothing is sent and the refusal is logged.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/messaging/messaging.h"
#include "webcontrol/component/dvi_component.h"
#include "webcontrol/proxy/proxy_detect.h"

// The service's messages as the control reads them (little-endian layouts,
// fixed sizes and the variable tails).
struct _d2gui_disconnect_rp {
  static constexpr std::uint32_t layout_size = 9;  // length, code and at least the text's NUL
};
struct _d2gui_encdom {
  static constexpr std::uint32_t layout_size = 300;
};
struct _d2gui_proxy_creds_rq {
  static constexpr std::uint32_t layout_size = 2;
};

// Command ids and payload sizes of the client messages.
enum : std::uint32_t {
  ZQ_GUI2D_INIT_DATA = 0x1113,
  ZQ_GUI2D_DISCONNECT_RQ = 0x1114,
  ZQ_GUI2D_PROXY_CREDS_RP = 0x1115,
  ZQ_GUI2D_REAUTH_RQ = 0x1116,
  ZQ_GUI2D_INIT_DATA_EX = 0x1117,
  ZQ_D2GUI_DISCONNECTED_RP = 0x2224,
  ZQ_D2GUI_CONNECTED = 0x2225,
  ZQ_D2GUI_PROXY_CREDS_RQ = 0x2226,
};
constexpr std::uint32_t ZQ_INIT_DATA_SIZE = 976;
constexpr std::uint32_t ZQ_DISCONNECT_RQ_SIZE = 4;
constexpr std::uint32_t ZQ_PROXY_CREDS_RP_SIZE = 388;
constexpr std::uint32_t ZQ_REAUTH_RQ_SIZE = 128;
constexpr std::uint32_t ZQ_INIT_DATA_EX_SIZE = 1;
constexpr std::uint32_t ZQ_ENCDOM_APP_SIZE = 256;

// The connection data of INIT_DATA, as the control fills it.
struct zq_init_data {
  std::uint32_t gw_ip = 0;  // host order
  std::string gw_name;      // at most 63 characters
  std::uint16_t gw_port = 0;
  std::uint32_t proxy_ip = 0;  // host order
  std::uint16_t proxy_port = 0;
  std::string server_cn, username, password, server_fingerprint;
  std::uint8_t is_automatic_proxy_replacement = 0;
};
void zq_encode_init_data(const zq_init_data& in, unsigned char out[ZQ_INIT_DATA_SIZE]);
void zq_encode_proxy_creds_rp(const std::string& user, const std::string& password,
                              unsigned char out[ZQ_PROXY_CREDS_RP_SIZE]);

// The reason text of a code (the control's table) and its severity: 0 a
// tray balloon, 2 the page's error_msg event, then the dialog.
const char* client_reason_text(int code);
int reason_severity(int code);

// Whether the TCP listener of `port` on 127.0.0.1 is the tunnel service's
// (see above); with `user_ok`, a process of the calling thread's own user
// passes too (the application client runs as the user). A reason for the
// log when it is not.
bool zq_listener_is_service(std::uint16_t port, std::string* why, bool user_ok = false);

// The download, verification and installation come from DVIComponent;
// the concrete clients (webcontrol/component/) say what is installed where
// and how the service is reached.
class ZqComponent : public DVIComponent {
 public:
  ZqComponent(int version, const char* msg_port);
  ~ZqComponent() override;

  void setMsgPort(const char* port);
  const std::string& msgPort() const { return msg_port_; }
  bool initPipe(bool use_named_pipe);
  void ResetCommunicator();

  // 0: INIT_DATA was handed to the transport; -1 not.
  int connect(const std::string& host, std::uint16_t port, const std::string& server_cn, const std::string& user,
              const std::string& cookie, const std::string& fingerprint, bool replace_proxy);
  virtual void disconnect(bool send_request);
  void reAuthenticate(const std::string& cookie);
  void connectProxy(const std::string& user, const std::string& password);

  void DetectProxy(std::uint32_t* address, std::uint32_t* port);
  void ReplaceProxy(const unsigned char* ranges, std::uint32_t count);
  void RestoreProxy();
  void OpenProxyLogin();
  // 1, or -1 without payload or director.
  int SetPopAppsInRegistry(const unsigned char* payload, std::uint32_t length);

  virtual std::string getAppLaunchCmd();

  // The handlers (main-loop thread).
  void vell_d2gui_DISCONNECTED_RP(_d2gui_disconnect_rp* data, std::uint32_t length, std::uint32_t pipe);
  void vell_d2gui_CONNECTED(_d2gui_encdom* data, std::uint32_t length, std::uint32_t pipe);
  void vell_d2gui_PROXY_CREDS_RQ(_d2gui_proxy_creds_rq* data, std::uint32_t length, std::uint32_t pipe);
  void vell_d2gui_ERROR(messaging_reason* reason, std::uint32_t length, std::uint32_t pipe);

  bool communication_established() const { return communication_established_; }

 protected:
  // Refuses (and logs) when the message port's listener is not the service.
  bool peer_is_service(const char* fn);
  bool send(std::uint32_t command, const void* payload, std::uint32_t length) {
    return messenger_.send(command, payload, length, 0) != 0;
  }

  std::string msg_port_;
  std::uint32_t proxy_login_done_ = 0;
  // The browser's proxy configuration, loaded by the first detection.
  prx_browser_config proxy_state_;
  std::uint8_t replace_proxy_on_connect_ = 0;
  std::string program_file_;
  messaging messenger_{this};
  bool communication_established_ = false;
  // The network client's peer is the tunnel service, checked before secrets go.
  bool peer_must_be_service_ = false;
  // The peer may also be a process of the user's own (the application client).
  bool peer_may_be_user_ = false;
};
