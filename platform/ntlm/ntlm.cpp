/*
 * Runs the client side of an NTLMv2 logon behind an SSPI-style function table.
 * acquire_credentials_handle turns a password, given by the caller or looked up in a root-owned
 * file, into an NT hash. initialize_security_context is then called twice: without a context it
 * writes the NEGOTIATE message, and with the server's challenge it writes the AUTHENTICATE
 * message. Credentials and contexts live in two handle tables, and a context has its own copy of
 * the hash, so its credential may be freed between the calls. Secrets are wiped when their holders
 * are destroyed.
 */
#include "platform/ntlm/ntlm.h"

#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/fd.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include "platform/base/bytes.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/tls/sec_handles.h"

namespace plat::ntlm {

namespace {

constexpr std::uintptr_t kCredTag = 0x4e435244;  // "NCRD"
constexpr std::uintptr_t kCtxtTag = 0x4e435458;  // "NCTX"
// The flags offered to the server. authenticate_message masks the server's flags with them, so a
// feature left out here cannot be switched on by the challenge.
constexpr std::uint32_t kOurFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET |
                                    NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
                                    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
                                    NTLMSSP_NEGOTIATE_56;
constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvTimestamp = 7;

// A secret byte string that wipes itself.
struct Secret {
  std::vector<unsigned char> bytes;
  Secret() = default;
  // Copying is disabled so that no second copy of the bytes arises by accident.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  void wipe() {
    // Must come before clear(), which only resets the length. Unlike memset, explicit_bzero is not
    // optimised away.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
  }
};

struct Credential {
  std::string user;
  std::string domain;
  // Only the hash is kept; the password itself is not stored.
  unsigned char nt_hash[16];
  ~Credential() { explicit_bzero(nt_hash, sizeof nt_hash); }
};

struct Context {
  std::string user;
  std::string domain;
  unsigned char nt_hash[16];
  // Set once the AUTHENTICATE message is written. The hash is zeroed at that point, so the context
  // cannot answer another challenge.
  bool done = false;
  ~Context() { explicit_bzero(nt_hash, sizeof nt_hash); }
};

// Objects go into these tables through release() and come out through take(), whose caller deletes
// them; find only lends a pointer.
tls::SecHandleTable<Credential> g_creds(kCredTag);
tls::SecHandleTable<Context> g_ctxs(kCtxtTag);

Credential* find_cred(const CredHandle* h) { return g_creds.find(h); }

Context* find_ctx(const CtxtHandle* h) { return g_ctxs.find(h); }

// ---- Text ------------------------------------------------------------------

locale_t utf8_locale() {
  // Created once and used only through towupper_l, so the process's own locale is not changed. If
  // C.UTF-8 is not installed, the "C" locale takes its place.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// The code points of UTF-8 text; a byte that does not start a valid sequence
// counts as the Latin-1 character of its value.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte announces, or -1 for a byte that cannot lead
    // a sequence.
    int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    // n must be tested first, since -1 would turn into a huge unsigned number in the sum. The
    // second part catches a sequence cut off by the end of the text.
    bool ok = n >= 0 && i + n < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      // For C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29 gives U+00E9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Surrogate values are refused because append_utf16 would write them out as unpaired halves.
    if (ok && (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(c);
      // Only one byte is consumed, so those after it are examined again as possible starts of a
      // sequence.
      ++i;
    } else {
      out.push_back(cp);
      i += n + 1;
    }
  }
  return out;
}

// UTF-16LE of the text, upper-cased when asked (the simple case mapping).
void append_utf16(std::vector<unsigned char>* out, std::string_view s, bool upper) {
  for (char32_t cp : code_points(s)) {
    if (upper) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
    auto put = [out](unsigned u) {
      unsigned char unit[2];
      plat::bytes::put_le16(unit, static_cast<std::uint16_t>(u));
      out->insert(out->end(), unit, unit + 2);
    };
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten bits DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(static_cast<unsigned>(cp));
    }
  }
}

