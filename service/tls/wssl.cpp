/*
 * Drives the client side of a TLS session through the Windows Schannel security interface and does
 * no network I/O itself: tokens to send come back to the caller as malloc'd copies. A session
 * starts with CreateCredentials and StartClientHandshake, then ClientBufferedNeg is fed the
 * server's replies until it reports WSSL_NEG_DONE; after that WinSSL_Encrypt and WinSSL_Decrypt
 * carry data, and DisconnectFromServer makes the closing token. Certificate checks and connection
 * details are separate queries on the same context. The function table, credential template, error
 * text and record header and trailer buffers are shared by all sessions without a lock, so calls
 * must not overlap.
 */
#include "service/tls/wssl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/error/error.h"

namespace pt = plat::tls;
namespace pc = plat::cert;

const char kTopic[] = "wssl";

namespace {

// Filled by InitSecurity, or by the first call to sspi() when InitSecurity has not run yet.
const pt::SecurityFunctionTable* g_sspi = nullptr;

// Credential template shared by every connection.
pt::SchannelCred g_template;
// Set once the template has its values; from then on fill_template leaves it alone, so
// per-connection changes belong in a copy, as GetNewClientCredentials does it.
bool g_template_filled = false;

// The request flags of the call that creates the context. They differ from kLaterStepFlags only in
// bit 0x20, which is set here and clear for later handshake steps and for the shutdown.
constexpr plat::DWORD kFirstStepFlags = 0xC13C;
constexpr plat::DWORD kLaterStepFlags = 0xC11C;

// Signature algorithm OIDs that GetServerCertificate accepts, compared as exact text. A
// certificate signed with anything else, ECDSA included, sets the weak-signature status.
const char* const kAcceptedAlgorithms[] = {
    "1.2.840.113549.1.1.5",   // sha1WithRSAEncryption
    "1.2.840.113549.1.1.13",  // sha512WithRSAEncryption
    "1.2.840.113549.1.1.12",  // sha384WithRSAEncryption
    "1.2.840.113549.1.1.11",  // sha256WithRSAEncryption
};

// Passed to the chain builder as an OR list, so one matching usage is enough. The count given in
// VerifyServerCertificate is a literal 3 and has to change together with this array.
const char* const kServerUsages[] = {
    "1.3.6.1.5.5.7.3.1",       // server authentication
    "1.3.6.1.4.1.311.10.3.3",  // server-gated cryptography
    "2.16.840.1.113730.4.1",
};

// ClientBufferedNeg hands out a pointer to this text, so it is valid only until the next failed
// handshake step overwrites it. The caller must not free it.
char g_error_text[512];
// WinSSL_Encrypt returns pointers to these two buffers. Their 256 bytes are also the upper limit
// for the header and trailer sizes it takes.
unsigned char g_header[256];
unsigned char g_trailer[256];

// Loads the function table on first use, so the callers below need no fixed start-up order. A
// table that was found is kept for the life of the process.
const pt::SecurityFunctionTable* sspi() {
  if (!g_sspi) InitSecurity();
  return g_sspi;
}

void fill_template() {
  if (g_template_filled) return;
  g_template = pt::SchannelCred{};
  g_template.version = pt::SCHANNEL_CRED_VERSION;
  g_template.enabled_protocols = 0xFC0;
  g_template.flags = 0x1C;
  g_template_filled = true;
}

// Returns a malloc'd copy for the caller to free, or null when memory runs out. The zeros come on
// top of n: a 20-byte hash with extra_zeros 1 takes 21 bytes, the last one 0.
unsigned char* copy_bytes(const void* p, size_t n, size_t extra_zeros = 0) {
  auto* out = static_cast<unsigned char*>(std::malloc(n + extra_zeros));
  if (!out) return nullptr;
  if (n) std::memcpy(out, p, n);
  if (extra_zeros) std::memset(out + n, 0, extra_zeros);
  return out;
}

char* copy_text(const char* s) {
  return reinterpret_cast<char*>(copy_bytes(s, std::strlen(s) + 1));
}

void hex_dump(const unsigned char* p, int n) {
  if (QxTopicsActive) QxHexDump("wssl", 5, p, n);
}

}  // namespace

// Reads the table anew at each call, also when one is already held; sspi() is the variant that
// keeps it.
int InitSecurity() {
  g_sspi = pt::security_interface();
  if (!g_sspi) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x reading security interface.\n", __func__, plat::last_error());
    return -1;
  }
  return 0;
}

// Makes an outbound credential without a client certificate. The handle lives in a heap cell owned
// by the caller, which lets GetNewClientCredentials replace the handle later while the caller's
// pointer stays good. *cred_cell is written only on success, so after -1 it still has its old
// value.
int CreateCredentials(CredHandle** cred_cell) {
  if (!cred_cell) {
    QX_LOG(kTopic, 1, 0, "%s: Bad input.", __func__);
    return -1;
  }
  auto* cell = new (std::nothrow) CredHandle;
  if (!cell) {
    QxReportError(0, 0, "%s: Memory allocation failure.", __func__);
    return -1;
  }
  fill_template();
  pt::TimeStamp expiry;
  SECURITY_STATUS st = sspi()->AcquireCredentialsHandle(nullptr, pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, nullptr,
                                                        &g_template, nullptr, nullptr, cell, &expiry);
  if (st != pt::SEC_E_OK) {
    QX_LOG(kTopic, 1, 0, "%s: Error %s returned by AcquireCredentialsHandle.", __func__, sec_status_name(st));
    delete cell;
    return -1;
  }
  *cred_cell = cell;
  return 0;
}

