// The message payloads against golden bytes from an independent encoder
// (golden_msgs.py, python struct from the layout tables), and the decoders'
// bounds.
#include "service/msgs/vell_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

// Two lower-case digits for each byte, high half first. The encoder test compares this text with
// the script's output as strings, so the case of the digits matters.
std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The reverse of hex(). An odd digit at the end is dropped, and a pair that is not hexadecimal
// makes std::stoi throw. An empty string gives no bytes, which is how a name missing from the
// golden map reaches a decoder.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs the script on the first call and keeps its "name hex" pairs for the rest of the process.
// The map is returned by value, so a lookup with [] in a test may add an entry without touching
// the kept one. A failed run is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value.
std::map<std::string, std::string> golden() {
  static std::map<std::string, std::string> cases;
  if (cases.empty()) {
    std::string out;
    int rc = qtest::shell("python3 " QTEST_SOURCE_DIR "/tests/service/msgs/golden_msgs.py", &out);
    EXPECT_EQ(rc, 0) << out;
    std::istringstream in(out);
    std::string name, bytes;
    while (in >> name >> bytes) cases[name] = bytes;
  }
  return cases;
}

// Every value here has to equal the one behind the script's "init_data" case. The braces zero the
// structure first, so the texts have zero tails.
gui2d_init_data sample_init_data() {
  gui2d_init_data d{};
  d.gw_ip = ip(10, 1, 2, 3);
  std::strcpy(d.gw_name, "gw.example.test");
  d.gw_port = 443;
  d.proxy_ip = ip(192, 168, 7, 9);
  d.proxy_port = 3128;
  std::strcpy(d.server_cn, "gw.example.test");
  std::strcpy(d.username, "alice");
  std::strcpy(d.password, "COOKIE-1234");
  std::strcpy(d.server_fingerprint, "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS");
  d.is_automatic_proxy_replacement = 1;
  return d;
}

// Each text fills its array up to the last byte, which stays 0 from the braces and ends the
// string. 65535 is the largest port that 16 bits hold, and the proxy fields stay 0.
gui2d_init_data long_init_data() {
  gui2d_init_data d{};
  d.gw_ip = ip(255, 0, 0, 1);
  std::memset(d.gw_name, 'g', sizeof d.gw_name - 1);  // longer than the field can carry
  d.gw_port = 65535;
  std::memset(d.server_cn, 'c', sizeof d.server_cn - 1);
  std::memset(d.username, 'u', sizeof d.username - 1);
  std::memset(d.password, 'p', sizeof d.password - 1);
  std::memset(d.server_fingerprint, 'f', sizeof d.server_fingerprint - 1);
  return d;
}

// Gives an encoder a buffer of exactly N bytes. The encoder receives only the pointer, so N must
// be the full size of its message: a smaller one would let it write past the vector.
template <std::size_t N, class F>
Bytes fixed(F encode) {
  Bytes b(N, 0xEE);  // any byte the encoder leaves alone shows
  encode(b.data());
  return b;
}

// No applications, so only the fixed part is encoded. Only the second WINS address is set, which
// would show if the two were swapped or the gap closed up.
d2gui_encdom encdom_none() {
  d2gui_encdom e{};
  e.address = ip(10, 9, 0, 5);
  e.dns1 = ip(10, 9, 0, 1);
  e.dns2 = ip(10, 9, 0, 2);
  e.wins2 = ip(10, 9, 0, 3);
  e.gw_ip = ip(10, 1, 2, 3);
  e.mask = ip(255, 255, 255, 0);
  std::strcpy(e.dns_suffix, "corp.example,lab.example");
  return e;
}

// Three applications, the last with a name longer than its slot in the message, so the encoder has
// to cut it.
d2gui_encdom encdom_three() {
  d2gui_encdom e{};
  e.address = ip(172, 16, 1, 1);
  e.gw_ip = ip(1, 2, 3, 4);
  e.mask = ip(255, 255, 0, 0);
  e.apps = {"mail", "wiki.exe", std::string(300, 'a')};
  return e;
}

