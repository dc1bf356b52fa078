/*
 * Turns OpenSSL certificates into reference-counted contexts with plain-data views, keeps them in
 * stores, and builds and judges chains over them. Certificates enter from DER bytes, from an
 * OpenSSL stack or from a directory of files, and make_impl copies out what callers read. A
 * context and its store share one lock, and the functions ending in _locked expect it to be held
 * already. For a chain, get_certificate_chain runs OpenSSL's verification with a callback that
 * gathers errors per depth, and verify_certificate_chain_policy then reduces those bits to a
 * single error code. Each chain and context obtained here has to be given back through its own
 * free function.
 */
#include "platform/cert/cert.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cert/cert_x509.h"
#include "platform/paths/paths.h"

namespace plat::cert {

namespace {

// The Unix epoch as a FILETIME: the seconds from 1601 to 1970 (11644473600) times 10000000 ticks
// per second.
constexpr FILETIME kUnixEpochAsFiletime = 116444736000000000ULL;

struct CertImpl;

}  // namespace

// Each entry of certs carries one reference owned by the store. Because every context handed out
// also counts here, the store cannot go away while a caller still holds one of its certificates.
struct Store {
  int refs = 1;  // the opener's, plus one for every context handed out
  std::vector<CertImpl*> certs;
};

namespace {

// pub must stay the first member, since impl() casts a CertContext pointer straight back to this
// type. pub and info point into der, subject, issuer and sig_oid, so those must not change once
// make_impl has filled them, and the object must not be copied or moved.
struct CertImpl {
  CertContext pub{};
  CertInfo info{};
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<std::uint8_t> der, subject, issuer;
  std::string sig_oid;
  int refs = 0;  // the store's one, plus the contexts handed out
};

// One lock for every reference count: the counts move together (a context
// holds its store) and the operations are short.
std::mutex g_mu;

// Valid only for contexts that came from make_impl. A CertContext a caller filled in by itself has
// no CertImpl around it.
CertImpl* impl(const CertContext* c) {
  return reinterpret_cast<CertImpl*>(const_cast<CertContext*>(c));
}

std::vector<std::uint8_t> der_of_name(const X509_NAME* name) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output itself, hence the OPENSSL_free below,
  // which accepts null if encoding failed. A failure yields an empty vector.
  int n = i2d_X509_NAME(const_cast<X509_NAME*>(name), &buf);
  std::vector<std::uint8_t> out;
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// Gives 0 for a missing or unreadable time. The Unix second 1 becomes 116444736010000000.
FILETIME filetime_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC, as ASN1_TIME_to_tm delivers them; mktime would shift the
  // result by the local time zone.
  std::int64_t secs = timegm(&tm);
  return static_cast<FILETIME>(secs * 10000000LL + static_cast<std::int64_t>(kUnixEpochAsFiletime));
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  // The final 1 asks for the dotted number even when OpenSSL knows a name for the object. The
  // return value is the full text length, which can exceed the buffer, so the next line limits it
  // to the 127 characters that fit.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : std::string();
}

// A new context (count 0) owning a reference to x and key.
CertImpl* make_impl(X509* x, EVP_PKEY* key) {
  auto* c = new CertImpl;
  // Takes its own references, so callers still free or keep theirs as before.
  X509_up_ref(x);
  c->x509 = x;
  if (key) {
    EVP_PKEY_up_ref(key);
    c->key = key;
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n > 0) c->der.assign(buf, buf + n);
  OPENSSL_free(buf);
  c->subject = der_of_name(X509_get_subject_name(x));
  c->issuer = der_of_name(X509_get_issuer_name(x));
  const X509_ALGOR* alg = nullptr;
  // alg and obj are borrowed from x and must not be freed here.
  X509_get0_signature(nullptr, &alg, x);
  const ASN1_OBJECT* obj = nullptr;
  if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (obj) c->sig_oid = oid_text(obj);
  // These views are set only after the vectors and the string have their final contents, because a
  // later assignment could move the memory they point to.
  c->info.subject = {static_cast<DWORD>(c->subject.size()), c->subject.data()};
  c->info.issuer = {static_cast<DWORD>(c->issuer.size()), c->issuer.data()};
  c->info.signature_algorithm = c->sig_oid.c_str();
  c->info.not_before = filetime_of(X509_get0_notBefore(x));
  c->info.not_after = filetime_of(X509_get0_notAfter(x));
  c->pub.encoding_type = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.encoded = c->der.data();
  c->pub.encoded_size = static_cast<DWORD>(c->der.size());
  c->pub.info = &c->info;
  // A context belongs to no store until add_to_store_locked sets this. free_certificate_context
  // uses the null to decide who destroys the object.
  c->pub.store = nullptr;
  return c;
}

void destroy_impl(CertImpl* c) {
  X509_free(c->x509);
  // The key is null for certificates without one, which EVP_PKEY_free accepts.
  EVP_PKEY_free(c->key);
  delete c;
}

// Both with g_mu held.
void release_store_locked(Store* s) {
  if (--s->refs > 0) return;
  // Every outstanding context would have kept the store's count above zero, so at this point only
  // the store's own reference to each certificate is left.
  for (CertImpl* c : s->certs)
    if (--c->refs == 0) destroy_impl(c);
  delete s;
}

// Raises both counts as a pair, and free_certificate_context lowers the same pair. A caller that
// raised only one would leak the store or destroy it too early.
const CertContext* hand_out_locked(CertImpl* c) {
  ++c->refs;
  if (c->pub.store) ++c->pub.store->refs;
  return &c->pub;
}

void add_to_store_locked(Store* s, X509* x, EVP_PKEY* key) {
  CertImpl* c = make_impl(x, key);
  c->pub.store = s;
  // This is the store's own reference; a context for a caller needs a further hand_out_locked.
  c->refs = 1;
  s->certs.push_back(c);
}

bool read_whole_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Loads every certificate file of `dir` (PEM with any number of
// certificates and keys, or one DER certificate), sorted by file name.
void load_directory(Store* s, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // A directory that is missing or cannot be opened leaves the store as it was, with no error
  // reported.
  if (!d) return;
  std::vector<std::string> names;
  // Names starting with a dot are skipped, which covers "." and ".." as well as hidden files.
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  // readdir promises no order, so sorting makes enumeration and first-match searches repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is loaded too, while directories
    // and dangling links are passed over.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string data;
    if (!read_whole_file(path, &data)) continue;
    // The PEM marker may stand anywhere in the file, so text before the first block does no harm.
    // A file without it is tried as DER.
    if (data.find("-----BEGIN") != std::string::npos) {
      BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
      STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (!infos) {
        ERR_clear_error();
        continue;
      }
      // Keys are gathered in a pass of their own so that a key may stand before or after its
      // certificate in the file.
      std::vector<EVP_PKEY*> keys;
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* inf = sk_X509_INFO_value(infos, i);
        // dec_pkey is null for a key that is still encrypted; such a key is left out and its
        // certificate loads without one.
        if (inf->x_pkey && inf->x_pkey->dec_pkey) keys.push_back(inf->x_pkey->dec_pkey);
      }
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* inf = sk_X509_INFO_value(infos, i);
        if (!inf->x509) continue;
        EVP_PKEY* match = nullptr;
        for (EVP_PKEY* k : keys)
          if (X509_check_private_key(inf->x509, k) == 1) match = k;
        add_to_store_locked(s, inf->x509, match);
      }
      // Frees the parsed certificates and keys. The store's entries survive because make_impl took
      // references of their own.
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      ERR_clear_error();
    } else {
      // d2i_X509 advances the pointer it is given, so it gets a separate one.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
      if (x) {
        add_to_store_locked(s, x, nullptr);
        X509_free(x);
      }
      ERR_clear_error();
    }
  }
}