// The counterpart of CreateCredentials: gives the handle back to Schannel first, then deletes the
// cell that holds it. Null is ignored.
void free_credentials(CredHandle* cred_cell) {
  if (!cred_cell) return;
  sspi()->FreeCredentialsHandle(cred_cell);
  delete cred_cell;
}

// Releases what Schannel keeps for the context; the memory of the CtxtHandle itself stays with the
// caller.
void delete_security_context(CtxtHandle* ctx) {
  if (ctx) sspi()->DeleteSecurityContext(ctx);
}

// Creates the context in ctx and returns the first token to send. Returns 1 when the handshake has
// begun and -1 on failure, when *token is null and, with valid arguments, *token_len is 0.
int StartClientHandshake(CredHandle* cred, const char* target, CtxtHandle* ctx, unsigned char** token,
                         int* token_len) {
  if (!cred || !ctx || !token || !token_len) {
    QX_LOG(kTopic, 1, 0, "%s: Bad input.", __func__);
    return -1;
  }
  *token = nullptr;
  *token_len = 0;
  // The buffer starts with no memory of its own, so the security package supplies it. That memory
  // must go back through FreeContextBuffer, not free, which is why the token is copied before it
  // is handed out.
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  pt::TimeStamp expiry;
  // The null context argument marks this as the first step; the new context is stored in ctx, and
  // later steps pass that same ctx as input.
  SECURITY_STATUS st = sspi()->InitializeSecurityContext(cred, nullptr, target, kFirstStepFlags, 0,
                                                         pt::SECURITY_NATIVE_DREP, nullptr, 0, ctx, &out_desc,
                                                         &attrs, &expiry);
  // A client's first step cannot finish a handshake, since the server has not answered yet, so
  // SEC_I_CONTINUE_NEEDED is the one status taken as success, and even SEC_E_OK is refused.
  if (st != pt::SEC_I_CONTINUE_NEEDED) {
    QX_LOG(kTopic, 1, 0, "%s: Error %s returned by InitializeSecurityContext (1).", __func__, sec_status_name(st));
    if (out.data) sspi()->FreeContextBuffer(out.data);
    return -1;
  }
  if (out.size && out.data) {
    *token = copy_bytes(out.data, out.size);
    if (!*token) {
      QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (OutBuffers).", __func__);
      sspi()->FreeContextBuffer(out.data);
      return -1;
    }
    *token_len = static_cast<int>(out.size);
  }
  if (out.data) sspi()->FreeContextBuffer(out.data);
  return 1;
}