// MD4 lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own, so the rest of the process (TLS above all) keeps the
// default context and its algorithms. Null when the provider is missing.
EVP_MD* md4_digest() {
  // The outcome is kept for the life of the process, including a null one: a provider that could
  // not be loaded is not tried again.
  static EVP_MD* const md = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return static_cast<EVP_MD*>(nullptr);
    if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) {
      OSSL_LIB_CTX_free(ctx);
      return static_cast<EVP_MD*>(nullptr);
    }
    // The library context has to outlive the digest fetched from it, so it is freed only on the
    // failure path above.
    return EVP_MD_fetch(ctx, "MD4", nullptr);
  }();
  return md;
}

// The NT hash: MD4 of the password's UTF-16LE. False when MD4 is not available.
bool nt_hash_of(std::string_view password, unsigned char out[16]) {
  // The UTF-16 form is as secret as the password, so it is held in a Secret and wiped on return.
  // An empty password is accepted and hashes zero bytes.
  Secret utf16;
  append_utf16(&utf16.bytes, password, false);
  EVP_MD* md = md4_digest();
  unsigned int n = 0;
  return md && EVP_Digest(utf16.bytes.data(), utf16.bytes.size(), out, &n, md, nullptr) == 1 && n == 16;
}

// ---- Messages --------------------------------------------------------------

// Appends a payload field and fills its {length, max length, offset} record.
void add_field(std::vector<unsigned char>& m, size_t record, const unsigned char* data, size_t len) {
  plat::bytes::put_le16(&m[record], static_cast<std::uint16_t>(len));
  plat::bytes::put_le16(&m[record + 2], static_cast<std::uint16_t>(len));
  // The offset is the message size before the data is appended, so the record has to be filled
  // before the insert.
  plat::bytes::put_le32(&m[record + 4], static_cast<std::uint32_t>(m.size()));
  m.insert(m.end(), data, data + len);
}

// The message is always the same 32 bytes: signature at 0, type 1 at 8, flags at 12, and two empty
// field records at 16 and 24.
std::vector<unsigned char> negotiate_message() {
  std::vector<unsigned char> m(32, 0);
  std::memcpy(m.data(), kSignature, 8);
  plat::bytes::put_le32(&m[8], 1);
  plat::bytes::put_le32(&m[12], kOurFlags);
  // Domain and workstation fields stay empty (offset at the end).
  plat::bytes::put_le32(&m[20], 32);
  plat::bytes::put_le32(&m[28], 32);
  return m;
}

struct Challenge {
  std::uint32_t flags = 0;
  unsigned char server_challenge[8];
  // After a successful parse this holds at least the four-byte end marker, so the response always
  // contains a terminated list.
  std::vector<unsigned char> target_info;
  bool has_timestamp = false;
  // Meaningful only when has_timestamp is true.
  unsigned char timestamp[8];
};

// A payload field of a received message, checked against its bounds.
bool field(const unsigned char* msg, size_t len, size_t record, const unsigned char** data, size_t* flen) {
  if (record + 8 > len) return false;
  size_t l = plat::bytes::le16(msg + record);
  size_t off = plat::bytes::le32(msg + record + 4);
  // The offset of an empty field is not looked at, so any value there is accepted.
  if (l == 0) {
    *data = nullptr;
    *flen = 0;
    return true;
  }
  // off is compared with len first, so the subtraction cannot wrap around.
  if (off > len || l > len - off) return false;
  *data = msg + off;
  *flen = l;
  return true;
}