// Returns a new name the caller must free, or null when the blob is missing or does not parse.
X509_NAME* parse_name(const NameBlob* blob) {
  if (!blob || !blob->data) return nullptr;
  const unsigned char* p = blob->data;
  return d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->size));
}

// Compares encodings byte for byte, so the same text stored in a different ASN.1 string type does
// not match. A null blob or null data matches nothing.
bool blob_equals(const NameBlob* blob, const std::vector<std::uint8_t>& der) {
  return blob && blob->data && blob->size == der.size() &&
         std::memcmp(blob->data, der.data(), der.size()) == 0;
}

// Copies text with its NUL into out as CryptoAPI's string functions do.
DWORD put_string(const std::string& text, char* out, DWORD out_size) {
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!out || out_size == 0) return need;
  DWORD n = std::min<DWORD>(need, out_size);
  std::memcpy(out, text.data(), n - 1);
  out[n - 1] = '\0';
  return n;
}

// Null means the attribute has no short key, and format_name then writes it as "OID." followed by
// the number.
const char* x500_key(const std::string& oid) {
  static const struct {
    const char* oid;
    const char* key;
  } keys[] = {
      {"2.5.4.3", "CN"},         {"2.5.4.7", "L"},        {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},        {"1.2.840.113549.1.9.1", "E"}, {"2.5.4.6", "C"},
      {"2.5.4.8", "S"},          {"2.5.4.9", "STREET"},   {"2.5.4.12", "T"},
      {"2.5.4.42", "G"},         {"2.5.4.43", "I"},       {"2.5.4.4", "SN"},
      {"0.9.2342.19200300.100.1.25", "DC"}, {"2.5.4.5", "SERIALNUMBER"},
      {"2.5.4.17", "PostalCode"}, {"2.5.4.13", "Description"}, {"2.5.4.46", "dnQualifier"},
  };
  for (const auto& k : keys)
    if (oid == k.oid) return k.key;
  return nullptr;
}

