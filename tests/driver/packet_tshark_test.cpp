// The DHCP server's and the ARP proxy's frames as tshark reads them: a
// pcap file of requests and the replies built for them, decoded by tshark,
// with every field checked against the configuration, and no malformation
// except the domain search option, which carries plain text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "driver/vnk/vnk_arp.h"
#include "driver/vnk/vnk_dhcp.h"
#include "tests/driver/packet_frames.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

using qtest::Bytes;

// Empty pieces are kept, so "a||b" gives "a", "" and "b", and an empty string gives one empty
// piece. decode() matches columns to field names by position, so dropping an empty column would
// shift each later value onto the wrong name.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece has no separator behind it, so it is added here, even when empty: "a|" gives
  // "a" and "".
  out.push_back(cur);
  return out;
}

class PacketTshark : public qtest::StateRootTest {
 protected:
  // tshark's fields for every frame of the file, one map per frame.
  std::vector<std::map<std::string, std::string>> decode(const std::vector<Bytes>& frames,
                                                         const std::vector<std::string>& fields) {
    // The name is fixed within the test's root, so a second call in the same test overwrites the
    // first capture.
    std::string path = root() + "/frames.pcap";
    EXPECT_TRUE(qtest::write_pcap(path, frames));
    std::string cmd = "tshark -n -r '" + path + "' -T fields -E separator='|' -E occurrence=a -E aggregator=','";
    for (const auto& f : fields) cmd += " -e " + f;
    std::string out;
    EXPECT_EQ(qtest::shell(cmd, &out), 0) << out;
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // This notice is no frame; kept as a row, it would shift the rows after it and break the
      // count below.
      if (line.rfind("Running as user", 0) == 0) continue;
      auto v = split(line, '|');
      std::map<std::string, std::string> row;
      // Names and columns pair up in the order of the -e switches. If a line has fewer columns
      // than fields, the rest stay out of the map, and a caller's lookup with [] then reads them
      // as "".
      for (std::size_t i = 0; i < fields.size() && i < v.size(); ++i) row[fields[i]] = v[i];
      rows.push_back(row);
    }
    // Callers find a frame by its position, so there must be one line per frame. A mismatch here
    // doesn't stop the test, which is why both tests assert the row count again before they index.
    EXPECT_EQ(rows.size(), frames.size()) << out;
    return rows;
  }
};

