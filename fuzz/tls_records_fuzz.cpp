// The TLS package's reading of a server's bytes, as the service's transport
// drives it. The first byte picks the path:
// - even: the bytes after it are a server's first flight, handed to the
//   handshake steps in reads of a size the input chooses. Every step keeps
//   the token contract: INCOMPLETE_MESSAGE consumes nothing and says what is
//   missing, an EXTRA buffer counts bytes at the end of the input only.
// - odd: after a real handshake with an in-memory OpenSSL server, the bytes
//   are a script for that server: application data, renegotiations, a
//   close_notify, bytes flipped or injected on the wire, and deliveries to
//   the client's decrypt loop (one record a call, renegotiation handled as
//   the transport does). Decrypted text always lies inside the caller's
//   bytes, and without tampering it is always the start of what the server
//   wrote.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tls/tls.h"

namespace pt = plat::tls;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr plat::DWORD kFirstFlags = 0xC13C;
constexpr plat::DWORD kLaterFlags = 0xC11C;

// The input, read from the front.
struct Script {
  const std::uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  Bytes take(size_t k) {
    if (k > n) k = n;
    Bytes out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
};

// An OpenSSL TLS 1.2 server on memory BIOs with a self-signed P-256
// certificate made once.
SSL_CTX* server_ctx() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gw.fuzz"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

struct Server {
  SSL* ssl = SSL_new(server_ctx());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Server() {
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); }
  void put(const Bytes& b) {
    if (!b.empty()) BIO_write(in, b.data(), static_cast<int>(b.size()));
    std::uint8_t sink[4096];
    // Handshake messages are taken; application data from the client is none.
    while (SSL_read(ssl, sink, sizeof sink) > 0) {
    }
  }
  void drain(Bytes* wire) {
    std::uint8_t buf[16384];
    int k;
    while ((k = BIO_read(out, buf, sizeof buf)) > 0) wire->insert(wire->end(), buf, buf + k);
  }
};

pt::CredHandle credential() {
  static pt::CredHandle cred = [] {
    pt::SchannelCred sc;
    sc.flags = pt::SCH_CRED_NO_SERVERNAME_CHECK | pt::SCH_CRED_MANUAL_CRED_VALIDATION | pt::SCH_CRED_NO_DEFAULT_CREDS;
    pt::CredHandle h;
    if (pt::acquire_credentials_handle(nullptr, pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr,
                                       nullptr, &h, nullptr) != pt::SEC_E_OK)
      abort();
    return h;
  }();
  return cred;
}