std::string entry_value(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  std::string v;
  // A negative length means the conversion failed; utf8 is then still null and the value stays
  // empty.
  if (n >= 0) v.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return v;
}

// Wraps the value in double quotes when needed and doubles any quote inside, so a"b becomes
// "a""b". An empty value becomes a pair of quotes, which keeps it visible after the equals sign.
std::string quoted(const std::string& v) {
  bool need = v.empty() || v.front() == ' ' || v.back() == ' ' ||
              v.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
  if (!need) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string format_name(const X509_NAME* name, DWORD str_type) {
  // The low 16 bits choose the form and the high bits are flags. A form other than simple or OID,
  // including 0, is written with X.500 keys.
  DWORD type = str_type & 0xFFFF;
  std::string rdn_sep = ", ";
  // If several separator flags are set the last test wins: comma over line break over semicolon.
  if (str_type & CERT_NAME_STR_SEMICOLON_FLAG) rdn_sep = "; ";
  if (str_type & CERT_NAME_STR_CRLF_FLAG) rdn_sep = "\r\n";
  if (str_type & CERT_NAME_STR_COMMA_FLAG) rdn_sep = ", ";
  std::string plus_sep = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
  bool quote = !(str_type & CERT_NAME_STR_NO_QUOTING_FLAG);

  // Group the entries by RDN.
  std::vector<std::vector<std::string>> rdns;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
    std::string value = entry_value(e);
    if (quote) value = quoted(value);
    std::string text;
    if (type == CERT_SIMPLE_NAME_STR) {
      text = value;
    } else if (type == CERT_OID_NAME_STR) {
      text = oid + "=" + value;
    } else {
      const char* key = x500_key(oid);
      text = (key ? std::string(key) : "OID." + oid) + "=" + value;
    }
    // Entries of one multi-valued RDN are adjacent and share a set number. Sets 0, 1, 1 holding
    // CN=a, O=b, OU=c therefore form two groups and print as "CN=a, O=b + OU=c".
    int set = X509_NAME_ENTRY_set(e);
    if (set != last_set || rdns.empty()) rdns.emplace_back();
    last_set = set;
    rdns.back().push_back(text);
  }
  // Reverses the order of the RDNs only; the attributes inside a multi-valued RDN keep theirs. The
  // example above becomes "O=b + OU=c, CN=a".
  if (str_type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  std::string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += rdn_sep;
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      if (j) out += plus_sep;
      out += rdns[i][j];
    }
  }
  return out;
}

// The order of the list is the order of preference: a common name wins even if an e-mail attribute
// comes earlier in the name. The alternative names are looked at only when none of the four
// attributes is present.
std::string simple_display(X509* x, bool issuer) {
  const X509_NAME* name = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                  NID_pkcs9_emailAddress}) {
    // Searching from -1 includes entry 0, so the first attribute of that kind is found.
    int i = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), nid, -1);
    if (i >= 0) return entry_value(X509_NAME_get_entry(name, i));
  }
  std::string out;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
  // sans is null when there is no usable extension; the loop then does not run and
  // GENERAL_NAMES_free accepts the null.
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_EMAIL) {
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                 static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name)));
      break;
    }
  }
  GENERAL_NAMES_free(sans);
  return out;
}

