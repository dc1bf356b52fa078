// Authenticode over OpenSSL: the cabinet's signature area, its digest, the
// PKCS #7 signer, the RFC 3161 time stamp and the chain to the ROOT store.
#include "platform/wintrust/wintrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/base/bytes.h"
#include "platform/base/fd.h"
#include "platform/cert/cert_x509.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"

namespace plat::wintrust {

namespace {

constexpr std::uint16_t kFlagPrev = 0x0001;
constexpr std::uint16_t kFlagNext = 0x0002;
constexpr std::uint16_t kFlagReserve = 0x0004;
constexpr std::size_t kHeader = 36;  // fixed header without the reserve fields
// The 36 fixed bytes, 4 for the reserve sizes and the 20-byte reserved area; the neighbour names
// or the folders start at 60.
constexpr std::size_t kSignedHeader = 60;

constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161Stamp = "1.3.6.1.4.1.311.3.3.1";

// Signer infos, certificates and content reached through a P7Ptr are borrowed from it, so it must
// outlive them.
struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;

// Where the signature lies in a signed cabinet.
struct SigArea {
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
};

LONG find_signature(std::span<const std::uint8_t> img, SigArea* area) {
  if (img.size() < kHeader || std::memcmp(img.data(), "MSCF", 4) != 0) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  const std::uint16_t flags = bytes::le16(img.data() + 30);
  if (!(flags & kFlagReserve)) return TRUST_E_NOSIGNATURE;
  if (img.size() < kSignedHeader) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (bytes::le16(img.data() + 36) != 20 || bytes::le32(img.data() + 40) != 0x00100000) return TRUST_E_NOSIGNATURE;
  area->pos = bytes::le32(img.data() + 44);
  area->len = bytes::le32(img.data() + 48);
  // pos is tested against the size before the subtraction, which would otherwise wrap; adding pos
  // and len in 32 bits could wrap too. With 10000 bytes and pos 8000, len must be 2000.
  if (area->len == 0 || area->pos < kSignedHeader || area->pos > img.size() ||
      img.size() - area->pos != area->len)
    return TRUST_E_NOSIGNATURE;
  return 0;
}

// The Authenticode digest of a signed cabinet: every byte before the
// signature except the reserved word at 4, the set number, the reserve sizes
// and the signature's place in the reserved area.
bool cabinet_digest(std::span<const std::uint8_t> img, const SigArea& area, const EVP_MD* md,
                    std::vector<std::uint8_t>* out) {
  const std::uint8_t* d = img.data();
  // area must come from find_signature, which ensures that end is at least 60 and within img; the
  // fixed offsets below and the subtraction end - i depend on it.
  const std::size_t end = area.pos;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return false;
  auto put = [&](std::size_t off, std::size_t n) { EVP_DigestUpdate(ctx.get(), d + off, n); };
  // Besides the word at 4, these three ranges leave out bytes 34 to 55. That span holds the
  // signature's offset and length, which are not settled until the signature exists. The order of
  // the calls is part of the digest.
  put(0, 4);
  put(8, 26);  // cabinet size, reserved, file offset, reserved, version, counts, flags, set id
  put(56, 4);
  const std::uint16_t flags = bytes::le16(d + 30);
  std::size_t i = kSignedHeader;
  // Each neighbouring cabinet brings two NUL-terminated strings, its file name and its disk name,
  // so there are 0, 2 or 4. They are digested with their NULs.
  int names = ((flags & kFlagPrev) ? 2 : 0) + ((flags & kFlagNext) ? 2 : 0);
  for (int n = 0; n < names; ++n) {
    std::size_t start = i;
    while (i < end && d[i] != 0) ++i;
    if (i >= end) return false;
    ++i;
    put(start, i - start);
  }
  const std::uint32_t files_at = bytes::le32(d + 16);
  const std::size_t folder_bytes = static_cast<std::size_t>(bytes::le16(d + 26)) * 8;
  // Folder entries are 8 bytes each and must end where the file entries start: without names, one
  // folder requires an offset of 68. The first test keeps the table in front of the signature.
  if (folder_bytes > end - i || i + folder_bytes != files_at) return false;
  put(i, end - i);  // the folders, the file entries and the data blocks
  unsigned int len = 0;
  out->resize(EVP_MAX_MD_SIZE);
  if (!EVP_DigestFinal_ex(ctx.get(), out->data(), &len)) return false;
  out->resize(len);
  return true;
}

P7Ptr parse_signature(std::span<const std::uint8_t> img, const SigArea& area) {
  // d2i_PKCS7 moves the pointer it is given, hence the local copy. Clearing the error queue keeps
  // a failed parse from showing up in later OpenSSL calls on this thread.
  const unsigned char* p = img.data() + area.pos;
  P7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(area.len)));
  ERR_clear_error();
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents) return nullptr;
  return p7;
}