TEST(VellMsgs, EncodersMatchTheIndependentEncoder) {
  // The keys are the names the script prints. Each encoder is wrapped so that fixed-size and
  // variable-size messages alike come back as Bytes.
  const std::map<std::string, std::function<Bytes()>> ours = {
      {"init_data", [] { return fixed<VELL_INIT_DATA_SIZE>([](unsigned char* p) { vell_encode_init_data(sample_init_data(), p); }); }},
      {"init_data_long", [] { return fixed<VELL_INIT_DATA_SIZE>([](unsigned char* p) { vell_encode_init_data(long_init_data(), p); }); }},
      {"disconnect_rq_0", [] { return fixed<4>([](unsigned char* p) { vell_encode_disconnect_rq(0, p); }); }},
      {"disconnect_rq_2", [] { return fixed<4>([](unsigned char* p) { vell_encode_disconnect_rq(2, p); }); }},
      {"proxy_creds_rp", [] { return fixed<VELL_PROXY_CREDS_RP_SIZE>([](unsigned char* p) { vell_encode_proxy_creds_rp("DOMAIN\\bob", "s3cret", p); }); }},
      {"proxy_creds_rp_empty", [] { return fixed<VELL_PROXY_CREDS_RP_SIZE>([](unsigned char* p) { vell_encode_proxy_creds_rp("", "", p); }); }},
      {"reauth", [] { return fixed<VELL_REAUTH_RQ_SIZE>([](unsigned char* p) { vell_encode_reauth_rq("NEWCOOKIE", p); }); }},
      {"init_data_ex_1", [] { return fixed<1>([](unsigned char* p) { vell_encode_init_data_ex(1, p); }); }},
      {"disconnected_28", [] { return vell_encode_disconnect_rp(28, "User has disconnected."); }},
      {"disconnected_47", [] { return vell_encode_disconnect_rp(47, "User is already Connected. Consider rebooting the computer."); }},
      {"encdom_none", [] { return vell_encode_encdom(encdom_none()); }},
      {"encdom_three", [] { return vell_encode_encdom(encdom_three()); }},
      {"proxy_creds_rq", [] { return fixed<2>([](unsigned char* p) { vell_encode_proxy_creds_rq(p); }); }},
  };
  auto cases = golden();
  // Equal counts, together with the lookup of each name below, mean that both sides have the same
  // set of cases. One added only here or only in the script fails.
  ASSERT_EQ(cases.size(), ours.size());
  for (const auto& [name, encode] : ours) {
    ASSERT_TRUE(cases.count(name)) << name;
    EXPECT_EQ(hex(encode()), cases[name]) << name;
  }
}

// A disconnect reply is 8 bytes, the text and its NUL: 8 + 22 + 1 = 31. The encryption domain is
// 300 bytes plus 256 for each application, so three give 300 + 3 * 256 = 1068.
TEST(VellMsgs, SizesOfTheReplies) {
  EXPECT_EQ(vell_encode_disconnect_rp(28, "User has disconnected.").size(), 31u);
  EXPECT_EQ(vell_encode_encdom(encdom_none()).size(), 300u);
  EXPECT_EQ(vell_encode_encdom(encdom_three()).size(), 1068u);
}

