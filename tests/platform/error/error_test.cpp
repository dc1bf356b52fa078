#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

namespace {

TEST(LastError, IsPerThread) {
  plat::set_last_error(plat::ERROR_ACCESS_DENIED);
  plat::DWORD other = 1;
  std::thread t([&] {
    other = plat::last_error();
    plat::set_last_error(plat::ERROR_MORE_DATA);
  });
  t.join();
  EXPECT_EQ(other, plat::ERROR_SUCCESS);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::set_last_error_from_errno(ENOENT), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::last_error(), 2u);
}

// The codes later stand-ins report, with the numbers callers test against.
TEST(ErrnoMapping, SocketCodes) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {
      {EAGAIN, 10035},      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {EALREADY, 10037},
      {ENOTSOCK, 10038},    {ECONNRESET, 10054},  {EPIPE, 10054},       {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {EADDRINUSE, 10048}, {ENOTCONN, 10057},    {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051}, {EINTR, 10004},       {EBADF, 10009},       {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::wsa_from_errno(c.err), c.wsa) << "errno " << c.err;
}

TEST(ErrnoMapping, Win32Codes) {
  struct Case {
    int err;
    plat::DWORD code;
  } cases[] = {
      {ENOENT, 2},  {ENOTDIR, 3},   {EACCES, 5},    {EPERM, 5},    {EBADF, 6},
      {ENOMEM, 8},  {EEXIST, 183},  {EINVAL, 87},   {EPIPE, 109},  {ENOSPC, 112},
      {ETIMEDOUT, 1460}, {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {ERANGE, 122}, {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::win32_from_errno(c.err), c.code) << "errno " << c.err;
}

TEST(ErrorCodes, ValuesCallersRelyOn) {
  EXPECT_EQ(plat::WSAEWOULDBLOCK, 10035);
  EXPECT_EQ(plat::WSAEINPROGRESS, 10036);
  EXPECT_EQ(plat::WSAENOTSOCK, 10038);
  EXPECT_EQ(plat::WSAECONNRESET, 10054);
  EXPECT_EQ(plat::WSAETIMEDOUT, 10060);
  EXPECT_EQ(plat::WSAECONNREFUSED, 10061);
  EXPECT_EQ(plat::ERROR_FILE_NOT_FOUND, 2u);
  EXPECT_EQ(plat::ERROR_PATH_NOT_FOUND, 3u);
  EXPECT_EQ(plat::ERROR_ACCESS_DENIED, 5u);
  EXPECT_EQ(plat::ERROR_INSUFFICIENT_BUFFER, 122u);
  EXPECT_EQ(plat::ERROR_MORE_DATA, 234u);
  EXPECT_EQ(plat::ERROR_NO_MORE_ITEMS, 259u);
}

TEST(FormatMessage, SystemTextsEndWithLineEnd) {
  struct Case {
    plat::DWORD code;
    const char* text;
  } cases[] = {
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {234, "More data is available.\r\n"},
      {259, "No more data is available.\r\n"},
      {18, "There are no more files.\r\n"},
      {161, "The specified path is invalid.\r\n"},
      {1009, "The configuration registry database is corrupt.\r\n"},
      {1317, "The specified account does not exist.\r\n"},
      {1349, "The type of the token is inappropriate for its attempted use.\r\n"},
      {7022, "The specified session cannot be found.\r\n"},
      {10035, "A non-blocking socket operation could not be completed immediately.\r\n"},
      {10038, "An operation was attempted on something that is not a socket.\r\n"},
      {10054, "An existing connection was forcibly closed by the remote host.\r\n"},
      {10061, "No connection could be made because the target machine actively refused it.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::format_message(c.code), c.text) << c.code;
}

TEST(FormatMessage, UnknownCodeHasNoText) {
  EXPECT_EQ(plat::format_message(0x7654321u), "");
  EXPECT_EQ(plat::format_message(10999), "");
}

// Every errno the mappings know has a text, so no stand-in reports a code
// the logger would print as unknown.
TEST(FormatMessage, EveryMappedCodeHasText) {
  for (int e = 0; e < 134; ++e) {
    plat::DWORD w = plat::win32_from_errno(e);
    EXPECT_NE(plat::format_message(w), "") << "win32 " << w << " from errno " << e;
    int s = plat::wsa_from_errno(e);
    EXPECT_NE(plat::format_message(static_cast<plat::DWORD>(s)), "") << "wsa " << s << " from errno " << e;
  }
}

// The error codes every platform header names (Win32, Winsock and the
// HRESULTs of the security and certificate stand-ins), read from the sources
// so that a code added to any stand-in is covered: each has a text, since a
// stand-in reports them and the logger prints their texts.
TEST(FormatMessage, EveryCodeAStandInNamesHasText) {
  const std::regex decl(R"(constexpr\s+[\w:]+\s+(\w+)\s*=\s*(?:[\w:]*sec\()?(0x[0-9A-Fa-f]+|\d+)\b)");
  const std::regex error_name(R"((ERROR|RPC_S|SEC_E|CRYPT_E|CERT_E|TRUST_E)_\w+|E_INVALIDARG|WAIT_TIMEOUT|WSA[A-Z]+(_[A-Z_]+)?)");
  // Sizes and wait results that share the prefixes, and the one status the
  // TLS layer words itself.
  const std::regex not_error(R"(WSA\w*_LEN|WSA_\w+|SEC_E_INCOMPLETE_CREDENTIALS)");
  std::map<std::string, plat::DWORD> codes;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(QTEST_SOURCE_DIR) + "/platform")) {
    if (entry.path().extension() != ".h") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, decl)) continue;
      std::string name = m[1];
      if (!std::regex_match(name, error_name) || std::regex_match(name, not_error)) continue;
      codes[name] = static_cast<plat::DWORD>(std::stoul(m[2], nullptr, 0));
    }
  }
  // The scan found the codes declared outside this stand-in too.
  for (const char* name : {"ERROR_BAD_PATHNAME", "ERROR_NO_SUCH_USER", "ERROR_CTX_WINSTATION_NOT_FOUND",
                           "WSAECONNREFUSED", "SEC_E_OUT_OF_SEQUENCE", "CERT_E_UNTRUSTEDROOT"})
    EXPECT_EQ(codes.count(name), 1u) << name;
  EXPECT_GT(codes.size(), 150u);
  for (const auto& [name, code] : codes) EXPECT_NE(plat::format_message(code), "") << name << " " << code;
}

}  // namespace