// One TLV of DER; false when it does not fit.
struct Tlv {
  int tag = 0;
  int cls = 0;
  const unsigned char* value = nullptr;
  long len = 0;
  const unsigned char* next = nullptr;
};
bool read_tlv(const unsigned char* p, long avail, Tlv* t) {
  const unsigned char* q = p;
  int tag = 0, cls = 0;
  long len = 0;
  // Moves q past the tag and length to the value. Bit 0x80 is also set when the value would run
  // past avail, so on success next stays within the buffer.
  int r = ASN1_get_object(&q, &len, &tag, &cls, avail);
  if (r & 0x80 || r == 0x21) {  // error, or indefinite length
    ERR_clear_error();
    return false;
  }
  t->tag = tag;
  t->cls = cls;
  t->value = q;
  t->len = len;
  t->next = q + len;
  return true;
}

// The indirect content's DER (the SEQUENCE whole) and, inside it, the
// digest algorithm and the digest it carries.
struct Indirect {
  const unsigned char* der = nullptr;
  long der_len = 0;
  const EVP_MD* md = nullptr;
  std::vector<std::uint8_t> digest;
};

// Walks SEQUENCE { data, SEQUENCE { algorithm, digest } } by hand. Every read is limited by the
// end of its enclosing value, so an inner length cannot reach beyond its parent. On failure some
// fields of out may already be set, and out->der is borrowed from p7.
bool read_indirect(PKCS7* p7, Indirect* out) {
  PKCS7* c = p7->d.sign->contents;
  ASN1_OBJECT* want = OBJ_txt2obj(kSpcIndirectData, 1);
  bool type_ok = want && c->type && OBJ_cmp(c->type, want) == 0;
  ASN1_OBJECT_free(want);
  if (!type_ok || !c->d.other || c->d.other->type != V_ASN1_SEQUENCE) return false;
  ASN1_STRING* s = c->d.other->value.sequence;
  out->der = s->data;
  out->der_len = s->length;
  Tlv outer, data, md_info, alg, alg_oid, dig;
  if (!read_tlv(s->data, s->length, &outer) || outer.tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* end = outer.value + outer.len;
  if (!read_tlv(outer.value, end - outer.value, &data) || data.tag != V_ASN1_SEQUENCE) return false;
  if (!read_tlv(data.next, end - data.next, &md_info) || md_info.tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* mend = md_info.value + md_info.len;
  if (!read_tlv(md_info.value, mend - md_info.value, &alg) || alg.tag != V_ASN1_SEQUENCE) return false;
  if (!read_tlv(alg.value, alg.len, &alg_oid) || alg_oid.tag != V_ASN1_OBJECT) return false;
  if (!read_tlv(alg.next, mend - alg.next, &dig) || dig.tag != V_ASN1_OCTET_STRING) return false;
  const unsigned char* op = alg.value;
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &op, alg_oid.next - alg.value);
  if (!oid) {
    ERR_clear_error();
    return false;
  }
  out->md = EVP_get_digestbyobj(oid);
  ASN1_OBJECT_free(oid);
  if (!out->md) return false;
  const int nid = EVP_MD_type(out->md);
  if (nid != NID_sha1 && nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) return false;
  out->digest.assign(dig.value, dig.value + dig.len);
  return true;
}

// Several signers are refused, so the callers never have to choose which one the answer is about.
PKCS7_SIGNER_INFO* only_signer(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7);
  if (!sis || sk_PKCS7_SIGNER_INFO_num(sis) != 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(sis, 0);
}

// The certificate belongs to p7 and must not be freed by the caller. A null si is accepted, so the
// result of only_signer can be passed straight in.
X509* signer_cert(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  if (!si || !si->issuer_and_serial || !p7->d.sign->cert) return nullptr;
  return X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

// The signer's signature: its messageDigest attribute is the digest of the
// signed content, and its signature covers the DER of its attributes.
bool signer_signed(PKCS7_SIGNER_INFO* si, X509* signer, const unsigned char* content, std::size_t len) {
  // The proof takes two steps: the content's digest must equal the messageDigest attribute, and
  // the signature must verify over the attributes. The second alone would say nothing about the
  // content. A signature made directly over the content, without attributes, is refused.
  if (!si->auth_attr || sk_X509_ATTRIBUTE_num(si->auth_attr) == 0 || !si->digest_alg || !si->enc_digest) return false;
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  ASN1_OCTET_STRING* want = PKCS7_digest_from_attributes(si->auth_attr);
  if (!md || !want) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!EVP_Digest(content, len, digest, &dlen, md, nullptr) || static_cast<int>(dlen) != want->length ||
      std::memcmp(digest, want->data, dlen) != 0)
    return false;
  unsigned char* attrs = nullptr;
  // In the message the attributes carry a context tag, but they are signed as a SET.
  // PKCS7_ATTR_VERIFY writes the SET tag and keeps the received order, since sorting could change
  // the signed bytes.
  int alen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  EVP_PKEY* key = X509_get0_pubkey(signer);
  bool ok = false;
  if (alen > 0 && key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), si->enc_digest->data, static_cast<size_t>(si->enc_digest->length), attrs,
                          static_cast<size_t>(alen)) == 1;
  }
  OPENSSL_free(attrs);
  ERR_clear_error();
  return ok;
}

