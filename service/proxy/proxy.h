// The proxy connection of a TLS link: a TCP connection to the HTTP proxy and
// a CONNECT request to the gateway through it, answering the proxy's 407
// with Basic credentials that the control asks the user for, or with NTLM
// as the logged-on user (or with typed domain credentials), at most three
// credential sets in all. On a 200 answer the open connection goes to the
// link through the result callback. Log topic "proxy_authentication".
//
// Event-loop thread only. The result callback is called once per attempt
// chain (from connectToProxy, or from a credential set): with the
// connection, detached from the entity and ready for TLS, or with none. A
// chain waiting for the control's credentials calls nothing until they
// come. connectToProxy and gotUserPassFromGUI return 0 without calling it
// when they cannot start a connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ntlm/ntlm.h"
#include "service/proxy/proxy_http.h"

struct yxasync_conn;

// Connection states of the proxy connection.
constexpr int PRX_CONN_RQST_SENT = 1;
constexpr int PRX_CONN_NTLM_CHECK_REPLY = 100;

constexpr int PRX_CONNECT_TIMEOUT_MS = 40000;
// The time the proxy has to answer a request, and to send what it announced.
constexpr int PRX_REPLY_TIMEOUT_MS = 40000;
constexpr int PRX_MAX_AUTH_SETS = 3;

// (connection or none, the user argument of connectToProxy, the link).
typedef void (*ProxyResultCb)(yxasync_conn* conn, void* user_arg, void* link);
// Asks the control for proxy credentials: 0 sent, -1 failed.
typedef int (*ProxyAuthFunc)(void* arg);

class ProxyEntity {
 public:
  ProxyEntity();
  ~ProxyEntity();
  ProxyEntity(const ProxyEntity&) = delete;
  ProxyEntity& operator=(const ProxyEntity&) = delete;

  // Addresses in host order. 1, or 0 when the callback, the link or the
  // gateway is missing.
  int init(ProxyResultCb result_cb, void* link, std::uint32_t gw_ip, int gw_port, std::uint32_t proxy_ip,
           int proxy_port, ProxyAuthFunc auth_func, void* auth_arg, int event_style);
  // 1 when initialised with a proxy address and port.
  int isExist();
  // Ends any current proxy connection and opens a new one (connect time-out
  // PRX_CONNECT_TIMEOUT_MS): 1 started, 0 not.
  int connectToProxy(void* user_arg);
  // One credential set from the control (user as typed, password): counts
  // it, keeps at most 99 characters of each and connects again, as
  // connectToProxy. 0 for a null user or password.
  int gotUserPassFromGUI(const char* user, const char* password);
  // No connection, not initialised, no credential set counted.
  void clear();
  // Detaches and ends the current proxy connection.
  void end();

  int authSent() const { return m_authSent; }

  // The connection's handlers (internal).
  static int conn_handler(yxasync_conn* conn, void* data, int len);
  static int timeout_handler(yxasync_conn* conn, void* data, int len);
  static void end_handler(yxasync_conn* conn);

 private:
  enum Phase { IDLE, CONNECTING, READ_HEAD, SKIP_BODY };

  bool start_connection();
  void detach(yxasync_conn* conn);
  void end_current();
  void report(yxasync_conn* conn);
  void fail();
  int new_conn_handler(yxasync_conn* conn);
  int do_proxy_connect(yxasync_conn* conn);
  int do_proxy_connect_AfterPrxAuthResolving(yxasync_conn* conn, bool with_credentials);
  int send_request(yxasync_conn* conn, const char* data, int len);
  int read_answer(yxasync_conn* conn);
  int on_head(yxasync_conn* conn, const char* data, int len);
  int handle_answer(yxasync_conn* conn);
  int retrieveUserPassFromGUI();
  void wipe_password();

  int NTLM_proxy_connect(yxasync_conn* conn);
  int NTLM_InitPackage();
  int NTLM_GenClientContext(const unsigned char* in, int in_len);
  int NTLM_SendRequest(yxasync_conn* conn);
  int NTLM_process_server_reply(yxasync_conn* conn);
  int NTLM_do_first_connection();
  void NTLM_cleanup();
  plat::ntlm::SECURITY_STATUS run_sspi(int (*fn)(void*), void* arg);

  yxasync_conn* m_conn = nullptr;
  Phase m_phase = IDLE;
  bool m_inConnect = false;  // inside yxasync_connect: failures are the caller's
  bool m_chainOpen = false;  // the result callback is owed
  std::uint32_t m_proxyIp = 0;
  int m_proxyPort = 0;
  char m_user[PRX_NAME_SIZE] = {};
  char m_password[PRX_NAME_SIZE] = {};
  bool m_haveCredentials = false;  // a credential set not used yet
  int m_initialized = 0;
  std::uint32_t m_gwIp = 0;
  int m_gwPort = 0;
  int m_authSent = 0;
  ProxyResultCb m_resultCb = nullptr;
  void* m_userArg = nullptr;
  void* m_link = nullptr;
  ProxyAuthFunc m_authFunc = nullptr;
  void* m_authArg = nullptr;
  int m_eventStyle = 0;
  bool m_ntlmOffered = false;
  int m_firstNtlmConnection = 1;
  bool m_runAsTried = false;
  bool m_runAsAvailable = false;

  // The answer being read: its head, parsed, and what is left of its body.
  prx_reply m_reply{};
  std::string m_challenge;
  long long m_bodyLeft = 0;

  // SSPI state.
  const plat::ntlm::SecurityFunctionTable* m_sspi = nullptr;
  plat::DWORD m_maxToken = 0;
  unsigned char* m_inToken = nullptr;
  unsigned char* m_outToken = nullptr;
  plat::ntlm::CredHandle m_cred{static_cast<std::uintptr_t>(-1), static_cast<std::uintptr_t>(-1)};
  plat::ntlm::CtxtHandle m_ctx{static_cast<std::uintptr_t>(-1), static_cast<std::uintptr_t>(-1)};
  bool m_haveCred = false, m_haveCtx = false;
  int m_outTokenLen = 0;
  int m_done = 0;
  char m_ntlmDomain[PRX_NAME_SIZE] = {};
  char m_ntlmUser[PRX_NAME_SIZE] = {};
  int m_sspiReady = 0;
};
