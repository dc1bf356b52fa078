// The NTLM package with explicit credentials: message layouts, the NTLMv2
// response checked with OpenSSL's MD4 and HMAC-MD5, refused challenges and
// handle checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/ntlm/ntlm_fixture.h"
#include "tests/support/state_root.h"

using namespace ntlmtest;

namespace {

// Checks the test's own key derivation against a known value first, since the other tests judge
// the package's responses with it. Only the user is in upper case; the domain keeps its spelling.
TEST(NtlmOracle, MatchesThePublishedNtowfv2) {
  // The NTOWFv2 of the protocol document's example (User, Domain, Password).
  EXPECT_EQ(hex(ntowfv2(u"Password", u"USER", u"Domain")), "0cf446880e611facb7821b2f543912ed");
}

TEST(Ntlm, PackageInfoGivesTheMaximumToken) {
  pn::SecPkgInfo* info = nullptr;
  ASSERT_EQ(pn::query_security_package_info("NTLM", &info), pn::SEC_E_OK);
  EXPECT_EQ(info->max_token, 2888u);
  EXPECT_STREQ(info->name, "NTLM");
  pn::free_context_buffer(info);
  // info still holds the freed pointer here, so the null check below shows that a failing query
  // overwrites it.
  EXPECT_EQ(pn::query_security_package_info("Kerberos", &info), pn::SEC_E_SECPKG_NOT_FOUND);
  EXPECT_EQ(info, nullptr);

  const pn::SecurityFunctionTable* t = pn::security_interface();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->AcquireCredentialsHandle, &pn::acquire_credentials_handle);
  EXPECT_NE(t->CompleteAuthToken, nullptr);
}