// Does one handshake step with the bytes received so far. WSSL_NEG_STEP asks for another round,
// WSSL_NEG_DONE ends the handshake, and the two client certificate results tell whether
// GetNewClientCredentials could replace the credential. A token and extra bytes can come with any
// of these; both are malloc'd and belong to the caller. incomplete and error_text may be null.
int ClientBufferedNeg(CredHandle* cred_cell, CtxtHandle* ctx, const char* target, int* incomplete,
                      const unsigned char* in, int in_len, unsigned char** token, int* token_len,
                      unsigned char** extra, int* extra_len, const char** error_text, char* cert_name,
                      std::uint32_t* cert_expiry, const CertContext* chosen) {
  if (!cred_cell || !ctx || !token || !token_len || !extra || !extra_len) {
    QX_LOG(kTopic, 1, 0, "%s: Bad input.", __func__);
    return WSSL_NEG_ERROR;
  }
  *token = nullptr;
  *token_len = 0;
  *extra = nullptr;
  *extra_len = 0;
  if (incomplete) *incomplete = 0;
  if (error_text) *error_text = nullptr;
  if (in_len < 0) in_len = 0;

  // The second, empty buffer gives Schannel a place to report input it did not use: it changes the
  // type to SECBUFFER_EXTRA and sets the size. Without it, data that follows the handshake message
  // would go unnoticed.
  pt::SecBuffer in_bufs[2] = {{static_cast<plat::DWORD>(in_len), pt::SECBUFFER_TOKEN, const_cast<unsigned char*>(in)},
                              {0, pt::SECBUFFER_EMPTY, nullptr}};
  pt::SecBufferDesc in_desc{pt::SECBUFFER_VERSION, 2, in_bufs};
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  pt::TimeStamp expiry;
  // With no input bytes the input descriptor is left out altogether, so in may be null. The
  // new-context argument is null because ctx already exists and is updated in place.
  SECURITY_STATUS st = sspi()->InitializeSecurityContext(cred_cell, ctx, target, kLaterStepFlags, 0,
                                                         pt::SECURITY_NATIVE_DREP, (in && in_len) ? &in_desc : nullptr,
                                                         0, nullptr, &out_desc, &attrs, &expiry);
  QX_LOG(kTopic, 3, 0, "%s: InitializeSecurityContextA returned %s", __func__, sec_status_name(st));

  int result = WSSL_NEG_STEP;
  // This status is negative, so it has to be caught before the general st < 0 branch below, which
  // would end the handshake. Nothing was consumed: the caller keeps its bytes, adds more and
  // passes the whole lot again.
  if (st == pt::SEC_E_INCOMPLETE_MESSAGE) {
    QX_LOG(kTopic, 3, 0, "%s: need more data from server.", __func__);
    if (incomplete) *incomplete = 1;
    if (out.data) sspi()->FreeContextBuffer(out.data);
    return WSSL_NEG_STEP;
  }
  if (st == pt::SEC_E_OK || st == pt::SEC_I_CONTINUE_NEEDED || st == pt::SEC_I_INCOMPLETE_CREDENTIALS ||
      (st < 0 && (attrs & pt::ISC_RET_EXTENDED_ERROR))) {
    if (out.size && out.data) {
      *token = copy_bytes(out.data, out.size);
      if (!*token) {
        QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (OutBuffers).", __func__);
        result = WSSL_NEG_ERROR;
      } else {
        *token_len = static_cast<int>(out.size);
      }
    }
  }
  // Looked at before the status is judged, because leftover bytes may follow a step that succeeds,
  // including the last one, where they are already application data.
  if (result != WSSL_NEG_ERROR && in_bufs[1].type == pt::SECBUFFER_EXTRA && in_bufs[1].size) {
    // The leftover must be shorter than the input, so that at least one byte was used and the
    // offset below stays inside in. With in_len 500 and 120 bytes left over, the copy starts at in
    // + 380; a reported size of 500 or more is an error.
    if (in_bufs[1].size >= static_cast<plat::DWORD>(in_len)) {
      QX_LOG(kTopic, 1, 0, "%s: bad extra length in packet.", __func__);
      result = WSSL_NEG_ERROR;
    } else {
      QX_LOG(kTopic, 3, 0, "%s: %d bytes of app data was bundled with handshake data.", __func__,
             static_cast<int>(in_bufs[1].size));
      *extra = copy_bytes(in + (in_len - in_bufs[1].size), in_bufs[1].size);
      if (!*extra) {
        QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (extradata).", __func__);
        result = WSSL_NEG_ERROR;
      } else {
        *extra_len = static_cast<int>(in_bufs[1].size);
      }
    }
  }
  // Maps the Schannel status to a result. Only SEC_E_* failures are negative; SEC_I_* values are
  // positive, which is why the request for a client certificate gets past the st < 0 test to its
  // own branch.
  if (result != WSSL_NEG_ERROR) {
    if (st == pt::SEC_E_OK) {
      QX_LOG(kTopic, 3, 0, "%s: Handshake finished successfully.", __func__);
      result = WSSL_NEG_DONE;
    } else if (st < 0) {
      std::string text = plat::format_message(static_cast<plat::DWORD>(st));
      // The system may have no message for this code, so a text with the certificate's name stands
      // in for it. Other codes without a message leave the error text empty.
      if (text.empty() && st == pt::SEC_E_INCOMPLETE_CREDENTIALS) {
        std::snprintf(g_error_text, sizeof g_error_text, "Credentials (%s) error: SEC_E_INCOMPLETE_CREDENTIALS.",
                      (cert_name && *cert_name) ? cert_name : "unkown");
      } else {
        std::snprintf(g_error_text, sizeof g_error_text, "%s", text.c_str());
      }
      QX_LOG(kTopic, 1, 0, "%s: Error 0x%x returned by InitializeSecurityContext (2)", __func__,
             static_cast<unsigned>(st));
      QX_LOG(kTopic, 1, 0, "%s: the error returned is %s", __func__, g_error_text);
      if (error_text) *error_text = g_error_text;
      result = WSSL_NEG_ERROR;
    } else if (st == pt::SEC_I_INCOMPLETE_CREDENTIALS) {
      QX_LOG(kTopic, 3, 0, "%s: server requested client certificate", __func__);
      // Replaces the handle inside cred_cell when a certificate is found. The context is kept, so
      // the caller goes on with the same two pointers.
      result = GetNewClientCredentials(cred_cell, ctx, cert_name, cert_expiry, chosen) ? WSSL_NEG_CLIENT_CERT
                                                                                      : WSSL_NEG_NO_CLIENT_CERT;
    } else {
      result = WSSL_NEG_STEP;
    }
  }
  if (out.data) sspi()->FreeContextBuffer(out.data);
  // An error hands out no memory: copies made above are released and the outputs cleared, so the
  // caller has nothing to free after WSSL_NEG_ERROR.
  if (result == WSSL_NEG_ERROR) {
    std::free(*token);
    std::free(*extra);
    *token = nullptr;
    *extra = nullptr;
    *token_len = 0;
    *extra_len = 0;
  }
  return result;
}

