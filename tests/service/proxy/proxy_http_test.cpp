// The proxy's request texts, Basic credentials (against coreutils base64),
// the split of typed names and the parser of answer heads.
#include "service/proxy/proxy_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

// Both addresses are plain numbers with the first octet in the top byte: 0x0A is 10, then 1, 2 and
// 3.
constexpr std::uint32_t kGw = 0x0A010203;     // 10.1.2.3
constexpr std::uint32_t kProxy = 0xC0A80001;  // 192.168.0.1

TEST(ProxyRequest, BasicTextsAreExact) {
  struct Case {
    const char* credentials;
    std::string expected;
  } cases[] = {
      {nullptr,
       "CONNECT 10.1.2.3:443 HTTP/1.0\r\n"
       "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n"
       "Host: 10.1.2.3\r\n"
       "Content-Length: 0\r\n"
       "Pragma: no-cache\r\n"
       "\r\n"},
      {"dXNlcjpwYXNz",
       "CONNECT 10.1.2.3:443 HTTP/1.0\r\n"
       "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n"
       "Host: 10.1.2.3\r\n"
       "Content-Length: 0\r\n"
       "Pragma: no-cache\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
       "\r\n"},
  };
  // The returned length bounds the comparison, so a missing final CRLF or an extra byte after the
  // empty line fails the case.
  for (const Case& c : cases) {
    char buf[PRX_REQUEST_SIZE];
    int n = prx_basic_request(buf, sizeof buf, kGw, 443, c.credentials);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), c.expected);
  }
  // The request line alone takes 31 bytes with its CRLF, so 40 bytes end inside the User-Agent
  // line. The function must report -1 here and not return a shortened request.
  char small[40];
  EXPECT_EQ(prx_basic_request(small, sizeof small, kGw, 443, nullptr), -1);
}

TEST(ProxyRequest, NtlmTextIsExactAndEndsWithAnEmptyLineForAnyToken) {
  // The token contains zero bytes, so its size has to travel with it; a string length would stop
  // after the P. Its 12 bytes encode to 16 base64 characters without padding. Unlike the Basic
  // text, the Host line here names the proxy and not the gateway.
  const unsigned char token[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
  std::vector<char> buf(prx_ntlm_request_size(sizeof token));
  int n = prx_ntlm_request(buf.data(), buf.size(), kGw, 8443, kProxy, token, sizeof token);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf.data(), n),
            "CONNECT 10.1.2.3:8443 HTTP/1.0\r\n"
            "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n"
            "Host: 192.168.0.1\r\n"
            "Content-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n"
            "\r\n");

  // The lengths cover the three remainders modulo 3, and so both paddings and none: 1 leaves 1, 2
  // leaves 2, 3 leaves 0.
  for (size_t len : {1u, 2u, 3u, 700u, 1024u, 2888u}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> big(len, 0xA5);
    std::vector<char> out(prx_ntlm_request_size(len));
    int m = prx_ntlm_request(out.data(), out.size(), 0xFFFFFFFF, 65535, 0xFFFFFFFF, big.data(), big.size());
    ASSERT_GT(m, 0);
    std::string text(out.data(), m);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    // Adding 5 skips "NTLM " to the first base64 character. The text up to the next CRLF must have
    // the padded length: 700 bytes give 4 * (702 / 3) = 936 characters, which also proves that no
    // line break was put into the token.
    size_t b64 = text.find("NTLM ") + 5;
    EXPECT_EQ(text.find("\r\n", b64) - b64, 4 * ((len + 2) / 3));
    // A buffer of exactly m bytes is refused, so callers need more room than the length the
    // function returns.
    EXPECT_EQ(prx_ntlm_request(out.data(), m, 0xFFFFFFFF, 65535, 0xFFFFFFFF, big.data(), big.size()), -1);
  }
}

// The fixture supplies root(), the directory that holds the input for the reference encoder.
class ProxyCredentials : public qtest::StateRootTest {};

