// Helpers of the NTLM package tests: a CHALLENGE message of the test's own
// making, the fields of an AUTHENTICATE message, and an independent check of
// its NTLMv2 response with OpenSSL's MD4 and HMAC-MD5.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/ntlm/ntlm.h"

namespace ntlmtest {

namespace pn = plat::ntlm;
using Bytes = std::vector<unsigned char>;

inline void put16(Bytes& m, size_t at, unsigned v) { plat::bytes::put_le16(&m[at], static_cast<std::uint16_t>(v)); }
inline void put32(Bytes& m, size_t at, std::uint32_t v) { plat::bytes::put_le32(&m[at], v); }
inline std::uint32_t get32(const Bytes& m, size_t at) { return plat::bytes::le32(&m[at]); }
// Appends a 16-bit little-endian value.
inline void append16(Bytes& m, unsigned v) {
  m.resize(m.size() + 2);
  put16(m, m.size() - 2, v);
}

inline Bytes utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) append16(b, c);
  return b;
}

struct ChallengeSpec {
  std::uint32_t flags = pn::NTLMSSP_NEGOTIATE_UNICODE | pn::NTLMSSP_NEGOTIATE_NTLM |
                        pn::NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | pn::NTLMSSP_NEGOTIATE_TARGET_INFO;
  unsigned char server_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  bool timestamp = false;
  bool target_info = true;
};

// A CHALLENGE: header of 48 bytes, the target name "DOMAIN" and the target
// information (domain and computer names, a timestamp when asked, the end).
inline Bytes make_challenge(const ChallengeSpec& spec) {
  Bytes m(48, 0);
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  put32(m, 8, 2);
  put32(m, 20, spec.flags);
  std::memcpy(m.data() + 24, spec.server_challenge, 8);
  Bytes name = utf16(u"DOMAIN");
  put16(m, 12, name.size());
  put16(m, 14, name.size());
  put32(m, 16, m.size());
  m.insert(m.end(), name.begin(), name.end());
  if (spec.target_info) {
    Bytes info;
    auto av = [&info](unsigned id, const Bytes& v) {
      append16(info, id);
      append16(info, static_cast<unsigned>(v.size()));
      info.insert(info.end(), v.begin(), v.end());
    };
    av(2, utf16(u"DOMAIN"));
    av(1, utf16(u"SERVER"));
    if (spec.timestamp) av(7, Bytes{0, 0x90, 0xd3, 0x36, 0xb7, 0x34, 0xc3, 0x01});
    av(0, Bytes{});
    put16(m, 40, info.size());
    put16(m, 42, info.size());
    put32(m, 44, m.size());
    m.insert(m.end(), info.begin(), info.end());
  }
  return m;
}

// A payload field of an AUTHENTICATE message.
inline Bytes field(const Bytes& m, size_t record) {
  unsigned len = plat::bytes::le16(&m[record]);
  std::uint32_t off = get32(m, record + 4);
  if (off + len > m.size()) return {};
  return Bytes(m.begin() + off, m.begin() + off + len);
}

inline Bytes hmac_md5(const Bytes& key, const Bytes& data) {
  unsigned char out[16];
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes(out, out + n);
}

// MD4 comes from OpenSSL's legacy provider.
inline Bytes md4(const Bytes& data) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (!md) return {};
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  EVP_MD_free(md);
  return Bytes(out, out + n);
}

// NTOWFv2 of UTF-16 user (already upper case), domain and password.
inline Bytes ntowfv2(const std::u16string& password, const std::u16string& upper_user, const std::u16string& domain) {
  Bytes who = utf16(upper_user);
  Bytes d = utf16(domain);
  who.insert(who.end(), d.begin(), d.end());
  return hmac_md5(md4(utf16(password)), who);
}

// Whether the NTLMv2 response of the message proves `key` for the challenge.
inline bool nt_response_proves(const Bytes& auth, const Bytes& key, const unsigned char challenge[8]) {
  Bytes nt = field(auth, 20);
  if (nt.size() < 16 + 28) return false;
  Bytes data(challenge, challenge + 8);
  data.insert(data.end(), nt.begin() + 16, nt.end());
  return hmac_md5(key, data) == Bytes(nt.begin(), nt.begin() + 16);
}

inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One client exchange on the package: NEGOTIATE into *negotiate, then
// AUTHENTICATE for `challenge` into *authenticate. Returns the status of the
// failing step, or SEC_E_OK.
struct Client {
  pn::CredHandle cred{};
  pn::CtxtHandle ctx{};
  bool have_cred = false, have_ctx = false;
  ~Client() {
    if (have_ctx) pn::delete_security_context(&ctx);
    if (have_cred) pn::free_credentials_handle(&cred);
  }
  pn::SECURITY_STATUS acquire(const char* user, const char* domain, const char* password) {
    pn::SecWinntAuthIdentity id{reinterpret_cast<const unsigned char*>(user), static_cast<plat::DWORD>(strlen(user)),
                                reinterpret_cast<const unsigned char*>(domain),
                                static_cast<plat::DWORD>(domain ? strlen(domain) : 0),
                                reinterpret_cast<const unsigned char*>(password),
                                static_cast<plat::DWORD>(strlen(password)), pn::SEC_WINNT_AUTH_IDENTITY_ANSI};
    return acquire_with(&id);
  }
  pn::SECURITY_STATUS acquire_with(const void* auth) {
    pn::SECURITY_STATUS st = pn::acquire_credentials_handle(nullptr, "NTLM", pn::SECPKG_CRED_OUTBOUND, nullptr, auth,
                                                            nullptr, nullptr, &cred, nullptr);
    have_cred = st == pn::SEC_E_OK;
    return st;
  }
  pn::SECURITY_STATUS step(const Bytes* in, Bytes* out) {
    unsigned char buf[pn::NTLM_MAX_TOKEN];
    pn::SecBuffer ob{sizeof buf, pn::SECBUFFER_TOKEN, buf};
    pn::SecBufferDesc od{pn::SECBUFFER_VERSION, 1, &ob};
    pn::SecBuffer ib{in ? static_cast<plat::DWORD>(in->size()) : 0, pn::SECBUFFER_TOKEN,
                     in ? const_cast<unsigned char*>(in->data()) : nullptr};
    pn::SecBufferDesc id{pn::SECBUFFER_VERSION, 1, &ib};
    plat::DWORD attrs = 0;
    pn::SECURITY_STATUS st = pn::initialize_security_context(&cred, have_ctx ? &ctx : nullptr, nullptr, 0, 0,
                                                             pn::SECURITY_NATIVE_DREP, in ? &id : nullptr, 0, &ctx,
                                                             &od, &attrs, nullptr);
    if (st == pn::SEC_I_CONTINUE_NEEDED) have_ctx = true;
    if (st >= 0) out->assign(buf, buf + ob.size);
    return st;
  }
};

}  // namespace ntlmtest