// Runs the whole exchange and recomputes both responses from the known password. The cases are a
// plain challenge, one with a server time, and a name and password outside ASCII. That last input
// is UTF-8 under the ANSI flag, and its expected key needs "ü" raised to "Ü", so upper-casing only
// ASCII letters would fail.
TEST(Ntlm, NegotiateThenAuthenticateProvesThePassword) {
  struct Case {
    const char* user;
    const char* domain;
    const char* password;
    std::u16string user16, upper_user, domain16, password16;
    bool timestamp;
  } cases[] = {
      {"User", "Domain", "Password", u"User", u"USER", u"Domain", u"Password", false},
      {"User", "Domain", "Password", u"User", u"USER", u"Domain", u"Password", true},
      {"j\xc3\xbcrgen", "", "p\xc3\xa4ss w:rd", u"j\u00fcrgen", u"J\u00dcRGEN", u"", u"p\u00e4ss w:rd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Client client;
    ASSERT_EQ(client.acquire(c.user, c.domain, c.password), pn::SEC_E_OK);
    Bytes negotiate;
    ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
    // 32 bytes are the signature (8), the type (4), the flags (4) and two 8-byte field records,
    // with no payload behind them.
    ASSERT_EQ(negotiate.size(), 32u);
    EXPECT_EQ(std::string(negotiate.begin(), negotiate.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(get32(negotiate, 8), 1u);
    std::uint32_t flags = get32(negotiate, 12);
    EXPECT_TRUE(flags & pn::NTLMSSP_NEGOTIATE_NTLM);
    EXPECT_TRUE(flags & pn::NTLMSSP_NEGOTIATE_UNICODE);
    EXPECT_TRUE(flags & pn::NTLMSSP_REQUEST_TARGET);

    ChallengeSpec spec;
    spec.timestamp = c.timestamp;
    Bytes challenge = make_challenge(spec);
    Bytes auth;
    ASSERT_EQ(client.step(&challenge, &auth), pn::SEC_E_OK);
    // The fixed part is 8 bytes of signature, 4 of type, six field records of 8 and 4 of flags, so
    // 64. The flags read at offset 60 below rely on this.
    ASSERT_GE(auth.size(), 64u);
    EXPECT_EQ(get32(auth, 8), 3u);
    EXPECT_EQ(field(auth, 36), utf16(c.user16));
    Bytes key = ntowfv2(c.password16, c.upper_user, c.domain16);
    EXPECT_TRUE(nt_response_proves(auth, key, spec.server_challenge));
    EXPECT_EQ(field(auth, 28), utf16(c.domain16));
    // The blob carries the server's target information as it was sent.
    Bytes nt = field(auth, 20);
    // make_challenge puts the target information last, so it runs from its recorded offset to the
    // end of the message: 48 bytes of header plus 12 of name make it start at 60.
    Bytes info(challenge.begin() + get32(challenge, 44), challenge.end());
    EXPECT_NE(std::search(nt.begin(), nt.end(), info.begin(), info.end()), nt.end());
    Bytes lm = field(auth, 12);
    // An LMv2 response is a 16-byte proof followed by the 8-byte client challenge.
    ASSERT_EQ(lm.size(), 24u);
    if (c.timestamp) {
      EXPECT_EQ(lm, Bytes(24, 0));  // no LMv2 when the server sent a time
      // The time stands 8 bytes into the blob, which follows the 16-byte proof, hence 24. In the
      // target information it is the 8 bytes before the closing 4-byte attribute, hence 12 from
      // the end.
      EXPECT_TRUE(std::equal(nt.begin() + 24, nt.begin() + 32, info.end() - 12));
    } else {
      // The LMv2 proof is an HMAC over the server challenge and then the client challenge, with
      // the same key as the NTLMv2 one.
      Bytes data(spec.server_challenge, spec.server_challenge + 8);
      data.insert(data.end(), lm.begin() + 16, lm.end());
      Bytes lm_proof = hmac_md5(key, data);
      EXPECT_TRUE(std::equal(lm_proof.begin(), lm_proof.end(), lm.begin()));
    }
    EXPECT_FALSE(get32(auth, 60) & pn::NTLMSSP_NEGOTIATE_OEM);
  }
}

TEST(Ntlm, UserNameIsSentAsTyped) {
  Client client;
  ASSERT_EQ(client.acquire("Alice", "CORP", "pw"), pn::SEC_E_OK);
  Bytes negotiate, auth;
  ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
  Bytes challenge = make_challenge(ChallengeSpec{});
  ASSERT_EQ(client.step(&challenge, &auth), pn::SEC_E_OK);
  // Upper-casing belongs to the key only; the message must carry "Alice", not "ALICE".
  EXPECT_EQ(field(auth, 36), utf16(u"Alice"));
  EXPECT_EQ(field(auth, 28), utf16(u"CORP"));
}

TEST(Ntlm, OemServerGetsEightBitNames) {
  Client client;
  ASSERT_EQ(client.acquire("Alice", "CORP", "pw"), pn::SEC_E_OK);
  Bytes negotiate, auth;
  ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
  ChallengeSpec spec;
  // UNICODE is missing from the flags, so the client has to fall back to OEM strings and say so in
  // its own flags.
  spec.flags = pn::NTLMSSP_NEGOTIATE_OEM | pn::NTLMSSP_NEGOTIATE_NTLM;
  spec.target_info = false;
  Bytes challenge = make_challenge(spec);
  ASSERT_EQ(client.step(&challenge, &auth), pn::SEC_E_OK);
  EXPECT_EQ(field(auth, 36), Bytes({'A', 'l', 'i', 'c', 'e'}));
  std::uint32_t flags = get32(auth, 60);
  EXPECT_TRUE(flags & pn::NTLMSSP_NEGOTIATE_OEM);
  EXPECT_FALSE(flags & pn::NTLMSSP_NEGOTIATE_UNICODE);
  // The encoding affects only the names in the message: the key is still made from UTF-16 text.
  // The response also stays NTLMv2 although the server sent no target information.
  EXPECT_TRUE(nt_response_proves(auth, ntowfv2(u"pw", u"ALICE", u"CORP"), spec.server_challenge));
}

TEST(Ntlm, MalformedChallengesAreRefused) {
  // Each case damages one thing in a copy of this 96-byte message: 48 of header, 12 of name and 36
  // of target information at offset 60.
  Bytes good = make_challenge(ChallengeSpec{});
  struct Case {
    const char* what;
    Bytes token;
  };
  std::vector<Case> cases;
  // One byte less than the 32 that reach to the end of the server challenge.
  cases.push_back({"short", Bytes(good.begin(), good.begin() + 31)});
  Bytes sig = good;
  sig[0] = 'X';
  cases.push_back({"signature", sig});
  Bytes type = good;
  type[8] = 3;
  cases.push_back({"type", type});
  Bytes info = good;
  // 0x7000 is 28672 bytes, far past the end of the message.
  put16(info, 40, 0x7000);
  cases.push_back({"target info length", info});
  Bytes noeol = good;
  // Cuts off the closing attribute and lowers the recorded length from 36 to 32 to match. The
  // field still lies within the message, so only walking the list reveals the missing end.
  noeol.resize(noeol.size() - 4);
  put16(noeol, 40, plat::bytes::le16(&noeol[40]) - 4u);
  cases.push_back({"target info without its end", noeol});
  Bytes av = good;
  size_t first = get32(av, 44);
  // An attribute is a 2-byte id, a 2-byte length and the value, so the length of the first one is
  // at first + 2.
  put16(av, first + 2, 200);  // an attribute longer than the list
  cases.push_back({"attribute length", av});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_EQ(client.acquire("u", "d", "p"), pn::SEC_E_OK);
    Bytes negotiate, auth;
    ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
    // A refused token must not move the context on; otherwise the good challenge that follows
    // would be out of sequence.
    EXPECT_EQ(client.step(&c.token, &auth), pn::SEC_E_INVALID_TOKEN);
    // The context may still take a good challenge.
    EXPECT_EQ(client.step(&good, &auth), pn::SEC_E_OK);
  }
}

// Squid's fake helper sends a target name offset of uninitialised bytes;
// the name is not used, so the challenge is taken.
TEST(Ntlm, UnusedTargetNameIsNotChecked) {
  ChallengeSpec spec;
  spec.target_info = false;
  Bytes challenge = make_challenge(spec);
  // The name's length still says 12, while this offset lies far beyond the 60-byte message, so
  // code that read the name would have to fail.
  put32(challenge, 16, 0xaaaaaaae);
  Client client;
  ASSERT_EQ(client.acquire("u", "d", "p"), pn::SEC_E_OK);
  Bytes negotiate, auth;
  ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
  ASSERT_EQ(client.step(&challenge, &auth), pn::SEC_E_OK);
  EXPECT_TRUE(nt_response_proves(auth, ntowfv2(u"p", u"U", u"d"), spec.server_challenge));
}

TEST(Ntlm, HandlesAndSequenceAreChecked) {
  Client client;
  ASSERT_EQ(client.acquire("u", "d", "p"), pn::SEC_E_OK);
  Bytes negotiate, auth;
  ASSERT_EQ(client.step(nullptr, &negotiate), pn::SEC_I_CONTINUE_NEEDED);
  Bytes challenge = make_challenge(ChallengeSpec{});
  ASSERT_EQ(client.step(&challenge, &auth), pn::SEC_E_OK);
  // The context finished with the AUTHENTICATE message, so even the same valid challenge is now
  // out of sequence.
  EXPECT_EQ(client.step(&challenge, &auth), pn::SEC_E_OUT_OF_SEQUENCE);
  EXPECT_EQ(pn::complete_auth_token(&client.ctx, nullptr), pn::SEC_E_OK);

  // The copy keeps the old handle value for the checks below, whatever the delete leaves in
  // client.ctx.
  pn::CtxtHandle dead = client.ctx;
  ASSERT_EQ(pn::delete_security_context(&client.ctx), pn::SEC_E_OK);
  // The handle was deleted by hand, so the destructor must not delete it a second time.
  client.have_ctx = false;
  EXPECT_EQ(pn::delete_security_context(&dead), pn::SEC_E_INVALID_HANDLE);
  // Both halves set to -1 is the SSPI convention for an invalidated handle.
  pn::CtxtHandle minus{static_cast<std::uintptr_t>(-1), static_cast<std::uintptr_t>(-1)};
  EXPECT_EQ(pn::delete_security_context(&minus), pn::SEC_E_INVALID_HANDLE);
  EXPECT_EQ(pn::free_credentials_handle(&minus), pn::SEC_E_INVALID_HANDLE);
  EXPECT_EQ(pn::complete_auth_token(&dead, nullptr), pn::SEC_E_INVALID_HANDLE);

  pn::CredHandle cred = client.cred;
  ASSERT_EQ(pn::free_credentials_handle(&client.cred), pn::SEC_E_OK);
  client.have_cred = false;
  EXPECT_EQ(pn::free_credentials_handle(&cred), pn::SEC_E_INVALID_HANDLE);
  Client again;
  // have_cred stays false, so this client offers the freed credentials to the package without
  // freeing them again at the end.
  again.cred = cred;
  EXPECT_EQ(again.step(nullptr, &negotiate), pn::SEC_E_INVALID_HANDLE);
}

TEST(Ntlm, AcquireChecksPackageUsageAndIdentity) {
  pn::CredHandle cred{};
  pn::SecWinntAuthIdentity id{reinterpret_cast<const unsigned char*>("u"), 1, nullptr, 0, nullptr, 0,
                              pn::SEC_WINNT_AUTH_IDENTITY_ANSI};
  // Each refused call has one thing wrong: the package name, the direction, then the character set
  // flag. The lower-case "ntlm" used further down is accepted, so the name is matched without
  // regard to case.
  EXPECT_EQ(pn::acquire_credentials_handle(nullptr, "Negotiate", pn::SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr,
                                           nullptr, &cred, nullptr),
            pn::SEC_E_SECPKG_NOT_FOUND);
  EXPECT_EQ(pn::acquire_credentials_handle(nullptr, "NTLM", 1 /* inbound */, nullptr, &id, nullptr, nullptr, &cred,
                                           nullptr),
            pn::SEC_E_UNSUPPORTED_FUNCTION);
  pn::SecWinntAuthIdentity wide = id;
  wide.Flags = pn::SEC_WINNT_AUTH_IDENTITY_UNICODE;
  EXPECT_EQ(pn::acquire_credentials_handle(nullptr, "ntlm", pn::SECPKG_CRED_OUTBOUND, nullptr, &wide, nullptr,
                                           nullptr, &cred, nullptr),
            pn::SEC_E_UNSUPPORTED_FUNCTION);
  // A user without domain or password is a valid identity.
  ASSERT_EQ(pn::acquire_credentials_handle(nullptr, "ntlm", pn::SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr,
                                           &cred, nullptr),
            pn::SEC_E_OK);
  EXPECT_EQ(pn::free_credentials_handle(&cred), pn::SEC_E_OK);
}

// Calls the package directly because Client::step offers a buffer of the maximum token size. The
// NEGOTIATE message needs 32 bytes and gets 16.
TEST(Ntlm, TokenBufferTooSmallWritesNothing) {
  Client client;
  ASSERT_EQ(client.acquire("u", "d", "p"), pn::SEC_E_OK);
  unsigned char buf[16];
  // The fill pattern makes a partial write visible: the signature would put 'N' into the first
  // byte.
  std::memset(buf, 0xAA, sizeof buf);
  pn::SecBuffer ob{sizeof buf, pn::SECBUFFER_TOKEN, buf};
  pn::SecBufferDesc od{pn::SECBUFFER_VERSION, 1, &ob};
  pn::CtxtHandle ctx{};
  EXPECT_EQ(pn::initialize_security_context(&client.cred, nullptr, nullptr, 0, 0, pn::SECURITY_NATIVE_DREP, nullptr,
                                            0, &ctx, &od, nullptr, nullptr),
            pn::SEC_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf[0], 0xAA);
  // A first call that fails must not leave a context behind, so there is nothing to delete.
  EXPECT_EQ(pn::delete_security_context(&ctx), pn::SEC_E_INVALID_HANDLE);
}

// Without an identity the package looks for the thread's user in the
// credentials file; a missing file or a file open to others gives no
// credentials, and the last error says why.
class NtlmLogonFileTest : public qtest::StateRootTest {};

TEST_F(NtlmLogonFileTest, MissingOrUnsafeFileGivesNoCredentials) {
  Client client;
  plat::set_last_error(0);
  EXPECT_EQ(client.acquire_with(nullptr), pn::SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);

  std::string path = pn::logon_credentials_path();
  qtest::write_file(path, "root CORP\\svc secret\n");
  // The entry is well formed, but mode 0640 lets the group read the file. The last error must
  // change from the "file not found" of the first attempt to "access denied".
  chmod(path.c_str(), 0640);
  EXPECT_EQ(client.acquire_with(nullptr), pn::SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
}

}  // namespace
