/*
 * Feeds gateway messages as text to a vell_protocol and checks its return values, its callbacks,
 * its log and the proxy settings kept outside the object. The fixture passes a Recorder as the
 * opaque tunnel pointer, and the callbacks cast it back and store copies for the tests to read.
 * The range functions are tested by themselves as well, since a hello_reply sends its ranges
 * through merging and then through splitting into blocks. Mind the byte order: ip(), dotted(),
 * blocks and lease addresses are in host order, while ranges_unify_overlaps and
 * send_hello_to_server take network order.
 */
#include "service/protocol/vell_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "service/link/tunnel_route.h"
#include "tests/support/state_root.h"

namespace {

// Dotted text to a host-order number. Text that is no address fails the test and is named in the
// message.
std::uint32_t ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_aton(text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// inet_ntoa writes into a buffer it uses again on the next call. Returning a std::string copies
// the text out at once, so two calls may stand in one expression.
std::string dotted(std::uint32_t host) {
  in_addr a{htonl(host)};
  return inet_ntoa(a);
}

// A copy of the lease data, which lives only for the callback.
struct Lease {
  // Its blocks pointer is null in this copy; the blocks are in the vector below.
  vell_lease_data data;
  std::vector<vell_block> blocks;
};

// What the protocol handed to its tunnel.
struct Recorder {
  std::vector<std::string> sent;  // texts, each checked to end with its NUL
  std::vector<Lease> connected;
  int reconnected = 0;
  // Filled when the gateway sends a disconnect message.
  std::vector<std::pair<int, std::string>> disconnected;
  // Filled when the protocol itself gives up the tunnel over a payload it cannot parse.
  std::vector<std::pair<int, std::string>> aborted;
  // What on_send returns, so a test can make sending fail and see what the caller gets.
  int send_result = 0;
};

// The length counts the NUL. Comparing it with strlen + 1 also rules out a NUL earlier in the
// text, which would hide the rest of the message. The text is recorded even when send_result
// stands for a failure.
int on_send(void* t, const char* text, int length) {
  Recorder* r = static_cast<Recorder*>(t);
  EXPECT_GT(length, 0);
  EXPECT_EQ(text[length - 1], '\0');
  EXPECT_EQ(static_cast<int>(strlen(text)) + 1, length);
  r->sent.emplace_back(text);
  return r->send_result;
}
void on_connected(void* t, const vell_lease_data* lease) {
  Lease copy;
  copy.data = *lease;
  // The blocks are reached through a pointer, so copying the structure alone would not keep them.
  copy.blocks.assign(lease->blocks, lease->blocks + lease->block_count);
  // Cleared so that no test reads through a pointer that was good only during the callback.
  copy.data.blocks = nullptr;
  static_cast<Recorder*>(t)->connected.push_back(copy);
}
void on_reconnected(void* t) { static_cast<Recorder*>(t)->reconnected++; }
void on_disconnected(void* t, int code, const char* text) {
  static_cast<Recorder*>(t)->disconnected.emplace_back(code, text);
}
void on_abort(void* t, int code, const char* text) { static_cast<Recorder*>(t)->aborted.emplace_back(code, text); }

class ProtocolTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // Topics, log and proxy settings belong to the process and not to proto_, so each test starts
    // by setting them again.
    QxResetTopics();
    // The tests look for lines of these topics in the log.
    QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
    QxSetTopic("tunnel", QX_LEVEL_INFO, 5);
    log_ = root() + "/protocol.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    set_use_proxy(0, 0);
    set_exclude_proxy_ip(0);
    // The gateway address comes from here and not from a message; the lease data must hand it
    // back.
    proto_.set_gateway(ip("192.0.2.1"));
  }
  void TearDown() override { QxShutdown(); }

  // Reads the file anew on each call, so lines written since the last one are seen.
  std::string log() { return qtest::read_file(log_); }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  // Counts the NUL after the text as part of the payload, as the protocol requires. A test of a
  // missing NUL has to call the handler directly.
  int receive(const std::string& text) { return proto_.handle_vell_protocol_packet(text.c_str(), text.size() + 1); }

  // Must stay above proto_, which is given its address: members are built in this order and
  // destroyed in reverse, so the recorder outlives the protocol that calls into it.
  Recorder rec_;
  vell_protocol proto_{&rec_, on_send, on_connected, on_reconnected, on_disconnected, on_abort};
  std::string log_;
};

// ---- Messages to the gateway ---------------------------------------------