// Builds a credential with a client certificate and puts it in cred_cell in place of the old one.
// Returns 1 if that worked and 0 otherwise, in which case the old credential is still in place and
// usable. name and expiry are filled only when both are given, and name needs room for
// WSSL_CERT_NAME_SIZE bytes.
int GetNewClientCredentials(CredHandle* cred_cell, CtxtHandle* ctx, char* name, std::uint32_t* expiry,
                            const CertContext* chosen) {
  pt::IssuerListInfoEx issuers{};
  SECURITY_STATUS st = sspi()->QueryContextAttributes(ctx, pt::SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
  if (st != pt::SEC_E_OK) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x querying issuer list info", __func__, static_cast<unsigned>(st));
    return 0;
  }
  pc::Store* store = pc::open_system_store("MY");
  if (!store) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x returned by CertOpenSystemStore.", __func__, plat::last_error());
    sspi()->FreeContextBuffer(issuers.issuers);
    return 0;
  }
  const CertContext* cert = nullptr;
  int found = 0;
  // A certificate picked by the caller wins, and the server's issuer list is not consulted for it.
  // It is duplicated so that the single release at the end suits both branches.
  if (chosen) {
    cert = pc::duplicate_certificate_context(chosen);
    found = 1;
    QX_LOG(kTopic, 3, 0, "%s: Got certificate", __func__);
  } else {
    for (plat::DWORD i = 0; i < issuers.count; ++i) {
      const CertContext* c = nullptr;
      // Passing c back in continues the search after the last match. The Win32 search releases the
      // context it is given back, so the one to keep has to be a duplicate.
      while ((c = pc::find_certificate_in_store(store, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME,
                                                &issuers.issuers[i], c)) != nullptr) {
        // Counts every match for the log, but only the first is used. An issuer list of two names
        // with 2 and 1 matches gives found 3 and the first certificate of the first name.
        ++found;
        if (!cert) cert = pc::duplicate_certificate_context(c);
      }
    }
  }
  sspi()->FreeContextBuffer(issuers.issuers);
  int made = 0;
  if (!cert) {
    QX_LOG(kTopic, 1, 0, "%s: No usable certificate found in the CAPI", __func__);
  } else {
    QX_LOG(kTopic, 3, 0, "%s: %d possible certificate found in the CAPI for the connection", __func__, found);
    fill_template();
    // Works on a copy, since creds points to a local variable and must not remain in the shared
    // template after this function returns.
    pt::SchannelCred cred = g_template;
    cred.cred_count = 1;
    cred.creds = &cert;
    CredHandle fresh;
    pt::TimeStamp ts;
    st = sspi()->AcquireCredentialsHandle(nullptr, pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                          nullptr, &fresh, &ts);
    if (st != pt::SEC_E_OK) {
      QX_LOG(kTopic, 1, 0, "%s: Error 0x%x returned by AcquireCredentialsHandle", __func__, static_cast<unsigned>(st));
    } else {
      QX_LOG(kTopic, 3, 0, "%s: new schannel credential created", __func__);
      if (name && expiry) GetNewCertName(cert, name, expiry);
      // The old handle is released only after the new one exists, so a failed acquisition leaves
      // the connection with a valid credential. Only the handle is overwritten; the cell keeps its
      // address.
      sspi()->FreeCredentialsHandle(cred_cell);
      *cred_cell = fresh;
      made = 1;
    }
    pc::free_certificate_context(cert);
  }
  if (!pc::close_store(store, 0)) QX_LOG(kTopic, 1, 0, "%s: Unable to close the CA system store.", __func__);
  return made;
}

// Writes "subject;issuer" and the expiry time in Unix seconds. The joined name is cut to
// WSSL_CERT_NAME_SIZE - 1 characters, so two long names can lose the end of the issuer. Returns -1
// only for a null argument.
int GetNewCertName(const CertContext* cert, char* name, std::uint32_t* expiry) {
  if (!cert || !name || !expiry) return -1;
  char subject[WSSL_CERT_NAME_SIZE];
  char issuer[WSSL_CERT_NAME_SIZE];
  pc::get_name_string(cert, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, subject, sizeof subject);
  pc::get_name_string(cert, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, pc::CERT_NAME_ISSUER_FLAG, 0, issuer, sizeof issuer);
  std::string both = std::string(subject) + ";" + issuer;
  std::snprintf(name, WSSL_CERT_NAME_SIZE, "%s", both.c_str());
  QX_LOG(kTopic, 3, 0, "%s: certificate name = %s", __func__, name);
  // The Unix epoch as a Windows file time, which counts 100 ns ticks from 1601.
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  std::uint64_t ft = cert->info->not_after;
  // A time one day after the epoch leaves 864000000000 ticks, and divided by 10000000 that is
  // 86400 seconds. Times at or before the epoch give 0, since the unsigned subtraction would wrap;
  // times beyond 32 bits are capped below.
  std::uint64_t secs = ft > kEpoch ? (ft - kEpoch) / 10000000ULL : 0;
  if (secs > 0xFFFFFFFFULL) {
    QX_LOG(kTopic, 1, 0, "%s: exipration time is too big", __func__);
    *expiry = 0xFFFFFFFFu;
  } else {
    *expiry = static_cast<std::uint32_t>(secs);
  }
  return 0;
}

