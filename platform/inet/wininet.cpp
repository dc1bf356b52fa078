// WinINet's HTTP requests over libcurl with OpenSSL: the body is fetched
// whole into an unnamed temporary file at the send, then read from there.
#include "platform/inet/wininet.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cert/cert.h"
#include "platform/cert/cert_x509.h"
#include "platform/desktop/desktop.h"
#include "platform/error/error.h"

namespace plat::inet {
namespace {

enum class Kind { internet, connection, request };

// One struct serves the three kinds; parent leads from a request to its connection and on to the
// internet handle. It does not own them, so both must stay open while the request may still be
// sent.
struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  Kind kind;
  std::uint32_t magic = 0x51494E54;
  // internet
  DWORD access = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string agent;
  // connection
  std::string host;
  // Zero asks for the scheme's default, chosen at the send because the secure flag belongs to the
  // request.
  INTERNET_PORT port = 0;
  Handle* parent = nullptr;
  // request
  std::string verb, object;
  DWORD flags = 0;
  // SECURITY_FLAG_* bits, read during the handshake, so they have to be set before
  // http_send_request.
  DWORD security = 0;
  long status = 0;
  FILE* body = nullptr;
  bool body_cut = false;
  // Gates http_query_info and internet_read_file. It is also set for a response that broke off,
  // which body_cut marks.
  bool sent = false;
};

// Resolves a handle for calls that need one particular kind. It sets the last error itself, so
// callers just return on null.
Handle* as(HINTERNET h, Kind kind) {
  auto* p = static_cast<Handle*>(h);
  if (!p || p->magic != 0x51494E54) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (p->kind != kind) {
    set_last_error(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return p;
}

BOOL fail(DWORD e) {
  set_last_error(e);
  return FALSE;
}

std::once_flag g_curl_once;

// State of one send, on the stack of http_send_request. libcurl and OpenSSL hold bare pointers to
// it, which works because the transfer runs and the curl handle is freed before that function
// returns.
struct Exchange {
  Handle* req;
  std::uint64_t written = 0;
  bool too_big = false;
  int first_error = X509_V_OK;  // the first chain error that was not ignored
  int ignored_error = X509_V_OK;
};

// A short return makes libcurl stop with CURLE_WRITE_ERROR. too_big lets http_send_request tell
// the limit from a failed fwrite, which error_of turns into ERROR_INTERNET_CONNECTION_RESET.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->written + len > kMaxBody) {
    x->too_big = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, x->req->body) != len) return 0;
  x->written += len;
  return len;
}

bool is_date_error(int e) { return e == X509_V_ERR_CERT_HAS_EXPIRED || e == X509_V_ERR_CERT_NOT_YET_VALID; }
bool is_name_error(int e) { return e == X509_V_ERR_HOSTNAME_MISMATCH || e == X509_V_ERR_IP_ADDRESS_MISMATCH; }
bool is_ca_error(int e) {
  return e == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || e == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         e == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || e == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         e == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || e == X509_V_ERR_CERT_UNTRUSTED;
}

// Slot through which verify_cb finds the Exchange. internet_open allocates it, and a request needs
// a handle from there, so it is set before a handshake starts.
int g_exchange_index = -1;

// Returning 1 on an error lets OpenSSL continue, so later problems are judged on their own. With
// just SECURITY_FLAG_IGNORE_UNKNOWN_CA, an expired self-signed certificate passes the first error
// and stops on the date, and the send fails with ERROR_INTERNET_SEC_CERT_DATE_INVALID.
int verify_cb(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* x = ssl ? static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_exchange_index)) : nullptr;
  if (!x) return 0;
  const int e = X509_STORE_CTX_get_error(ctx);
  const DWORD sec = x->req->security;
  if ((is_date_error(e) && (sec & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) ||
      (is_ca_error(e) && (sec & SECURITY_FLAG_IGNORE_UNKNOWN_CA)) ||
      (is_name_error(e) && (sec & SECURITY_FLAG_IGNORE_CERT_CN_INVALID))) {
    x->ignored_error = e;
    return 1;
  }
  if (x->first_error == X509_V_OK) x->first_error = e;
  return 0;
}

// Trust roots from the ROOT store, in place of libcurl's bundle; the
// verify callback lets the ignored failures pass.
CURLcode ssl_setup(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Not freed here, because SSL_CTX_set_cert_store takes it over. Without a ROOT store it stays
  // empty, and chains then fail as an unknown CA unless that is ignored.
  X509_STORE* store = X509_STORE_new();
  if (cert::Store* roots = cert::open_system_store("ROOT")) {
    const cert::CertContext* c = nullptr;
    while ((c = cert::enum_certificates_in_store(roots, c)) != nullptr)
      if (X509* x = cert::context_x509(c)) X509_STORE_add_cert(store, x);
    cert::close_store(roots, 0);
  }
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_cb);
  SSL_CTX_set_ex_data(ctx, g_exchange_index, user);  // the exchange, for verify_cb
  return CURLE_OK;
}