bool parse_challenge(const unsigned char* msg, size_t len, Challenge* out) {
  // 32 bytes are enough to cover the flags at 20 and the server challenge at 24 to 31. The target
  // information record at 40 to 47 is read only when the message has at least 48.
  if (len < 32 || std::memcmp(msg, kSignature, 8) != 0 || plat::bytes::le32(msg + 8) != 2) return false;
  out->flags = plat::bytes::le32(msg + 20);
  std::memcpy(out->server_challenge, msg + 24, 8);
  // The target name is not used (some servers fill its offset with
  // garbage); only the target information goes into the response.
  if ((out->flags & NTLMSSP_NEGOTIATE_TARGET_INFO) && len >= 48) {
    const unsigned char* info;
    size_t info_len;
    if (!field(msg, len, 40, &info, &info_len)) return false;
    // The attribute list must be whole and end with MsvAvEOL.
    size_t at = 0;
    bool eol = false;
    // Walks pairs of a two-byte id, a two-byte length and a value. A timestamp takes 12 bytes, so
    // with the end marker right after it `at` goes from 0 to 12 and info_len ends as 16.
    while (at + 4 <= info_len) {
      std::uint16_t id = plat::bytes::le16(info + at);
      size_t l = plat::bytes::le16(info + at + 2);
      if (at + 4 + l > info_len) return false;
      if (id == kAvEol) {
        eol = true;
        // Whatever follows the end marker is cut off and does not reach the response.
        info_len = at + 4;
        break;
      }
      // A timestamp of another length is passed over like any other attribute, and the local clock
      // is used instead.
      if (id == kAvTimestamp && l == 8) {
        out->has_timestamp = true;
        std::memcpy(out->timestamp, info + at + 4, 8);
      }
      at += 4 + l;
    }
    // Reached without a marker when the pairs run out or fewer than four bytes are left over.
    if (info_len && !eol) return false;
    if (info_len) out->target_info.assign(info, info + info_len);
  }
  if (out->target_info.empty()) out->target_info.assign(4, 0);  // MsvAvEOL alone
  return true;
}

// Gives the host name up to its first dot, in capitals and cut to the 15 characters of a NetBIOS
// name: "build-server-07.lan" becomes "BUILD-SERVER-07". On failure the name is empty and the
// field is sent empty.
std::string workstation_name() {
  // Zero-filled, with the last byte kept out of the call, so a name cut short is still terminated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.substr(0, 15);
}

void filetime_now(unsigned char out[8]) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Windows file time counts 100 ns steps from 1601, which is 11644473600 seconds before the Unix
  // epoch. One second after that epoch is 116444736010000000.
  std::uint64_t t = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  plat::bytes::put_le64(out, t);
}