// Produces the token that tells the server the session is closing; sending it, and freeing it
// afterwards, is up to the caller. Returns 0 with a null token if Schannel had nothing to send,
// and -1 on failure. The context and the credential are not released here.
int DisconnectFromServer(CredHandle* cred, CtxtHandle* ctx, const char* target, unsigned char** token, int* len) {
  if (!cred || !ctx || !token || !len) return -1;
  *token = nullptr;
  *len = 0;
  // The shutdown takes two calls: ApplyControlToken only marks the context as closing, and the
  // InitializeSecurityContext call after it builds the message for the wire.
  plat::DWORD code = pt::SCHANNEL_SHUTDOWN;
  pt::SecBuffer b{sizeof code, pt::SECBUFFER_TOKEN, &code};
  pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 1, &b};
  SECURITY_STATUS st = sspi()->ApplyControlToken(ctx, &desc);
  if (st != pt::SEC_E_OK) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x returned by ApplyControlToken\n", __func__, static_cast<unsigned>(st));
    return -1;
  }
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  pt::TimeStamp expiry;
  st = sspi()->InitializeSecurityContext(cred, ctx, target, kLaterStepFlags, 0, pt::SECURITY_NATIVE_DREP, nullptr, 0,
                                         nullptr, &out_desc, &attrs, &expiry);
  if (st < 0) {
    QX_LOG(kTopic, 1, 0, "%s: Error %s returned by InitializeSecurityContext\n", __func__, sec_status_name(st));
    if (out.data) sspi()->FreeContextBuffer(out.data);
    return -1;
  }
  int rc = 0;
  if (out.size && out.data) {
    *token = copy_bytes(out.data, out.size);
    if (*token)
      *len = static_cast<int>(out.size);
    else
      rc = -1;
  }
  if (out.data) sspi()->FreeContextBuffer(out.data);
  return rc;
}

// Collects names and SHA-1 hashes of the server's certificate and the top of its chain. It is all
// or nothing: on 0 the five outputs are malloc'd and owned by the caller, on -1 they are null once
// the arguments have passed the check. *verify_status is both input and output: nonzero asks for
// VerifyServerCertificate and receives its status, while 0 skips that call.
int GetServerCertificate(CtxtHandle* ctx, char** subject, char** issuer, unsigned char** root_hash,
                         unsigned char** server_hash, char** cn, int log, int* verify_status, const char* target) {
  if (!ctx || !subject || !issuer || !root_hash || !server_hash || !cn || !verify_status) return -1;
  *subject = *issuer = *cn = nullptr;
  *root_hash = *server_hash = nullptr;
  const CertContext* server = nullptr;
  SECURITY_STATUS st = sspi()->QueryContextAttributes(ctx, pt::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
  if (st != pt::SEC_E_OK || !server) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x querying remote certificate.", __func__, static_cast<unsigned>(st));
    return -1;
  }
  bool ok = true;
  // Names longer than 1000 characters are cut, as the last byte is needed for the NUL.
  char text[1001];
  pc::name_to_str(pc::X509_ASN_ENCODING, &server->info->subject, pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_NO_PLUS_FLAG,
                  text, sizeof text);
  if (log) QX_LOG(kTopic, 3, 0, "%s: Server subject: %s\n", __func__, text);
  if (!(*subject = copy_text(text))) {
    QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (serverSubject).", __func__);
    ok = false;
  }
  if (ok) {
    // The length includes the NUL, so 1 means an empty name. That is logged but does not fail the
    // call.
    if (pc::get_name_string(server, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, text, sizeof text) <= 1)
      QX_LOG(kTopic, 1, 0, "%s: error aquiring CN length : %x", __func__, plat::last_error());
    if (log) QX_LOG(kTopic, 3, 0, "%s: Server CN: %s\n", __func__, text);
    ok = (*cn = copy_text(text)) != nullptr;
  }
  if (ok) {
    pc::name_to_str(pc::X509_ASN_ENCODING, &server->info->issuer, pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_NO_PLUS_FLAG,
                    text, sizeof text);
    if (log) QX_LOG(kTopic, 3, 0, "%s: Server issuer: %s\n", __func__, text);
    if (!(*issuer = copy_text(text))) {
      QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (serverIssuer).", __func__);
      ok = false;
    }
  }
  // Must come before the walk up the chain: a forbidden signature algorithm found there overwrites
  // this status, even one of success, and also the 0 of a caller that asked for no verification.
  if (ok && *verify_status != 0) {
    *verify_status = static_cast<int>(VerifyServerCertificate(server, target, 0));
    QX_LOG(kTopic, 3, 0, "%s: VerifyServerCertificate status: %x", __func__, static_cast<unsigned>(*verify_status));
  }
  // Up the chain as the server sent it; the last certificate found is the root.
  const CertContext* top = ok ? pc::duplicate_certificate_context(server) : nullptr;
  while (top) {
    bool accepted = false;
    for (const char* alg : kAcceptedAlgorithms) {
      QX_LOG(kTopic, 5, 0, "%s: check cert alg: %s with: %s", __func__, top->info->signature_algorithm, alg);
      if (std::strcmp(top->info->signature_algorithm, alg) == 0) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      QX_LOG(kTopic, 1, 0, "%s: forbidden alg found!", __func__);
      *verify_status = WSSL_WEAK_SIGNATURE_STATUS;
    }
    plat::DWORD flags = pc::CERT_STORE_SIGNATURE_FLAG;
    // Looks for the issuer in the store that came with the certificate. A self-signed certificate,
    // or one whose issuer is not in the store, ends the walk with top still held; the root hash is
    // then taken from it. With only the server's certificate present, both hashes are equal.
    const CertContext* up = pc::get_issuer_certificate_from_store(top->store, top, nullptr, &flags);
    if (!up) break;
    pc::free_certificate_context(top);
    top = up;
  }
  if (ok) {
    unsigned char hash[20];
    plat::DWORD n = sizeof hash;
    if (!pc::get_certificate_property(top, pc::CERT_SHA1_HASH_PROP_ID, hash, &n) || n != 20) {
      QX_LOG(kTopic, 1, 0, "%s: Failed to get server certificate hash. %d", __func__,
             static_cast<int>(plat::last_error()));
      ok = false;
    } else if (!(*root_hash = copy_bytes(hash, 20, 1))) {
      QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (rootCAHash).", __func__);
      ok = false;
    } else if (log) {
      QX_LOG(kTopic, 3, 0, "%s: ROOT CA certificate hash:", __func__);
      hex_dump(hash, 20);
    }
  }
  if (ok) {
    unsigned char hash[20];
    plat::DWORD n = sizeof hash;
    if (!pc::get_certificate_property(server, pc::CERT_SHA1_HASH_PROP_ID, hash, &n) || n != 20) {
      QX_LOG(kTopic, 1, 0, "%s: Failed to get server certificate hash. %d", __func__,
             static_cast<int>(plat::last_error()));
      ok = false;
    } else if (!(*server_hash = copy_bytes(hash, 20, 1))) {
      QX_LOG(kTopic, 1, 0, "%s: Memory allocation failure (serverHash).", __func__);
      ok = false;
    } else if (log) {
      QX_LOG(kTopic, 3, 0, "%s: Server certificate hash:", __func__);
      hex_dump(hash, 20);
    }
  }
  pc::free_certificate_context(top);
  pc::free_certificate_context(server);
  if (!ok) {
    std::free(*subject);
    std::free(*issuer);
    std::free(*cn);
    std::free(*root_hash);
    std::free(*server_hash);
    *subject = *issuer = *cn = nullptr;
    *root_hash = *server_hash = nullptr;
    return -1;
  }
  return 0;
}

