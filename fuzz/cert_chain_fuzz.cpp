// The certificate facts the service reads from a gateway's chain, from any
// bytes: the input is a flag byte and then DER certificates, each behind a
// 2-byte big-endian length; the first is the gateway's, the others are the
// chain it sent (a memory store), and with flag bit 0 the last one is also
// the only trusted root. For every certificate: the simple display names
// (subject and issuer, as the CN is taken), the X.500 names in every form,
// the SHA-1 hash, the signature algorithm, the issuer search; then the chain
// built from the end certificate and the SSL policy for a server name.
// Every string result is NUL-terminated within its buffer and the size a
// query reports is the size written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cert/cert.h"

namespace pc = plat::cert;
using plat::DWORD;

namespace {

std::string g_root_dir;

void check_string(DWORD n, const char* out, DWORD size) {
  if (n == 0 || n > size) abort();
  if (out[n - 1] != '\0') abort();
}

void names_of(const pc::CertContext* cert) {
  char buf[1024];
  for (DWORD flags : {0u, pc::CERT_NAME_ISSUER_FLAG}) {
    DWORD need = pc::get_name_string(cert, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, 0, nullptr, 0);
    if (need == 0) abort();
    DWORD got = pc::get_name_string(cert, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, 0, buf, sizeof buf);
    check_string(got, buf, sizeof buf);
    if (need <= sizeof buf && got != need) abort();
    if (got > 2) {  // a buffer one too small still ends in a NUL
      std::vector<char> small(got - 1, 'x');
      DWORD cut = pc::get_name_string(cert, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, 0, small.data(),
                                      static_cast<DWORD>(small.size()));
      check_string(cut, small.data(), static_cast<DWORD>(small.size()));
    }
    DWORD str_type = pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_NO_PLUS_FLAG;
    got = pc::get_name_string(cert, pc::CERT_NAME_RDN_TYPE, flags, str_type, buf, sizeof buf);
    check_string(got, buf, sizeof buf);
  }
  const DWORD types[] = {pc::CERT_SIMPLE_NAME_STR,
                         pc::CERT_OID_NAME_STR,
                         pc::CERT_X500_NAME_STR,
                         pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_REVERSE_FLAG | pc::CERT_NAME_STR_SEMICOLON_FLAG,
                         pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_CRLF_FLAG | pc::CERT_NAME_STR_NO_QUOTING_FLAG,
                         pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_NO_PLUS_FLAG | pc::CERT_NAME_STR_COMMA_FLAG};
  for (const pc::NameBlob* name : {&cert->info->subject, &cert->info->issuer}) {
    for (DWORD t : types) {
      DWORD need = pc::name_to_str(pc::X509_ASN_ENCODING, name, t, nullptr, 0);
      std::vector<char> out(need ? need : 1, 'x');
      DWORD got = pc::name_to_str(pc::X509_ASN_ENCODING, name, t, out.data(), static_cast<DWORD>(out.size()));
      check_string(got, out.data(), static_cast<DWORD>(out.size()));
      if (need && got != need) abort();
    }
  }
  unsigned char hash[20];
  DWORD hash_size = sizeof hash;
  if (!pc::get_certificate_property(cert, pc::CERT_SHA1_HASH_PROP_ID, hash, &hash_size) || hash_size != 20) abort();
  if (!cert->info->signature_algorithm) abort();
  (void)std::strlen(cert->info->signature_algorithm);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/quillan-fuzz-root-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root_dir = tmpl;
  setenv("QUILLAN_ROOT_STORE", tmpl, 1);
  std::atexit([] {
    unlink((g_root_dir + "/root.der").c_str());
    rmdir(g_root_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const bool trust_last = data[0] & 1;
  std::vector<const pc::CertContext*> certs;
  std::vector<std::vector<std::uint8_t>> ders;
  for (size_t at = 1; at + 2 <= size && certs.size() < 8;) {
    size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    const pc::CertContext* c = pc::create_certificate_context(pc::X509_ASN_ENCODING, data + at, static_cast<DWORD>(len));
    if (c) {
      if (c->encoded_size == 0 || !c->info) abort();
      certs.push_back(c);
      ders.emplace_back(data + at, data + at + len);
    }
    at += len;
  }
  const std::string root_file = g_root_dir + "/root.der";
  unlink(root_file.c_str());
  if (certs.empty()) return 0;
  if (trust_last) {
    if (FILE* f = std::fopen(root_file.c_str(), "wb")) {
      std::fwrite(ders.back().data(), 1, ders.back().size(), f);
      std::fclose(f);
    }
  }

  pc::Store* sent = pc::open_memory_store();
  for (size_t i = 1; i < certs.size(); ++i) pc::add_certificate_to_store(sent, certs[i], pc::CERT_STORE_ADD_ALWAYS, nullptr);
  for (const pc::CertContext* c : certs) {
    names_of(c);
    DWORD flags = pc::CERT_STORE_SIGNATURE_FLAG | pc::CERT_STORE_TIME_VALIDITY_FLAG;
    const pc::CertContext* issuer = nullptr;
    for (int i = 0; i < 8; ++i) {
      flags = pc::CERT_STORE_SIGNATURE_FLAG | pc::CERT_STORE_TIME_VALIDITY_FLAG;
      issuer = pc::get_issuer_certificate_from_store(sent, c, issuer, &flags);
      if (!issuer) break;
    }
    if (issuer) pc::free_certificate_context(issuer);
  }

  // The chain as the service asks for it: any of the server usages.
  static const char* const usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};
  pc::ChainPara para;
  para.requested_usage.type = pc::USAGE_MATCH_TYPE_OR;
  para.requested_usage.count = 3;
  para.requested_usage.oids = usages;
  const pc::ChainContext* chain = nullptr;
  if (pc::get_certificate_chain(nullptr, certs[0], nullptr, sent, &para, 0, &chain)) {
    if (!chain || chain->count < 1 || !chain->elements) abort();
    const pc::CertContext* end = chain->elements[0].cert;
    if (!end || end->encoded_size != certs[0]->encoded_size ||
        std::memcmp(end->encoded, certs[0]->encoded, end->encoded_size) != 0)
      abort();
    for (DWORD i = 0; i < chain->count; ++i)
      if (!chain->elements[i].cert) abort();
    pc::SslExtraPolicyPara extra;
    extra.server_name = u"gw.quillan.test";
    pc::PolicyPara policy;
    policy.extra = &extra;
    pc::PolicyStatus status;
    if (!pc::verify_certificate_chain_policy(pc::CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) abort();
    if (status.error != 0 && status.element_index >= static_cast<int>(chain->count)) abort();
    pc::free_certificate_chain(chain);
  }
  pc::close_store(sent, 0);
  for (const pc::CertContext* c : certs) pc::free_certificate_context(c);
  return 0;
}