std::string utf8_of(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    char32_t c = *s;
    // Reading s[1] stays in bounds because s[0] is not the terminator. The pair D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600, which is written as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Chain building.

DWORD trust_bits_of(int x509_error) {
  switch (x509_error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    default:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  }
}

// Lives on the stack of get_certificate_chain during one verification. Index 0 is the end
// certificate, and the vector grows only as far as the deepest error seen.
struct VerifyState {
  std::vector<DWORD> bits;  // by depth
};

int verify_index() {
  // The slot number is reserved once per process; the static initialisation makes the first call
  // sound even from several threads.
  static int idx = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// OpenSSL also calls this for certificates that pass, with ok set, and those calls record nothing.
// An error at depth 2 with an empty vector resizes it to 3, and several errors at one depth are
// combined.
int collect_errors(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* st = static_cast<VerifyState*>(X509_STORE_CTX_get_ex_data(ctx, verify_index()));
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (st && depth >= 0) {
      if (st->bits.size() <= static_cast<size_t>(depth)) st->bits.resize(static_cast<size_t>(depth) + 1);
      st->bits[static_cast<size_t>(depth)] |= trust_bits_of(X509_STORE_CTX_get_error(ctx));
    }
  }
  return 1;  // go on: every error is collected
}

bool usage_allowed(X509* x, const UsageMatch& m) {
  if (m.count == 0 || !m.oids) return true;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return true;  // no restriction
  std::vector<std::string> have;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) have.push_back(oid_text(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  // This is anyExtendedKeyUsage, which permits every purpose.
  if (std::find(have.begin(), have.end(), "2.5.29.37.0") != have.end()) return true;
  size_t matched = 0;
  for (DWORD i = 0; i < m.count; ++i)
    if (std::find(have.begin(), have.end(), m.oids[i]) != have.end()) ++matched;
  // With two usages requested and one present, matched is 1: enough for OR, while AND needs 2.
  return m.type == USAGE_MATCH_TYPE_OR ? matched > 0 : matched == m.count;
}

// pub must stay first, because free_certificate_chain casts the public pointer back to this type.
// pub.elements points into the vector, which must not grow after that.
struct ChainImpl {
  ChainContext pub{};
  std::vector<ChainElement> elements;
};

}  // namespace

// The result is borrowed: it lasts only as long as the context is held, and the caller must not
// free it. The same goes for the key below.
X509* context_x509(const CertContext* cert) { return cert ? impl(cert)->x509 : nullptr; }
EVP_PKEY* context_private_key(const CertContext* cert) { return cert ? impl(cert)->key : nullptr; }

// Returns a context for the first certificate, and the others stay reachable through its store.
// The stack remains the caller's. An empty or null stack gives null without setting an error.
const CertContext* context_from_chain(STACK_OF(X509) * chain) {
  if (!chain || sk_X509_num(chain) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  auto* s = new Store;
  for (int i = 0; i < sk_X509_num(chain); ++i) add_to_store_locked(s, sk_X509_value(chain, i), nullptr);
  const CertContext* first = hand_out_locked(s->certs.front());
  // The count goes from 1 to 2 with the context and back to 1 here, so freeing that context later
  // destroys the whole store.
  release_store_locked(s);  // the store lives on through its context
  return first;
}

const CertContext* create_certificate_context(DWORD encoding, const std::uint8_t* der, DWORD size) {
  if (!(encoding & X509_ASN_ENCODING) || !der || size == 0) {
    set_last_error(E_INVALIDARG);
    return nullptr;
  }
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!x) {
    ERR_clear_error();
    set_last_error(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  // No other thread can see the new object yet, so it is built outside the lock. Its count is 0
  // until hand_out_locked makes it 1.
  CertImpl* c = make_impl(x, nullptr);
  X509_free(x);
  std::lock_guard<std::mutex> lock(g_mu);
  return hand_out_locked(c);
}

// Returns the same pointer with the counts raised, not a copy, so each duplicate needs its own
// free.
const CertContext* duplicate_certificate_context(const CertContext* cert) {
  if (!cert) return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  return hand_out_locked(impl(cert));
}

bool free_certificate_context(const CertContext* cert) {
  if (!cert) return true;
  std::lock_guard<std::mutex> lock(g_mu);
  CertImpl* c = impl(cert);
  // Read before anything is released, since c may be gone afterwards.
  Store* s = c->pub.store;
  // Can become true only for a context without a store; otherwise the store's own reference keeps
  // the count at 1 or more.
  bool last = --c->refs == 0;
  if (s)
    release_store_locked(s);  // may destroy c with its store
  else if (last)
    destroy_impl(c);
  return true;
}

bool get_certificate_property(const CertContext* cert, DWORD prop_id, void* data, DWORD* size) {
  if (!cert || !size) {
    set_last_error(E_INVALIDARG);
    return false;
  }
  CertImpl* c = impl(cert);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (prop_id == CERT_SHA1_HASH_PROP_ID) {
    X509_digest(c->x509, EVP_sha1(), md, &n);
  } else if (prop_id == CERT_MD5_HASH_PROP_ID) {
    X509_digest(c->x509, EVP_md5(), md, &n);
  } else if (prop_id == CERT_KEY_PROV_INFO_PROP_ID && c->key) {
    // The property only tells that a private key is held: the call succeeds with size 0 and writes
    // no data.
    n = 0;
  } else {
    set_last_error(CRYPT_E_NOT_FOUND);
    return false;
  }
  if (!data) {
    *size = n;
    return true;
  }
  // A SHA-1 hash needs 20 bytes, so a buffer of 16 fails here and the caller learns the 20 for a
  // second try.
  if (*size < n) {
    *size = n;
    set_last_error(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(data, md, n);
  *size = n;
  return true;
}

DWORD get_name_string(const CertContext* cert, DWORD type, DWORD flags, DWORD type_para,
                      char* out, DWORD out_size) {
  // A null context or an unknown type leaves the text empty, so the result is 1. type_para matters
  // only for the RDN type.
  std::string text;
  if (cert) {
    X509* x = impl(cert)->x509;
    bool issuer = flags & CERT_NAME_ISSUER_FLAG;
    if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE)
      text = simple_display(x, issuer);
    else if (type == CERT_NAME_RDN_TYPE)
      text = format_name(issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x), type_para);
  }
  return put_string(text, out, out_size);
}

DWORD name_to_str(DWORD encoding, const NameBlob* name, DWORD str_type, char* out, DWORD out_size) {
  (void)encoding;
  X509_NAME* n = parse_name(name);
  if (!n) {
    ERR_clear_error();
    set_last_error(CRYPT_E_ASN1_BADTAG);
    // A name that does not parse still yields an empty string and the result 1, so callers tell it
    // from an empty name by the last error.
    return put_string(std::string(), out, out_size);
  }
  std::string text = format_name(n, str_type);
  X509_NAME_free(n);
  return put_string(text, out, out_size);
}

std::string root_store_dir() {
  const char* env = std::getenv("QUILLAN_ROOT_STORE");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return state_root() + "/certs/ROOT";
}

std::string my_store_dir() {
  std::string host;
  // An empty result means the path could not be mapped; open_system_store then opens an empty
  // store instead of failing.
  if (map_path(expand_folder_variables("%APPDATA%\\Microsoft\\SystemCertificates\\My"), &host) != ERROR_SUCCESS)
    return std::string();
  return host;
}

Store* open_system_store(const char* name) {
  if (!name) {
    set_last_error(E_INVALIDARG);
    return nullptr;
  }
  std::string dir;
  if (strcasecmp(name, "ROOT") == 0)
    dir = root_store_dir();
  else if (strcasecmp(name, "MY") == 0)
    dir = my_store_dir();
  else if (strcasecmp(name, "CA") != 0) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* s = new Store;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!dir.empty()) load_directory(s, dir);
  return s;
}

Store* open_memory_store() { return new Store; }

bool close_store(Store* store, DWORD flags) {
  if (!store) return true;
  std::lock_guard<std::mutex> lock(g_mu);
  // Noted before the release, which may delete the store. With the check flag the call reports
  // open contexts, yet the opener's reference is dropped all the same, so the caller must not
  // close again.
  bool pending = store->refs > 1;
  release_store_locked(store);
  if (pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG)) {
    set_last_error(CRYPT_E_PENDING_CLOSE);
    return false;
  }
  return true;
}

bool add_certificate_to_store(Store* store, const CertContext* cert, DWORD disposition,
                              const CertContext** added) {
  if (added) *added = nullptr;
  if (!store || !cert || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) {
    set_last_error(E_INVALIDARG);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  CertImpl* src = impl(cert);
  CertImpl* existing = nullptr;
  for (CertImpl* c : store->certs)
    if (c->der == src->der) existing = c;
  if (existing && disposition == CERT_STORE_ADD_NEW) {
    set_last_error(0x80092005);  // CRYPT_E_EXISTS
    return false;
  }
  // Replacing a certificate by the same bytes keeps the one held.
  if (existing && disposition != CERT_STORE_ADD_ALWAYS) {
    if (added) *added = hand_out_locked(existing);
    return true;
  }
  // Creates a separate entry that shares the OpenSSL objects with the source, so the source
  // context stays in its own store with its own counts.
  add_to_store_locked(store, src->x509, src->key);
  if (added) *added = hand_out_locked(store->certs.back());
  return true;
}

namespace {

// The first certificate of `store` after `prev` that `match` accepts,
// releasing prev.
template <typename Match>
const CertContext* next_in_store(Store* store, const CertContext* prev, Match match) {
  const CertContext* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    size_t start = 0;
    if (prev) {
      // prev is looked up by address. Found at index 1, the search resumes at 2; a context that is
      // not in this store ends the search at once.
      auto it = std::find(store->certs.begin(), store->certs.end(), impl(prev));
      start = it == store->certs.end() ? store->certs.size() : static_cast<size_t>(it - store->certs.begin()) + 1;
    }
    for (size_t i = start; i < store->certs.size() && !found; ++i)
      if (match(store->certs[i])) found = hand_out_locked(store->certs[i]);
  }
  // Done after the lock is dropped, because free_certificate_context takes the same non-recursive
  // mutex. The found context already holds the store by now, so it survives even if prev was the
  // last other reference.
  if (prev) free_certificate_context(prev);
  if (!found) set_last_error(CRYPT_E_NOT_FOUND);
  return found;
}

}  // namespace

const CertContext* enum_certificates_in_store(Store* store, const CertContext* prev) {
  if (!store) {
    set_last_error(E_INVALIDARG);
    return nullptr;
  }
  return next_in_store(store, prev, [](CertImpl*) { return true; });
}

const CertContext* find_certificate_in_store(Store* store, DWORD encoding, DWORD find_flags,
                                             DWORD find_type, const void* para,
                                             const CertContext* prev) {
  (void)encoding;
  (void)find_flags;
  if (!store) {
    set_last_error(E_INVALIDARG);
    return nullptr;
  }
  // Hash searches use the same layout, as HashBlob is another name for NameBlob. With a null para
  // the name and hash searches match nothing.
  auto* blob = static_cast<const NameBlob*>(para);
  switch (find_type) {
    case CERT_FIND_ANY:
      return next_in_store(store, prev, [](CertImpl*) { return true; });
    case CERT_FIND_ISSUER_NAME:
      return next_in_store(store, prev, [blob](CertImpl* c) { return blob_equals(blob, c->issuer); });
    case CERT_FIND_SUBJECT_NAME:
      return next_in_store(store, prev, [blob](CertImpl* c) { return blob_equals(blob, c->subject); });
    case CERT_FIND_SHA1_HASH:
      return next_in_store(store, prev, [blob](CertImpl* c) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(c->x509, EVP_sha1(), md, &n);
        return blob && blob->data && blob->size == n && std::memcmp(blob->data, md, n) == 0;
      });
    default:
      // prev is released here too, so it is consumed on this path just as in a normal search.
      if (prev) free_certificate_context(prev);
      set_last_error(E_INVALIDARG);
      return nullptr;
  }
}