TEST_F(ProtocolTest, ClientHelloHasItsExactTextAndTheCookieStaysOutOfTheLog) {
  ASSERT_EQ(proto_.send_hello_to_server("s3cr3t-cookie", 0, false, "1"), 0);
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(rec_.sent[0],
            "(client_hello\n"
            "\t:client_version (1)\n"
            "\t:protocol_version (1)\n"
            "\t:protocol_minor_version (1)\n"
            "\t:HL (\n"
            "\t\t:ipaddr (0.0.0.0)\n"
            "\t\t:keep_address (false)\n"
            "\t)\n"
            "\t:cookie (s3cr3t-cookie)\n"
            ")\n");
  // Shows that the hello did reach the log. Without this the next check would also pass with
  // logging off.
  EXPECT_TRUE(logged(":keep_address (false)"));
  EXPECT_FALSE(logged("s3cr3t-cookie"));
}

TEST_F(ProtocolTest, ReconnectHelloAsksToKeepTheAddress) {
  // An arbitrary value, to show that the sender's result is returned unchanged.
  rec_.send_result = 7;
  // The address goes in as network order, hence htonl. The 0 of the first hello reads the same
  // either way.
  EXPECT_EQ(proto_.send_hello_to_server("c", htonl(ip("10.222.0.2")), true, "1"), 7);
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_NE(rec_.sent[0].find("\t\t:ipaddr (10.222.0.2)\n\t\t:keep_address (true)\n"), std::string::npos);
}

TEST_F(ProtocolTest, CookieWithBlanksIsQuoted) {
  ASSERT_EQ(proto_.send_hello_to_server("a b", 0, false, "1"), 0);
  // A value with a blank is put in quotes; one without, like the cookie above, goes bare.
  EXPECT_NE(rec_.sent[0].find("\t:cookie (\"a b\")\n"), std::string::npos) << rec_.sent[0];
  EXPECT_FALSE(logged("a b"));
}

TEST_F(ProtocolTest, DisconnectAndKeepaliveTexts) {
  ASSERT_EQ(proto_.send_disconnect(28, "User has disconnected."), 0);
  // 0x10000 + 33 loses its upper bits and is sent as 33.
  ASSERT_EQ(proto_.send_disconnect(0x10000 + 33, "x"), 0);  // the code is taken as 16-bit
  ASSERT_EQ(proto_.send_keepalive(0), 0);
  ASSERT_EQ(rec_.sent.size(), 3u);
  EXPECT_EQ(rec_.sent[0], "(disconnect\n\t:code (28)\n\t:message (\"User has disconnected.\")\n)\n");
  EXPECT_EQ(rec_.sent[1], "(disconnect\n\t:code (33)\n\t:message (x)\n)\n");
  EXPECT_EQ(rec_.sent[2], "(keepalive\n\t:id (0)\n)\n");
  EXPECT_TRUE(logged("message is:\n(keepalive"));
}

TEST_F(ProtocolTest, SendFailureIsReported) {
  rec_.send_result = -1;
  // The callback's failure comes back to the caller, and nothing is retried or aborted here.
  EXPECT_EQ(proto_.send_keepalive(0), -1);
  EXPECT_EQ(proto_.send_disconnect(28, "x"), -1);
}

// ---- Ranges ----------------------------------------------------------------

struct MergeCase {
  const char* label;
  // In any order, and a pair may run backwards.
  std::vector<std::pair<const char*, const char*>> in;
  // Ascending, with a gap of at least one address between neighbours.
  std::vector<std::pair<const char*, const char*>> out;
};