// One handshake step over `in`, checked against the token contract. The
// output token goes to *token; consumed bytes leave `in`.
pt::SECURITY_STATUS step(pt::CtxtHandle* ctx, Bytes* in, Bytes* token) {
  pt::CredHandle cred = credential();
  Bytes copy = *in;
  pt::SecBuffer inb[2] = {{static_cast<plat::DWORD>(copy.size()), pt::SECBUFFER_TOKEN, copy.data()},
                          {0, pt::SECBUFFER_EMPTY, nullptr}};
  pt::SecBufferDesc in_desc{pt::SECBUFFER_VERSION, 2, inb};
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  pt::SECURITY_STATUS st = pt::initialize_security_context(&cred, ctx, "gw.fuzz", kLaterFlags, 0,
                                                           pt::SECURITY_NATIVE_DREP, copy.empty() ? nullptr : &in_desc,
                                                           0, nullptr, &out_desc, &attrs, nullptr);
  if (out.data) {
    if (out.size > (1u << 20)) abort();
    token->insert(token->end(), static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
    pt::free_context_buffer(out.data);
  }
  if (st == pt::SEC_E_INCOMPLETE_MESSAGE) {
    if (!copy.empty() && inb[1].type != pt::SECBUFFER_MISSING) abort();
    return st;
  }
  if (inb[1].type == pt::SECBUFFER_EXTRA) {
    if (inb[1].size > copy.size()) abort();
    if (st >= 0) in->erase(in->begin(), in->end() - inb[1].size);
  } else if (st >= 0) {
    in->clear();
  }
  return st;
}

bool first_step(pt::CtxtHandle* ctx, Bytes* hello) {
  pt::CredHandle cred = credential();
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  if (pt::initialize_security_context(&cred, nullptr, "gw.fuzz", kFirstFlags, 0, pt::SECURITY_NATIVE_DREP, nullptr, 0,
                                      ctx, &out_desc, &attrs, nullptr) != pt::SEC_I_CONTINUE_NEEDED)
    abort();
  hello->assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
  pt::free_context_buffer(out.data);
  return !hello->empty();
}

// The handshake path: the input is the server's flight.
void handshake_input(Script s) {
  pt::CtxtHandle ctx;
  Bytes hello;
  first_step(&ctx, &hello);
  const size_t chunk = 1 + s.byte() % 200;
  Bytes in;
  for (int guard = 0; guard < 10000; ++guard) {
    Bytes token;
    const size_t before = in.size();
    pt::SECURITY_STATUS st = step(&ctx, &in, &token);
    if (st == pt::SEC_E_INCOMPLETE_MESSAGE) {
      if (in.size() != before) abort();
      if (s.empty()) break;
      Bytes more = s.take(chunk);
      in.insert(in.end(), more.begin(), more.end());
      continue;
    }
    if (st == pt::SEC_I_INCOMPLETE_CREDENTIALS) continue;  // same input, same credential: goes on without
    if (st < 0 || st == pt::SEC_E_OK) break;
    if (in.size() > before) abort();
    if (in.empty()) {
      if (s.empty()) break;
      Bytes more = s.take(chunk);
      in.insert(in.end(), more.begin(), more.end());
    }
  }
  pt::delete_security_context(&ctx);
}

// Handshake steps of the client against the server until done: the status.
pt::SECURITY_STATUS run_handshake(pt::CtxtHandle* ctx, Server& server, Bytes* from_server, bool first) {
  Bytes to_server;
  if (first) {
    first_step(ctx, &to_server);
  } else {
    Bytes none;  // the new ClientHello comes from a step without input
    pt::SECURITY_STATUS st = step(ctx, &none, &to_server);
    if (st < 0) return st;
  }
  for (int guard = 0; guard < 50; ++guard) {
    server.put(to_server);
    to_server.clear();
    server.drain(from_server);
    pt::SECURITY_STATUS st = step(ctx, from_server, &to_server);
    if (st == pt::SEC_E_OK) {
      server.put(to_server);
      return st;
    }
    if (st < 0 && st != pt::SEC_E_INCOMPLETE_MESSAGE) return st;
  }
  return pt::SEC_E_INTERNAL_ERROR;
}

struct Reader {
  pt::CtxtHandle ctx;
  Bytes buf;   // received, not yet decrypted
  std::string got;
  pt::SECURITY_STATUS dead = pt::SEC_E_OK;  // a status every later decrypt must give
  bool ended = false;

  // The transport's decrypt loop over what is held.
  void decrypt_all(Server& server) {
    for (int guard = 0; guard < 10000 && !buf.empty() && !ended; ++guard) {
      Bytes copy = buf;
      pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(copy.size()), pt::SECBUFFER_DATA, copy.data()}, {}, {}, {}};
      pt::SecBufferDesc d{pt::SECBUFFER_VERSION, 4, b};
      pt::SECURITY_STATUS st = pt::decrypt_message(&ctx, &d, 0, nullptr);
      if (dead != pt::SEC_E_OK) {
        if (st != dead) abort();
        ended = true;
        return;
      }
      if (st == pt::SEC_E_INCOMPLETE_MESSAGE) return;
      size_t extra = 0;
      for (auto& x : b) {
        const auto* lo = copy.data();
        const auto* hi = copy.data() + copy.size();
        if (x.type == pt::SECBUFFER_DATA && x.size) {
          const auto* p = static_cast<const std::uint8_t*>(x.data);
          if (p < lo || p + x.size > hi) abort();
          if (st == pt::SEC_E_OK) got.append(reinterpret_cast<const char*>(p), x.size);
        }
        if (x.type == pt::SECBUFFER_EXTRA) {
          if (x.size >= copy.size()) abort();
          extra = x.size;
        }
      }
      if (st == pt::SEC_E_OK) {
        buf.erase(buf.begin(), buf.end() - extra);
      } else if (st == pt::SEC_I_RENEGOTIATE) {
        buf.erase(buf.begin(), buf.end() - extra);
        pt::SECURITY_STATUS h = run_handshake(&ctx, server, &buf, false);
        if (h != pt::SEC_E_OK) {
          ended = true;
          return;
        }
      } else if (st == pt::SEC_I_CONTEXT_EXPIRED) {
        ended = true;  // the stream has ended
      } else {
        dead = st;
      }
    }
  }
};

void records(Script s) {
  Server server;
  Reader r;
  Bytes wire;
  if (run_handshake(&r.ctx, server, &wire, true) != pt::SEC_E_OK) abort();
  r.buf = wire;  // application data that came with the Finished, if any
  wire.clear();
  std::string sent;
  bool tampered = false;
  while (!s.empty() && !r.ended) {
    switch (s.byte() % 6) {
      case 0: {
        Bytes text = s.take(1 + s.byte());
        if (!text.empty() && SSL_write(server.ssl, text.data(), static_cast<int>(text.size())) > 0)
          sent.append(text.begin(), text.end());
        break;
      }
      case 1:
        SSL_renegotiate(server.ssl);
        SSL_do_handshake(server.ssl);
        break;
      case 2:
        SSL_shutdown(server.ssl);
        break;
      case 3:
        server.drain(&wire);
        if (!wire.empty()) {
          const size_t at = (s.byte() << 8 | s.byte()) % wire.size();
          wire[at] ^= static_cast<std::uint8_t>(1 | s.byte());
          tampered = true;
        }
        break;
      case 4: {
        Bytes raw = s.take(1 + s.byte());
        wire.insert(wire.end(), raw.begin(), raw.end());
        tampered = true;
        break;
      }
      case 5: {
        server.drain(&wire);
        const size_t n = std::min<size_t>(wire.size(), 1 + s.byte() * 8);
        r.buf.insert(r.buf.end(), wire.begin(), wire.begin() + static_cast<long>(n));
        wire.erase(wire.begin(), wire.begin() + static_cast<long>(n));
        r.decrypt_all(server);
        break;
      }
    }
    if (!tampered && sent.compare(0, r.got.size(), r.got) != 0) abort();
  }
  server.drain(&wire);
  r.buf.insert(r.buf.end(), wire.begin(), wire.end());
  r.decrypt_all(server);
  if (!tampered && sent.compare(0, r.got.size(), r.got) != 0) abort();
  pt::delete_security_context(&r.ctx);
}

}  // namespace

// The server's certificate and the client's credential live for the whole
// run; they are made before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server_ctx();
  credential();
  std::atexit([] {
    pt::CredHandle cred = credential();
    pt::free_credentials_handle(&cred);
    SSL_CTX_free(server_ctx());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  Script s{data + 1, size - 1};
  if (data[0] & 1)
    records(s);
  else
    handshake_input(s);
  return 0;
}
