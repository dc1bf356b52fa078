// The small stand-ins: CryptoAPI's random source, ExitWindowsEx's record,
// _popen and Winsock's database lookups.
#include "platform/sysapi/sysapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/error/error.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using namespace plat::sysapi;

class SysApi : public qtest::StateRootTest {};

// Refusals come first, then the accepted calls, because the rest of the test uses the handle that
// the last acquire leaves in p.
TEST_F(SysApi, OnlyAVerifyContextOfTheDefaultProvider) {
  HCRYPTPROV p = 0;
  EXPECT_FALSE(crypt_acquire_context(&p, nullptr, "Intel Hardware Cryptographic Service Provider", PROV_INTEL_SEC, 0));
  EXPECT_EQ(last_error(), NTE_KEYSET_NOT_DEF);
  // Without CRYPT_VERIFYCONTEXT the call asks for a stored key container, so even the default
  // provider type is refused.
  EXPECT_FALSE(crypt_acquire_context(&p, nullptr, nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(last_error(), NTE_BAD_KEYSET);
  ASSERT_TRUE(crypt_acquire_context(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(crypt_acquire_context(&p, nullptr, MS_DEF_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));

  char name[64];
  DWORD size = 0;
  // A null buffer asks for the length alone, which counts the terminating NUL.
  ASSERT_TRUE(crypt_get_prov_param(p, PP_NAME, nullptr, &size, 0));
  EXPECT_EQ(size, std::strlen(MS_DEF_PROV) + 1);
  // Four bytes cannot hold the name, so the call must fail with ERROR_MORE_DATA rather than cut it
  // short.
  DWORD small = 4;
  EXPECT_FALSE(crypt_get_prov_param(p, PP_NAME, reinterpret_cast<BYTE*>(name), &small, 0));
  EXPECT_EQ(last_error(), ERROR_MORE_DATA);
  size = sizeof(name);
  ASSERT_TRUE(crypt_get_prov_param(p, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
  EXPECT_STREQ(name, MS_DEF_PROV);
  DWORD imp = 0;
  size = 4;
  ASSERT_TRUE(crypt_get_prov_param(p, PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &size, 0));
  EXPECT_EQ(imp, CRYPT_IMPL_SOFTWARE);

  BYTE a[64] = {0}, b[64] = {0};
  ASSERT_TRUE(crypt_gen_random(p, sizeof(a), a));
  ASSERT_TRUE(crypt_gen_random(p, sizeof(b), b));
  // Two independent 64-byte draws match with probability 2^-512, so equality would mean the source
  // repeats itself.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_TRUE(crypt_release_context(p, 0));
  EXPECT_FALSE(crypt_gen_random(12345, 8, a));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(SysApi, ExitWindowsRecordsAndNeverReboots) {
  // Nothing has been recorded yet, so the query fails, and it has to cope with null outputs.
  EXPECT_FALSE(exit_windows_last(nullptr, nullptr, nullptr));
  ASSERT_TRUE(exit_windows(EWX_REBOOT | EWX_FORCE, 0));
  ASSERT_TRUE(exit_windows(EWX_SHUTDOWN, 7));
  DWORD count = 0, reason = 0;
  UINT flags = 0;
  ASSERT_TRUE(exit_windows_last(&count, &flags, &reason));
  // The count adds up over both calls, while flags and reason are those of the second call.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(flags, EWX_SHUTDOWN);
  EXPECT_EQ(reason, 7u);
}

TEST_F(SysApi, PopenReadsACommandsOutput) {
  FILE* f = crt_popen("echo hello; exit 3", "r");
  ASSERT_NE(f, nullptr);
  char line[32] = "";
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_STREQ(line, "hello\n");
  // The result is a wait status, not the bare exit code, so the W macros have to unpack the 3.
  int status = crt_pclose(f);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(SysApi, DatabaseLookups) {
  servent* s = sysapi::getservbyname("ssh", "tcp");
  ASSERT_NE(s, nullptr);
  // Ports are in network byte order, both in this result and in the argument of the lookup by port
  // below.
  EXPECT_EQ(s->s_port, htons(22));
  s = sysapi::getservbyport(htons(53), "udp");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "domain");
  EXPECT_EQ(sysapi::getservbyname("no-such-service", nullptr), nullptr);
  protoent* p = sysapi::getprotobyname("udp");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->p_proto, 17);
  p = sysapi::getprotobynumber(6);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->p_name, "tcp");
  EXPECT_EQ(sysapi::getprotobyname(nullptr), nullptr);
}

}  // namespace
