// Symbol tables: sym_add's chains, the loaders over copies of the host's
// /etc/services and /etc/protocols checked against the C library's
// getservbyname and getprotobyname, malformed lines, the netmasks file and
// the kind descriptors.
#include "dormant/symtab/getsym.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "foundation/os/yxsock.h"
#include "platform/paths/paths.h"
#include "tests/support/state_root.h"

namespace {

// Fixture that sends the library's log to a file under the test's own state root and offers
// helpers to place files on the simulated drive. Tests write their input first, then call a
// loader, then look symbols up or read the log.
class GetSym : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    log_ = root() + "/getsym.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  // The debug switch is a global, so a test that turned it on must not leave it on for the next
  // one.
  void TearDown() override {
    QxLibDebug = 0;
    QxShutdown();
  }
  std::string log_text() { return qtest::read_file(log_); }
  // A file of the simulated drive, by its Windows path.
  void put(const std::string& windows_path, const std::string& content) {
    std::string host;
    // The Windows path is mapped to a host path first, so that the code under test finds the file
    // when it opens the Windows name.
    ASSERT_EQ(plat::map_path(windows_path, &host), 0u);
    qtest::write_file(host, content);
  }
  void put_db(const std::string& name, const std::string& content) {
    put("C:\\Windows\\System32\\drivers\\etc\\" + name, content);
  }
  // The names of a value's chain of one kind, newest first.
  static std::vector<std::string> value_chain(const char* kind, uint32_t value) {
    std::vector<std::string> names;
    // Definitions of different kinds can share a chain, so following next from the first hit can
    // reach symbols of another kind; those are filtered out. An unknown value gives an empty list.
    for (getsym_symbol* s = sym_find_value(kind, value); s; s = s->next)
      if (std::string(s->kind) == kind) names.push_back(s->name);
    return names;
  }

  std::string log_;
};

// ---- sym_add ----

TEST_F(GetSym, SameDefinitionTwiceGivesTheSameSymbol) {
  getsym_symbol* a = sym_add("services", "echo", 7, 0);
  ASSERT_NE(a, nullptr);
  // The pointers are compared, not the contents: a repeated definition must return the existing
  // symbol and not chain a second one.
  EXPECT_EQ(sym_add("services", "echo", 7, 0), a);
  EXPECT_EQ(sym_add("SERVICES", "echo", 7, 0), a);  // kinds ignore letter case
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(value_chain("services", 7), std::vector<std::string>{"echo"});
}

// A symbol pointer does not keep its definition. Adding a second kind reuses the head's storage
// for the new definition and pushes the old one into the second place, so a, which was returned
// for proto 3, now reads services 300. Callers that hold a pointer across sym_add must look the
// symbol up again.
TEST_F(GetSym, AnotherKindBecomesTheHeadAndKeepsTheOldSecond) {
  getsym_symbol* a = sym_add("proto", "ggp", 3, 0);
  getsym_symbol* b = sym_add("services", "ggp", 300, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a);  // the head keeps its place in the table
  EXPECT_STREQ(b->kind, "services");
  EXPECT_EQ(b->value, 300u);
  ASSERT_NE(b->next, nullptr);
  EXPECT_STREQ(b->next->kind, "proto");
  EXPECT_EQ(b->next->value, 3u);
  EXPECT_EQ(sym_find_name("proto", "ggp")->value, 3u);
  EXPECT_EQ(sym_find_name("services", "ggp")->value, 300u);
  // A definition further down the chain moves back to the head.
  getsym_symbol* c = sym_add("proto", "ggp", 3, 0);
  EXPECT_STREQ(c->kind, "proto");
  EXPECT_EQ(sym_find_name("proto", "ggp"), c);
  // Here the node itself is relinked, unlike the first step: c is now in front and b, the former
  // head, has become the end of the chain. The null next also shows that no duplicate or cycle was
  // made.
  EXPECT_EQ(c->next, b);
  EXPECT_EQ(b->next, nullptr);
}

