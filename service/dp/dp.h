// dp: the service's side of the conversation with the web control. It owns
// the service's messaging server and at most one tunnel, turns the
// control's messages into tunnel operations and the tunnel's outcomes into
// replies.
//
// What callers may rely on:
// - Everything runs on the thread of the event loop that serves the
//   messaging transport; dp takes no lock. Another thread hands its work to
//   that thread first (the service shell does so for power events).
// - One tunnel at a time: an INIT_DATA while a tunnel exists (connected, or
//   still stopping after a disconnect request) is answered with
//   DISCONNECTED_RP 47 and leaves that tunnel alone.
// - An INIT_DATA for which no tunnel can be made is answered, when the
//   control waits, with DISCONNECTED_RP 32, and the control's connection is
//   closed on the next loop round, as after a tunnel that failed.
// - Secrets (the session cookie, proxy passwords) are never logged and are
//   wiped from dp's own buffers once handed on.
#pragma once

#include <cstdint>

#include "foundation/messaging/messaging.h"
#include "service/dp/tunnel_params.h"
#include "service/msgs/vell_msgs.h"

class ssl_tunnel;
struct hl_params;

// The reasons dp reports itself.
enum : vell_client_reas_code {
  DP_REAS_USER_DISCONNECTED = 28,
  DP_REAS_CANNOT_CONNECT = 32,
  DP_REAS_ALREADY_CONNECTED = 47,
  DP_REAS_SUSPEND = 49,
};

class dp {
 public:
  // The messaging server over the single-connection TCP transport.
  dp();
  // The same over a transport made by the caller (dp owns it).
  explicit dp(PipeInterface* transport);
  ~dp();
  dp(const dp&) = delete;
  dp& operator=(const dp&) = delete;

  // Deletes the messaging object and the tunnel; runs once.
  void cleanup();

  // Message handlers (filed by dp_add_msg_handlers).
  void vell_gui2d_HELLO_RQ_cb(void* data, std::uint32_t length, std::uint32_t pipeID);
  void vell_gui2d_INIT_DATA(_gui2d_init_data* data, std::uint32_t length, std::uint32_t pipeID);
  void vell_gui2d_DISCONNECT_RQ(_gui2d_disconnect_rq* data, std::uint32_t length, std::uint32_t pipeID);
  void vell_gui2d_PROXY_CREDS_RP(_gui2d_proxy_creds_rp* data, std::uint32_t length, std::uint32_t pipeID);
  void vell_gui2d_REAUTH_RQ(_gui2d_reauth_data* data, std::uint32_t length, std::uint32_t pipeID);
  void vell_gui2d_INIT_DATA_EX(_gui2d_init_data_ex* data, std::uint32_t length, std::uint32_t pipeID);
  // The messaging error handler.
  void OnError(messaging_reason* reason, std::uint32_t length, std::uint32_t pipeID);

  // The disconnect request with its waitforreply value (also run by
  // cleanup_daemon).
  void disconnect_rq(std::uint32_t waitforreply);

  ssl_tunnel* tunnel = nullptr;
  Tunnel_params* params = nullptr;  // the tunnel owns them once connect ran
  int gui_waits = 1;                // the control waits for DISCONNECTED_RP
  int connected = 0;                // a tunnel was created for an INIT_DATA
  messaging* msg = nullptr;
  bool cleaned = false;
  // The control connection the tunnel was asked for on (its messaging
  // connection generation): the one the close after the tunnel's end is for.
  std::uint32_t tunnel_connection = 0;

 private:
  void setup_messaging(PipeInterface* transport);
};

// Files the six message handlers of the control's commands. 1 when all were
// filed.
int dp_add_msg_handlers(dp* d);
// Files dp::OnError as the messaging error handler.
void init_err_cb(dp* d);
// Ends the tunnel and the control's connection (errors: 0, suspend: 2).
void cleanup_daemon(dp* d, std::uint32_t waitforreply);
// Sends DISCONNECTED_RP: 1 sent, 0 not.
int send_var_message(dp* d, vell_client_reas_code code, const char* text);
// Deletes the tunnel (no disconnect message to the gateway) and clears
// connected.
void dp_delete_tunnel(dp* d);

// The tunnel's callbacks (owner: the dp object).
int tunnel_down_cb_my(vell_client_reas_code code, const char* text, void* owner);
int tunnel_established_cb_my(hl_params* lease, void* owner);
// Asks the control for proxy credentials: 0 sent, -1 not.
int send_func_for_proxy_auth(void* owner);
// Closes the control's connection on which the tunnel was asked for; run
// from a 0 ms timer. When that connection has ended meanwhile nothing is
// closed: the control's next connection may already be there.
int dp_msg_close_cb(void* owner);
