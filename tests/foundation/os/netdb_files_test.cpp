// The services and protocol readers over copies of Debian's /etc/services
// and /etc/protocols, compared entry by entry with the C library's readers
// of the originals; line ends LF and CR LF; bad lines and missing files.
#include "foundation/os/netdb_files.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/paths/paths.h"
#include "tests/support/state_root.h"

namespace {

using Entry = std::tuple<std::string, int, std::string>;  // name, port or number, protocol

// Fixture that puts database files where the readers look for them and drains each reader into a
// list. Services and protocols share the Entry tuple, so one vector comparison checks the count,
// the order and the compared fields; protocols leave the third field empty.
class NetDb : public qtest::StateRootTest {
 protected:
  // Writes a database file into the default folder, C:\Windows\System32\drivers\etc.
  void put(const std::string& name, const std::string& content) {
    std::string host;
    ASSERT_EQ(plat::map_path("C:\\Windows\\System32\\drivers\\etc\\" + name, &host), 0u);
    qtest::write_file(host, content);
  }
  // Puts a CR before each LF and copies the rest: "a\nb" becomes "a\r\nb". Meant for LF text,
  // since a line that already ends in CR LF would get a second CR.
  static std::string crlf(const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == '\n') r += '\r';
      r += c;
    }
    return r;
  }
  // Rewinds with setservent, then reads until null. No endservent is needed, because the services
  // reader closes its file when it reaches the end. Each entry is copied into strings before the
  // next read, so the list does not depend on how long the reader keeps an entry.
  static std::vector<Entry> our_services() {
    std::vector<Entry> v;
    yx::setservent(1);
    while (struct servent* e = yx::getservent()) {
      // The readers hand out an empty alias list even for lines that name aliases, so aliases stay
      // out of the comparison with the C library.
      EXPECT_EQ(e->s_aliases[0], nullptr);
      // s_port is an int holding a 16-bit port in network byte order, hence the cast before ntohs
      // swaps it.
      v.emplace_back(e->s_name, ntohs((uint16_t)e->s_port), e->s_proto);
    }
    return v;
  }
  static std::vector<Entry> our_protocols() {
    std::vector<Entry> v;
    yx::setprotoent(1);
    while (struct protoent* e = yx::getprotoent()) {
      EXPECT_EQ(e->p_aliases[0], nullptr);
      v.emplace_back(e->p_name, e->p_proto, "");
    }
    // Unlike the services reader, this one keeps its file open at the end, so it is closed here
    // before the file is rewritten.
    yx::endprotoent();
    return v;
  }
};

TEST_F(NetDb, ServicesMatchTheCLibrary) {
  const std::string original = qtest::read_file("/etc/services");
  ASSERT_FALSE(original.empty()) << "/etc/services (package netbase) is missing";
  std::vector<Entry> glibc;
  ::setservent(1);
  while (struct servent* e = ::getservent()) glibc.emplace_back(e->s_name, ntohs((uint16_t)e->s_port), e->s_proto);
  ::endservent();
  // Guards the comparisons below: two empty lists would be equal and prove nothing.
  ASSERT_GT(glibc.size(), 100u);

  put("services", original);
  testing::internal::CaptureStderr();  // blank lines are reported as bad lines
  EXPECT_EQ(our_services(), glibc);
  // The expected list stays the same, so a CR left on the last field, as in "tcp\r", would fail
  // here.
  put("services", crlf(original));
  EXPECT_EQ(our_services(), glibc);
  testing::internal::GetCapturedStderr();
}

TEST_F(NetDb, ProtocolsMatchTheCLibrary) {
  const std::string original = qtest::read_file("/etc/protocols");
  ASSERT_FALSE(original.empty()) << "/etc/protocols (package netbase) is missing";
  std::vector<Entry> glibc;
  ::setprotoent(1);
  while (struct protoent* e = ::getprotoent()) glibc.emplace_back(e->p_name, e->p_proto, "");
  ::endprotoent();
  ASSERT_GT(glibc.size(), 20u);

  // The file is called "protocol" here, without the final s of the Debian original.
  put("protocol", original);
  testing::internal::CaptureStderr();
  EXPECT_EQ(our_protocols(), glibc);
  put("protocol", crlf(original));
  EXPECT_EQ(our_protocols(), glibc);
  testing::internal::GetCapturedStderr();
}

