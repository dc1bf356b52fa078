/*
 * Opens a connection to the gateway through a proxy and hands it to the owner's result callback,
 * or hands over null on failure. After init, connectToProxy starts a chain of attempts;
 * conn_handler then acts on each event by m_phase, and on_head and handle_answer judge the proxy's
 * reply. A demand for authentication leads to a new connection with NTLM, or to a request for a
 * user name and password that gotUserPassFromGUI answers with another connection. The chain stays
 * open across these attempts, and m_chainOpen lets report deliver one result for it. conn->state
 * tells whether the awaited answer is an NTLM challenge or a final verdict.
 */
#include "service/proxy/proxy.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/event/yxasync.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/base64.h"
#include "service/runas/runas.h"

namespace pn = plat::ntlm;

const char kTopic[] = "proxy_authentication";

namespace {

// Takes the address in host order and writes into the caller's buffer, so two addresses in one log
// line need two buffers.
const char* dotted(std::uint32_t host_order, char out[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = htonl(host_order);
  return inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
}

// Copies at most size - 1 characters and the NUL.
void copy_text(char* to, size_t size, const char* from) {
  // Longer text is cut without notice: with size 4, "abcdef" becomes "abc" and the NUL. The size
  // must be at least 1, since size - 1 would wrap at 0.
  size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// A handler for a connection that left the entity: it keeps the connection
// as it is until its new owner installs its own handler.
int detached_handler(yxasync_conn*, void*, int) { return 1; }

}  // namespace

ProxyEntity::ProxyEntity() = default;

// Closes the connection first, which takes away its pointer to this object, and does so without
// calling the result callback.
ProxyEntity::~ProxyEntity() {
  end();
  NTLM_cleanup();
  wipe_password();
}

// Addresses and ports are in host order. All checks come before the first assignment, so a refused
// call leaves earlier settings untouched. A missing proxy is no error here: init returns 1,
// isExist then answers 0 and start_connection refuses.
int ProxyEntity::init(ProxyResultCb result_cb, void* link, std::uint32_t gw_ip, int gw_port, std::uint32_t proxy_ip,
                      int proxy_port, ProxyAuthFunc auth_func, void* auth_arg, int event_style) {
  if (!result_cb) {
    QX_LOG(kTopic, 1, 0, "%s: SSL_CB_FUNC is NULL!", __func__);
    return 0;
  }
  if (!link) {
    QX_LOG(kTopic, 1, 0, "%s: CB opaque is NULL!", __func__);
    return 0;
  }
  if (!gw_ip || !gw_port) {
    QX_LOG(kTopic, 1, 0, "%s: Invalid peer GW params (IP=%x, Port=%d)", __func__, gw_ip, gw_port);
    return 0;
  }
  m_resultCb = result_cb;
  m_link = link;
  m_gwIp = gw_ip;
  m_gwPort = gw_port;
  m_proxyIp = proxy_ip;
  m_proxyPort = proxy_port;
  m_authFunc = auth_func;
  m_authArg = auth_arg;
  m_eventStyle = event_style;
  m_initialized = 1;
  char gw[INET_ADDRSTRLEN], proxy[INET_ADDRSTRLEN];
  if (proxy_ip && proxy_port)
    QX_LOG(kTopic, 3, 0, "%s: Construct for %s:%d, through proxy %s:%d", __func__, dotted(gw_ip, gw), gw_port,
           dotted(proxy_ip, proxy), proxy_port);
  else
    QX_LOG(kTopic, 3, 0, "%s: Construct for %s:%d. No proxy configured", __func__, dotted(gw_ip, gw), gw_port);
  return 1;
}

int ProxyEntity::isExist() {
  if (!m_initialized) {
    QX_LOG(kTopic, 3, 0, "%s: ProxyEntity didn't initiated yet", __func__);
    return 0;
  }
  int exists = m_proxyIp && m_proxyPort;
  QX_LOG(kTopic, 4, 0, "%s: %sUsing proxy.", __func__, exists ? "" : "Not ");
  return exists;
}

// Drops an open chain without reporting it. With m_initialized at 0, no connection can start until
// init is called again.
void ProxyEntity::clear() {
  end();
  m_initialized = 0;
  m_authSent = 0;
  m_chainOpen = false;
  wipe_password();
}

void ProxyEntity::end() { end_current(); }

// Uses explicit_bzero because a compiler may drop a plain memset of memory that is not read again.
// The flag falls together with the password, so an emptied password is not taken for a typed one.
void ProxyEntity::wipe_password() {
  explicit_bzero(m_password, sizeof m_password);
  m_haveCredentials = false;
}

// ---- Connections -------------------------------------------------------------

void ProxyEntity::detach(yxasync_conn* conn) {
  // Cuts all ties between the connection and this object but leaves the connection open; whoever
  // called detach must then end it or pass it on. With opaque and the end and timeout handlers
  // cleared, later events cannot reach the entity.
  if (!conn) return;
  yxasync_conn_cancel_get(conn);
  yxasync_conn_reset_read(conn);
  yxasync_clear_flags(conn, YXASYNC_PARTIAL);
  conn->handler = detached_handler;
  conn->end_handler = nullptr;
  conn->timeout_handler = nullptr;
  conn->timeout = 0;
  conn->state = 0;
  conn->opaque = nullptr;
  if (m_conn == conn) m_conn = nullptr;
  m_phase = IDLE;
}

// Detaching comes first so that end_handler is already gone when the connection ends; otherwise a
// deliberate close would be reported as a loss.
void ProxyEntity::end_current() {
  if (!m_conn) {
    m_phase = IDLE;
    return;
  }
  yxasync_conn* conn = m_conn;
  detach(conn);
  yxasync_end_conn(conn);
}

// The flag is cleared before the callback runs, so the callback may start a new chain with
// connectToProxy, and a second report for the same chain does nothing.
void ProxyEntity::report(yxasync_conn* conn) {
  if (!m_chainOpen) return;
  m_chainOpen = false;
  if (m_resultCb) m_resultCb(conn, m_userArg, m_link);
}

// The connection is ended before the report, so the callback finds the entity idle and free to
// connect again.
void ProxyEntity::fail() {
  end_current();
  report(nullptr);
}

// Ends any earlier connection first, so the entity holds at most one. Success means only that the
// connect was started; the rest follows in conn_handler.
bool ProxyEntity::start_connection() {
  end_current();
  if (!m_initialized || !m_proxyIp || !m_proxyPort) return false;
  m_phase = CONNECTING;
  // While this is set, a failure that conn_handler gets from inside the connect call is not
  // reported there. The caller learns of it from the false returned here, so it is not told twice.
  m_inConnect = true;
  yxasync_conn* conn =
      m_eventStyle ? yxasync_connect(htonl(m_proxyIp), htons(static_cast<std::uint16_t>(m_proxyPort)), 0,
                                     conn_handler, this, PRX_CONNECT_TIMEOUT_MS)
                   : yxasync_connect_e(htonl(m_proxyIp), htons(static_cast<std::uint16_t>(m_proxyPort)), 0,
                                       conn_handler, this, PRX_CONNECT_TIMEOUT_MS);
  m_inConnect = false;
  if (!conn) {
    QX_LOG(kTopic, 1, -2, "%s: Error connecting to %x:%d", __func__, m_proxyIp, m_proxyPort);
    m_phase = IDLE;
    return false;
  }
  m_conn = conn;
  QX_LOG(kTopic, 4, 0, "%s connected with id:%d", __func__, static_cast<int>(conn->sock));
  return true;
}

// The chain opens only after the start has succeeded, so when a first attempt cannot start, the
// caller learns it from the 0 and not through the callback.
int ProxyEntity::connectToProxy(void* user_arg) {
  m_userArg = user_arg;
  if (!start_connection()) return 0;
  m_chainOpen = true;
  return 1;
}

// Continues a chain that retrieveUserPassFromGUI left waiting. The credentials must be stored
// before start_connection, since do_proxy_connect picks them up once the connection stands.
int ProxyEntity::gotUserPassFromGUI(const char* user, const char* password) {
  if (!user || !password) {
    QX_LOG(kTopic, 1, 0, "%s: Got NULL", __func__);
    return 0;
  }
  // Counts the credential sets received, not the requests sent; handle_answer and
  // NTLM_process_server_reply compare it with PRX_MAX_AUTH_SETS.
  m_authSent++;
  copy_text(m_user, sizeof m_user, user);
  copy_text(m_password, sizeof m_password, password);
  m_haveCredentials = true;
  if (m_ntlmOffered) {
    // The NTLM identity takes user and domain as separate fields, while the other form of
    // authentication uses m_user whole.
    prx_split_user(m_user, m_ntlmUser, sizeof m_ntlmUser, m_ntlmDomain, sizeof m_ntlmDomain);
    if (m_ntlmDomain[0])
      QX_LOG(kTopic, 4, 0, "%s: User: %s, Domain: %s", __func__, m_ntlmUser, m_ntlmDomain);
    else
      QX_LOG(kTopic, 4, 0, "%s: User: %s, Domain: NULL", __func__, m_ntlmUser);
  }
  if (!start_connection()) return 0;
  m_chainOpen = true;
  return 1;
}

// ---- Handlers ----------------------------------------------------------------

int ProxyEntity::conn_handler(yxasync_conn* conn, void* data, int len) {
  if (!conn) {
    // The connect failed or timed out: data is the entity.
    auto* self = static_cast<ProxyEntity*>(data);
    if (!self) return -1;
    self->m_conn = nullptr;
    self->m_phase = IDLE;
    if (!self->m_inConnect) self->report(nullptr);
    return -1;
  }
  auto* self = static_cast<ProxyEntity*>(conn->opaque);
  // Ignores events of a connection that the entity has already given up or replaced.
  if (!self || self->m_conn != conn) return 1;
  switch (self->m_phase) {
    case CONNECTING:
      return self->new_conn_handler(conn);
    case READ_HEAD:
      if (!data || len <= 0) return 1;  // the request went out
      return self->on_head(conn, static_cast<const char*>(data), len);
    case SKIP_BODY:
      if (!data || len <= 0) return 1;
      // Counts down the body of a challenge reply. If 20000 bytes are left and arrive as asked,
      // the reads are 16384 and then 3616; at 0 the answer is handled and the connection is ready
      // for the next request.
      self->m_bodyLeft -= len;
      if (self->m_bodyLeft > 0) {
        yxasync_conn_get(conn, static_cast<int>(std::min<long long>(self->m_bodyLeft, 16384)));
        return 1;
      }
      return self->handle_answer(conn);
    case IDLE:
      break;
  }
  return 1;
}

int ProxyEntity::timeout_handler(yxasync_conn* conn, void*, int) {
  auto* self = conn ? static_cast<ProxyEntity*>(conn->opaque) : nullptr;
  if (self && self->m_conn == conn) {
    QX_LOG(kTopic, 1, 0, "%s: the proxy did not answer in %d ms", __func__, PRX_REPLY_TIMEOUT_MS);
    self->fail();
  }
  return 0;
}

// The connection is already ending, so it is only forgotten here; calling end_current would end it
// a second time.
void ProxyEntity::end_handler(yxasync_conn* conn) {
  auto* self = static_cast<ProxyEntity*>(conn->opaque);
  if (!self || self->m_conn != conn) return;
  QX_LOG(kTopic, 3, 0, "%s: proxy connection ended", __func__);
  self->m_conn = nullptr;
  self->m_phase = IDLE;
  conn->opaque = nullptr;
  self->report(nullptr);
}

int ProxyEntity::new_conn_handler(yxasync_conn* conn) {
  conn->end_handler = end_handler;
  conn->timeout_handler = timeout_handler;
  // From here on the time limit is the one for the proxy's answer, no longer the one for
  // connecting.
  conn->timeout = PRX_REPLY_TIMEOUT_MS;
  return do_proxy_connect(conn);
}

int ProxyEntity::do_proxy_connect(yxasync_conn* conn) {
  QX_LOG(kTopic, 4, 0, "%s: m_authSent is %d", __func__, m_authSent);
  // m_ntlmOffered is remembered from an earlier reply, so a connection made before any offer takes
  // the plain path, without credentials unless a set has been typed.
  int r = m_ntlmOffered ? NTLM_proxy_connect(conn) : do_proxy_connect_AfterPrxAuthResolving(conn, m_haveCredentials);
  if (r <= 0) {
    // The connection ends with the failure, reported here.
    detach(conn);
    report(nullptr);
    return 0;
  }
  return 1;
}

int ProxyEntity::do_proxy_connect_AfterPrxAuthResolving(yxasync_conn* conn, bool with_credentials) {
  // Room for Base64 text: 4 characters for every started group of 3 bytes, and the NUL. If the
  // maximum were 100 bytes, this would give 4 * 34 + 1 = 137.
  char credentials[4 * (PRX_AUTH_STRING_MAX / 3 + 1) + 1];
  if (with_credentials) {
    int ul = 0, pl = 0;
    int n = get_proxy_auth_string(m_user, m_password, credentials, sizeof credentials, &ul, &pl);
    // The password is needed only for this one string and is wiped even when building it failed,
    // so a further attempt needs a new set from the user.
    wipe_password();
    if (n < 0) {
      QX_LOG(kTopic, 1, 0, "%s length of proxy username (%d) and password (%d) exceeds maximum length allowed",
             __func__, ul, pl);
      return 0;
    }
  }
  char request[PRX_REQUEST_SIZE];
  int len = prx_basic_request(request, sizeof request, m_gwIp, m_gwPort, with_credentials ? credentials : nullptr);
  // Both stack buffers can hold the password in encoded form, which anyone can decode, so they are
  // cleared on success and on failure alike.
  explicit_bzero(credentials, sizeof credentials);
  int r = len > 0 ? send_request(conn, request, len) : 0;
  explicit_bzero(request, sizeof request);
  if (r <= 0) return 0;
  // Marks the coming answer as a verdict, which handle_answer judges by its status instead of
  // passing it on as an NTLM challenge.
  conn->state = PRX_CONN_RQST_SENT;
  return read_answer(conn);
}

// Turns the send call's 0 for success into the 1 that the callers here test for.
int ProxyEntity::send_request(yxasync_conn* conn, const char* data, int len) {
  if (!conn || !data || len <= 0) return 0;
  if (len > PRX_SEND_MAX) {
    QX_LOG(kTopic, 1, 0, "%s Error - unable to send %d bytes (maximum %d)", __func__, len, PRX_SEND_MAX);
    return 0;
  }
  return yxasync_conn_send(conn, data, len) == 0 ? 1 : 0;
}

// Reads the answer's head: up to one byte more than the most a head may
// have, handed over after every read.
int ProxyEntity::read_answer(yxasync_conn* conn) {
  m_phase = READ_HEAD;
  yxasync_conn_reset_read(conn);
  yxasync_set_flags(conn, YXASYNC_PARTIAL);
  return yxasync_conn_get(conn, PRX_REPLY_MAX + 1) == 0 ? 1 : 0;
}

// Called again as the head grows, each time parsing from its start. Returning 1 without a complete
// head waits for more; the extra byte asked for by read_answer is what lets a head that is too
// long show itself.
int ProxyEntity::on_head(yxasync_conn* conn, const char* data, int len) {
  int complete = check_proxy_reply(data, len, &m_reply);
  if (!complete) {
    if (len > PRX_REPLY_MAX) {
      QX_LOG(kTopic, 1, 0, "%s Error, recieved %d bytes from the proxy", __func__, len);
      fail();
      return 0;
    }
    QX_LOG(kTopic, 4, 0, "%s: the end of the reply is not presented here", __func__);
    return 1;
  }
  if (m_reply.head_len < PRX_REPLY_MIN || m_reply.head_len > PRX_REPLY_MAX) {
    QX_LOG(kTopic, 1, 0, "%s Error, recieved %d bytes from the proxy", __func__, m_reply.head_len);
    fail();
    return 0;
  }
  QX_LOG(kTopic, 4, 0, "%s: reached the end of proxy reply", __func__);
  // Once set, the flag stays for later connections, even if a later reply does not repeat the
  // offer. It must be set before handle_answer, which chooses the next step by it.
  if (m_reply.ntlm_offered && !m_ntlmOffered) {
    m_ntlmOffered = true;
    QX_LOG(kTopic, 3, 0, "%s: NTLM auth flag set", __func__);
  }
  if (m_reply.status == PRX_STATUS_NOT_OK)
    QX_LOG(kTopic, 1, 0, "%s: proxy status NOT OK:\n%.*s", __func__, m_reply.head_len, data);
  else
    QX_LOG(kTopic, 4, 0, "%s: proxy status %s", __func__, prx_status_text(m_reply.code));
  // Copied because the read buffer is reset before NTLM_process_server_reply decodes the
  // challenge.
  m_challenge.assign(m_reply.challenge ? std::string(m_reply.challenge, m_reply.challenge_len) : std::string());

  // Bytes already read past the head. With 500 bytes read and a head of 300, extra is 200: a body
  // of 1000 leaves 800 to skip, one of 200 leaves none, and one of 100 is refused because 100
  // bytes belong to no answer.
  long long extra = len - m_reply.head_len;
  if (conn->state == PRX_CONN_NTLM_CHECK_REPLY && m_reply.status == PRX_STATUS_AUTH_REQUIRED) {
    // The challenge's connection is used again: its body goes first.
    long long body = m_reply.content_length > 0 ? m_reply.content_length : 0;
    if (extra > body) {
      QX_LOG(kTopic, 1, 0, "%s Error, recieved %lld bytes after the proxy's answer", __func__, extra - body);
      fail();
      return 0;
    }
    m_bodyLeft = body - extra;
    if (m_bodyLeft > 0) {
      m_phase = SKIP_BODY;
      yxasync_clear_flags(conn, YXASYNC_PARTIAL);
      yxasync_conn_reset_read(conn);
      yxasync_conn_get(conn, static_cast<int>(std::min<long long>(m_bodyLeft, 16384)));
      return 1;
    }
  } else if (m_reply.status == PRX_STATUS_OK && extra > 0) {
    // Nothing may come before the TLS handshake that the link starts.
    QX_LOG(kTopic, 1, 0, "%s Error, recieved %lld bytes after the proxy's answer", __func__, extra);
    fail();
    return 0;
  }
  return handle_answer(conn);
}

// The phase goes back to IDLE first, because the steps below may start a new read or connection
// that sets its own phase.
int ProxyEntity::handle_answer(yxasync_conn* conn) {
  m_phase = IDLE;
  yxasync_conn_cancel_get(conn);
  yxasync_conn_reset_read(conn);
  if (conn->state == PRX_CONN_NTLM_CHECK_REPLY) return NTLM_process_server_reply(conn);

  switch (m_reply.status) {
    case PRX_STATUS_OK: {
      QX_LOG(kTopic, 3, 0, "%s: Successfully connected to the proxy", __func__);
      // Detached before the report, so the callback receives an open connection that carries none
      // of this entity's handlers and is the receiver's to manage.
      detach(conn);
      NTLM_cleanup();
      report(conn);
      return 1;
    }
    case PRX_STATUS_AUTH_REQUIRED:
      QX_LOG(kTopic, 3, 0, "%s: got PRX_PROXY_AUTHORIZATION_REQUIRED", __func__);
      if (m_authSent >= PRX_MAX_AUTH_SETS) {
        QX_LOG(kTopic, 1, 0, "%s: Exceeded maximum authentication failures (%d)", __func__, PRX_MAX_AUTH_SETS);
        fail();
        return 0;
      }
      // The first NTLM exchange is tried before anyone is asked for a password. Once its final
      // token has been sent, m_firstNtlmConnection is 0, so a further refusal goes on to ask the
      // user.
      if (m_ntlmOffered && m_firstNtlmConnection) return NTLM_do_first_connection();
      return retrieveUserPassFromGUI();
    default:
      QX_LOG(kTopic, 1, 0, "%s: proxy connect failed", __func__);
      fail();
      return 0;
  }
}

// When the request goes out, the chain is left open without a report, and the result waits for
// gotUserPassFromGUI. It returns 0 in this case too, because the connection is gone.
int ProxyEntity::retrieveUserPassFromGUI() {
  // The connection is done with: the next credential set opens a new one.
  end_current();
  if (!m_authFunc) {
    QX_LOG(kTopic, 1, 0, "%s: auth_func is NULL!", __func__);
    report(nullptr);
    return 0;
  }
  if (m_authFunc(m_authArg) != 0) {
    QX_LOG(kTopic, 1, 0, "%s: messaging_send_daemon failed", __func__);
    report(nullptr);
    return 0;
  }
  return 0;
}

// ---- NTLM --------------------------------------------------------------------

int ProxyEntity::NTLM_do_first_connection() {
  // This replaces the connection that brought the refusal. As m_ntlmOffered is set by now,
  // do_proxy_connect takes the NTLM path on the new one.
  if (!start_connection()) {
    report(nullptr);
    return 0;
  }
  return 1;
}

namespace {

// Carries a step through the single pointer that the run-as call passes on. The field ran tells a
// step that failed from one that was never reached.
struct SspiCall {
  int (*fn)(void*);
  void* arg;
  bool ran;
  pn::SECURITY_STATUS status;
};

int run_call(void* p) {
  auto* c = static_cast<SspiCall*>(p);
  c->ran = true;
  c->status = c->fn(c->arg);
  return 0;
}

}  // namespace

// Runs an SSPI step as the logged-on user when run-as is available, else
// (or when nobody is logged on: no shell setting, or no shell process
// running) as the service. When a
// user is logged on but acting as them fails, the step fails: the service's
// own identity must not stand in for the user's at the proxy.
pn::SECURITY_STATUS ProxyEntity::run_sspi(int (*fn)(void*), void* arg) {
  SspiCall call{fn, arg, false, pn::SEC_E_INTERNAL_ERROR};
  int rc = 0;
  if (m_runAsAvailable) {
    security_context_description desc{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
    rc = FLRunFuncAsUser(&desc, run_call, &call);
  }
  // Tested by ran and not by rc: a step that did run keeps its own status and must not be run a
  // second time as the service.
  if (!call.ran) {
    const bool nobody_logged_on =
        rc == static_cast<int>(plat::ERROR_FILE_NOT_FOUND) || rc == static_cast<int>(plat::ERROR_NO_MORE_FILES);
    if (m_runAsAvailable && !nobody_logged_on) {
      QX_LOG(kTopic, 1, rc, "%s: could not act as the logged-on user", __func__);
      return pn::SEC_E_NO_CREDENTIALS;
    }
    run_call(&call);
  }
  return call.status;
}

// Both token buffers get the package's largest token size, which is read before info is freed.
// They serve all exchanges until NTLM_cleanup releases them.
int ProxyEntity::NTLM_InitPackage() {
  m_sspi = pn::security_interface();
  pn::SecPkgInfo* info = nullptr;
  pn::SECURITY_STATUS st = m_sspi->QuerySecurityPackageInfo(pn::NTLMSP_NAME, &info);
  if (st != pn::SEC_E_OK || !info) {
    QX_LOG(kTopic, 1, 0, "%s: Could not query package info for %s, error %X", __func__, pn::NTLMSP_NAME,
           static_cast<unsigned>(st));
    return 0;
  }
  m_maxToken = info->max_token;
  m_sspi->FreeContextBuffer(info);
  m_inToken = static_cast<unsigned char*>(std::calloc(1, m_maxToken));
  m_outToken = static_cast<unsigned char*>(std::calloc(1, m_maxToken));
  if (!m_inToken || !m_outToken) {
    NTLM_cleanup();
    return 0;
  }
  m_haveCred = m_haveCtx = false;
  // All-ones is SSPI's mark for an invalid handle; whether there is something to release is
  // decided by m_haveCred and m_haveCtx.
  m_cred = m_ctx = {static_cast<std::uintptr_t>(-1), static_cast<std::uintptr_t>(-1)};
  m_sspiReady = 1;
  return 1;
}

namespace {

struct AcquireArgs {
  const pn::SecurityFunctionTable* sspi;
  const pn::SecWinntAuthIdentity* identity;
  pn::CredHandle* cred;
};

// With a null identity SSPI takes the credentials of the account the call runs under, which is why
// this goes through run_sspi.
int do_acquire(void* p) {
  auto* a = static_cast<AcquireArgs*>(p);
  pn::TimeStamp expiry;
  return a->sspi->AcquireCredentialsHandle(nullptr, pn::NTLMSP_NAME, pn::SECPKG_CRED_OUTBOUND, nullptr, a->identity,
                                          nullptr, nullptr, a->cred, &expiry);
}

struct StepArgs {
  const pn::SecurityFunctionTable* sspi;
  pn::CredHandle* cred;
  pn::CtxtHandle* ctx;  // null on the first step
  pn::CtxtHandle* new_ctx;
  pn::SecBufferDesc* in;
  pn::SecBufferDesc* out;
};

int do_step(void* p) {
  auto* a = static_cast<StepArgs*>(p);
  plat::DWORD attrs = 0;
  pn::TimeStamp expiry;
  return a->sspi->InitializeSecurityContext(a->cred, a->ctx, nullptr, 0, 0, pn::SECURITY_NATIVE_DREP, a->in, 0,
                                            a->new_ctx, a->out, &attrs, &expiry);
}

}  // namespace

// Produces the next token in m_outToken and returns its length, or -1. A null input starts a new
// exchange; otherwise the input is the proxy's challenge and the context from the first step is
// continued, so the two calls must come in that order.
int ProxyEntity::NTLM_GenClientContext(const unsigned char* in, int in_len) {
  if (!in) {
    // A fresh exchange: new credentials and a new context.
    if (m_haveCtx) m_sspi->DeleteSecurityContext(&m_ctx);
    if (m_haveCred) m_sspi->FreeCredentialsHandle(&m_cred);
    m_haveCtx = m_haveCred = false;
    pn::SecWinntAuthIdentity identity{};
    // Without a typed set the identity stays null, and the exchange uses the account chosen by
    // run_sspi.
    bool typed = m_haveCredentials && m_ntlmUser[0];
    if (typed) {
      identity.User = reinterpret_cast<const unsigned char*>(m_ntlmUser);
      identity.UserLength = static_cast<plat::DWORD>(strlen(m_ntlmUser));
      identity.Domain = reinterpret_cast<const unsigned char*>(m_ntlmDomain);
      identity.DomainLength = static_cast<plat::DWORD>(strlen(m_ntlmDomain));
      identity.Password = reinterpret_cast<const unsigned char*>(m_password);
      identity.PasswordLength = static_cast<plat::DWORD>(strlen(m_password));
      identity.Flags = pn::SEC_WINNT_AUTH_IDENTITY_ANSI;
    }
    AcquireArgs a{m_sspi, typed ? &identity : nullptr, &m_cred};
    pn::SECURITY_STATUS st = run_sspi(do_acquire, &a);
    // The identity points straight into m_password, so the wipe must wait until the credentials
    // handle has been acquired, and the identity must not be used afterwards.
    wipe_password();
    if (st != pn::SEC_E_OK) {
      QX_LOG(kTopic, 1, 0, "%s: AcquireCreds failed: %X", __func__, static_cast<unsigned>(st));
      return -1;
    }
    m_haveCred = true;
  }
  // The size goes in as the buffer's capacity and comes back as the token's length, which is read
  // into m_outTokenLen below.
  pn::SecBuffer out_buf{m_maxToken, pn::SECBUFFER_TOKEN, m_outToken};
  pn::SecBufferDesc out_desc{pn::SECBUFFER_VERSION, 1, &out_buf};
  pn::SecBuffer in_buf{static_cast<plat::DWORD>(in_len), pn::SECBUFFER_TOKEN, const_cast<unsigned char*>(in)};
  pn::SecBufferDesc in_desc{pn::SECBUFFER_VERSION, 1, &in_buf};
  StepArgs s{m_sspi, &m_cred, in ? &m_ctx : nullptr, &m_ctx, in ? &in_desc : nullptr, &out_desc};
  pn::SECURITY_STATUS st = run_sspi(do_step, &s);
  // Only negative values are errors; the SEC_I_ codes are positive and mean that the step worked
  // but more is to be done.
  if (st < 0) {
    QX_LOG(kTopic, 1, 0, "%s: InitializeSecurityContext failed: %X", __func__, static_cast<unsigned>(st));
    return -1;
  }
  m_haveCtx = true;
  // In these two cases the token is not ready to send until CompleteAuthToken has finished it.
  if (st == pn::SEC_I_COMPLETE_NEEDED || st == pn::SEC_I_COMPLETE_AND_CONTINUE) {
    if (!m_sspi->CompleteAuthToken) {
      QX_LOG(kTopic, 1, 0, "%s: Complete not supported.", __func__);
      return -1;
    }
    pn::SECURITY_STATUS c = m_sspi->CompleteAuthToken(&m_ctx, &out_desc);
    if (c < 0) return -1;
  }
  m_outTokenLen = static_cast<int>(out_buf.size);
  m_done = !(st == pn::SEC_I_CONTINUE_NEEDED || st == pn::SEC_I_COMPLETE_AND_CONTINUE);
  return m_outTokenLen;
}

// The request is sized from the token, whose length is known only at run time, so it lives on the
// heap and not in a fixed buffer.
int ProxyEntity::NTLM_SendRequest(yxasync_conn* conn) {
  std::vector<char> request(prx_ntlm_request_size(static_cast<size_t>(m_outTokenLen)));
  int len = prx_ntlm_request(request.data(), request.size(), m_gwIp, m_gwPort, m_proxyIp, m_outToken,
                             static_cast<size_t>(m_outTokenLen));
  if (len <= 0 || !send_request(conn, request.data(), len)) return 0;
  return read_answer(conn);
}

int ProxyEntity::NTLM_proxy_connect(yxasync_conn* conn) {
  // Run-as is set up at most once per entity; if that fails, it is not tried again and the SSPI
  // steps run as the service.
  if (!m_runAsTried) {
    m_runAsTried = true;
    if (FLRunAsInit() == 0) {
      m_runAsAvailable = true;
      QX_LOG(kTopic, 4, 0, "%s: RunAS init - ok", __func__);
    }
  }
  if (!m_sspiReady && !NTLM_InitPackage()) {
    QX_LOG(kTopic, 1, 0, "%s: failed to init SSPI", __func__);
    return 0;
  }
  if (NTLM_GenClientContext(nullptr, 0) < 0 || !NTLM_SendRequest(conn)) {
    NTLM_cleanup();
    return 0;
  }
  // With this state on_head skips the body of the 407 answer, and handle_answer passes the answer
  // to NTLM_process_server_reply.
  conn->state = PRX_CONN_NTLM_CHECK_REPLY;
  return 1;
}

// Answers the challenge on the same connection, because NTLM authenticates the connection and not
// the single request.
int ProxyEntity::NTLM_process_server_reply(yxasync_conn* conn) {
  bool ok = false;
  if (m_reply.status == PRX_STATUS_AUTH_REQUIRED && !m_challenge.empty()) {
    char* token = nullptr;
    size_t token_len = 0, cap = 0;
    // The decoded length is checked against m_maxToken because m_inToken has exactly that size; an
    // empty token is refused as well.
    if (base64_decode_alloc(m_challenge.data(), m_challenge.size(), &token, &token_len, &cap) == 0 && token_len &&
        token_len <= m_maxToken) {
      std::memcpy(m_inToken, token, token_len);
      ok = NTLM_GenClientContext(m_inToken, static_cast<int>(token_len)) >= 0 && NTLM_SendRequest(conn);
    }
    std::free(token);
  } else {
    QX_LOG(kTopic, 1, 0, "%s: could not find the encoded server reply", __func__);
  }
  if (ok) {
    m_firstNtlmConnection = 0;
    // The next answer is the proxy's verdict on the credentials, so it goes through the status
    // check in handle_answer.
    conn->state = PRX_CONN_RQST_SENT;
    return 1;
  }
  // While credential sets are left, a failed exchange leads to a question to the user. The old
  // context may stay, as the next exchange releases it before starting.
  if (m_authSent < PRX_MAX_AUTH_SETS) return retrieveUserPassFromGUI();
  NTLM_cleanup();
  fail();
  return 0;
}

// May be called repeatedly: the cleared flags and null pointers keep a second call from releasing
// anything twice.
void ProxyEntity::NTLM_cleanup() {
  if (!m_sspi && !m_inToken && !m_outToken) return;
  QX_LOG(kTopic, 4, 0, "%s: Called", __func__);
  if (m_sspi) {
    if (m_haveCtx) m_sspi->DeleteSecurityContext(&m_ctx);
    if (m_haveCred) m_sspi->FreeCredentialsHandle(&m_cred);
  }
  m_haveCtx = m_haveCred = false;
  m_cred = m_ctx = {static_cast<std::uintptr_t>(-1), static_cast<std::uintptr_t>(-1)};
  // The tokens are cleared over their full allocated size before the memory is given back.
  if (m_inToken) explicit_bzero(m_inToken, m_maxToken);
  if (m_outToken) explicit_bzero(m_outToken, m_maxToken);
  std::free(m_inToken);
  std::free(m_outToken);
  m_inToken = m_outToken = nullptr;
  // Makes the next NTLM_proxy_connect set up the package and its buffers anew.
  m_sspiReady = 0;
  QX_LOG(kTopic, 4, 0, "%s: OK", __func__);
}