TEST_F(PacketTshark, DhcpRepliesDecode) {
  ASSERT_EQ(qtest::shell("command -v tshark >/dev/null"), 0) << "tshark is missing (scripts/deps.sh installs it)";
  qtest::IfConfig cfg;
  cfg.dns = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0x0A000005};
  cfg.wins = {0x0A0000F1, 0x0A0000F2};
  cfg.domains = {"corp.example", "lab.example"};
  Bytes block = cfg.block();
  std::uint8_t identity[20] = {1};
  vdhcp_cxt* cxt = vdhcp_cxt_create(identity, block.data(), qtest::kNextHopMac, qtest::kVnkMac, 0);
  ASSERT_TRUE(cxt);
  // Without domains, so that the file also holds replies tshark reads as
  // wholly well formed.
  qtest::IfConfig plain_cfg = cfg;
  // Just the domains differ between the two contexts, so the shared expectations below hold for
  // the replies of both.
  plain_cfg.domains.clear();
  Bytes plain_block = plain_cfg.block();
  vdhcp_cxt* plain = vdhcp_cxt_create(identity, plain_block.data(), qtest::kNextHopMac, qtest::kVnkMac, 0);
  ASSERT_TRUE(plain);

  // The reply is built inside the cache at VDHCP_REPLY_OFFSET, and the returned length counts from
  // there, not from the start of the cache. The lambda returns its own copy of the frame, so the
  // result outlives both the cache and the context.
  auto reply = [](vdhcp_cxt* c, const Bytes& req) {
    Bytes cache(VNK_REPLY_CACHE_BASE);
    std::size_t n = vdhcp_filter_frame(c, req.data(), req.size(), cache.data(), cache.size());
    EXPECT_GT(n, 0u);
    return Bytes(cache.begin() + VDHCP_REPLY_OFFSET, cache.begin() + VDHCP_REPLY_OFFSET + n);
  };
  // Option 55 lists what the host wants: subnet mask, router, DNS, domain name, MTU, NetBIOS name
  // servers and domain search. The router (3) is asked for on purpose, since the replies are
  // expected to leave it out.
  Bytes discover = qtest::dhcp_request(1, {{55, {1, 3, 6, 15, 26, 44, 119}}});
  Bytes request = qtest::dhcp_request(3, {{50, qtest::be32_bytes(cfg.address)}, {54, qtest::be32_bytes(cfg.server)}});
  Bytes wrong = qtest::dhcp_request(3, {{50, qtest::be32_bytes(cfg.address + 1)}});
  // The checks below use these positions: 0, 2 and 4 are requests, 1, 3 and 5 the answers to them,
  // and 6 and 7 the answers of the context without domains to frames 0 and 2. A frame inserted
  // here means renumbering the loops.
  std::vector<Bytes> frames = {discover, reply(cxt, discover), request, reply(cxt, request), wrong,
                               reply(cxt, wrong), reply(plain, discover), reply(plain, request)};
  vdhcp_cxt_destructor(cxt);
  vdhcp_cxt_destructor(plain);

  auto rows = decode(frames, {"frame.number", "eth.src", "eth.dst", "ip.src", "ip.dst", "ip.ttl",
                              "ip.checksum.status", "udp.srcport", "udp.dstport", "dhcp.type", "dhcp.id",
                              "dhcp.ip.your", "dhcp.ip.server", "dhcp.hw.mac_addr", "dhcp.option.type",
                              "dhcp.option.dhcp", "dhcp.option.subnet_mask", "dhcp.option.dhcp_server_id",
                              "dhcp.option.ip_address_lease_time", "dhcp.option.renewal_time_value",
                              "dhcp.option.rebinding_time_value", "dhcp.option.domain_name_server",
                              "dhcp.option.netbios_over_tcpip_name_server", "dhcp.option.domain_name",
                              "dhcp.option.interface_mtu", "dhcp.option.end", "dhcp.option.router", "_ws.malformed",
                              "_ws.expert.message"});
  ASSERT_EQ(rows.size(), 8u);
  // The requests are read as a host's.
  EXPECT_EQ(rows[0]["dhcp.option.dhcp"], "1");
  EXPECT_EQ(rows[2]["dhcp.option.dhcp"], "3");
  // The refusal at 5 is included: it is expected to carry the same address, lease times and
  // servers as the offers and acknowledgements, and to differ from them in its message type.
  for (int i : {1, 3, 5, 6, 7}) {
    auto& r = rows[i];
    SCOPED_TRACE(i);
    // The Ethernet source is the next hop's MAC address, while the IP source is the configured
    // server address.
    EXPECT_EQ(r["eth.src"], "02:50:00:00:00:99");
    EXPECT_EQ(r["eth.dst"], "02:a1:5e:0b:0c:01");
    EXPECT_EQ(r["ip.src"], "10.20.30.1");
    EXPECT_EQ(r["ip.dst"], "255.255.255.255");
    EXPECT_EQ(r["ip.ttl"], "255");
    EXPECT_EQ(r["udp.srcport"], "67");
    EXPECT_EQ(r["udp.dstport"], "68");
    EXPECT_EQ(r["dhcp.type"], "2");
    EXPECT_EQ(r["dhcp.id"], "0x11223344");
    EXPECT_EQ(r["dhcp.ip.your"], "10.20.30.40");
    EXPECT_EQ(r["dhcp.ip.server"], "10.20.30.1");
    EXPECT_EQ(r["dhcp.hw.mac_addr"], "02:a1:5e:0b:0c:01");
    EXPECT_EQ(r["dhcp.option.subnet_mask"], "255.255.255.0");
    EXPECT_EQ(r["dhcp.option.dhcp_server_id"], "10.20.30.1");
    EXPECT_EQ(r["dhcp.option.ip_address_lease_time"], "3600");
    EXPECT_EQ(r["dhcp.option.renewal_time_value"], "1800");
    EXPECT_EQ(r["dhcp.option.rebinding_time_value"], "3150");
    EXPECT_EQ(r["dhcp.option.domain_name_server"], "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5");
    EXPECT_EQ(r["dhcp.option.netbios_over_tcpip_name_server"], "10.0.0.241,10.0.0.242");
    // Empty although option 55 asked for it: the server offers no router.
    EXPECT_EQ(r["dhcp.option.router"], "");
  }
  // Message types: 2 is an offer, 5 an acknowledgement and 6 a refusal, so the wrong address gives
  // 6 at row 5.
  EXPECT_EQ(rows[1]["dhcp.option.dhcp"], "2");
  EXPECT_EQ(rows[3]["dhcp.option.dhcp"], "5");
  EXPECT_EQ(rows[5]["dhcp.option.dhcp"], "6");
  EXPECT_EQ(rows[6]["dhcp.option.dhcp"], "2");
  EXPECT_EQ(rows[7]["dhcp.option.dhcp"], "5");
  // Without domains every option decodes, up to the end option.
  for (int i : {6, 7}) {
    // Only the start of the list is compared. The comma after 26 demands that another option code
    // follows the MTU.
    EXPECT_EQ(rows[i]["dhcp.option.type"].rfind("53,1,54,51,58,59,6,44,26,", 0), 0u) << rows[i]["dhcp.option.type"];
    EXPECT_EQ(rows[i]["dhcp.option.interface_mtu"], "1350") << i;
    EXPECT_EQ(rows[i]["dhcp.option.end"], "255") << i;
  }
  // The domain name option holds just the first configured domain; "lab.example" is not part of
  // it.
  EXPECT_EQ(rows[1]["dhcp.option.domain_name"], "corp.example");
  // The requests and the replies without the domain search option decode
  // without any complaint.
  for (int i : {0, 2, 4, 6, 7}) {
    EXPECT_EQ(rows[i]["_ws.malformed"], "") << i;
    EXPECT_EQ(rows[i]["_ws.expert.message"], "") << i;
  }
  // The search option carries plain text with its NUL where tshark expects
  // encoded names: it joins the two options into one value (long options)
  // and fails on it. That is the only complaint: everything before it
  // decoded, and the same replies without domains decode whole.
  for (int i : {1, 3, 5}) {
    EXPECT_EQ(rows[i]["ip.checksum.status"], "2") << i;  // good
    // The whole list is compared here, and it stops at the search options. The MTU and the end
    // option do not appear in it, so they are checked on rows 6 and 7 alone.
    EXPECT_EQ(rows[i]["dhcp.option.type"], "53,1,54,51,58,59,6,44,15,119,119") << i;
    EXPECT_EQ(rows[i]["_ws.expert.message"], "Malformed Packet (Exception occurred)") << i;
  }
}