TEST(VellMsgs, DecodersReadTheIndependentBytes) {
  auto cases = golden();

  Bytes b = unhex(cases["init_data"]);
  // Left uninitialised, so the values checked below have to come from the decoder.
  gui2d_init_data d;
  ASSERT_TRUE(vell_decode_init_data(b.data(), b.size(), &d));
  EXPECT_EQ(d.gw_ip, ip(10, 1, 2, 3));
  EXPECT_STREQ(d.gw_name, "gw.example.test");
  EXPECT_EQ(d.gw_port, 443);
  EXPECT_EQ(d.proxy_ip, ip(192, 168, 7, 9));
  EXPECT_EQ(d.proxy_port, 3128);
  EXPECT_STREQ(d.server_cn, "gw.example.test");
  EXPECT_STREQ(d.username, "alice");
  EXPECT_STREQ(d.password, "COOKIE-1234");
  EXPECT_STREQ(d.server_fingerprint, "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS");
  EXPECT_EQ(d.is_automatic_proxy_replacement, 1);

  b = unhex(cases["proxy_creds_rp"]);
  gui2d_proxy_creds_rp c;
  ASSERT_TRUE(vell_decode_proxy_creds_rp(b.data(), b.size(), &c));
  // The lengths leave out the terminating NUL: "DOMAIN\bob" is 6 + 1 + 3 = 10 characters.
  EXPECT_EQ(c.user_length, 10);
  EXPECT_EQ(c.password_length, 6);
  EXPECT_STREQ(c.user, "DOMAIN\\bob");
  EXPECT_STREQ(c.password, "s3cret");

  b = unhex(cases["disconnected_47"]);
  d2gui_disconnect_rp r;
  ASSERT_TRUE(vell_decode_disconnect_rp(b.data(), b.size(), &r));
  EXPECT_EQ(r.code, 47u);
  // The total counts the whole message, with its fixed part and the NUL, and not just the text.
  EXPECT_EQ(r.total_length, b.size());
  EXPECT_EQ(r.text, "User is already Connected. Consider rebooting the computer.");

  b = unhex(cases["encdom_three"]);
  d2gui_encdom e;
  ASSERT_TRUE(vell_decode_encdom(b.data(), b.size(), &e));
  EXPECT_EQ(e.address, ip(172, 16, 1, 1));
  EXPECT_EQ(e.mask, ip(255, 255, 0, 0));
  ASSERT_EQ(e.apps.size(), 3u);
  EXPECT_EQ(e.apps[1], "wiki.exe");
  // The 300-character name was cut by the encoder to 255, which leaves room for a NUL in the
  // 256-byte slot.
  EXPECT_EQ(e.apps[2], std::string(255, 'a'));

  // The structure still holds the three applications decoded above, so the empty list checked
  // below also shows that the decoder clears what was there.
  b = unhex(cases["encdom_none"]);
  ASSERT_TRUE(vell_decode_encdom(b.data(), b.size(), &e));
  EXPECT_STREQ(e.dns_suffix, "corp.example,lab.example");
  EXPECT_EQ(e.wins1, 0u);
  EXPECT_EQ(e.wins2, ip(10, 9, 0, 3));
  EXPECT_TRUE(e.apps.empty());

  b = unhex(cases["reauth"]);
  std::string cookie;
  ASSERT_TRUE(vell_decode_reauth_rq(b.data(), b.size(), &cookie));
  EXPECT_EQ(cookie, "NEWCOOKIE");
}

