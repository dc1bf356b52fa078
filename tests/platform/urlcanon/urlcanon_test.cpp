/*
 * Checks URL canonicalization against a table of inputs and results, and the splitting of a URL
 * into its parts. Canonicalizing lowers the case of scheme and host, turns Unicode hosts into
 * punycode, resolves dot segments and rewrites path escapes, while the query keeps the escapes it
 * has. Both functions refuse a URL with no scheme, no host or a port outside 1 to 65535.
 */
#include "platform/urlcanon/urlcanon.h"

#include <gtest/gtest.h>

namespace {

using namespace plat;

TEST(UrlCanonicalize, Table) {
  struct Row {
    const char* in;
    const char* out;  // null: fails
  } rows[] = {
      {"HTTPS://Portal.Example.COM/SslVpn/", "https://portal.example.com/SslVpn/"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/a/..", "https://h/"},
      {"https://h\\a\\b", "https://h/a/b"},
      {"https://h/%50T/%7e%41", "https://h/PT/~A"},
      {"https://h/a b<c>", "https://h/a%20b%3Cc%3E"},
      {"https://h/100%25", "https://h/100%25"},
      {"https://h/a%23b%3Fc", "https://h/a%23b%3Fc"},  // a decoded "#" or "?" stays in the path
      {"https://h/a?x=1 2#f g", "https://h/a?x=1%202#f%20g"},
      {"https://h/a?%41", "https://h/a?%41"},  // the query keeps its escapes
      {"https://u:p@H:8443/x", "https://u:p@h:8443/x"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://h", "https://h"},
      {"https://h/%00x", nullptr},
      {"https:///path", nullptr},
      {"no-scheme/path", nullptr},
      {"https://bad\xC3(.example/", nullptr},
      {"https://h a/x", nullptr},
      {"https://h<a>/x", nullptr},
      {"https://h:44x/x", nullptr},
      {"https://h:/x", nullptr},
      {"https://h:65536/x", nullptr},
      {"https://h:0/x", nullptr},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // A marker value, so that a refused URL is also seen to leave the output as it was.
    std::string out = "untouched";
    bool ok = url_canonicalize(r.in, 2048, &out);
    EXPECT_EQ(ok, r.out != nullptr);
    EXPECT_EQ(out, r.out ? r.out : "untouched");
  }
  std::string out;
  EXPECT_TRUE(url_canonicalize("https://h/abc", 14, &out));   // 13 characters and the NUL
  // These 14 characters need 15 places with the NUL, one more than the limit.
  EXPECT_FALSE(url_canonicalize("https://h/abcd", 14, &out));
}

TEST(UrlCrack, PartsAndDefaults) {
  url_parts p;
  ASSERT_TRUE(url_crack("https://user:pw@host.example:8443/a/b?q=1#frag", &p));
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.user, "user");
  EXPECT_EQ(p.password, "pw");
  EXPECT_EQ(p.host, "host.example");
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.extra, "?q=1#frag");
  ASSERT_TRUE(url_crack("https://a@b@host/", &p));  // the last "@" ends the user-info
  EXPECT_EQ(p.host, "host");
  EXPECT_EQ(p.user, "a@b");
  ASSERT_TRUE(url_crack("https://[fe80::1]/x", &p));  // an IPv6 address keeps its colons
  EXPECT_EQ(p.host, "[fe80::1]");
  EXPECT_EQ(p.port, 443);
  // The same p is filled again and again, so the empty path here also shows that "/x" from the
  // call before is gone. The default port follows the scheme even in capitals.
  ASSERT_TRUE(url_crack("HTTP://host", &p));
  EXPECT_EQ(p.port, 80);
  EXPECT_EQ(p.path, "");
  // The "#" ends the host, so the slash after it starts no path and stays in extra.
  ASSERT_TRUE(url_crack("https://host#x/y", &p));
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.extra, "#x/y");
  for (const char* bad : {"https://host:0/", "https://host:65536/", "https://host:8x/", "https://:443/", "host/x"})
    EXPECT_FALSE(url_crack(bad, &p)) << bad;
}

}  // namespace