bool random_bytes(unsigned char* out, size_t n) {
  while (n) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop.
    ssize_t r = getrandom(out, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool hmac_md5(const std::vector<unsigned char>& data, const unsigned char* key, size_t key_len,
              unsigned char out[16]) {
  unsigned int n = 0;
  return HMAC(EVP_md5(), key, static_cast<int>(key_len), data.data(), data.size(), out, &n) && n == 16;
}

// The AUTHENTICATE message answering `ch` for the context's user: NTLMv2
// and, unless the server sent a timestamp, LMv2.
bool authenticate_message(const Context& c, const Challenge& ch, std::vector<unsigned char>* out) {
  unsigned char client_challenge[8];
  // Drawn afresh for each message, so answering the same challenge twice gives different
  // responses.
  if (!random_bytes(client_challenge, sizeof client_challenge)) return false;
  unsigned char stamp[8];
  if (ch.has_timestamp)
    std::memcpy(stamp, ch.timestamp, 8);
  else
    filetime_now(stamp);

  // ResponseKeyNT = HMAC-MD5(NT hash, UNICODE(UPPER(user) + domain)).
  unsigned char key[16];
  bool ok;
  {
    std::vector<unsigned char> who;
    // Only the user name is put in capitals: "bob" in "Corp" gives BOBCorp. The domain's letter
    // case therefore changes the key and must match what the server uses.
    append_utf16(&who, c.user, true);
    append_utf16(&who, c.domain, false);
    ok = hmac_md5(who, c.nt_hash, 16, key);
  }
  // The blob is these 8 bytes, the time, the client challenge, 4 zero bytes, the target
  // information and 4 more zero bytes. With a bare end marker as target information it is 36 bytes
  // long.
  std::vector<unsigned char> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), stamp, stamp + 8);
  blob.insert(blob.end(), client_challenge, client_challenge + 8);
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), ch.target_info.begin(), ch.target_info.end());
  blob.insert(blob.end(), 4, 0);

  // The proof covers the server challenge followed by the blob. The server repeats this
  // calculation on the blob it receives, so the bytes sent after the proof must be exactly those
  // hashed here.
  std::vector<unsigned char> data(ch.server_challenge, ch.server_challenge + 8);
  data.insert(data.end(), blob.begin(), blob.end());
  unsigned char proof[16];
  ok = ok && hmac_md5(data, key, 16, proof);
  std::vector<unsigned char> nt(proof, proof + 16);
  nt.insert(nt.end(), blob.begin(), blob.end());

  // Stays 24 zero bytes when the server sent a timestamp. Otherwise it holds 16 bytes of HMAC and
  // the 8-byte client challenge.
  std::vector<unsigned char> lm(24, 0);
  if (!ch.has_timestamp) {
    std::vector<unsigned char> d(ch.server_challenge, ch.server_challenge + 8);
    d.insert(d.end(), client_challenge, client_challenge + 8);
    ok = ok && hmac_md5(d, key, 16, lm.data());
    std::memcpy(lm.data() + 16, client_challenge, 8);
  }
  // Wiped before `ok` is tested, so that the failure path clears them too.
  explicit_bzero(key, sizeof key);
  explicit_bzero(proof, sizeof proof);
  if (!ok) return false;

  // Keeps what both sides support. The lines below then leave exactly one of the Unicode and OEM
  // flags set, matching how the names are encoded.
  std::uint32_t flags = (ch.flags & kOurFlags) | NTLMSSP_NEGOTIATE_NTLM;
  bool unicode = (ch.flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
  if (unicode)
    flags &= ~NTLMSSP_NEGOTIATE_OEM;
  else
    flags = (flags & ~NTLMSSP_NEGOTIATE_UNICODE) | NTLMSSP_NEGOTIATE_OEM;
  auto text = [unicode](const std::string& s) {
    std::vector<unsigned char> v;
    if (unicode)
      append_utf16(&v, s, false);
    else
      v.assign(s.begin(), s.end());
    return v;
  };
  std::vector<unsigned char> domain = text(c.domain), user = text(c.user), host = text(workstation_name());

  std::vector<unsigned char>& m = *out;
  // The 64-byte header comes first, and add_field appends the data in call order: the LM response
  // starts at 64 and the NT response at 88. With a 52-byte NT response the domain starts at 140.
  m.assign(64, 0);
  std::memcpy(m.data(), kSignature, 8);
  plat::bytes::put_le32(&m[8], 3);
  add_field(m, 12, lm.data(), lm.size());
  add_field(m, 20, nt.data(), nt.size());
  add_field(m, 28, domain.data(), domain.size());
  add_field(m, 36, user.data(), user.size());
  add_field(m, 44, host.data(), host.size());
  // The session key field is empty because no key is exchanged.
  add_field(m, 52, nullptr, 0);
  plat::bytes::put_le32(&m[60], flags);
  return true;
}

SecBuffer* token_buffer(SecBufferDesc* desc) {
  if (!desc || !desc->buffers) return nullptr;
  for (DWORD i = 0; i < desc->count; ++i)
    if (desc->buffers[i].type == SECBUFFER_TOKEN) return &desc->buffers[i];
  return nullptr;
}