// The ROOT store of platform/cert as an OpenSSL store.
X509_STORE* root_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  cert::Store* roots = cert::open_system_store("ROOT");
  if (!roots) return store;
  const cert::CertContext* c = nullptr;
  // X509_STORE_add_cert takes its own reference, so the certificates stay valid in store after
  // close_store. The caller owns the store returned.
  while ((c = cert::enum_certificates_in_store(roots, c)) != nullptr)
    if (X509* x = cert::context_x509(c)) X509_STORE_add_cert(store, x);
  cert::close_store(roots, 0);
  ERR_clear_error();
  return store;
}

// The time of a valid RFC 3161 stamp on the signer's signature.
bool stamped_time(PKCS7_SIGNER_INFO* si, std::time_t* when) {
  ASN1_OBJECT* want = OBJ_txt2obj(kRfc3161Stamp, 1);
  if (!want) return false;
  X509_ATTRIBUTE* attr = nullptr;
  // There is no break, so when the attribute occurs more than once the last one is used.
  for (int i = 0; si->unauth_attr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), want) == 0) attr = a;
  }
  ASN1_OBJECT_free(want);
  if (!attr) return false;
  ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!v || v->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* p = v->value.sequence->data;
  P7Ptr token(d2i_PKCS7(nullptr, &p, v->value.sequence->length));
  bool ok = false;
  TS_TST_INFO* info = token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr;
  TS_VERIFY_CTX* vctx = TS_VERIFY_CTX_new();
  if (info && vctx) {
    // The token names its own hash, which may differ from the signer's. The imprint is recomputed
    // from this signer's signature value, so a token made for another signature does not match.
    const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info))->algorithm);
    unsigned int len = 0;
    auto* imprint = static_cast<unsigned char*>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
    if (md && imprint &&
        EVP_Digest(si->enc_digest->data, static_cast<size_t>(si->enc_digest->length), imprint, &len, md, nullptr)) {
      TS_VERIFY_CTX_set_flags(vctx, TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
      TS_VERIFY_CTX_set_imprint(vctx, imprint, len);
      // vctx now owns the buffer, and clearing the pointer keeps the OPENSSL_free below from
      // freeing it a second time. The store passed next is handed over likewise.
      imprint = nullptr;
      TS_VERIFY_CTX_set_store(vctx, root_store());
      if (TS_RESP_verify_token(vctx, token.get()) == 1) {
        struct tm tm {};
        // *when is written only after every check has passed, so the caller's default survives a
        // failure. The tm is in UTC, which timegm expects and mktime does not.
        if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &tm) == 1) {
          *when = timegm(&tm);
          ok = true;
        }
      }
    }
    OPENSSL_free(imprint);
  }
  TS_VERIFY_CTX_free(vctx);
  TS_TST_INFO_free(info);
  ERR_clear_error();
  return ok;
}

LONG check_chain(PKCS7* p7, X509* signer, std::time_t when) {
  X509_STORE* store = root_store();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  LONG rc = CERT_E_UNTRUSTEDROOT;
  // The certificates in the signature serve only as intermediates for building the chain; the
  // trust comes from root_store. If the setup fails, rc keeps CERT_E_UNTRUSTEDROOT.
  if (store && ctx && X509_STORE_CTX_init(ctx, store, signer, p7->d.sign->cert) == 1) {
    // Validity is judged at when and not at the present, so a stamped signature still passes after
    // its certificate has expired, if that was valid at the stamped time.
    X509_STORE_CTX_set_time(ctx, 0, when);
    if (X509_verify_cert(ctx) == 1) {
      rc = 0;
    } else {
      switch (X509_STORE_CTX_get_error(ctx)) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: rc = CERT_E_EXPIRED; break;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE: rc = TRUST_E_CERT_SIGNATURE; break;
        default: rc = CERT_E_UNTRUSTEDROOT; break;
      }
    }
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return rc;
}