// A refusal by verify_cb can surface under different libcurl codes, so the TLS codes share one
// case and first_error decides. Codes not listed count as a lost connection.
DWORD error_of(CURLcode rc, const Exchange& x, long verify_result) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: {
      // verify_cb saw every chain failure; with none, the failure was
      // libcurl's check of the name.
      (void)verify_result;
      const int e = x.first_error;
      if (e == X509_V_OK) return rc == CURLE_PEER_FAILED_VERIFICATION ? ERROR_INTERNET_SEC_CERT_CN_INVALID
                                                                     : ERROR_INTERNET_CANNOT_CONNECT;
      if (is_date_error(e)) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
      if (is_ca_error(e)) return ERROR_INTERNET_INVALID_CA;
      if (is_name_error(e)) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
    default: return ERROR_INTERNET_CONNECTION_RESET;
  }
}

}  // namespace

HINTERNET internet_open(const char* agent, DWORD access_type, const char*, const char*, DWORD) {
  std::call_once(g_curl_once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Allocated once: a second call would move the index away from the slot that running
    // handshakes use.
    g_exchange_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  auto* h = new Handle(Kind::internet);
  h->access = access_type;
  h->agent = agent ? agent : "";
  return h;
}

// Records the target without touching the network, so an unknown host first shows up in
// http_send_request.
HINTERNET internet_connect(HINTERNET internet, const char* server, INTERNET_PORT port, const char*, const char*,
                           DWORD service, DWORD, std::uintptr_t) {
  Handle* in = as(internet, Kind::internet);
  if (!in) return nullptr;
  if (!server || !*server || service != INTERNET_SERVICE_HTTP) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* h = new Handle(Kind::connection);
  h->host = server;
  h->port = port;
  h->parent = in;
  return h;
}

HINTERNET http_open_request(HINTERNET connect, const char* verb, const char* object, const char*, const char*,
                            const char**, DWORD flags, std::uintptr_t) {
  Handle* c = as(connect, Kind::connection);
  if (!c) return nullptr;
  auto* h = new Handle(Kind::request);
  h->verb = verb && *verb ? verb : "GET";
  h->object = object && *object ? object : "/";
  // The object follows the port directly in the URL: without the slash, "a" on port 80 would give
  // ":80a".
  if (h->object[0] != '/') h->object = "/" + h->object;
  h->flags = flags;
  h->parent = c;
  return h;
}

BOOL internet_query_request_option(HINTERNET request, DWORD option, void* buffer, DWORD* length) {
  Handle* r = as(request, Kind::request);
  if (!r) return FALSE;
  if (option != INTERNET_OPTION_SECURITY_FLAGS) return fail(ERROR_INTERNET_INVALID_OPTION);
  if (!length || !buffer || *length < sizeof(DWORD)) {
    if (length) *length = sizeof(DWORD);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, &r->security, sizeof(DWORD));
  *length = sizeof(DWORD);
  return TRUE;
}

BOOL internet_set_request_option(HINTERNET request, DWORD option, const void* buffer, DWORD length) {
  Handle* r = as(request, Kind::request);
  if (!r) return FALSE;
  if (option != INTERNET_OPTION_SECURITY_FLAGS) return fail(ERROR_INTERNET_INVALID_OPTION);
  if (!buffer || length < sizeof(DWORD)) return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&r->security, buffer, sizeof(DWORD));
  return TRUE;
}