TEST_F(ProxyCredentials, SixtyBytesGiveTheEightyCharactersOfBase64) {
  struct Case {
    std::string user, password;
  } cases[] = {
      {"user", "pass"},
      {std::string(30, 'u'), std::string(29, 'p')},  // 60 bytes with the colon
      {"d\xc3\xa9j\xc3\xa0 vu", "p@ss:w\\rd \x01"},
      {std::string(99, 'a'), std::string(99, 'b')},
      {"", ""},
  };
  // The rows include bytes outside ASCII, a colon and a backslash in the password, and two empty
  // names, where the lone colon is still encoded and n stays above zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    char out[600];
    int ul = 0, pl = 0;
    int n = get_proxy_auth_string(c.user.c_str(), c.password.c_str(), out, sizeof out, &ul, &pl);
    ASSERT_GT(n, 0);
    // The joined text goes through a file, so the shell does not interpret its backslash, space or
    // control byte.
    qtest::write_file(root() + "/joined", c.user + ":" + c.password);
    std::string expected;
    // Without -w 0, base64 would break lines at 76 characters and end with a newline, and the
    // 80-character result could not match.
    ASSERT_EQ(qtest::shell("base64 -w 0 " + root() + "/joined", &expected), 0);
    EXPECT_EQ(std::string(out, n), expected);
    // Picks the row of 30 + 29 characters. With the colon that is 60 bytes, and 60 / 3 * 4 = 80.
    if (c.user.size() + c.password.size() == 59) {
      EXPECT_EQ(n, 80);
    }
  }
}

TEST_F(ProxyCredentials, TooLongIsRefusedWithTheLengths) {
  std::string user(200, 'u'), password(182, 'p');  // 384 bytes with colon and NUL
  char out[600];
  int ul = 0, pl = 0;
  EXPECT_EQ(get_proxy_auth_string(user.c_str(), password.c_str(), out, sizeof out, &ul, &pl), -1);
  // The lengths are reported on failure too, so a caller can tell which part was too long.
  EXPECT_EQ(ul, 200);
  EXPECT_EQ(pl, 182);
  password.pop_back();  // 383: fits
  // 200 + 1 + 181 = 382 bytes make 128 groups of three, the last one padded, and 128 * 4 = 512
  // characters.
  EXPECT_EQ(get_proxy_auth_string(user.c_str(), password.c_str(), out, sizeof out, &ul, &pl), 512);
  // The same text in a 512-byte buffer is refused: the output needs room beyond its 512
  // characters.
  EXPECT_EQ(get_proxy_auth_string(user.c_str(), password.c_str(), out, 512, &ul, &pl), -1);
}

TEST(ProxyCredentialSplit, BackslashAtSignOrNeither) {
  struct Case {
    const char* typed;
    const char* user;
    const char* domain;
  } cases[] = {
      {"CORP\\alice", "alice", "CORP"},
      {"alice@corp.example", "alice", "corp.example"},
      {"alice", "alice", ""},
      {"CORP\\alice@x", "alice@x", "CORP"},
      {"\\alice", "alice", ""},
      {"alice@", "alice", ""},
      {"", "", ""},
  };
  // A backslash takes precedence over an at sign, so "CORP\alice@x" keeps "@x" in the user name.
  // An empty part next to a separator gives an empty domain, not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    char user[PRX_NAME_SIZE], domain[PRX_NAME_SIZE];
    prx_split_user(c.typed, user, sizeof user, domain, sizeof domain);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(domain, c.domain);
  }
  // The separator stands at index 150, beyond what either output can hold. The split must
  // therefore be found in the full input before each half is cut to 99 characters.
  std::string long_name = std::string(150, 'd') + "\\" + std::string(150, 'u');
  char user[PRX_NAME_SIZE], domain[PRX_NAME_SIZE];
  prx_split_user(long_name.c_str(), user, sizeof user, domain, sizeof domain);
  EXPECT_EQ(std::string(user), std::string(99, 'u'));
  EXPECT_EQ(std::string(domain), std::string(99, 'd'));
}