const CertContext* get_issuer_certificate_from_store(Store* store, const CertContext* subject,
                                                     const CertContext* prev, DWORD* flags) {
  if (!store || !subject || !flags) {
    set_last_error(E_INVALIDARG);
    return nullptr;
  }
  CertImpl* sub = impl(subject);
  // Self-signed is judged by equal subject and issuer encodings; the signature is not checked for
  // this.
  if (sub->subject == sub->issuer) {
    if (prev) free_certificate_context(prev);
    set_last_error(CRYPT_E_SELF_SIGNED);
    return nullptr;
  }
  const CertContext* issuer = next_in_store(store, prev, [sub](CertImpl* c) { return c->subject == sub->issuer; });
  if (!issuer) return nullptr;
  // Bits are cleared only for checks that pass. Asking for both (3) with a good signature and an
  // expired subject leaves 2. If no issuer is found the flags stay untouched.
  if (*flags & CERT_STORE_SIGNATURE_FLAG) {
    EVP_PKEY* pub = X509_get0_pubkey(impl(issuer)->x509);
    if (pub && X509_verify(sub->x509, pub) == 1) *flags &= ~CERT_STORE_SIGNATURE_FLAG;
    ERR_clear_error();
  }
  if (*flags & CERT_STORE_TIME_VALIDITY_FLAG) {
    // The dates checked are those of the subject, not of the issuer. The comparison returns 0 on
    // error, which satisfies neither test and leaves the bit set.
    if (X509_cmp_current_time(X509_get0_notBefore(sub->x509)) < 0 &&
        X509_cmp_current_time(X509_get0_notAfter(sub->x509)) > 0)
      *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  }
  return issuer;
}