// Fields that lack their terminator are read up to the field's end and no
// further: the next field's bytes never join the text.
TEST(VellMsgs, UnterminatedTextsStopAtTheirField) {
  // With no zero byte anywhere, each text can end only at the width of its field. The lengths
  // below are those widths, and the structure's arrays need one byte more for the NUL that the
  // decoder adds.
  Bytes b(VELL_INIT_DATA_SIZE, 'X');
  gui2d_init_data d;
  ASSERT_TRUE(vell_decode_init_data(b.data(), b.size(), &d));
  EXPECT_EQ(std::strlen(d.gw_name), 64u);
  EXPECT_EQ(std::strlen(d.server_cn), 256u);
  EXPECT_EQ(std::strlen(d.username), 256u);
  EXPECT_EQ(std::strlen(d.password), 128u);
  EXPECT_EQ(std::strlen(d.server_fingerprint), 256u);

  Bytes c(VELL_PROXY_CREDS_RP_SIZE, 'Y');
  gui2d_proxy_creds_rp creds;
  ASSERT_TRUE(vell_decode_proxy_creds_rp(c.data(), c.size(), &creds));
  EXPECT_EQ(std::strlen(creds.user), 256u);
  EXPECT_EQ(std::strlen(creds.password), 128u);

  Bytes r(VELL_REAUTH_RQ_SIZE, 'Z');
  std::string cookie;
  ASSERT_TRUE(vell_decode_reauth_rq(r.data(), r.size(), &cookie));
  EXPECT_EQ(cookie.size(), 128u);

  // A disconnected text without its NUL ends at the payload's end.
  Bytes dr = vell_encode_disconnect_rp(33, "lost");
  // Takes the NUL off, leaving 8 + 4 = 12 bytes.
  dr.pop_back();
  // The stated total has to shrink too, or the decoder would refuse a total beyond the payload.
  // Writing the lowest byte is enough for a length under 256.
  dr[0] = static_cast<unsigned char>(dr.size());
  d2gui_disconnect_rp rp;
  ASSERT_TRUE(vell_decode_disconnect_rp(dr.data(), dr.size(), &rp));
  EXPECT_EQ(rp.text, "lost");

  Bytes ed(VELL_ENCDOM_FIXED + VELL_ENCDOM_APP_SIZE, 'A');
  // Bytes 296 to 299 hold the number of applications, lowest byte first. Left as 'A' they would
  // announce far more than the one slot that follows.
  std::memset(ed.data() + 296, 0, 4);
  ed[296] = 1;
  d2gui_encdom e;
  ASSERT_TRUE(vell_decode_encdom(ed.data(), ed.size(), &e));
  EXPECT_EQ(std::strlen(e.dns_suffix), 256u);
  ASSERT_EQ(e.apps.size(), 1u);
  // A name without a NUL may use the whole slot, one character more than the encoder ever puts
  // there.
  EXPECT_EQ(e.apps[0].size(), 256u);
}

TEST(VellMsgs, ShortOrInconsistentPayloadsAreRefused) {
  // The buffer is larger than the sizes passed below, so what is tested is the size argument and
  // not the end of the memory.
  Bytes b(2000, 0);
  gui2d_init_data d;
  gui2d_proxy_creds_rp c;
  std::string s;
  std::uint32_t w;
  std::uint8_t f;
  d2gui_disconnect_rp r;
  d2gui_encdom e;
  EXPECT_FALSE(vell_decode_init_data(b.data(), VELL_INIT_DATA_SIZE - 1, &d));
  EXPECT_FALSE(vell_decode_disconnect_rq(b.data(), 3, &w));
  EXPECT_FALSE(vell_decode_proxy_creds_rp(b.data(), VELL_PROXY_CREDS_RP_SIZE - 1, &c));
  EXPECT_FALSE(vell_decode_reauth_rq(b.data(), VELL_REAUTH_RQ_SIZE - 1, &s));
  EXPECT_FALSE(vell_decode_init_data_ex(b.data(), 0, &f));
  EXPECT_FALSE(vell_decode_proxy_creds_rq(b.data(), 1));
  EXPECT_FALSE(vell_decode_encdom(b.data(), 299, &e));
  EXPECT_FALSE(vell_decode_disconnect_rp(b.data(), 8, &r));

  // A total length beyond the payload, or below the fixed part.
  Bytes dr = vell_encode_disconnect_rp(28, "User has disconnected.");
  // The message has 31 bytes, so a stated total of 200 reaches past its end.
  dr[0] = 200;
  EXPECT_FALSE(vell_decode_disconnect_rp(dr.data(), dr.size(), &r));
  // A total of 8 covers the fixed part and leaves no byte for the text, not even its NUL.
  dr[0] = 8;
  EXPECT_FALSE(vell_decode_disconnect_rp(dr.data(), dr.size(), &r));

  // More applications announced than the payload holds.
  Bytes ed = vell_encode_encdom(encdom_three());
  // Four applications would need 300 + 4 * 256 = 1324 bytes, and the payload has 1068.
  ed[296] = 4;
  EXPECT_FALSE(vell_decode_encdom(ed.data(), ed.size(), &e));
  ed[296] = 0xFF;
  // The count is now 0xFF0000FF, negative if taken as a signed 32-bit number, so a signed
  // comparison with the room left would let it through.
  ed[299] = 0xFF;
  EXPECT_FALSE(vell_decode_encdom(ed.data(), ed.size(), &e));
}

}  // namespace