// The last argument of sym_add selects whether an existing name for a value is kept (1) or
// displaced from the head (0). It governs the value's chain only; the name is entered in both
// cases.
TEST_F(GetSym, NoOverwriteKeepsTheValueChain) {
  getsym_symbol* first = sym_add("services_novw", "www", 80, 1);
  ASSERT_NE(first, nullptr);
  getsym_symbol* r = sym_add("services_novw", "http", 80, 1);
  ASSERT_NE(r, nullptr);
  // The return value is the symbol that holds port 80, not the one just named, so a caller cannot
  // take the result's name to be the name it passed.
  EXPECT_STREQ(r->name, "www");  // the existing head
  EXPECT_EQ(value_chain("services_novw", 80), std::vector<std::string>{"www"});
  ASSERT_NE(sym_find_name("services_novw", "http"), nullptr);  // the name is still defined
  EXPECT_EQ(sym_find_name("services_novw", "http")->value, 80u);
  // Overwriting: the newest name heads the value's chain.
  sym_add("services", "www", 80, 0);
  sym_add("services", "http", 80, 0);
  // The same two names in the same order as above, but with 0: "http" goes in front and "www"
  // stays reachable behind it.
  EXPECT_EQ(value_chain("services", 80), (std::vector<std::string>{"http", "www"}));
}

TEST_F(GetSym, TraceLinesWhenSwitchedOn) {
  setenv("YX_GETSYM_DEBUG", "1", 1);
  // The capture ends before the checks so that it holds sym_add's lines and none of the test's own
  // output.
  testing::internal::CaptureStdout();
  sym_add("proto", "icmp", 1, 0);
  // The first call prints two lines, one for the entry by name and one for the entry by value;
  // this repeat must print "already exists" instead.
  sym_add("proto", "icmp", 1, 0);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("YX_GETSYM_DEBUG");
  EXPECT_NE(out.find("sym_add icmp (table proto value 1(0x1)): added\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sym_add(r) 1(0x1): name icmp table proto  added\n"), std::string::npos) << out;
  EXPECT_NE(out.find("already exists (sym=icmp)\n"), std::string::npos) << out;
}

// ---- Loaders over the host's databases ----

struct Entry {
  std::string name;
  int number;  // port (host order) or protocol number
  // Empty for entries of the protocols database, which have no such field.
  std::string proto;
  std::vector<std::string> aliases;
};

// Walks the whole services database through the C library, in file order. The strings are copied
// into the Entry because the library may reuse its servent storage on the next call.
std::vector<Entry> libc_services() {
  std::vector<Entry> v;
  // A nonzero argument rewinds to the first entry and asks for the database to stay open.
  setservent(1);
  while (servent* e = getservent()) {
    // s_port is in network byte order inside an int, so it is narrowed to 16 bits and swapped to
    // match the table's host order.
    Entry x{e->s_name, ntohs(static_cast<uint16_t>(e->s_port)), e->s_proto, {}};
    for (char** a = e->s_aliases; *a; ++a) x.aliases.push_back(*a);
    v.push_back(x);
  }
  endservent();
  return v;
}

std::vector<Entry> libc_protocols() {
  std::vector<Entry> v;
  setprotoent(1);
  while (protoent* e = getprotoent()) {
    // p_proto is already in host order and needs no conversion, unlike a service's port.
    Entry x{e->p_name, e->p_proto, "", {}};
    for (char** a = e->p_aliases; *a; ++a) x.aliases.push_back(*a);
    v.push_back(x);
  }
  endprotoent();
  return v;
}