// googletest finds this by argument lookup and names a failing case by its label instead of
// dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class RangeMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RangeMerge, GivesTheMergedRangesInOrder) {
  const MergeCase& c = GetParam();
  std::vector<vell_range> r;
  // The merge works on network-order values, although comparing them takes host order, so the
  // conversion is part of what is tested.
  for (auto& [f, t] : c.in) r.push_back({htonl(ip(f)), htonl(ip(t))});
  // Merges in place and returns the new count. Only the first n entries mean anything afterwards.
  int n = ranges_unify_overlaps(r.data(), static_cast<int>(r.size()));
  ASSERT_EQ(n, static_cast<int>(c.out.size()));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(dotted(ntohl(r[i].from)), c.out[i].first) << i;
    EXPECT_EQ(dotted(ntohl(r[i].to)), c.out[i].second) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeMerge,
    ::testing::Values(
        MergeCase{"Empty", {}, {}},
        MergeCase{"AdjacentTwentyFours", {{"10.0.1.0", "10.0.1.255"}, {"10.0.0.0", "10.0.0.255"}},
                  {{"10.0.0.0", "10.0.1.255"}}},
        MergeCase{"GapKept", {{"10.0.2.0", "10.0.2.255"}, {"10.0.0.0", "10.0.0.255"}},
                  {{"10.0.0.0", "10.0.0.255"}, {"10.0.2.0", "10.0.2.255"}}},
        MergeCase{"Contained", {{"10.0.0.0", "10.255.255.255"}, {"10.1.0.0", "10.1.0.9"}},
                  {{"10.0.0.0", "10.255.255.255"}}},
        MergeCase{"Overlapping", {{"10.0.0.0", "10.0.0.100"}, {"10.0.0.50", "10.0.0.200"}, {"10.0.0.201", "10.0.0.210"}},
                  {{"10.0.0.0", "10.0.0.210"}}},
        // The end of the address space: end + 1 must not wrap to 0.
        MergeCase{"EndOfSpace", {{"255.255.255.0", "255.255.255.255"}, {"0.0.0.0", "0.0.0.10"}},
                  {{"0.0.0.0", "0.0.0.10"}, {"255.255.255.0", "255.255.255.255"}}},
        MergeCase{"WholeSpaceSwallowsAll", {{"0.0.0.0", "255.255.255.255"}, {"10.0.0.0", "10.0.0.1"}},
                  {{"0.0.0.0", "255.255.255.255"}}},
        MergeCase{"BackwardsRangeDropped", {{"10.0.0.9", "10.0.0.1"}, {"10.0.0.20", "10.0.0.30"}},
                  {{"10.0.0.20", "10.0.0.30"}}}));

struct BlockCase {
  const char* label;
  const char* from;
  const char* to;
  // In the order the function writes them, which is not ascending.
  std::vector<std::pair<const char*, const char*>> blocks;  // address, mask
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.label; }

class RangeBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(RangeBlocks, GivesTheAlignedBlocksInTheirOrder) {
  const BlockCase& c = GetParam();
  // Without an output array the function only counts.
  int n = range_to_blocks(ip(c.from), ip(c.to), nullptr);
  ASSERT_EQ(n, static_cast<int>(c.blocks.size()));
  // One entry more than needed, filled with a marker to catch a write past the end. It also keeps
  // the pointer non-null when n is 0, so the second call does not turn into another count.
  std::vector<vell_block> out(n + 1, vell_block{0xDEADBEEF, 0xDEADBEEF});
  ASSERT_EQ(range_to_blocks(ip(c.from), ip(c.to), out.data()), n);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(dotted(out[i].address), c.blocks[i].first) << i;
    EXPECT_EQ(dotted(out[i].mask), c.blocks[i].second) << i;
  }
  EXPECT_EQ(out[n].address, 0xDEADBEEFu);  // nothing written beyond the count
}

// Blocks are taken from the low end upwards and then from the high end downwards. For .5 to .10,
// .5 is odd and stands alone, and .6 starts a pair (.6 and .7); at the other end .10 stands alone,
// and .8 with .9 is the last pair. That is why .10 comes before .8. The whole space is one block
// with mask 0, and a backwards range gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeBlocks,
    ::testing::Values(
        BlockCase{"PartExample", "10.0.0.5", "10.0.0.10",
                  {{"10.0.0.5", "255.255.255.255"},
                   {"10.0.0.6", "255.255.255.254"},
                   {"10.0.0.10", "255.255.255.255"},
                   {"10.0.0.8", "255.255.255.254"}}},
        BlockCase{"SlashTwentyThree", "10.0.0.0", "10.0.1.255", {{"10.0.0.0", "255.255.254.0"}}},
        BlockCase{"WholeSpace", "0.0.0.0", "255.255.255.255", {{"0.0.0.0", "0.0.0.0"}}},
        BlockCase{"OneAddress", "192.168.1.1", "192.168.1.1", {{"192.168.1.1", "255.255.255.255"}}},
        BlockCase{"UpperHalf", "128.0.0.0", "255.255.255.255", {{"128.0.0.0", "128.0.0.0"}}},
        BlockCase{"LastAddress", "255.255.255.255", "255.255.255.255", {{"255.255.255.255", "255.255.255.255"}}},
        BlockCase{"EndsAtTheTop", "255.255.255.254", "255.255.255.255", {{"255.255.255.254", "255.255.255.254"}}},
        BlockCase{"AddressZero", "0.0.0.0", "0.0.0.0", {{"0.0.0.0", "255.255.255.255"}}},
        BlockCase{"LowerHalf", "0.0.0.0", "127.255.255.255", {{"0.0.0.0", "128.0.0.0"}}},
        BlockCase{"Backwards", "10.0.0.10", "10.0.0.5", {}}));

