// Certificates, certificate stores and chain policy, shaped like CryptoAPI's
// certificate functions and backed by OpenSSL's X509.
//
// What callers may rely on:
// - A certificate context is reference-counted: every context a function
//   hands out is the caller's to release with free_certificate_context (the
//   enumeration and find functions release the `prev` context they are given,
//   as CryptoAPI does). A context keeps its store alive: close_store drops
//   the opener's reference and the store goes when its last context does.
// - Stores: open_system_store("ROOT") is the trusted roots, a directory of
//   PEM (or DER) certificate files whose path is QUILLAN_ROOT_STORE, by
//   default <state root>/certs/ROOT; open_system_store("MY") is the effective
//   user's personal store, the directory
//   %APPDATA%\Microsoft\SystemCertificates\My of that user's profile (the
//   thread's file-system identity decides the user), whose PEM files each hold
//   a certificate and optionally its private key. A system store is a
//   snapshot of its directory when opened; a memory store starts empty.
// - Names are DER-encoded X.500 names (NameBlob). name_to_str writes RDNs in
//   their encoded order (CERT_NAME_STR_REVERSE_FLAG reverses), separated by
//   ", " (or "; ", "\r\n"), multi-valued RDNs joined by " + " (a blank with
//   CERT_NAME_STR_NO_PLUS_FLAG), with CryptoAPI's keys (CN, O, OU, C, S, L,
//   E, ...; others as OID.n.n.n) and values quoted when they hold , + = " ; < >
//   # or a line break or edge blanks. String results return the number of
//   characters written including the NUL, and with no buffer the size needed.
// - get_certificate_chain builds the chain from the ROOT store (trusted), the
//   additional store and nothing else; its trust status holds CryptoAPI's
//   CERT_TRUST_* error bits. verify_certificate_chain_policy with
//   CERT_CHAIN_POLICY_SSL reports the first of: CERT_E_CHAINING (no issuer
//   found), CERT_E_UNTRUSTEDROOT, TRUST_E_CERT_SIGNATURE, CERT_E_EXPIRED,
//   TRUST_E_BASIC_CONSTRAINTS, CERT_E_WRONG_USAGE, CERT_E_CN_NO_MATCH (the
//   name checked against the DNS names, or the CN when there are none, and
//   against IP addresses), each skipped by its SECURITY_FLAG_IGNORE_* check
//   flag. Revocation is not checked.
// - Failures set the thread's last error (plat::last_error) to CryptoAPI's
//   codes: CRYPT_E_NOT_FOUND, CRYPT_E_SELF_SIGNED, E_INVALIDARG,
//   ERROR_MORE_DATA, CRYPT_E_ASN1_BADTAG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace plat::cert {

using FILETIME = std::uint64_t;  // 100-ns intervals since 1 January 1601 (UTC)

constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Error codes (HRESULTs) as CryptoAPI reports them.
constexpr DWORD E_INVALIDARG = 0x80070057;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_SELF_SIGNED = 0x80092007;
constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200F;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
constexpr DWORD CERT_E_ROLE = 0x800B0103;
constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr DWORD CERT_E_CHAINING = 0x800B010A;
constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019;

// Properties.
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;  // present when a private key is held
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;

// get_name_string types and flags.
constexpr DWORD CERT_NAME_RDN_TYPE = 2;  // type_para: a CERT_*_NAME_STR value
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// name_to_str string types and flags.
constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
constexpr DWORD CERT_OID_NAME_STR = 2;
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// find_certificate_in_store types.
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x10000;     // para: const HashBlob*
constexpr DWORD CERT_FIND_ISSUER_NAME = 0x20004;   // para: const NameBlob*
constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x20007;  // para: const NameBlob*

// get_issuer_certificate_from_store verification flags (in: checks wanted;
// out: the checks that failed stay set).
constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x1;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;

// add_certificate_to_store dispositions.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

// close_store flags.
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

// Chain trust status error bits.
constexpr DWORD CERT_TRUST_NO_ERROR = 0;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

// Chain policies.
constexpr DWORD CERT_CHAIN_POLICY_BASE = 1;
constexpr DWORD CERT_CHAIN_POLICY_SSL = 4;
constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x200;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

struct NameBlob {  // a DER-encoded X.500 name
  DWORD size = 0;
  const std::uint8_t* data = nullptr;
};
using HashBlob = NameBlob;