// Loads a copy of the host's file with the code under test and reads the same data through the C
// library, then compares in both directions: name to port and port to name. The result depends on
// the host's file, so the expectations are computed from its entries and not written down.
TEST_F(GetSym, ServicesAgreeWithTheCLibrary) {
  const std::string original = qtest::read_file("/etc/services");
  ASSERT_FALSE(original.empty()) << "/etc/services (package netbase) is missing";
  put_db("services", original);
  ASSERT_EQ(getsym_load_services("services"), 1);
  std::vector<Entry> entries = libc_services();
  // Guards against a nearly empty database, with which the loops below would pass without checking
  // much.
  ASSERT_GT(entries.size(), 100u);

  // The last definition of a name and the last name of a port win.
  std::map<std::string, const Entry*> last_by_name;
  // Both maps point into entries, so that vector must not grow or be reordered while they are in
  // use.
  std::map<int, const Entry*> last_by_port;
  std::set<std::string> names;
  for (const Entry& e : entries) {
    // Plain assignment replaces an earlier entry, so after the loop each key holds the last one in
    // file order, which is also what an overwriting load leaves.
    last_by_name[e.name] = &e;
    last_by_port[e.number] = &e;
    names.insert(e.name);
  }
  // Allowances: a name that is also an alias of an earlier entry is found
  // there by the C library, while the table has no aliases; and the last
  // name given for a port wins, where the C library gives the first.
  int shadowed = 0;
  for (auto& [name, e] : last_by_name) {
    getsym_symbol* s = sym_find_name("services", name.c_str());
    ASSERT_NE(s, nullptr) << name;
    // The protocol of the last definition is passed because a name may have different ports under
    // different protocols.
    servent* sys = getservbyname(name.c_str(), e->proto.c_str());
    ASSERT_NE(sys, nullptr) << name;
    // A differing s_name means the library answered through an alias of another entry. Its port
    // then says nothing about this name, so the number is taken from the enumerated entry instead.
    if (name == sys->s_name) {
      EXPECT_EQ(s->value, ntohs(static_cast<uint16_t>(sys->s_port))) << name;
    } else {
      ++shadowed;
      EXPECT_EQ(s->value, static_cast<uint32_t>(e->number)) << name;
    }
  }
  std::map<int, std::set<std::string>> names_of_port;
  for (const Entry& e : entries) names_of_port[e.number].insert(e.name);
  for (auto& [port, e] : last_by_port) {
    getsym_symbol* s = sym_find_value("services", static_cast<uint32_t>(port));
    ASSERT_NE(s, nullptr) << port;
    EXPECT_EQ(s->name, e->name) << port;
    servent* sys = getservbyport(htons(static_cast<uint16_t>(port)), e->proto.c_str());
    ASSERT_NE(sys, nullptr) << port;
    // Only membership is checked: with two names on one port the table gives the last and the
    // library may give the first, and both are right answers for that port.
    EXPECT_TRUE(names_of_port[port].count(sys->s_name)) << port << " " << sys->s_name;
  }
  // Bounds the exceptions, so that a general disagreement cannot pass as a row of shadowed names.
  EXPECT_LT(shadowed, 5);
  // Aliases are not read.
  int aliases = 0;
  for (const Entry& e : entries)
    for (const std::string& a : e.aliases)
      if (!names.count(a)) {
        // An alias that is also some entry's main name is skipped above, since the table rightly
        // holds it.
        EXPECT_EQ(sym_find_name("services", a.c_str()), nullptr) << a;
        ++aliases;
      }
  // Shows that the loop really met aliases, without which the checks above would prove nothing.
  EXPECT_GT(aliases, 0);

}

TEST_F(GetSym, NoOverwriteKindsKeepTheFirstNameOfAPort) {
  put_db("services", qtest::read_file("/etc/services"));
  std::vector<Entry> entries = libc_services();
  ASSERT_GT(entries.size(), 100u);
  ASSERT_EQ(getsym_load_services_novw("services_novw"), 1);
  std::map<int, std::string> first, last;
  for (const Entry& e : entries) {
    // emplace does nothing when the port is already present, so this map keeps the first name, as
    // the loader should.
    first.emplace(e.number, e.name);
    last[e.number] = e.name;
  }
  for (auto& [port, name] : first) {
    getsym_symbol* s = sym_find_value("services_novw", static_cast<uint32_t>(port));
    ASSERT_NE(s, nullptr) << port;
    EXPECT_EQ(s->name, name) << port;
  }
  // "tcp" takes only that protocol's entries; it overwrites, so a port's
  // chain now starts with its last tcp name.
  ASSERT_EQ(getsym_load_services("tcp"), 1);
  std::map<int, std::string> last_tcp;
  std::set<std::string> tcp_names, names;
  for (const Entry& e : entries) {
    names.insert(e.name);
    if (e.proto != "tcp") continue;
    last_tcp[e.number] = e.name;
    tcp_names.insert(e.name);
  }
  // Checked both ways: a name is found under "tcp" exactly when it has a tcp entry, so a udp-only
  // name must be absent although services_novw defines it.
  for (const std::string& n : names) EXPECT_EQ(sym_find_name("tcp", n.c_str()) != nullptr, tcp_names.count(n) == 1) << n;
  for (auto& [port, name] : last_tcp) {
    getsym_symbol* s = sym_find_value("tcp", static_cast<uint32_t>(port));
    ASSERT_NE(s, nullptr) << port;
    EXPECT_EQ(s->name, name) << port;
  }
}