// Every range of a sweep: the blocks are aligned, do not overlap and cover
// the range exactly; 0.0.0.1 to 255.255.255.254 takes 62 blocks.
TEST(RangeBlocksCover, AlignedExactAndMinimalAtTheEdges) {
  // The first three leave out one or both ends of the address space. The last has just two
  // addresses, but they lie on either side of the middle, so no single aligned block covers them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {1, 0xFFFFFFFE}, {0, 0xFFFFFFFE}, {1, 0xFFFFFFFF}, {0x0A000005, 0x0A00000A}, {3, 1000000}, {0x7FFFFFFF, 0x80000000}};
  // Starts spread over the space with growing lengths. The largest stays well under 2^32, so
  // nothing wraps and each range runs forwards.
  for (std::uint32_t s = 1; s < 40; s++) ranges.push_back({s * 0x01234567u, s * 0x01234567u + s * 977u});
  for (auto [f, t] : ranges) {
    int n = range_to_blocks(f, t, nullptr);
    std::vector<vell_block> b(n);
    range_to_blocks(f, t, b.data());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const vell_block& k : b) {
      // Computed in 64 bits, as the upper half already needs it: 0x80000000 + 0x80000000 is 2^32,
      // which 32 bits would turn into 0.
      std::uint64_t size = std::uint64_t{static_cast<std::uint32_t>(~k.mask)} + 1;
      // A block is aligned when its address has no bit outside its mask.
      EXPECT_EQ(k.address & ~k.mask, 0u) << "unaligned block";
      spans.push_back({k.address, k.address + size - 1});
    }
    // The blocks do not come in ascending order, and the checks below compare neighbours.
    std::sort(spans.begin(), spans.end());
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().first, f);
    EXPECT_EQ(spans.back().second, t);
    // Starting exactly one past the previous end rules out both a gap and an overlap. With the
    // first and last ends checked above, the cover is exact.
    for (size_t i = 1; i < spans.size(); i++) EXPECT_EQ(spans[i].first, spans[i - 1].second + 1);
  }
  // From 1 up, blocks of 1, 2, 4 and so on to 2^30 addresses fill the lower half: 31 blocks. The
  // upper half mirrors them from the other end, another 31.
  EXPECT_EQ(range_to_blocks(1, 0xFFFFFFFE, nullptr), 62);
}

// ---- The gateway's messages ----------------------------------------------

// A hello_reply with everything; pieces are replaced by the cases below.
std::string reply(const std::string& hl, const std::string& range, const std::string& timeouts,
                  const std::string& optional) {
  std::string t = "(hello_reply\n\t:version (1)\n\t:protocol_version (1)\n";
  // HL and range are written even when their piece is empty, so an empty piece tests a section
  // without contents.
  t += "\t:HL (\n" + hl + "\t)\n";
  t += "\t:range (\n" + range + "\t)\n";
  // An empty piece leaves out the whole section here, which is how the cases drop timeouts or
  // optional.
  if (!timeouts.empty()) t += "\t:timeouts (\n" + timeouts + "\t)\n";
  if (!optional.empty()) t += "\t:optional (\n" + optional + "\t)\n";
  return t + ")\n";
}
// The entries of a list have no name before the colon. Two DNS servers and one WINS server leave
// slots free in the lease, which must then read 0.
const char kHl[] =
    "\t\t:ipaddr (10.222.0.2)\n"
    "\t\t:dns_servers (\n\t\t\t: (10.222.0.53)\n\t\t\t: (10.222.0.54)\n\t\t)\n"
    "\t\t:wins_servers (\n\t\t\t: (10.222.0.60)\n\t\t)\n"
    "\t\t:dns_suffix (corp.quillan.test)\n";
// Out of order on purpose, with the third range inside the second, so the reply is right only if
// the ranges are sorted and merged.
const char kRange[] =
    "\t\t: (\n\t\t\t:from (10.0.1.0)\n\t\t\t:to (10.0.1.255)\n\t\t)\n"
    "\t\t: (\n\t\t\t:from (10.0.0.0)\n\t\t\t:to (10.0.0.255)\n\t\t)\n"
    "\t\t: (\n\t\t\t:from (10.0.0.5)\n\t\t\t:to (10.0.0.10)\n\t\t)\n";