// The buffer's size is its capacity on entry and the token's length on success. On an error
// neither the buffer nor its size is changed.
SECURITY_STATUS write_token(SecBufferDesc* output, const std::vector<unsigned char>& m) {
  SecBuffer* b = token_buffer(output);
  if (!b || !b->data) return SEC_E_INVALID_TOKEN;
  if (b->size < m.size() || m.size() > NTLM_MAX_TOKEN) return SEC_E_BUFFER_TOO_SMALL;
  std::memcpy(b->data, m.data(), m.size());
  b->size = static_cast<DWORD>(m.size());
  return SEC_E_OK;
}

// ---- The logged-on users' credentials ----------------------------------------

struct LogonEntry {
  std::string user, domain;
  Secret password;
};

// The identity the thread acts under comes before the process's effective user. Uid 0 is "root"
// without a lookup, and an unknown uid gives an empty name, which the caller reports as
// ERROR_NO_SUCH_USER.
std::string login_of_thread() {
  const identity::Identity* who = identity::thread_identity();
  uid_t uid = who ? who->uid : geteuid();
  if (uid == 0) return "root";
  if (who && !who->name.empty()) return who->name;
  identity::Identity id;
  if (identity::user_identity(uid, &id) != 0) return "";
  return id.name;
}

// Reads the whole file as root, checking that it is root's alone.
DWORD read_credentials_file(Secret* content) {
  std::string path = logon_credentials_path();
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO, which the file type check then rejects.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat st;
  // The checks use the open descriptor, so they concern the very file that is read. Mode 0600
  // passes, while 0640 fails on its group bit.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
    return ERROR_ACCESS_DENIED;
  unsigned char chunk[4096];
  ssize_t n;
  while ((n = read(fd.get(), chunk, sizeof chunk)) > 0) content->bytes.insert(content->bytes.end(), chunk, chunk + n);
  // The last chunk read still holds passwords.
  explicit_bzero(chunk, sizeof chunk);
  return n < 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD find_logon_entry(const std::string& login, LogonEntry* out) {
  Secret content;
  DWORD err;
  const identity::Identity* who = identity::thread_identity();
  if (who) {
    // The file is root's: the read runs as the process, as the logon
    // session's store would, and the thread acts as its user again after.
    identity::Identity saved = *who;
    if (identity::revert() != 0) return ERROR_ACCESS_DENIED;
    err = read_credentials_file(&content);
    // If the thread cannot act as its user again, the lookup fails even though the file was read.
    if (identity::impersonate(saved) != 0) return ERROR_ACCESS_DENIED;
  } else {
    err = read_credentials_file(&content);
  }
  if (err != ERROR_SUCCESS) return err;

  // A view into `content`, which is wiped on return, so the results below are copied out of it.
  std::string_view text(reinterpret_cast<const char*>(content.bytes.data()), content.bytes.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end of the text and the loop
    // stops.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto skip_blanks = [&](std::string_view& v) {
      while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    };
    // Cuts the text up to the next blank off the front of the view and returns it, so the calls
    // below work through the line from left to right.
    auto word = [&](std::string_view& v) {
      size_t i = 0;
      while (i < v.size() && !blank(v[i])) ++i;
      std::string_view w = v.substr(0, i);
      v.remove_prefix(i);
      return w;
    };
    skip_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    std::string_view name = word(line);
    // Logins are compared with letter case, and the first matching line that names an account
    // wins.
    if (name != login) continue;
    skip_blanks(line);
    std::string_view account = word(line);
    // What remains is the password, including blanks inside it and at its end. The line `alice
    // CORP\bob my pass` gives domain CORP, user bob and password "my pass".
    skip_blanks(line);
    // A line with only a login is passed over and the search goes on. An account without a
    // password is accepted with an empty one.
    if (account.empty()) continue;
    size_t slash = account.find('\\');
    if (slash == std::string_view::npos) {
      out->user.assign(account);
      out->domain.clear();
    } else {
      out->domain.assign(account.substr(0, slash));
      out->user.assign(account.substr(slash + 1));
    }
    out->password.bytes.assign(line.begin(), line.end());
    return ERROR_SUCCESS;
  }
  return ERROR_NO_SUCH_USER;
}