TEST(ProxyReply, StatusComesFromTheStatusCode) {
  struct Case {
    std::string answer;
    // complete is the expected return value. code is -1 where the status line yields no usable
    // code, as with "2000" or a missing "HTTP/" prefix. A malformed Content-Length leaves code at
    // 200 but still turns status into PRX_STATUS_NOT_OK.
    int complete, code, status;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", 1, 200, PRX_STATUS_OK},
      {"HTTP/1.1 200 OK\r\nProxy-Agent: x\r\n\r\n", 1, 200, PRX_STATUS_OK},
      {"HTTP/1.0 200\r\n\r\n", 1, 200, PRX_STATUS_OK},
      {"\r\nHTTP/1.0 200 OK\r\n\r\n", 1, 200, PRX_STATUS_OK},
      {"HTTP/1.0 200 OK\n\n", 1, 200, PRX_STATUS_OK},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 1, 407, PRX_STATUS_AUTH_REQUIRED},
      // "200 " elsewhere in the status line is not success.
      {"HTTP/1.1 403 Forbidden 200 \r\n\r\n", 1, 403, PRX_STATUS_NOT_OK},
      {"HTTP/1.1 502 bad gateway (200 OK upstream)\r\n\r\n", 1, 502, PRX_STATUS_NOT_OK},
      {"XHTTP/1.1 200 OK\r\n\r\n", 1, -1, PRX_STATUS_NOT_OK},
      {"HTTP/1.1 2000 OK\r\n\r\n", 1, -1, PRX_STATUS_NOT_OK},
      {"200 OK\r\n\r\n", 1, -1, PRX_STATUS_NOT_OK},
      {"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", 1, 200, PRX_STATUS_NOT_OK},
      // Incomplete heads: more bytes are needed.
      {"HTTP/1.0 200 Connection established\r\n", 0, -1, PRX_STATUS_NOT_OK},
      {"HTTP/1.0 200 Connection established\r\n\r", 0, -1, PRX_STATUS_NOT_OK},
      {"HTTP/1.0 2", 0, -1, PRX_STATUS_NOT_OK},
      {"\r\n", 0, -1, PRX_STATUS_NOT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    prx_reply r;
    ASSERT_EQ(check_proxy_reply(c.answer.data(), static_cast<int>(c.answer.size()), &r), c.complete);
    // For an incomplete head just the return value is checked; the code and status in those rows
    // are fillers.
    if (!c.complete) continue;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, c.status);
    // These answers have no body, so the head spans the whole input, including a leading empty
    // line where there is one.
    EXPECT_EQ(r.head_len, static_cast<int>(c.answer.size()));
  }
}

TEST(ProxyReply, HeadEndsAtTheEmptyLineAndTellsTheBodyLength) {
  std::string head =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Server: squid\r\n"
      "content-length:  1234 \r\n"
      "Proxy-Authenticate: Basic realm=\"x\"\r\n"
      "\r\n";
  // The body is followed by a second status line with 200. A parser that searched past the first
  // empty line would take this refusal for success.
  std::string answer = head + "<html>body</html>HTTP/1.1 200 OK\r\n\r\n";
  prx_reply r;
  ASSERT_EQ(check_proxy_reply(answer.data(), static_cast<int>(answer.size()), &r), 1);
  EXPECT_EQ(r.head_len, static_cast<int>(head.size()));
  // The field name is in lower case and the number has spaces on both sides, so this covers the
  // case-insensitive match and the trimming. The value comes from the header and need not agree
  // with the bytes that follow.
  EXPECT_EQ(r.content_length, 1234);
  EXPECT_EQ(r.status, PRX_STATUS_AUTH_REQUIRED);
  EXPECT_FALSE(r.ntlm_offered);
  EXPECT_EQ(r.challenge, nullptr);
}

TEST(ProxyReply, NtlmOfferAndChallenge) {
  struct Case {
    std::string answer;
    bool offered;
    std::string challenge;
  } cases[] = {
      {"HTTP/1.0 407 x\r\nProxy-Authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: NTLM\r\n\r\n", true, ""},
      {"HTTP/1.0 407 x\r\nproxy-authenticate: ntlm\r\n\r\n", true, ""},
      {"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nContent-Length: 0\r\n\r\n", true,
       "TlRMTVNTUAACAAAA"},
      {"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLMv2-ish\r\n\r\n", false, ""},
      {"HTTP/1.0 407 x\r\nX-Note: Proxy-Authenticate: NTLM\r\n\r\n", false, ""},
      {"HTTP/1.0 403 x\r\nProxy-Authenticate: NTLM\r\n\r\n", false, ""},
  };
  // An offer counts when the scheme is the whole word NTLM, in either case, in a field that begins
  // its line, and in a 407 answer. The last three rows each break one of these conditions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    prx_reply r;
    ASSERT_EQ(check_proxy_reply(c.answer.data(), static_cast<int>(c.answer.size()), &r), 1);
    EXPECT_EQ(r.ntlm_offered, c.offered);
    // The challenge is read by pointer and length, not as a terminated string. A null pointer,
    // meaning an offer without a challenge, is compared as empty text.
    EXPECT_EQ(r.challenge ? std::string(r.challenge, r.challenge_len) : std::string(), c.challenge);
  }
}

TEST(ProxyReply, StatusTexts) {
  // A known code gives its digits and a trailing space. 502 and -1, the parser's value for an
  // unusable status line, fall back to the general text.
  EXPECT_STREQ(prx_status_text(200), "200 ");
  EXPECT_STREQ(prx_status_text(504), "504 ");
  EXPECT_STREQ(prx_status_text(502), "Proxy Server Error");
  EXPECT_STREQ(prx_status_text(-1), "Proxy Server Error");
}

}  // namespace