const char kTimeouts[] = "\t\t:keepalive (10)\n\t\t:authentication (3600)\n";
// "web portal" is quoted because of its blank; the lease gets it without the quotes.
const char kOptional[] =
    "\t\t:subnet (255.255.0.0)\n"
    "\t\t:applications (\n\t\t\t: (\n\t\t\t\t:application (mail)\n\t\t\t)\n"
    "\t\t\t: (\n\t\t\t\t:application (\"web portal\")\n\t\t\t)\n\t\t)\n";

TEST_F(ProtocolTest, FullHelloReplyGivesTheLeaseData) {
  ASSERT_EQ(receive(reply(kHl, kRange, kTimeouts, kOptional)), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  const Lease& l = rec_.connected[0];
  EXPECT_EQ(dotted(l.data.address), "10.222.0.2");
  EXPECT_EQ(dotted(l.data.mask), "255.255.0.0");
  EXPECT_EQ(dotted(l.data.dns[0]), "10.222.0.53");
  EXPECT_EQ(dotted(l.data.dns[1]), "10.222.0.54");
  // Servers fill the slots in the order sent, and 0 marks an unused one.
  EXPECT_EQ(l.data.dns[2], 0u);
  EXPECT_EQ(dotted(l.data.wins[0]), "10.222.0.60");
  EXPECT_EQ(l.data.wins[1], 0u);
  // The value given to set_gateway in SetUp; the reply does not carry it.
  EXPECT_EQ(dotted(l.data.gateway), "192.0.2.1");
  EXPECT_STREQ(l.data.dns_suffix, "corp.quillan.test");
  EXPECT_EQ(l.data.keepalive_s, 10);
  ASSERT_EQ(l.data.app_count, 2);
  EXPECT_STREQ(l.data.apps[0], "mail");
  EXPECT_STREQ(l.data.apps[1], "web portal");
  // Two /24s and a range inside them merge into one /23.
  ASSERT_EQ(l.blocks.size(), 1u);
  EXPECT_EQ(dotted(l.blocks[0].address), "10.0.0.0");
  EXPECT_EQ(dotted(l.blocks[0].mask), "255.255.254.0");
  EXPECT_TRUE(logged("After ranges_unify_overlaps:"));
  EXPECT_TRUE(logged("\t10.0.0.0 .. 10.0.1.255"));
  EXPECT_TRUE(logged("Keepalives every 10secs; reauthenticate in 3600secs"));
}

struct ReplyCase {
  const char* label;
  std::string text;
  // Accepted means a result of 0 and one connected callback; refused means -1 and none.
  bool accepted;
  const char* logged;  // a line the case must leave in the log, or none
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

// Joins the protocol fixture with the table parameter, so each case runs against a new protocol,
// recorder and log setting.
class HelloReplyTable : public ProtocolTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HelloReplyTable, AcceptsOrRefuses) {
  const ReplyCase& c = GetParam();
  int rc = receive(c.text);
  EXPECT_EQ(rc, c.accepted ? 0 : -1);
  EXPECT_EQ(rec_.connected.size(), c.accepted ? 1u : 0u);
  EXPECT_TRUE(rec_.aborted.empty());  // a refused reply leaves the link up
  if (c.logged) {
    EXPECT_TRUE(logged(c.logged)) << log();
  }
}

const char kOneRange[] = "\t\t: (\n\t\t\t:from (10.0.0.0)\n\t\t\t:to (10.0.0.255)\n\t\t)\n";
const char kIp[] = "\t\t:ipaddr (10.222.0.2)\n";

// The names are numbered, so a test can tell which ones were kept when there are too many.
std::string apps(int n) {
  std::string t = "\t\t:applications (\n";
  for (int i = 0; i < n; i++) t += "\t\t\t: (\n\t\t\t\t:application (app" + std::to_string(i) + ")\n\t\t\t)\n";
  return t + "\t\t)\n";
}

// Authentication is required while keepalive is optional, but a keepalive that is present must be
// at least 1 and still fit a signed 32-bit number in milliseconds: 2147483 * 1000 = 2147483000
// fits below 2147483647, and 2147484 * 1000 does not. An attribute with an unexpected name refuses
// the reply, in the optional section too. An empty range list is accepted. Numbers follow the C
// prefixes, so 0x10 is 16 and 010 is 8.
INSTANTIATE_TEST_SUITE_P(
    Table, HelloReplyTable,
    ::testing::Values(
        ReplyCase{"Minimal", reply(kIp, kOneRange, "\t\t:authentication (60)\n", ""), true,
                  "application set was empty"},
        ReplyCase{"NoTimeouts", reply(kIp, kOneRange, "", ""), false, "Failed to parse HELLO reply"},
        ReplyCase{"NoAuthentication", reply(kIp, kOneRange, "\t\t:keepalive (10)\n", ""), false, nullptr},
        ReplyCase{"KeepaliveZero", reply(kIp, kOneRange, "\t\t:keepalive (0)\n\t\t:authentication (1)\n", ""), false,
                  "Failed: Bad keepalive interval (attr keepalive)"},
        ReplyCase{"KeepaliveNegative", reply(kIp, kOneRange, "\t\t:keepalive (-5)\n\t\t:authentication (1)\n", ""),
                  false, "Failed: Bad keepalive interval (attr keepalive)"},
        ReplyCase{"KeepaliveMillisecondsOverflow",
                  reply(kIp, kOneRange, "\t\t:keepalive (2147484)\n\t\t:authentication (1)\n", ""), false,
                  "Failed: Bad keepalive interval (attr keepalive)"},
        ReplyCase{"KeepaliveLargest", reply(kIp, kOneRange, "\t\t:keepalive (2147483)\n\t\t:authentication (1)\n", ""),
                  true, nullptr},
        ReplyCase{"KeepaliveNotANumber", reply(kIp, kOneRange, "\t\t:keepalive ()\n\t\t:authentication (1)\n", ""),
                  false, "Failed: Not a number (attr keepalive)"},
        ReplyCase{"BadSubnet", reply(kIp, kOneRange, kTimeouts, "\t\t:subnet (not-a-mask)\n"), false,
                  "Failed: Bad Subnet (attr subnet)"},
        ReplyCase{"BadIp", reply("\t\t:ipaddr (10.222.0.x)\n", kOneRange, kTimeouts, ""), false,
                  "Failed: Bad IP (attr ipaddr)"},
        ReplyCase{"NoIp", reply("", kOneRange, kTimeouts, ""), false, nullptr},
        ReplyCase{"BadDnsServer", reply(std::string(kIp) + "\t\t:dns_servers (\n\t\t\t: (dns.example)\n\t\t)\n", kOneRange,
                                        kTimeouts, ""),
                  false, nullptr},
        ReplyCase{"RangeWithoutTo", reply(kIp, "\t\t: (\n\t\t\t:from (10.0.0.0)\n\t\t)\n", kTimeouts, ""), false,
                  "Failed: Ranges are corrupted (attr range)"},
        ReplyCase{"RangeBadAddress", reply(kIp, "\t\t: (\n\t\t\t:from (10.0.0.0)\n\t\t\t:to (ten)\n\t\t)\n", kTimeouts, ""),
                  false, "Failed: Ranges are corrupted (attr range)"},
        ReplyCase{"UnknownAttribute",
                  "(hello_reply :version (1) :protocol_version (1) :HL ( :ipaddr (10.0.0.1)) :range () "
                  ":timeouts ( :authentication (1)) :colour (red))",
                  false, nullptr},
        ReplyCase{"UnknownOptional", reply(kIp, kOneRange, kTimeouts, "\t\t:colour (red)\n"), false, nullptr},
        ReplyCase{"VersionNotANumber",
                  "(hello_reply :version () :protocol_version (1) :HL ( :ipaddr (10.0.0.1)) :range () "
                  ":timeouts ( :authentication (1)))",
                  false, "Failed: Not a number (attr version)"},
        ReplyCase{"HexVersion",
                  "(hello_reply :version (0x10) :protocol_version (010) :HL ( :ipaddr (10.0.0.1)) :range () "
                  ":timeouts ( :authentication (1)))",
                  true, "server version = 16, protocol version = 8"}));

TEST_F(ProtocolTest, DefaultsWithoutKeepaliveSubnetOrServers) {
  ASSERT_EQ(receive(reply(kIp, kOneRange, "\t\t:authentication (60)\n", "")), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  const Lease& l = rec_.connected[0];
  // Without a keepalive attribute the interval is 30 seconds, and without a subnet the mask is
  // that of a /24.
  EXPECT_EQ(l.data.keepalive_s, 30);
  EXPECT_EQ(dotted(l.data.mask), "255.255.255.0");
  EXPECT_EQ(l.data.dns[0], 0u);
  EXPECT_EQ(l.data.wins[0], 0u);
  EXPECT_STREQ(l.data.dns_suffix, "");
  EXPECT_EQ(l.data.app_count, 0);
}

TEST_F(ProtocolTest, SubnetOfAllOnesIsAMask) {
  // inet_addr returns this same value for text it cannot read, so a parser that took it as an
  // error would refuse a valid mask.
  ASSERT_EQ(receive(reply(kIp, kOneRange, kTimeouts, "\t\t:subnet (255.255.255.255)\n")), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  EXPECT_EQ(rec_.connected[0].data.mask, 0xFFFFFFFFu);
}

TEST_F(ProtocolTest, FiveDnsServersGiveThree) {
  // Five servers for three slots: the first three are kept, the fourth is only logged, and reading
  // stops before the fifth. The extra ones do not refuse the reply.
  std::string hl = std::string(kIp) + "\t\t:dns_servers (\n";
  for (int i = 1; i <= 5; i++) hl += "\t\t\t: (10.0.0." + std::to_string(i) + ")\n";
  hl += "\t\t)\n";
  ASSERT_EQ(receive(reply(hl, kOneRange, kTimeouts, "")), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  const Lease& l = rec_.connected[0];
  EXPECT_EQ(dotted(l.data.dns[0]), "10.0.0.1");
  EXPECT_EQ(dotted(l.data.dns[1]), "10.0.0.2");
  EXPECT_EQ(dotted(l.data.dns[2]), "10.0.0.3");
  EXPECT_TRUE(logged("DNS server #4: 10.0.0.4"));  // read, not used
  EXPECT_FALSE(logged("10.0.0.5"));
}

TEST_F(ProtocolTest, HundredAndOneApplicationsGiveAHundred) {
  // One more than the limit: the reply is still accepted, the first hundred are kept in order, and
  // the cut is logged.
  ASSERT_EQ(receive(reply(kIp, kOneRange, kTimeouts, apps(101))), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  const Lease& l = rec_.connected[0];
  ASSERT_EQ(l.data.app_count, 100);
  EXPECT_STREQ(l.data.apps[0], "app0");
  EXPECT_STREQ(l.data.apps[99], "app99");
  EXPECT_TRUE(logged("max apps reached!"));
}

TEST_F(ProtocolTest, LongNamesAreCutTo255) {
  // Too long for both fields. Names are shortened to 255 characters and the reply is not refused.
  std::string longname(300, 's');
  std::string hl = std::string(kIp) + "\t\t:dns_suffix (" + longname + ")\n";
  std::string opt = "\t\t:applications (\n\t\t\t: (\n\t\t\t\t:application (" + longname + ")\n\t\t\t)\n\t\t)\n";
  ASSERT_EQ(receive(reply(hl, kOneRange, kTimeouts, opt)), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  EXPECT_EQ(std::string(rec_.connected[0].data.dns_suffix), std::string(255, 's'));
  EXPECT_EQ(std::string(rec_.connected[0].data.apps[0]), std::string(255, 's'));
}

TEST_F(ProtocolTest, RangesGiveTheirBlocksAndBackwardsRangesAreLeftOut) {
  // The backwards range in the middle is dropped with a log line, and the ones around it still
  // give their blocks. The last range is the very top address, where adding 1 to the end would
  // wrap.
  std::string ranges =
      "\t\t: (\n\t\t\t:from (10.0.0.5)\n\t\t\t:to (10.0.0.10)\n\t\t)\n"
      "\t\t: (\n\t\t\t:from (10.9.0.9)\n\t\t\t:to (10.9.0.1)\n\t\t)\n"
      "\t\t: (\n\t\t\t:from (255.255.255.255)\n\t\t\t:to (255.255.255.255)\n\t\t)\n";
  ASSERT_EQ(receive(reply(kIp, ranges, kTimeouts, "")), 0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  std::vector<std::string> got;
  for (const vell_block& b : rec_.connected[0].blocks) got.push_back(dotted(b.address) + "/" + dotted(b.mask));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5/255.255.255.255", "10.0.0.6/255.255.255.254",
                                           "10.0.0.10/255.255.255.255", "10.0.0.8/255.255.255.254",
                                           "255.255.255.255/255.255.255.255"}));
  EXPECT_TRUE(logged("range 10.9.0.9 .. 10.9.0.1 ends before it starts; ignored"));
}

TEST_F(ProtocolTest, WholeSpaceRangeIsOneBlockWithMaskZero) {
  // The range has 2^32 addresses, a size that 32 bits cannot hold, so the block is recognised by
  // its mask of 0.
  ASSERT_EQ(receive(reply(kIp, "\t\t: (\n\t\t\t:from (0.0.0.0)\n\t\t\t:to (255.255.255.255)\n\t\t)\n", kTimeouts, "")),
            0);
  ASSERT_EQ(rec_.connected.size(), 1u);
  ASSERT_EQ(rec_.connected[0].blocks.size(), 1u);
  EXPECT_EQ(rec_.connected[0].blocks[0].address, 0u);
  EXPECT_EQ(rec_.connected[0].blocks[0].mask, 0u);
}

TEST_F(ProtocolTest, ProxyInsideTheEncryptionDomainIsExcluded) {
  set_use_proxy(1, ip("10.0.0.77"));
  ASSERT_EQ(receive(reply(kIp, kOneRange, kTimeouts, "")), 0);
  EXPECT_EQ(get_exclude_proxy_ip(), 1);
  // Cleared by hand, so that the second check shows what the second reply does and not what the
  // first one left.
  set_exclude_proxy_ip(0);
  set_use_proxy(1, ip("10.0.1.77"));
  ASSERT_EQ(receive(reply(kIp, kOneRange, kTimeouts, "")), 0);
  EXPECT_EQ(get_exclude_proxy_ip(), 0);
  set_use_proxy(0, 0);
}

TEST_F(ProtocolTest, OtherMessages) {
  EXPECT_EQ(receive("(disconnect :code (453) :message (\"Session expired\"))"), 0);
  ASSERT_EQ(rec_.disconnected.size(), 1u);
  EXPECT_EQ(rec_.disconnected[0], std::make_pair(453, std::string("Session expired")));

  // A malformed disconnect returns -1 and does not reach the callback, so the count below stays at
  // 1.
  EXPECT_EQ(receive("(disconnect :code (453))"), -1);       // message required
  EXPECT_EQ(receive("(disconnect :code () :message (x))"), -1);  // code not a number
  EXPECT_EQ(rec_.disconnected.size(), 1u);

  // The optional section of a hello_again may hold anything, nested sets included, while the one
  // in a hello_reply refuses unknown names.
  EXPECT_EQ(receive("(hello_again :version (1) :protocol_version (1) :optional ( :anything (goes) :more ( :x (y))))"), 0);
  EXPECT_EQ(rec_.reconnected, 1);
  // protocol_version is required, and without it the reconnect is not reported.
  EXPECT_EQ(receive("(hello_again :version (1))"), -1);
  EXPECT_EQ(rec_.reconnected, 1);

  EXPECT_EQ(receive("(keepalive :id (0))"), 0);
  EXPECT_EQ(receive("(keepalive :id ())"), -1);
  EXPECT_TRUE(logged("Failed to parse KEEPALIVE message"));

  // An unknown command is logged and counts as handled, so it neither fails nor ends the tunnel.
  EXPECT_EQ(receive("(whatever :a (b))"), 0);
  EXPECT_TRUE(logged("Unknown command whatever. Ignoring"));
  EXPECT_TRUE(rec_.sent.empty());  // nothing is answered
  EXPECT_TRUE(rec_.aborted.empty());
}

TEST_F(ProtocolTest, PayloadWithoutNulIsRefusedBeforeParsing) {
  // A plain array, so no NUL is added and sizeof is exactly the six characters.
  const char text[] = {'(', 'k', 'e', 'e', 'p', ')'};
  EXPECT_EQ(proto_.handle_vell_protocol_packet(text, sizeof text), -1);
  // A null pointer with length 0 has no byte to look at, so it has to be refused before anything
  // is read.
  EXPECT_EQ(proto_.handle_vell_protocol_packet(nullptr, 0), -1);
  // A payload without a NUL is only refused; the abort is for text that is terminated but cannot
  // be parsed.
  EXPECT_TRUE(rec_.aborted.empty());
  EXPECT_TRUE(logged("Input string is not NULL terminated"));
}

TEST_F(ProtocolTest, UnparsablePayloadEndsTheTunnelWith28) {
  EXPECT_EQ(receive("(hello_reply :version"), -1);
  // The payload is a single NUL, so it passes the terminator check and fails only in the parser.
  EXPECT_EQ(receive(""), -1);
  ASSERT_EQ(rec_.aborted.size(), 2u);
  // The broken hello_reply above is reported with this same text, although it was not empty.
  EXPECT_EQ(rec_.aborted[0], std::make_pair(28, std::string("Empty packet received")));
  // A NUL before the end: the text up to it is what counts.
  const char text[] = "(keepalive :id (1))\0garbage";
  // The length leaves out the literal's own final NUL, so the last byte passed is the 'e' of
  // "garbage" and the only NUL is the one after the closing parenthesis. The terminator may
  // therefore be anywhere within the length.
  EXPECT_EQ(proto_.handle_vell_protocol_packet(text, sizeof text - 1), 0);
}

}  // namespace