bool is_package(const char* package) { return package && strcasecmp(package, NTLMSP_NAME) == 0; }

}  // namespace

std::string logon_credentials_path() { return state_root() + "/ntlm_credentials"; }

SECURITY_STATUS query_security_package_info(const char* package, SecPkgInfo** info) {
  if (!info) return SEC_E_INTERNAL_ERROR;
  *info = nullptr;
  if (!is_package(package)) return SEC_E_SECPKG_NOT_FOUND;
  static const char kName[] = "NTLM";
  static const char kComment[] = "NTLM Security Package";
  // One block: the record followed by its two texts.
  size_t size = sizeof(SecPkgInfo) + sizeof kName + sizeof kComment;
  // A single allocation lets free_context_buffer release the record and its texts with one free,
  // so the two pointers must not be freed on their own.
  auto* block = static_cast<unsigned char*>(std::calloc(1, size));
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  auto* p = reinterpret_cast<SecPkgInfo*>(block);
  p->capabilities = 0x00082B37;
  p->version = 1;
  p->rpc_id = 10;
  p->max_token = NTLM_MAX_TOKEN;
  p->name = reinterpret_cast<char*>(block + sizeof(SecPkgInfo));
  std::memcpy(p->name, kName, sizeof kName);
  // sizeof counts the terminator, so the comment starts five bytes after the name.
  p->comment = p->name + sizeof kName;
  std::memcpy(p->comment, kComment, sizeof kComment);
  *info = p;
  return SEC_E_OK;
}

SECURITY_STATUS free_context_buffer(void* buffer) {
  std::free(buffer);
  return SEC_E_OK;
}