TEST_F(GetSym, ProtocolsAgreeWithTheCLibrary) {
  const std::string original = qtest::read_file("/etc/protocols");
  ASSERT_FALSE(original.empty()) << "/etc/protocols (package netbase) is missing";
  // The copy is stored as "protocol", without the final s, which is the name of this file on
  // Windows.
  put_db("protocol", original);
  ASSERT_EQ(getsym_load_proto("proto"), 1);
  std::vector<Entry> entries = libc_protocols();
  ASSERT_GT(entries.size(), 10u);
  std::map<int, std::string> last_by_number;
  std::set<std::string> names;
  for (const Entry& e : entries) {
    names.insert(e.name);
    last_by_number[e.number] = e.name;
    getsym_symbol* s = sym_find_name("proto", e.name.c_str());
    ASSERT_NE(s, nullptr) << e.name;
    protoent* sys = getprotobyname(e.name.c_str());
    ASSERT_NE(sys, nullptr) << e.name;
    EXPECT_EQ(s->value, static_cast<uint32_t>(sys->p_proto)) << e.name;
  }
  for (auto& [number, name] : last_by_number) {
    getsym_symbol* s = sym_find_value("proto", static_cast<uint32_t>(number));
    ASSERT_NE(s, nullptr) << number;
    EXPECT_EQ(s->name, name);
    // Goes round once more: the name found for a number must lead the C library back to the same
    // number, whichever of several names was kept.
    EXPECT_EQ(getprotobyname(s->name)->p_proto, number);
  }
  for (const Entry& e : entries)
    for (const std::string& a : e.aliases)
      if (!names.count(a)) {
        // As with services, only aliases that are no entry's main name must be missing.
        EXPECT_EQ(sym_find_name("proto", a.c_str()), nullptr) << a;
      }
}

// One bad line must neither stop the load nor change its result: both loaders still return 1, the
// good lines around it are defined, and the rejected text is quoted in the log.
TEST_F(GetSym, MalformedLinesAreSkippedWithTheirLogLine) {
  // "noslash" has a port without a protocol and "lonely" has no port at all. The discard line is
  // valid and covers a tab as separator, aliases and a CR before the newline; the daytime line has
  // a comment after its fields.
  put_db("services",
         "# comment\n"
         "echo 7/tcp\n"
         "noslash 9\n"
         "lonely\n"
         "discard\t9/udp sink null\r\n"
         "daytime 13/tcp # trailing comment\n");
  put_db("protocol", "ip 0 IP\nbroken\ntcp 6 TCP\n");
  ASSERT_EQ(getsym_load_services("services"), 1);
  ASSERT_EQ(getsym_load_proto("proto"), 1);
  // The first pair is spelled out so that the list's element type can be deduced; the others
  // convert to it.
  for (auto [name, value] : {std::pair{"echo", 7u}, {"discard", 9u}, {"daytime", 13u}}) {
    ASSERT_NE(sym_find_name("services", name), nullptr) << name;
    EXPECT_EQ(sym_find_name("services", name)->value, value);
  }
  EXPECT_EQ(sym_find_name("services", "noslash"), nullptr);
  EXPECT_EQ(sym_find_name("services", "lonely"), nullptr);
  EXPECT_EQ(sym_find_name("services", "sink"), nullptr);
  EXPECT_EQ(sym_find_name("proto", "tcp")->value, 6u);
  EXPECT_EQ(sym_find_name("proto", "broken"), nullptr);
  std::string log = log_text();
  EXPECT_NE(log.find("getservent: bad format line 'noslash 9' in service file"), std::string::npos) << log;
  EXPECT_NE(log.find("getservent: bad format line 'lonely' in service file"), std::string::npos) << log;
  EXPECT_NE(log.find("getprotoent: bad format line 'broken' in protocol file"), std::string::npos) << log;
}

TEST_F(GetSym, Netmasks) {
  EXPECT_EQ(getsym_read_netmasks("netmasks"), -1);  // no file
  std::string long_line = "10.9.0.0 255.255.0.0 " + std::string(300, 'x') + "\n";
  put("C:\\etc\\netmasks",
      "10.0.0.0 255.0.0.0\n"
      "0.0.0.0\t0.0.0.0\n"
      "0.0.0.172 0.0.0.255\n"
      "192.168.1.0 netmask\n"
      "192.168.2.0\n"
      "1.2.3.256 255.0.0.0\n" +
          long_line + "192.168.3.0 255.255.255.0\n");
  EXPECT_EQ(getsym_read_netmasks("netmasks"), 1);
  auto mask = [](const char* net) -> int64_t {
    getsym_symbol* s = sym_find_name("netmasks", net);
    return s ? static_cast<int64_t>(s->value) : -1;
  };
  // Masks are kept in the byte order inet_addr returns, not in host order.
  EXPECT_EQ(mask("10.0.0.0"), inet_addr("255.0.0.0"));
  // An all-zero mask is a real entry, so it must be told apart from a missing one.
  EXPECT_EQ(mask("0.0.0.0"), 0);
  EXPECT_EQ(mask("172.0.0.0"), inet_addr("255.0.0.0"));
  // The mask is a word here and is absent on the next line; neither network may be defined, not
  // even with a zero mask.
  EXPECT_EQ(mask("192.168.1.0"), -1);
  EXPECT_EQ(mask("192.168.2.0"), -1);
  EXPECT_EQ(mask("10.9.0.0"), -1);
  EXPECT_EQ(mask("192.168.3.0"), inet_addr("255.255.255.0"));
  const getsym_kind* k = getsym_kind_find("netmasks");
  ASSERT_NE(k, nullptr);
  // The descriptor's loader reads the same file again; networks that are already defined must not
  // make it fail.
  EXPECT_EQ(k->loader("netmasks"), 1);
}