// Builds a chain for cert and checks it against the SSL policy for server_name. Returns 0 when the
// policy is met, otherwise the policy's error or the system error of the call that failed. A
// missing name or one that is not well-formed UTF-8 gives kWrongPrincipal before any chain is
// built.
std::uint32_t VerifyServerCertificate(const CertContext* cert, const char* server_name, std::uint32_t check_flags) {
  constexpr std::uint32_t kWrongPrincipal = 0x80090322;
  if (!server_name) return kWrongPrincipal;
  // UTF-8 to UTF-16.
  std::u16string wide;
  // The lead byte gives the sequence length and the top bits of the code point; each continuation
  // byte adds 6 bits. C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9.
  for (size_t i = 0; server_name[i];) {
    auto c = static_cast<unsigned char>(server_name[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return kWrongPrincipal;
    }
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(server_name[i + k]);
      // This also stops a sequence cut short by the end of the string: the NUL is no continuation
      // byte, so nothing after it is read.
      if ((d & 0xC0) != 0x80) return kWrongPrincipal;
      cp = (cp << 6) | (d & 0x3F);
    }
    i += n;
    // Code points above 0xFFFF need a surrogate pair. 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D from its upper bits and 0xDE00 from its lower ten.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (cp >> 10));
      wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }

  pc::ChainPara para;
  para.requested_usage = {pc::USAGE_MATCH_TYPE_OR, 3, kServerUsages};
  const pc::ChainContext* chain = nullptr;
  // The certificate's own store is offered as an extra source, so that intermediates sent by the
  // server can complete the chain.
  if (!pc::get_certificate_chain(nullptr, cert, nullptr, cert ? cert->store : nullptr, &para, 0, &chain)) {
    std::uint32_t err = plat::last_error();
    QxReportError(0, 0, "Error 0x%x returned by CertGetCertificateChain!", err);
    return err;
  }
  pc::SslExtraPolicyPara ssl;
  ssl.auth_type = pc::AUTHTYPE_SERVER;
  ssl.checks = check_flags;
  // Points into wide, which therefore has to outlive the policy call.
  ssl.server_name = wide.c_str();
  pc::PolicyPara policy;
  policy.extra = &ssl;
  pc::PolicyStatus status;
  if (!pc::verify_certificate_chain_policy(pc::CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    std::uint32_t err = plat::last_error();
    QxReportError(0, 0, "Error 0x%x returned by CertVerifyCertificateChainPolicy!", err);
    pc::free_certificate_chain(chain);
    return err;
  }
  pc::free_certificate_chain(chain);
  // The policy call returning true only means that the check could be carried out; the verdict on
  // the certificate is in status.error.
  return status.error;
}

// Writes readable names for the negotiated protocol, cipher and hash; each buffer must hold
// WSSL_INFO_TEXT_SIZE bytes. Values without a name are written in hexadecimal, so a protocol value
// of 2048 reads "0x800". The key exchange and the strengths go only to the log.
int GetConnectionInfo(CtxtHandle* ctx, char* protocol, char* cipher, char* hash, int log) {
  pt::ConnectionInfo ci{};
  SECURITY_STATUS st = sspi()->QueryContextAttributes(ctx, pt::SECPKG_ATTR_CONNECTION_INFO, &ci);
  if (st != pt::SEC_E_OK) {
    QX_LOG(kTopic, 1, 0, "%s: Error 0x%x querying connection info\n", __func__, static_cast<unsigned>(st));
    return -1;
  }
  char exchange[WSSL_INFO_TEXT_SIZE];
  char* texts[3] = {protocol, cipher, hash};
  for (char* t : texts)
    if (!t) return -1;
  switch (ci.protocol) {
    case 2: std::snprintf(protocol, WSSL_INFO_TEXT_SIZE, "PCT"); break;
    case 8: std::snprintf(protocol, WSSL_INFO_TEXT_SIZE, "SSL2"); break;
    case 32: std::snprintf(protocol, WSSL_INFO_TEXT_SIZE, "SSL3"); break;
    case 128: std::snprintf(protocol, WSSL_INFO_TEXT_SIZE, "TLS1"); break;
    default: std::snprintf(protocol, WSSL_INFO_TEXT_SIZE, "0x%x", ci.protocol); break;
  }
  switch (ci.cipher) {
    case 0x6601:
    case 0x660C: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, "DES"); break;
    case 0x6602: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, "RC2"); break;
    case 0x6603: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, " Triple DES"); break;
    case 0x660A: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, "Skipjack"); break;
    case 0x6801: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, "RC4"); break;
    default: std::snprintf(cipher, WSSL_INFO_TEXT_SIZE, "0x%x", ci.cipher); break;
  }
  switch (ci.hash) {
    case 0x8003: std::snprintf(hash, WSSL_INFO_TEXT_SIZE, "MD5"); break;
    case 0x8004: std::snprintf(hash, WSSL_INFO_TEXT_SIZE, "SHA1"); break;
    default: std::snprintf(hash, WSSL_INFO_TEXT_SIZE, "0x%x", ci.hash); break;
  }
  switch (ci.exchange) {
    case 0x2400:
    case 0xA400: std::snprintf(exchange, sizeof exchange, "RSA"); break;
    case 0xAA02: std::snprintf(exchange, sizeof exchange, "DH Ephemeral"); break;
    case 0xAA04: std::snprintf(exchange, sizeof exchange, "KEA"); break;
    default: std::snprintf(exchange, sizeof exchange, "0x%x", ci.exchange); break;
  }
  if (log) {
    QX_LOG(kTopic, 3, 0, "%s: Connection Info:", __func__);
    QX_LOG(kTopic, 3, 0, "%s: --------------", __func__);
    QX_LOG(kTopic, 3, 0, "%s: Protocol: %s", __func__, protocol);
    QX_LOG(kTopic, 3, 0, "%s: Cipher: %s", __func__, cipher);
    QX_LOG(kTopic, 3, 0, "%s: Cipher strength: %d", __func__, static_cast<int>(ci.cipher_strength));
    QX_LOG(kTopic, 3, 0, "%s: Hash: %s", __func__, hash);
    QX_LOG(kTopic, 3, 0, "%s: Hash strength: %d", __func__, static_cast<int>(ci.hash_strength));
    QX_LOG(kTopic, 3, 0, "%s: Key exchange: %s", __func__, exchange);
    QX_LOG(kTopic, 3, 0, "%s: Key exchange strength: %d", __func__, static_cast<int>(ci.exchange_strength));
  }
  return 0;
}

