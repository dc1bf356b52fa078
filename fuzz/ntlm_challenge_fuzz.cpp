// The NTLM package takes any bytes as a server's CHALLENGE: it answers with
// an AUTHENTICATE that fits the token limit, or refuses the token.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ntlm/ntlm.h"

namespace pn = plat::ntlm;

// Runs both client legs of the handshake in one call: the first, given no input, creates the
// context, and the second feeds the fuzzer's bytes to that context as the server's reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > pn::NTLM_MAX_TOKEN) return 0;
  static const unsigned char user[] = "user";
  static const unsigned char domain[] = "DOMAIN";
  static const unsigned char password[] = "password";
  // Lengths leave out the terminating NUL, so "DOMAIN" counts as 6.
  pn::SecWinntAuthIdentity id{user, 4, domain, 6, password, 8, pn::SEC_WINNT_AUTH_IDENTITY_ANSI};
  pn::CredHandle cred;
  if (pn::acquire_credentials_handle(nullptr, "NTLM", pn::SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr, &cred,
                                     nullptr) != pn::SEC_E_OK)
    abort();
  unsigned char out[pn::NTLM_MAX_TOKEN];
  pn::SecBuffer ob{sizeof out, pn::SECBUFFER_TOKEN, out};
  pn::SecBufferDesc od{pn::SECBUFFER_VERSION, 1, &ob};
  pn::CtxtHandle ctx;
  if (pn::initialize_security_context(&cred, nullptr, nullptr, 0, 0, pn::SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &od,
                                      nullptr, nullptr) != pn::SEC_I_CONTINUE_NEEDED)
    abort();
  // The security buffer needs writable memory, which the fuzzer's const input is not; the copy
  // holds exactly size bytes.
  std::vector<unsigned char> in(data, data + size);
  pn::SecBuffer ib{static_cast<plat::DWORD>(size), pn::SECBUFFER_TOKEN, in.data()};
  pn::SecBufferDesc id2{pn::SECBUFFER_VERSION, 1, &ib};
  // The first call left its token's length here, so the full capacity is restored before the
  // buffer is reused.
  ob.size = sizeof out;
  pn::SECURITY_STATUS st = pn::initialize_security_context(&cred, &ctx, nullptr, 0, 0, pn::SECURITY_NATIVE_DREP, &id2,
                                                           0, &ctx, &od, nullptr, nullptr);
  if (st == pn::SEC_E_OK) {
    // Comparing 8 bytes takes in the NUL after the seven letters of the signature.
    if (ob.size < 64 || ob.size > sizeof out || std::memcmp(out, "NTLMSSP", 8) != 0) abort();
  } else if (st != pn::SEC_E_INVALID_TOKEN && st != pn::SEC_E_BUFFER_TOO_SMALL) {
    // Another request to continue also ends here, since the second leg must finish or refuse.
    abort();
  }
  // The process runs many inputs, so each run releases its context and then the credentials behind
  // it.
  pn::delete_security_context(&ctx);
  pn::free_credentials_handle(&cred);
  return 0;
}