// Explicit auth_data takes precedence; without it the credentials file is searched for the
// thread's login. Only outbound use is supported. The handle is filled in last, after the hash is
// ready, so the failures above leave it untouched.
SECURITY_STATUS acquire_credentials_handle(const char*, const char* package, DWORD usage, void*,
                                           const void* auth_data, void*, void*, CredHandle* cred,
                                           TimeStamp* expiry) {
  if (!cred) return SEC_E_INTERNAL_ERROR;
  if (!is_package(package)) return SEC_E_SECPKG_NOT_FOUND;
  if (usage != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  auto c = std::make_unique<Credential>();
  if (auth_data) {
    const auto* id = static_cast<const SecWinntAuthIdentity*>(auth_data);
    if (id->Flags != SEC_WINNT_AUTH_IDENTITY_ANSI) return SEC_E_UNSUPPORTED_FUNCTION;
    if (!id->User || id->UserLength == 0) return SEC_E_NO_CREDENTIALS;
    // The lengths come from the structure, so the texts need not end with a NUL. A null domain or
    // password counts as empty.
    c->user.assign(reinterpret_cast<const char*>(id->User), id->UserLength);
    if (id->Domain) c->domain.assign(reinterpret_cast<const char*>(id->Domain), id->DomainLength);
    std::string_view pw;
    if (id->Password) pw = std::string_view(reinterpret_cast<const char*>(id->Password), id->PasswordLength);
    if (!nt_hash_of(pw, c->nt_hash)) return SEC_E_INTERNAL_ERROR;
  } else {
    LogonEntry e;
    std::string login = login_of_thread();
    DWORD err = login.empty() ? ERROR_NO_SUCH_USER : find_logon_entry(login, &e);
    if (err != ERROR_SUCCESS) {
      // SEC_E_NO_CREDENTIALS covers a missing file, a refused one and an unknown user alike; the
      // last error tells which it was.
      set_last_error(err);
      return SEC_E_NO_CREDENTIALS;
    }
    c->user = e.user;
    c->domain = e.domain;
    if (!nt_hash_of(std::string_view(reinterpret_cast<const char*>(e.password.bytes.data()), e.password.bytes.size()),
                    c->nt_hash))
      return SEC_E_INTERNAL_ERROR;
  }
  g_creds.add(c.release(), cred);
  if (expiry) *expiry = INT64_MAX;
  return SEC_E_OK;
}

// take removes the entry, so freeing the same handle again gives SEC_E_INVALID_HANDLE. Contexts
// made from the credential keep working.
SECURITY_STATUS free_credentials_handle(CredHandle* cred) {
  Credential* c = g_creds.take(cred);
  if (!c) return SEC_E_INVALID_HANDLE;
  delete c;
  return SEC_E_OK;
}

SECURITY_STATUS initialize_security_context(CredHandle* cred, CtxtHandle* ctx, const char*, DWORD, DWORD, DWORD,
                                            SecBufferDesc* input, DWORD, CtxtHandle* new_ctx,
                                            SecBufferDesc* output, DWORD* attrs, TimeStamp* expiry) {
  if (attrs) *attrs = 0;
  if (expiry) *expiry = INT64_MAX;
  if (!ctx) {
    Credential* c = find_cred(cred);
    if (!c || !new_ctx) return SEC_E_INVALID_HANDLE;
    std::vector<unsigned char> m = negotiate_message();
    // Written before the context is made, so a missing or small output buffer leaves no context
    // behind.
    SECURITY_STATUS st = write_token(output, m);
    if (st != SEC_E_OK) return st;
    auto x = std::make_unique<Context>();
    x->user = c->user;
    x->domain = c->domain;
    std::memcpy(x->nt_hash, c->nt_hash, 16);
    g_ctxs.add(x.release(), new_ctx);
    return SEC_I_CONTINUE_NEEDED;
  }
  Context* x = find_ctx(ctx);
  if (!x) return SEC_E_INVALID_HANDLE;
  // The exchange has one challenge and one answer, and the hash needed for another answer is
  // already gone.
  if (x->done) return SEC_E_OUT_OF_SEQUENCE;
  SecBuffer* in = token_buffer(input);
  if (!in || !in->data) return SEC_E_INVALID_TOKEN;
  Challenge ch;
  if (!parse_challenge(static_cast<const unsigned char*>(in->data), in->size, &ch)) return SEC_E_INVALID_TOKEN;
  std::vector<unsigned char> m;
  if (!authenticate_message(*x, ch, &m)) return SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS st = write_token(output, m);
  // `done` is still false here, so the caller may repeat the call with the same challenge and a
  // larger buffer.
  if (st != SEC_E_OK) return st;
  x->done = true;
  explicit_bzero(x->nt_hash, sizeof x->nt_hash);
  // This copies the handle and not the context: both handles name the same object, which is to be
  // deleted once.
  if (new_ctx && new_ctx != ctx) *new_ctx = *ctx;
  return SEC_E_OK;
}

// The AUTHENTICATE message is complete when it is written, so only the handle is checked.
SECURITY_STATUS complete_auth_token(CtxtHandle* ctx, SecBufferDesc*) {
  return find_ctx(ctx) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// Works at any stage; if the exchange was broken off, the destructor wipes the hash that is still
// there.
SECURITY_STATUS delete_security_context(CtxtHandle* ctx) {
  Context* x = g_ctxs.take(ctx);
  if (!x) return SEC_E_INVALID_HANDLE;
  delete x;
  return SEC_E_OK;
}

const SecurityFunctionTable* security_interface() {
  // The entries are matched to the table's fields by position, so their order must follow its
  // declaration. The table lives as long as the process and is not for the caller to free.
  static const SecurityFunctionTable table = {
      &acquire_credentials_handle, &free_credentials_handle, &initialize_security_context, &complete_auth_token,
      &delete_security_context,    &query_security_package_info, &free_context_buffer,
  };
  return &table;
}

}  // namespace plat::ntlm