// Gives the sizes WinSSL_Encrypt needs for its header and trailer, available once the handshake is
// complete. Either pointer may be null, and on failure neither value is touched.
SECURITY_STATUS get_stream_sizes(CtxtHandle* ctx, std::uint16_t* header, std::uint16_t* trailer) {
  pt::StreamSizes sizes{};
  SECURITY_STATUS st = sspi()->QueryContextAttributes(ctx, pt::SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (st == pt::SEC_E_OK) {
    if (header) *header = static_cast<std::uint16_t>(sizes.header);
    if (trailer) *trailer = static_cast<std::uint16_t>(sizes.trailer);
  }
  return st;
}

// Decrypts one record in place: *data points into bytes, so it must be used before that buffer is
// moved or refilled, and must not be freed. *extra_len counts the bytes at the end of the input
// that belong to the next record.
SECURITY_STATUS WinSSL_Decrypt(CtxtHandle* ctx, unsigned char* bytes, int len, unsigned char** data, int* data_len,
                               int* extra_len) {
  if (data) *data = nullptr;
  if (data_len) *data_len = 0;
  if (extra_len) *extra_len = 0;
  // DecryptMessage needs four buffers for a stream: one with the input and three empty ones, which
  // it retypes as header, data, trailer or extra.
  pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(len > 0 ? len : 0), pt::SECBUFFER_DATA, bytes}, {}, {}, {}};
  pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 4, b};
  SECURITY_STATUS st = sspi()->DecryptMessage(ctx, &desc, 0, nullptr);
  QX_LOG(kTopic, 5, 0, "%s: DecryptMessage returned %08X (%s)", __func__, static_cast<unsigned>(st),
         sec_status_name(st));
  pt::SecBuffer* plain = nullptr;
  // The result buffers are found by type rather than position. For 300 bytes that hold a 200-byte
  // record and the start of another, the extra buffer reports 100.
  for (pt::SecBuffer& x : b) {
    if (x.type == pt::SECBUFFER_DATA && !plain) plain = &x;
    if (x.type == pt::SECBUFFER_EXTRA && extra_len) *extra_len = static_cast<int>(x.size);
  }
  // With an incomplete record nothing was used, so no leftover is reported; the caller keeps all
  // its input and calls again when more has arrived.
  if (st == pt::SEC_E_INCOMPLETE_MESSAGE && extra_len) *extra_len = 0;
  if (st == pt::SEC_E_OK) {
    if (!plain) {
      QX_LOG(kTopic, 1, 0, "%s: No decrypted buffer, but decryption succeeded", __func__);
      return -1;
    }
    if (data) *data = static_cast<unsigned char*>(plain->data);
    if (data_len) *data_len = static_cast<int>(plain->size);
  }
  return st;
}