// Code signing: an extended key usage, when present, must name it; a CA
// certificate never signs code.
bool usage_ok(X509* signer) {
  if (X509_check_ca(signer) != 0) return false;
  const std::uint32_t ext = X509_get_extension_flags(signer);
  // A certificate listing only anyExtendedKeyUsage fails, because that sets a different bit.
  if (ext & EXFLAG_XKUSAGE) return (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
  return true;
}

}  // namespace

DWORD read_file_image(const char* windows_path, std::vector<std::uint8_t>* out) {
  out->clear();
  std::string host;
  DWORD rc = map_path(windows_path ? windows_path : "", &host);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return win32_from_errno(errno);
  struct stat st;
  // Asked of the descriptor and not of the path, so type and size belong to the file that is then
  // read, even if the path is pointed elsewhere meanwhile.
  if (fstat(fd.get(), &st) != 0) return win32_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImage) return ERROR_FILE_TOO_LARGE;
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return less than asked or be interrupted. If the file shrinks, a return of 0 ends the
  // loop and the buffer is cut to what arrived; bytes added after fstat are not read.
  while (got < out->size()) {
    ssize_t n = ::read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win32_from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return ERROR_SUCCESS;
}

// The checks link the cabinet's bytes to a root: the bytes to the digest in the signed content,
// that content to the signer's attributes, those to the signer's key, and its certificate to the
// ROOT store. Dropping one breaks the link, and their order decides which code is returned when
// several would fail.
LONG verify_image(std::span<const std::uint8_t> image) {
  SigArea area;
  if (LONG rc = find_signature(image, &area)) return rc;
  P7Ptr p7 = parse_signature(image, area);
  if (!p7) return TRUST_E_NOSIGNATURE;
  Indirect ind;
  if (!read_indirect(p7.get(), &ind)) return TRUST_E_NOSIGNATURE;
  std::vector<std::uint8_t> digest;
  if (!cabinet_digest(image, area, ind.md, &digest) || digest != ind.digest) return TRUST_E_BAD_DIGEST;
  PKCS7_SIGNER_INFO* si = only_signer(p7.get());
  if (!si) return TRUST_E_NOSIGNATURE;
  X509* signer = signer_cert(p7.get(), si);
  if (!signer) return TRUST_E_NO_SIGNER_CERT;

  // The signer signed the indirect content's value (without its tag and
  // length) through its signed attributes.
  Tlv outer;
  if (!read_tlv(ind.der, ind.der_len, &outer)) return TRUST_E_NOSIGNATURE;
  if (!signer_signed(si, signer, outer.value, static_cast<std::size_t>(outer.len))) return TRUST_E_BAD_DIGEST;

  std::time_t when = std::time(nullptr);
  // A false result is not an error here: when then keeps the current time.
  stamped_time(si, &when);
  if (LONG rc = check_chain(p7.get(), signer, when)) return rc;
  if (!usage_ok(signer)) return CERT_E_WRONG_USAGE;
  return 0;
}

// A read failure, a missing file included, is answered with this one code; a caller that needs the
// cause must use read_file_image itself.
LONG verify_file(const char* windows_path) {
  std::vector<std::uint8_t> image;
  if (read_file_image(windows_path, &image) != ERROR_SUCCESS) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  return verify_image(image);
}

// Only reads the certificate: no digest, signature or chain is checked here. Before its name is
// taken as proof of origin, verify_image must have returned 0 for the same bytes.
const cert::CertContext* embedded_signer_certificate(std::span<const std::uint8_t> image) {
  SigArea area;
  P7Ptr p7;
  if (find_signature(image, &area) != 0 || !(p7 = parse_signature(image, area))) {
    set_last_error(CRYPT_E_NO_MATCH);
    return nullptr;
  }
  // With no signer or several, only_signer gives null, so those cases end in CRYPT_E_NOT_FOUND
  // too.
  X509* signer = signer_cert(p7.get(), only_signer(p7.get()));
  if (!signer) {
    set_last_error(cert::CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(signer, &der);
  const cert::CertContext* c =
      len > 0 ? cert::create_certificate_context(cert::X509_ASN_ENCODING | cert::PKCS_7_ASN_ENCODING, der,
                                                 static_cast<DWORD>(len))
              : nullptr;
  OPENSSL_free(der);
  return c;
}

}  // namespace plat::wintrust