TEST_F(NetDb, ServiceLinesAndEndOfFile) {
  // "lonely" has no port and "noslash 9" has no slash with a protocol. Both are reported and
  // skipped, so three entries remain: echo, daytime and http. The tabs, the trailing comment and
  // the alias www must not disturb the fields.
  put("services",
      "# comment\r\n"
      "echo 7/udp\r\n"
      "lonely\r\n"
      "noslash 9\n"
      "\tdaytime\t13/tcp   # with a comment\n"
      "http 80/tcp www\n");
  testing::internal::CaptureStderr();
  yx::setservent(0);
  struct servent* e = yx::getservent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->s_name, "echo");
  EXPECT_EQ(e->s_port, htons(7));
  EXPECT_STREQ(e->s_proto, "udp");
  e = yx::getservent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->s_name, "daytime");
  EXPECT_EQ(e->s_port, htons(13));
  EXPECT_STREQ(e->s_proto, "tcp");
  e = yx::getservent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->s_name, "http");
  EXPECT_EQ(yx::getservent(), nullptr);  // end of file closes it
  EXPECT_EQ(yx::getservent(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("getservent: bad format line 'lonely' in service file"), std::string::npos) << err;
  EXPECT_NE(err.find("getservent: bad format line 'noslash 9' in service file"), std::string::npos) << err;
  EXPECT_NE(err.find("getservent: service file is not opened"), std::string::npos) << err;

  // endservent closes the file before its end.
  yx::setservent(0);
  ASSERT_NE(yx::getservent(), nullptr);
  yx::endservent();
  testing::internal::CaptureStderr();
  // Two good entries are still unread, so null here comes from the closed file and not from its
  // end.
  EXPECT_EQ(yx::getservent(), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(NetDb, ProtocolFileStaysOpenAtItsEnd) {
  put("protocol", "ip 0 IP\r\nbad\r\nicmp 1 ICMP\r\n");
  testing::internal::CaptureStderr();
  yx::setprotoent(0);
  struct protoent* e = yx::getprotoent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->p_name, "ip");
  EXPECT_EQ(e->p_proto, 0);
  e = yx::getprotoent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->p_name, "icmp");
  EXPECT_EQ(e->p_proto, 1);
  EXPECT_EQ(yx::getprotoent(), nullptr);
  EXPECT_EQ(yx::getprotoent(), nullptr);  // still open, still at its end
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("getprotoent: bad format line 'bad' in protocol file"), std::string::npos) << err;
  // A closed file would have been reported on the second read past the end, as the services reader
  // does.
  EXPECT_EQ(err.find("not opened"), std::string::npos) << err;
  yx::setprotoent(0);  // reopens from the start
  e = yx::getprotoent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->p_name, "ip");
  yx::endprotoent();
}

TEST_F(NetDb, MissingFilesAreReported) {
  testing::internal::CaptureStderr();
  yx::setservent(0);
  EXPECT_EQ(yx::getservent(), nullptr);
  yx::setprotoent(0);
  EXPECT_EQ(yx::getprotoent(), nullptr);
  // For hosts the message comes from sethostent itself; no read follows.
  yx::sethostent(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't open C:\\Windows\\System32\\drivers\\etc\\services"), std::string::npos) << err;
  EXPECT_NE(err.find("Can't open C:\\Windows\\System32\\drivers\\etc\\protocol"), std::string::npos) << err;
  EXPECT_NE(err.find("Can't open C:\\Windows\\System32\\drivers\\etc//hosts"), std::string::npos) << err;

  put("hosts", "127.0.0.1 localhost\r\n");
  testing::internal::CaptureStderr();
  yx::sethostent(1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Can't open"), std::string::npos) << err;
}

TEST(NetDbNetworks, NoNetworksAndLeftJustify) {
  yx::setnetent(1);
  EXPECT_EQ(yx::getnetent(), nullptr);
  // The number moves left by whole bytes until its top byte is not zero: 0x8001 moves two bytes to
  // 0x80010000, and 0xC0A801 moves one to 0xC0A80100. 0x7F000001 already fills the top byte, and 0
  // has to stay 0.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {10, 0x0A000000}, {0x8001, 0x80010000}, {0xC0A801, 0xC0A80100}, {0x7F000001, 0x7F000001}, {1, 0x01000000},
  };
  for (auto& c : cases) EXPECT_EQ(yx::net_left_justify(c.first), c.second) << std::hex << c.first;
}

}  // namespace