TEST_F(PacketTshark, ArpRepliesDecode) {
  ASSERT_EQ(qtest::shell("command -v tshark >/dev/null"), 0) << "tshark is missing (scripts/deps.sh installs it)";
  virtual_arp_proxy_cxt* cxt = virtual_arp_proxy_cxt_create(0x0A141E28, qtest::kVnkMac, qtest::kNextHopMac);
  ASSERT_TRUE(cxt);
  std::vector<Bytes> frames;
  for (Bytes req : {qtest::arp_frame(1, 0x0A141E28, 0x0A141E01), qtest::arp_frame(1, 0x0A141E28, 0x0A141E4D, 60)}) {
    Bytes r(42);
    ASSERT_EQ(virtual_arp_proxy_process(cxt, req.data(), req.size(), r.data(), r.size()), 42u);
    // Each request goes in right before its reply, so pair i sits at rows 2i and 2i + 1: the
    // second pair is rows 2 and 3.
    frames.push_back(req);
    frames.push_back(r);
  }
  virtual_arp_proxy_cxt_destructor(cxt);
  auto rows = decode(frames, {"arp.opcode", "arp.hw.type", "arp.proto.type", "arp.src.hw_mac", "arp.src.proto_ipv4",
                              "arp.dst.hw_mac", "arp.dst.proto_ipv4", "eth.dst", "_ws.malformed",
                              "_ws.expert.message"});
  ASSERT_EQ(rows.size(), 4u);
  const char* asked[] = {"10.20.30.1", "10.20.30.77"};
  for (int i = 0; i < 2; ++i) {
    auto& req = rows[2 * i];
    auto& r = rows[2 * i + 1];
    EXPECT_EQ(req["arp.opcode"], "1");
    EXPECT_EQ(r["arp.opcode"], "2");
    EXPECT_EQ(r["arp.hw.type"], "1");
    EXPECT_EQ(r["arp.proto.type"], "0x0800");
    EXPECT_EQ(r["arp.src.hw_mac"], "02:50:00:00:00:99");
    // The sender address is whichever one was asked for, while the sender MAC stays the next
    // hop's. That sends the host's traffic for either address to the next hop.
    EXPECT_EQ(r["arp.src.proto_ipv4"], asked[i]);
    EXPECT_EQ(r["arp.dst.hw_mac"], "02:a1:5e:0b:0c:01");
    EXPECT_EQ(r["arp.dst.proto_ipv4"], "10.20.30.40");
    EXPECT_EQ(r["eth.dst"], "02:a1:5e:0b:0c:01");
    EXPECT_EQ(r["_ws.malformed"], "");
    EXPECT_EQ(r["_ws.expert.message"], "");
  }
}

}  // namespace