// Encrypts bytes in place and returns the record's header and trailer in the shared static
// buffers. The caller sends header, bytes and trailer in that order, before the next call
// overwrites them. Both sizes go in as the space to offer, normally from get_stream_sizes, and on
// success come back as the space used.
SECURITY_STATUS WinSSL_Encrypt(CtxtHandle* ctx, unsigned char* bytes, int len, unsigned char** header,
                               int* header_size, unsigned char** trailer, int* trailer_size) {
  if (!header || !header_size || !trailer || !trailer_size) return pt::SEC_E_INVALID_TOKEN;
  // The negative test comes first, since a negative int cast to size_t turns into a huge number.
  // Each size may be at most 256, the length of the static buffers.
  if (*header_size < 0 || *trailer_size < 0 || static_cast<size_t>(*header_size) > sizeof g_header ||
      static_cast<size_t>(*trailer_size) > sizeof g_trailer)
    return pt::SEC_E_BUFFER_TOO_SMALL;
  pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(*header_size), pt::SECBUFFER_STREAM_HEADER, g_header},
                        {static_cast<plat::DWORD>(len), pt::SECBUFFER_DATA, bytes},
                        {static_cast<plat::DWORD>(*trailer_size), pt::SECBUFFER_STREAM_TRAILER, g_trailer},
                        {0, pt::SECBUFFER_EMPTY, nullptr}};
  pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 4, b};
  SECURITY_STATUS st = sspi()->EncryptMessage(ctx, 0, &desc, 0);
  QX_LOG(kTopic, 5, 0, "%s: EncryptMessage returned %08X (%s)", __func__, static_cast<unsigned>(st),
         sec_status_name(st));
  *header = g_header;
  *trailer = g_trailer;
  if (st == pt::SEC_E_OK) {
    *header_size = static_cast<int>(b[0].size);
    *trailer_size = static_cast<int>(b[2].size);
  }
  return st;
}

// Names the codes listed here for log lines. Other codes are formatted into one static buffer, so
// such a result must be used before the next call, and two of them cannot share one log statement.
const char* sec_status_name(SECURITY_STATUS status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0: return "SEC_E_OK";
    case 0x90312: return "SEC_I_CONTINUE_NEEDED";
    case 0x90320: return "SEC_I_INCOMPLETE_CREDENTIALS";
    case 0x90321: return "SEC_I_RENEGOTIATE";
    case 0x80090300: return "SEC_E_INSUFFICIENT_MEMORY";
    case 0x80090301: return "SEC_E_INVALID_HANDLE";
    case 0x80090308: return "SEC_E_INVALID_TOKEN";
    case 0x80090317: return "SEC_E_CONTEXT_EXPIRED";
    case 0x80090318: return "SEC_E_INCOMPLETE_MESSAGE";
    default: break;
  }
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown code 0x%X", static_cast<unsigned>(status));
  return unknown;
}

// Empties the buffer by resetting position and count; the old bytes stay in data but are no longer
// reachable through peek.
void IoBuffer::init() {
  read_pos = data;
  count = 0;
}

// Takes all of the bytes or none: returns 0, with the buffer unchanged, when they would not fit
// even after compacting.
int IoBuffer::append(const void* bytes, size_t len) {
  if (count + len > kSize) return 0;
  // The total fits, but perhaps not behind the unread bytes. If kSize were 100, with 30 unread
  // bytes at offset 60 and 20 to add, the end would be at 110, so the 30 move to the front and the
  // new ones go to offset 30.
  if (static_cast<size_t>(read_pos - data) + count + len > kSize) compact();
  if (len) std::memcpy(read_pos + count, bytes, len);
  count += len;
  return 1;
}

// Shows the unread bytes without taking them. The pointer leads into the buffer itself, so an
// append, which may compact, can make it stale.
void IoBuffer::peek(unsigned char** p, size_t* n) {
  if (p) *p = read_pos;
  if (n) *n = count;
}

// Drops n bytes from the front; asking for more than are held returns 0 and drops none. Once the
// buffer is empty the position goes back to the start, which spares the next append a move.
int IoBuffer::consume(size_t n) {
  if (n > count) return 0;
  read_pos += n;
  count -= n;
  if (count == 0) read_pos = data;
  return 1;
}

void IoBuffer::compact() {
  // The old and new places can overlap when the unread part is longer than the gap before it,
  // hence memmove rather than memcpy.
  if (read_pos != data && count) std::memmove(data, read_pos, count);
  read_pos = data;
}