struct CertInfo {
  NameBlob subject;
  NameBlob issuer;
  const char* signature_algorithm;  // dotted OID, e.g. "1.2.840.113549.1.1.11"
  FILETIME not_before;
  FILETIME not_after;
};

struct Store;

struct CertContext {
  DWORD encoding_type;           // X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
  const std::uint8_t* encoded;   // the DER certificate
  DWORD encoded_size;
  const CertInfo* info;
  Store* store;                  // the store it came from; none when created alone
};

// Contexts.
const CertContext* create_certificate_context(DWORD encoding, const std::uint8_t* der, DWORD size);
const CertContext* duplicate_certificate_context(const CertContext* cert);
bool free_certificate_context(const CertContext* cert);

// Property CERT_*_PROP_ID into data (size in/out). With no data, *size gets
// the size needed; a buffer too small gives ERROR_MORE_DATA with the size.
bool get_certificate_property(const CertContext* cert, DWORD prop_id, void* data, DWORD* size);

// CertGetNameString: CERT_NAME_SIMPLE_DISPLAY_TYPE (the first CN, OU, O or
// e-mail attribute, else the first e-mail alternative name) or
// CERT_NAME_RDN_TYPE; of the issuer with CERT_NAME_ISSUER_FLAG. An empty name
// gives 1 (just the NUL).
DWORD get_name_string(const CertContext* cert, DWORD type, DWORD flags, DWORD type_para,
                      char* out, DWORD out_size);

// CertNameToStr for a DER name.
DWORD name_to_str(DWORD encoding, const NameBlob* name, DWORD str_type, char* out, DWORD out_size);

// Stores.
Store* open_system_store(const char* name);  // "ROOT", "MY", "CA" (empty)
Store* open_memory_store();
bool close_store(Store* store, DWORD flags);
bool add_certificate_to_store(Store* store, const CertContext* cert, DWORD disposition,
                              const CertContext** added);
const CertContext* enum_certificates_in_store(Store* store, const CertContext* prev);
const CertContext* find_certificate_in_store(Store* store, DWORD encoding, DWORD find_flags,
                                             DWORD find_type, const void* para,
                                             const CertContext* prev);
// The next certificate of `store` whose subject is the issuer of `subject`.
// A self-signed subject gives none with CRYPT_E_SELF_SIGNED; none found gives
// CRYPT_E_NOT_FOUND. *flags: see CERT_STORE_*_FLAG.
const CertContext* get_issuer_certificate_from_store(Store* store, const CertContext* subject,
                                                     const CertContext* prev, DWORD* flags);

// The ROOT store's directory (QUILLAN_ROOT_STORE or <state root>/certs/ROOT).
std::string root_store_dir();
// The effective user's MY store directory (created when missing).
std::string my_store_dir();

// Chains.
struct UsageMatch {
  DWORD type = USAGE_MATCH_TYPE_AND;
  DWORD count = 0;
  const char* const* oids = nullptr;
};
struct ChainPara {
  UsageMatch requested_usage;
};
struct ChainElement {
  const CertContext* cert;
  DWORD error_status;  // CERT_TRUST_* bits of this element
};
struct ChainContext {
  DWORD error_status;  // CERT_TRUST_* bits of the whole chain
  DWORD count;         // elements from the end certificate up to the root
  const ChainElement* elements;
};

// `time` null is now. `chain_engine` and `flags` are reserved (pass 0).
bool get_certificate_chain(void* chain_engine, const CertContext* cert, const FILETIME* time,
                           Store* additional, const ChainPara* para, DWORD flags,
                           const ChainContext** chain);
void free_certificate_chain(const ChainContext* chain);

struct SslExtraPolicyPara {
  DWORD auth_type = AUTHTYPE_SERVER;
  DWORD checks = 0;                 // SECURITY_FLAG_IGNORE_*
  const char16_t* server_name = nullptr;  // UTF-16, NUL-terminated
};
struct PolicyPara {
  DWORD flags = 0;
  const void* extra = nullptr;  // SslExtraPolicyPara for CERT_CHAIN_POLICY_SSL
};
struct PolicyStatus {
  DWORD error = 0;           // 0 when the chain satisfies the policy
  int chain_index = -1;
  int element_index = -1;    // the element the error was found on
};
bool verify_certificate_chain_policy(DWORD policy, const ChainContext* chain,
                                     const PolicyPara* para, PolicyStatus* status);

}  // namespace plat::cert