// Runs the complete exchange before returning and leaves the body file rewound for
// internet_read_file. A request may be sent again, for instance with new security flags; the
// earlier body and status are dropped first.
BOOL http_send_request(HINTERNET request, const char*, DWORD, void*, DWORD) {
  Handle* r = as(request, Kind::request);
  if (!r) return FALSE;
  Handle* c = r->parent;
  if (r->body) std::fclose(r->body);
  r->body = std::tmpfile();
  r->body_cut = false;
  r->status = 0;
  r->sent = false;
  if (!r->body) return fail(ERROR_NOT_ENOUGH_MEMORY);

  const bool tls = (r->flags & INTERNET_FLAG_SECURE) != 0;
  std::string host = c->host;
  // An IPv6 literal needs brackets, as its colons could not be told from the one before the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  INTERNET_PORT port = c->port ? c->port : static_cast<INTERNET_PORT>(tls ? 443 : 80);
  std::string url = std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + r->object;

  CURL* curl = curl_easy_init();
  if (!curl) return fail(ERROR_NOT_ENOUGH_MEMORY);
  Exchange x;
  x.req = r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer goes back to the caller as the status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  // Together with the next option this ends a transfer that stays under 1 byte a second for 60
  // seconds. A slow but steady body has no total limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r->verb == "GET" ? nullptr : r->verb.c_str());
  if (!c->parent->agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, c->parent->agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  std::string proxy;
  // Takes the LAN connection's manual proxy. The text is copied before global_free, and a failed
  // query leaves proxy empty, which means a direct connection.
  if (c->parent->access == INTERNET_OPEN_TYPE_PRECONFIG) {
    INTERNET_PER_CONN_OPTIONA opts[2] = {};
    opts[0].dwOption = INTERNET_PER_CONN_FLAGS;
    opts[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    INTERNET_PER_CONN_OPTION_LISTA list{sizeof(INTERNET_PER_CONN_OPTION_LISTA), nullptr, 2, 0, opts};
    DWORD len = sizeof list;
    if (internet_query_option(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &len)) {
      if ((opts[0].Value.dwValue & PROXY_TYPE_PROXY) && opts[1].Value.pszValue) proxy = opts[1].Value.pszValue;
      global_free(opts[1].Value.pszValue);
    }
  }
  // The "*" also keeps libcurl from using a proxy named in environment variables.
  if (proxy.empty())
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  else
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (tls) {
    // Clears libcurl's default bundle, so the roots come from ssl_setup's store.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // The chain is checked by verify_cb (set in ssl_setup), which lets the
    // ignored failures pass; libcurl's own check of the result would refuse
    // them again, so it is off. The name is still libcurl's check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (r->security & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, ssl_setup);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &x);
    // A resumed session skips the certificate exchange, so verify_cb would not see the chain.
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  CURLcode rc = curl_easy_perform(curl);
  long verify_result = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r->status);
  curl_easy_cleanup(curl);
  // C requires a reposition between writing a stream and reading it, and reads must start at the
  // first byte.
  std::rewind(r->body);
  if (rc == CURLE_OK) {
    r->sent = true;
    return TRUE;
  }
  if (x.too_big) return fail(ERROR_NOT_ENOUGH_MEMORY);
  // A response whose body broke off: what came is readable, then the read fails.
  if (r->status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
    // The status test matters: a timeout before any response has nothing to read and goes to
    // error_of instead.
    r->sent = true;
    r->body_cut = true;
    return TRUE;
  }
  return fail(error_of(rc, x, verify_result));
}

BOOL http_query_info(HINTERNET request, DWORD info_level, void* buffer, DWORD* length, DWORD*) {
  Handle* r = as(request, Kind::request);
  if (!r) return FALSE;
  // A failed send can leave a status behind, as with a body over the limit, so sent is tested too.
  if (!r->sent || r->status == 0) return fail(ERROR_HTTP_HEADER_NOT_FOUND);
  if (info_level != (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) return fail(ERROR_INVALID_PARAMETER);
  if (!buffer || !length || *length < sizeof(DWORD)) {
    if (length) *length = sizeof(DWORD);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  DWORD v = static_cast<DWORD>(r->status);
  std::memcpy(buffer, &v, sizeof v);
  *length = sizeof v;
  return TRUE;
}

BOOL internet_read_file(HINTERNET file, void* buffer, DWORD to_read, DWORD* read) {
  Handle* r = as(file, Kind::request);
  if (!r) return FALSE;
  if (!read || (!buffer && to_read)) return fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  if (!r->sent || !r->body) return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  size_t n = std::fread(buffer, 1, to_read, r->body);
  // End of file is an error for a cut body: if 600 of 1000 bytes came, reads return those 600 and
  // the next one fails instead of reporting a normal end.
  if (n == 0 && to_read > 0 && r->body_cut) return fail(ERROR_INTERNET_CONNECTION_RESET);
  *read = static_cast<DWORD>(n);
  return TRUE;
}

// Accepts the three kinds, so it checks the magic itself instead of calling as(). Parents and
// children are not closed with it.
BOOL internet_close_handle(HINTERNET handle) {
  auto* p = static_cast<Handle*>(handle);
  if (!p || p->magic != 0x51494E54) return fail(ERROR_INVALID_HANDLE);
  if (p->body) std::fclose(p->body);
  p->magic = 0;
  delete p;
  return TRUE;
}

// Returns its code directly and accepts a null request. ERROR_SUCCESS changes nothing on the
// request: to go on, the caller sets the security flags and sends again.
DWORD internet_error_dlg(HWND_ owner, HINTERNET request, DWORD error, DWORD, void**) {
  if (request && !as(request, Kind::request)) return ERROR_INVALID_HANDLE;
  desktop_question q;
  q.kind = "InternetErrorDlg";
  q.title = "Security Alert";
  std::string text = "Internet error " + std::to_string(error);
  q.text = text;
  q.buttons = MB_OKCANCEL;
  (void)owner;
  return desktop_ask(q) == desktop_answer::yes ? ERROR_SUCCESS : ERROR_CANCELLED;
}

}  // namespace plat::inet