bool get_certificate_chain(void* chain_engine, const CertContext* cert, const FILETIME* time,
                           Store* additional, const ChainPara* para, DWORD flags,
                           const ChainContext** chain) {
  (void)chain_engine;
  (void)flags;
  if (!cert || !chain) {
    set_last_error(E_INVALIDARG);
    return false;
  }
  *chain = nullptr;
  X509_STORE* trusted = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The name is a known one, so this returns a store even when its directory is missing; there are
  // then simply no trusted roots.
  Store* roots = open_system_store("ROOT");
  {
    // The block ends the lock before the contexts are handed out below, since
    // duplicate_certificate_context takes it again.
    std::lock_guard<std::mutex> lock(g_mu);
    for (CertImpl* c : roots->certs) X509_STORE_add_cert(trusted, c->x509);
    if (additional)
      for (CertImpl* c : additional->certs) sk_X509_push(untrusted, c->x509);  // borrowed
  }
  ERR_clear_error();  // duplicates in ROOT are not an error

  VerifyState state;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, trusted, impl(cert)->x509, untrusted);
  // The callback and its state are set after X509_STORE_CTX_init, which resets both.
  X509_STORE_CTX_set_verify_cb(ctx, collect_errors);
  X509_STORE_CTX_set_ex_data(ctx, verify_index(), &state);
  if (time) {
    // The reverse of filetime_of: 116444736010000000 becomes Unix second 1.
    std::int64_t secs = (static_cast<std::int64_t>(*time) - static_cast<std::int64_t>(kUnixEpochAsFiletime)) / 10000000LL;
    X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(secs));
  }
  X509_verify_cert(ctx);
  ERR_clear_error();
  // This stack holds references of its own and is freed below; make_impl takes further ones for
  // the elements that remain.
  STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(ctx);

  auto* out = new ChainImpl;
  int n = built ? sk_X509_num(built) : 0;
  if (n == 0) {
    // With no chain built, the result still has one element, so consumers find the end certificate
    // at index 0.
    out->elements.push_back({duplicate_certificate_context(cert), CERT_TRUST_IS_PARTIAL_CHAIN});
  }
  for (int i = 0; i < n; ++i) {
    X509* x = sk_X509_value(built, i);
    const CertContext* c = nullptr;
    if (i == 0) {
      // The end certificate is the caller's own context, with its store and any private key. The
      // elements above it are new contexts without store or key, so they do not depend on the ROOT
      // store closed below.
      c = duplicate_certificate_context(cert);
    } else {
      CertImpl* ci = make_impl(x, nullptr);
      std::lock_guard<std::mutex> lock(g_mu);
      c = hand_out_locked(ci);
    }
    DWORD bits = static_cast<size_t>(i) < state.bits.size() ? state.bits[static_cast<size_t>(i)] : 0;
    // The usage test applies to each element, not just the end certificate; one without an
    // extended key usage passes.
    if (para && !usage_allowed(x, para->requested_usage)) bits |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    out->elements.push_back({c, bits});
  }
  // An error found above the built chain (no issuer of its top) belongs to the top.
  for (size_t d = static_cast<size_t>(std::max(n, 1)); d < state.bits.size(); ++d)
    out->elements.back().error_status |= state.bits[d];
  DWORD all = 0;
  for (const ChainElement& e : out->elements) all |= e.error_status;
  out->pub.error_status = all;
  out->pub.count = static_cast<DWORD>(out->elements.size());
  // Set only once the vector is complete, because adding an element could move its storage.
  out->pub.elements = out->elements.data();

  sk_X509_pop_free(built, X509_free);
  X509_STORE_CTX_free(ctx);
  // Frees the stack alone: the certificates in it belong to the additional store, which the caller
  // must keep open during the call.
  sk_X509_free(untrusted);
  X509_STORE_free(trusted);
  close_store(roots, 0);
  *chain = &out->pub;
  return true;
}