// ---- Kind descriptors ----

TEST_F(GetSym, KindDescriptors) {
  // Needed before the hosts lookups below, which go through the socket library's resolver.
  YxWinsockInit();
  const char* names[] = {"proto", "services", "services_novw", "rpc", "hosts", "networks",
                         "netmasks", "tcp", "udp", "tcp_novw", "udp_novw"};
  for (const char* n : names) {
    const getsym_kind* k = getsym_kind_find(n);
    ASSERT_NE(k, nullptr) << n;
    EXPECT_EQ(k->flags, 0);
  }
  EXPECT_EQ(getsym_kind_find("nothing"), nullptr);
  uint32_t v = 0;
  const getsym_kind* proto = getsym_kind_find("proto");
  // by_name returns 4 when it has stored a value through the pointer and 0 when it found nothing,
  // so the result must be tested before v is used. No table was loaded by this test beforehand.
  EXPECT_EQ(proto->by_name("tcp", &v), 4);
  EXPECT_EQ(v, 6u);
  EXPECT_STREQ(proto->by_value(17), "udp");
  EXPECT_EQ(proto->by_name("no-such-protocol", &v), 0);
  const getsym_kind* services = getsym_kind_find("services");
  EXPECT_EQ(services->by_name("ssh", &v), 4);
  EXPECT_EQ(v, 22u);
  EXPECT_STREQ(services->by_value(22), "ssh");
  EXPECT_EQ(services->by_name("no-such-service", &v), 0);

  // Switched on ahead of the calls whose log lines are checked at the end.
  QxLibDebug = 1;
  const getsym_kind* rpc = getsym_kind_find("rpc");
  EXPECT_EQ(rpc->by_name("portmapper", &v), 0);
  EXPECT_EQ(rpc->by_value(100000), nullptr);
  // The rpc kind finds nothing by name or value, yet its loader still reports success, so a 1 from
  // a loader does not promise that lookups will work.
  EXPECT_EQ(rpc->loader("rpc"), 1);

  const getsym_kind* hosts = getsym_kind_find("hosts");
  EXPECT_EQ(hosts->by_name("localhost", &v), 4);
  // Host values are addresses in network byte order, whereas the service and protocol values above
  // are plain host-order numbers.
  EXPECT_EQ(v, inet_addr("127.0.0.1"));
  // An address for which no name is found comes back as its dotted text and not as null.
  EXPECT_STREQ(hosts->by_value(inet_addr("10.1.2.3")), "10.1.2.3");
  // The .invalid domain is reserved and never resolves, so this lookup fails on any properly
  // configured resolver.
  EXPECT_EQ(hosts->by_name("no-such-host-xyz.invalid", &v), 0);

  const getsym_kind* networks = getsym_kind_find("networks");
  EXPECT_EQ(networks->by_name("loopback", &v), 0);
  EXPECT_EQ(networks->by_value(0x7f000000), nullptr);

  std::string log = log_text();
  EXPECT_NE(log.find("get_rpc: not implemented for WindowsNT"), std::string::npos);
  EXPECT_NE(log.find("addrrpc: not implemented for WindowsNT"), std::string::npos);
  EXPECT_NE(log.find("resolver_gethostbyname: Performing gethostbyname for localhost"), std::string::npos);
  EXPECT_NE(log.find("resolver_gethostbyname: Failed to resolve hostname 'no-such-host-xyz.invalid'"),
            std::string::npos);
}

TEST_F(GetSym, NullHostNameIsTheLocalHost) {
  YxWinsockInit();
  QxLibDebug = 1;
  hostent* h = resolver_gethostbyname(nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  char name[256] = "";
  ASSERT_EQ(gethostname(name, sizeof(name)), 0);
  // A null name stands for this machine, so the answer must carry what gethostname reports; the
  // log shows NULL in place of the name.
  EXPECT_STREQ(h->h_name, name);
  EXPECT_NE(log_text().find("resolver_gethostbyname: Performing gethostbyname for NULL"), std::string::npos);
}

}  // namespace