void free_certificate_chain(const ChainContext* chain) {
  if (!chain) return;
  auto* c = reinterpret_cast<ChainImpl*>(const_cast<ChainContext*>(chain));
  // Releases the reference each element holds; a caller wanting to keep a certificate must
  // duplicate it before this.
  for (const ChainElement& e : c->elements) free_certificate_context(e.cert);
  delete c;
}

// The return value only says whether the arguments could be judged. A chain that fails the policy
// still returns true, with the reason in status->error.
bool verify_certificate_chain_policy(DWORD policy, const ChainContext* chain,
                                     const PolicyPara* para, PolicyStatus* status) {
  if (!chain || !status || (policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE)) {
    set_last_error(E_INVALIDARG);
    return false;
  }
  const SslExtraPolicyPara* ssl =
      (policy == CERT_CHAIN_POLICY_SSL && para) ? static_cast<const SslExtraPolicyPara*>(para->extra) : nullptr;
  // Stays 0 for the base policy, so the ignore flags have an effect only with SSL parameters.
  DWORD checks = ssl ? ssl->checks : 0;
  *status = PolicyStatus{};
  status->chain_index = 0;

  struct Rule {
    DWORD bit;
    DWORD error;
    DWORD ignore;
  };
  // The order is the priority. An ignore value of 0 marks an error that no flag can waive.
  const Rule rules[] = {
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, 0},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS, 0},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, SECURITY_FLAG_IGNORE_WRONG_USAGE},
  };
  // Rules form the outer loop, so a higher-ranked error anywhere beats a lower one on the end
  // certificate. With element 0 expired and element 1 an untrusted root, the result is
  // CERT_E_UNTRUSTEDROOT at 1; with SECURITY_FLAG_IGNORE_UNKNOWN_CA it is CERT_E_EXPIRED at 0.
  for (const Rule& r : rules) {
    if (r.ignore && (checks & r.ignore)) continue;
    if (policy == CERT_CHAIN_POLICY_BASE && r.bit == CERT_TRUST_IS_NOT_VALID_FOR_USAGE) continue;
    for (DWORD i = 0; i < chain->count; ++i) {
      if (chain->elements[i].error_status & r.bit) {
        status->error = r.error;
        status->element_index = static_cast<int>(i);
        return true;
      }
    }
  }
  // Reached only when no chain rule applied, so a name mismatch never hides a chain error. A null
  // or empty server name skips the check.
  if (ssl && ssl->auth_type == AUTHTYPE_SERVER && ssl->server_name && *ssl->server_name &&
      !(checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) && chain->count > 0) {
    std::string name = utf8_of(ssl->server_name);
    X509* leaf = impl(chain->elements[0].cert)->x509;
    unsigned char addr[16];
    // addr only serves to recognise an address, and 16 bytes hold either family. Addresses are
    // matched against the certificate's IP entries instead of its host names.
    bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    int ok = is_ip ? X509_check_ip_asc(leaf, name.c_str(), 0) : X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr);
    // 1 means a match; 0 and the negative error results both count as a mismatch.
    if (ok != 1) {
      status->error = CERT_E_CN_NO_MATCH;
      status->element_index = 0;
    }
  }
  return true;
}

}  // namespace plat::cert
