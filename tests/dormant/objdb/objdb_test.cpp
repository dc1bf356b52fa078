// The objects-database layer: its start-up globals, reference names,
// ports and addresses, lookups over an attached database, and the cached
// object's hash.
#include "dormant/objdb/objdb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dormant/objdb/cached_object.h"
#include "foundation/data/hash.h"
#include "foundation/log/qxerror.h"
#include "tests/support/state_root.h"

namespace {

// Each test gets its own log path under the state root and a debug flag that is switched on in
// SetUp and off in TearDown. What objdb_startup() writes outside objdb_globals stays for later
// tests, since startup is not run again.
class ObjDb : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    log_ = root() + "/objdb.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    QxLibDebug = 1;
    // SetUp runs for every test, but the start-up must run once per process, hence a static rather
    // than a member. The log is set before it, so messages from the start-up land in the log of
    // the first fixture test that runs.
    static bool started = false;
    if (!started) objdb_startup();
    started = true;
  }
  void TearDown() override {
    for (yxset* s : held_) yxset_release(s);
    // A test may have pointed objdb_globals at a set or table that it owns. Assigning a fresh
    // state drops those pointers, so the next test starts with no database attached.
    objdb_globals = objdb_state{};
    QxLibDebug = 0;
    QxShutdown();
  }
  std::string log_text() { return qtest::read_file(log_); }

  // A set held until the end of the test.
  yxset* make(const char* name) {
    yxset* s = yxset_new(name);
    // The reference added here is the one TearDown gives back, so a test can use the pointer to
    // its end without releasing it.
    yxset_addref(s);
    held_.push_back(s);
    return s;
  }
  // Unlike make(), this takes no reference and does not record the set in held_. The tests hand
  // the result straight to a parent set.
  static yxset* object(const char* name, std::initializer_list<std::pair<const char*, const char*>> attrs) {
    yxset* s = yxset_new(name);
    for (auto& a : attrs) yxset_set_str(s, a.first, a.second);
    return s;
  }
  // Members all go under the empty atom, so the attribute name cannot tell them apart. Lookups
  // find a member by the name of its own set, as with "http" in the services table.
  static void add_member(yxset* table, yxset* member) { yxset_add_attr(table, &yxatom_empty_atom, member); }

  std::string log_;
  std::vector<yxset*> held_;
};

// A plain TEST, because the fixture's SetUp would already have run the start-up. It has to run
// before the first ObjDb test in the process, which holds while gtest keeps to definition order.
// Kind 52 has its name from the outset, while 53 and 71 get theirs only from the start-up.
TEST(ObjDbBeforeStartup, LateKindsAndAtomsAreEmpty) {
  EXPECT_EQ(objdb_kind_name(53), nullptr);
  EXPECT_EQ(objdb_kind_name(71), nullptr);
  EXPECT_STREQ(objdb_kind_name(52), "antispam_policy");
  EXPECT_EQ(objdb_any(), nullptr);
  EXPECT_TRUE(yxatom_is_null(&objdb_schema_atoms[OBJDB_ATOM_UID]));
}

TEST_F(ObjDb, StartupBuildsTheGlobals) {
  std::set<std::string> names;
  for (int k = 0; k < OBJDB_KINDS; ++k) {
    // This has to be an ASSERT: building a std::string from a null name on the next line would be
    // undefined.
    ASSERT_NE(objdb_kind_name(k), nullptr) << k;
    names.insert(objdb_kind_name(k));
  }
  // The set swallows duplicates, so the sizes agree only when every kind has a name of its own.
  EXPECT_EQ(names.size(), static_cast<size_t>(OBJDB_KINDS));
  EXPECT_EQ(objdb_kind_name(OBJDB_KINDS), nullptr);
  EXPECT_EQ(objdb_kind_name(-1), nullptr);
  const std::pair<int, const char*> fixed[] = {{0, "accounting_schemes"}, {8, "customers"}, {21, "network_objects"},
                                               {22, "ombrel"},            {26, "properties"}, {35, "servers"},
                                               {36, "services"},          {43, "times"},      {47, "users"},
                                               {53, "ips_signatures"},    {60, "vex_configuration"}};
  for (auto& f : fixed) EXPECT_STREQ(objdb_kind_name(f.first), f.second);

  for (int i = 0; i < OBJDB_SCHEMA_ATOMS; ++i)
    EXPECT_STREQ(yxatom_text_or_empty(&objdb_schema_atoms[i]), objdb_schema_atom_text(i)) << i;
  EXPECT_STREQ(yxatom_str(&objdb_schema_atoms[OBJDB_ATOM_IPADDR]), "ipaddr");
  // Two neighbouring entries compare equal, so a schema text does not identify a single index.
  EXPECT_TRUE(yxatom_eq(&objdb_schema_atoms[OBJDB_ATOM_UID], &objdb_schema_atoms[OBJDB_ATOM_UID + 1]));

  for (const char* p : objdb_paths.paths) EXPECT_STREQ(p, "conf");
  ASSERT_NE(objdb_any(), nullptr);
  EXPECT_STREQ(yxset_name(objdb_any()), "Any");
  // No properties exist: the cache has no object and no hash.
  ASSERT_NE(objdb_firewall_cache(), nullptr);
  EXPECT_EQ(objdb_firewall_cache()->object, nullptr);
  EXPECT_EQ(objdb_firewall_cache()->hash, nullptr);
  EXPECT_NE(log_text().find("CachedObject::CachedObject: No object specified!"), std::string::npos);
}

TEST_F(ObjDb, PathSetRefusesTextsThatDoNotFit) {
  objdb_path_set set;
  const char* ok[OBJDB_PATHS] = {"a", "b", "c", "d", "e", "f", "g"};
  ASSERT_EQ(objdb_set_paths(&set, ok), 0);
  // The longest text that fits is one short of the buffer size, as the terminating null takes the
  // last byte. A text of the full size is refused.
  std::string fits(OBJDB_PATH_SIZE - 1, 'x'), too_long(OBJDB_PATH_SIZE, 'y');
  const char* edge[OBJDB_PATHS] = {fits.c_str(), "b", "c", "d", "e", "f", "g"};
  ASSERT_EQ(objdb_set_paths(&set, edge), 0);
  EXPECT_EQ(set.paths[0], fits);
  // The oversized text comes last and the first entry differs from the stored one. A version that
  // copied while checking would leave "n" in paths[0] before it failed.
  const char* bad[OBJDB_PATHS] = {"n", "b", "c", "d", "e", "f", too_long.c_str()};
  EXPECT_EQ(objdb_set_paths(&set, bad), -1);
  EXPECT_EQ(set.paths[0], fits);  // nothing copied
  EXPECT_STREQ(set.paths[6], "g");
  const char* missing[OBJDB_PATHS] = {"a", nullptr, "c", "d", "e", "f", "g"};
  EXPECT_EQ(objdb_set_paths(&set, missing), -1);
}

TEST_F(ObjDb, ReferenceNames) {
  yxset* a = make("obj");
  yxset_set_str(a, "refname", "#_web_server");
  yxset* b = make("obj");
  yxset_set_str(b, "refname", "web_server");
  yxset* c = make("obj");
  yxset_set_str(c, "Name", "mail");
  yxset* d = make("plain");
  EXPECT_STREQ(objdb_refname(a), "web_server");
  // A refname without the "#_" prefix yields null. It does not fall back to the set's own name,
  // "obj", as a set with neither attribute does.
  EXPECT_EQ(objdb_refname(b), nullptr);
  EXPECT_STREQ(objdb_refname(c), "mail");
  EXPECT_STREQ(objdb_refname(d), "plain");
  EXPECT_EQ(objdb_refname(nullptr), nullptr);
}

TEST_F(ObjDb, AnyWithoutADatabase) {
  // "Any" is answered for these kinds with no table behind them; another name, such as "http",
  // needs a database.
  for (int kind : {0, 21, 36, 72}) EXPECT_EQ(objdb_lookup(kind, "Any"), objdb_any());
  EXPECT_EQ(objdb_lookup(36, "http"), nullptr);
  EXPECT_EQ(objdb_table(36), nullptr);
  EXPECT_EQ(objdb_firewall_properties(), nullptr);
  EXPECT_EQ(objdb_find_by_uid("{1}"), nullptr);
  // Network objects have an "Any" of their own, distinct from the general one. The second call
  // must return the same pointer, so callers can compare by address.
  yxset* net_any = objdb_get_network_object("Any");
  ASSERT_NE(net_any, nullptr);
  EXPECT_NE(net_any, objdb_any());
  EXPECT_EQ(objdb_get_network_object("Any"), net_any);
  EXPECT_EQ(objdb_lookup_by_reference("x", "services"), nullptr);
}

TEST_F(ObjDb, ServicePorts) {
  struct Case {
    const char* port;  // null: no attribute
    const char* exp;
    const char* text;  // null: none
    int number;        // host order, -1 none
  };
  // Leading blanks are skipped, and a port wins over "exp". An "exp" with a comma comes back in
  // parentheses, one without is returned as it is, and both give port number 0. A blank "exp"
  // counts as none.
  const Case cases[] = {
      {" 443", nullptr, "443", 443},
      {"\t8080", "x", "8080", 8080},
      {nullptr, "ftp,ftp-data", "(ftp,ftp-data)", 0},
      {nullptr, "telnet", "telnet", 0},
      {nullptr, "  ", nullptr, -1},
      {"", "22", nullptr, -1},  // an empty port is not an "exp" service
      {nullptr, nullptr, nullptr, -1},
  };
  for (const Case& c : cases) {
    yxset* s = make("svc");
    if (c.port) yxset_set_str(s, "port", c.port);
    if (c.exp) yxset_set_str(s, "exp", c.exp);
    std::optional<std::string> text = objdb_service_port(s, 1);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.text;
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text.has_value());
    }
    int n = objdb_service_port_number(s, 0);
    // The number comes back in network byte order: 443 is 0x01BB, which a little-endian host sees
    // as 0xBB01, or 47873. Zero means a service known only by its "exp" text, so it must stay
    // distinct from -1, which means no port at all.
    EXPECT_EQ(n, c.number < 0 ? -1 : static_cast<int>(htons(static_cast<uint16_t>(c.number))));
  }
  EXPECT_NE(log_text().find("Unknown service 'svc'"), std::string::npos);
}

TEST_F(ObjDb, Addresses) {
  struct Case {
    const char* ipaddr;
    int result;
    const char* dotted;
  };
  const Case cases[] = {
      {"10.1.2.3", 1, "10.1.2.3"},
      {"  192.168.0.1", 1, "192.168.0.1"},
      {"255.255.255.255", 1, "255.255.255.255"},
      {"0.0.0.0", 1, "0.0.0.0"},
      {"1.2.3.256", -1, nullptr},
      {"gateway", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const Case& c : cases) {
    yxset* o = make("host1");
    yxset_set_str(o, "ipaddr", c.ipaddr);
    uint32_t a = 0;
    EXPECT_EQ(objdb_object_ipaddr(o, 1, &a), c.result) << c.ipaddr;
    int64_t address = objdb_object_address(o, 0);
    if (c.result == 1) {
      EXPECT_EQ(a, inet_addr(c.dotted));
      EXPECT_EQ(address, static_cast<int64_t>(a)) << c.ipaddr;
    } else {
      EXPECT_EQ(address, -1);
    }
  }
  EXPECT_EQ(objdb_object_address(make("none"), 0), -1);
  // A null object fails before the result pointer matters, so both may be null.
  EXPECT_EQ(objdb_object_ipaddr(nullptr, 1, nullptr), -1);
  std::string log = log_text();
  EXPECT_NE(log.find("objdb_object_ipaddr: Badly formed IP address 1.2.3.256"), std::string::npos);
  // Only a text that resembles an address is reported as badly formed; "gateway" fails with the
  // same -1 but without that message.
  EXPECT_EQ(log.find("Badly formed IP address gateway"), std::string::npos);
  EXPECT_NE(log.find("Bad object host1"), std::string::npos);
  EXPECT_NE(log.find("Bad object"), std::string::npos);
}

TEST_F(ObjDb, LookupsOverAnAttachedDatabase) {
  yxset* db = make("database");
  yxset* services = yxset_new("services");
  // The uid sits directly on this object, while "gw" below carries it in a nested AdminInfo set
  // under another attribute name. objdb_get_uid() has to handle both layouts.
  yxset* http = object("http", {{"port", "80"}, {"Uid", "{AAA-1}"}});
  add_member(services, http);
  yxset_set_attr_val(db, "services", services);
  yxset* netobjs = yxset_new("network_objects");
  yxset* gw = object("gw", {{"ipaddr", "10.0.0.1"}});
  yxset* admin = yxset_new("AdminInfo");
  yxset_set_str(admin, "qrnyx_uid", "{BBB-2}");
  yxset_set_attr_val(gw, "AdminInfo", admin);
  yxset* ifs = yxset_new("interfaces");
  add_member(ifs, object("eth0", {{"ipaddr", "10.0.0.2"}}));
  yxset_set_attr_val(gw, "interfaces", ifs);
  add_member(netobjs, gw);
  yxset_set_attr_val(db, "network_objects", netobjs);
  yxset* extra = yxset_new("web_sites");
  add_member(extra, object("portal", {}));
  yxset_set_attr_val(db, "web_sites", extra);
  yxset* props = yxset_new("properties");
  add_member(props, object("firewall_properties", {{"Uid", "{CCC-3}"}}));
  yxset_set_attr_val(db, "properties", props);
  objdb_globals.database = db;

  EXPECT_EQ(objdb_table(OBJDB_KIND_SERVICES), services);
  EXPECT_EQ(objdb_lookup(OBJDB_KIND_SERVICES, "http"), http);
  // "gw" exists, but in another table: a lookup by kind does not stray outside the table of that
  // kind.
  EXPECT_EQ(objdb_lookup(OBJDB_KIND_SERVICES, "gw"), nullptr);
  EXPECT_EQ(objdb_get_network_object("gw"), gw);
  EXPECT_STREQ(objdb_get_uid(http), "{AAA-1}");
  EXPECT_STREQ(objdb_get_uid(gw), "{BBB-2}");
  // The uid is stored as "{BBB-2}", so the comparison ignores case. No kind is given, so the
  // search is not tied to one table.
  EXPECT_EQ(objdb_find_by_uid("{bbb-2}"), gw);
  EXPECT_EQ(objdb_find_by_uid("{none}"), nullptr);
  ASSERT_NE(objdb_firewall_properties(), nullptr);
  EXPECT_STREQ(objdb_get_uid(objdb_firewall_properties()), "{CCC-3}");

  // References: by kind, by another table of the root, by uid, and "Any".
  struct RefCase {
    std::vector<std::pair<const char*, const char*>> attrs;
    const char* found;  // the name of the object found, null for none
  };
  // In the third case no member is called "renamed", so the uid leads to "http" instead. In the
  // last, the name alone is not enough: without a Table the reference finds nothing, although
  // "http" exists.
  const RefCase refs[] = {
      {{{"Name", "http"}, {"Table", "services"}}, "http"},
      {{{"refname", "#_portal"}, {"Table", "web_sites"}}, "portal"},
      {{{"Name", "renamed"}, {"Table", "services"}, {"Uid", "{AAA-1}"}}, "http"},
      {{{"Name", "Any"}, {"Table", "services"}}, "Any"},
      {{{"Name", "nothing"}, {"Table", "services"}}, nullptr},
      {{{"Name", "http"}}, nullptr},
  };
  for (const RefCase& c : refs) {
    yxset* ref = make("ref");
    for (auto& a : c.attrs) yxset_set_str(ref, a.first, a.second);
    yxset* found = objdb_lookup_reference(ref);
    if (c.found) {
      ASSERT_NE(found, nullptr) << c.found;
      EXPECT_STREQ(yxset_name(found), c.found);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  EXPECT_EQ(objdb_lookup_by_reference("gw", "network_objects"), gw);

  // A path: attribute, then member.
  yxset* path_obj = make("p");
  // The steps are the names of the path's member sets, taken in order. From gw, "interfaces" is
  // found as an attribute, then "eth0" as a member of that set.
  yxset* path = yxset_new("path");
  add_member(path, yxset_new("interfaces"));
  add_member(path, yxset_new("eth0"));
  yxset_set_attr_val(path_obj, "path", path);
  yxset* eth0 = objdb_follow_path(gw, path_obj);
  ASSERT_NE(eth0, nullptr);
  EXPECT_STREQ(yxset_name(eth0), "eth0");
  // A step that cannot be resolved makes the whole result null; the last object reached, eth0, is
  // not returned.
  add_member(path, yxset_new("missing"));
  EXPECT_EQ(objdb_follow_path(gw, path_obj), nullptr);

  // The network-object cache comes first.
  hash_table* cache = hash_new(16, hash_str_fn, hash_str_cmp, nullptr);
  // This set shares its name with the database's gw but is a different pointer, so the comparison
  // below shows which source answered. The cache key is the object name, a plus sign and the table
  // name.
  yxset* cached = make("gw");
  hash_insert(cache, const_cast<char*>("gw+network_objects"), cached);
  objdb_globals.network_cache = cache;
  EXPECT_EQ(objdb_get_network_object("gw"), cached);
  // The global is cleared before the table is destroyed, so that it never points at a freed table.
  objdb_globals.network_cache = nullptr;
  hash_destroy(cache);
}

// ---- CachedObject ----

TEST_F(ObjDb, CachedObjectHashSize) {
  // The hash is sized by the number of attributes, with a minimum of 10: three attributes are
  // raised to 10, while the twelve below stay at 12.
  yxset* three = make("o");
  for (const char* a : {"a", "b", "c"}) yxset_set_str(three, a, "1");
  CachedObject small(three);
  EXPECT_EQ(small.hash_size, 10);
  ASSERT_NE(small.hash, nullptr);
  EXPECT_NE(log_text().find("CachedObject::CachedObject: small size, modifying (3 --> 10)"), std::string::npos);
  EXPECT_NE(log_text().find("CachedObject::CreateHash: Created internal hashtable, size: 10"), std::string::npos);

  yxset* many = make("o");
  for (int i = 0; i < 12; ++i) yxset_set_str(many, ("a" + std::to_string(i)).c_str(), "1");
  CachedObject big(many);
  EXPECT_EQ(big.hash_size, 12);
}

TEST_F(ObjDb, CachedObjectKeysAndValues) {
  yxset* o = make("o");
  CachedObject cache(o);
  ASSERT_NE(cache.hash, nullptr);
  // The table frees its keys and values, so both are allocated and their texts duplicated. The
  // middle field is 1 for a duplicated name; the stack probes, whose name is a literal or null,
  // carry 0.
  auto key = [](const char* name, int index) {
    return new CacheKey{name ? strdup(name) : nullptr, name ? 1 : 0, index};
  };
  auto text = [](const char* t) { return new CachedAttribute{1, strdup(t), nullptr}; };
  // Same name, different index; no name, same index: all distinct.
  hash_insert(cache.hash, key("port", 0), text("80"));
  hash_insert(cache.hash, key("port", 1), text("81"));
  hash_insert(cache.hash, key(nullptr, 0), new CachedAttribute{3, o, nullptr});
  EXPECT_EQ(hash_count(cache.hash), 3);
  // The probe differs from the stored key in the middle field, yet finds it: only name and index
  // take part in the comparison.
  CacheKey probe{const_cast<char*>("port"), 0, 1};
  auto* v = static_cast<CachedAttribute*>(hash_lookup(cache.hash, &probe));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(static_cast<char*>(v->value), "81");
  CacheKey none{nullptr, 0, 0};
  v = static_cast<CachedAttribute*>(hash_lookup(cache.hash, &none));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, 3);
  // A replace frees the old text and the new key's duplicate.
  hash_insert(cache.hash, key("port", 1), text("82"));
  EXPECT_EQ(hash_count(cache.hash), 3);
  EXPECT_STREQ(static_cast<char*>(static_cast<CachedAttribute*>(hash_lookup(cache.hash, &probe))->value), "82");
  // A remove frees what it removes.
  hash_remove(cache.hash, &probe);
  EXPECT_EQ(hash_count(cache.hash), 2);
  EXPECT_EQ(hash_verify(cache.hash), 0);

  // The key's hash is the name's hash XORed with the index. With index 1, another XOR with 1
  // restores the plain string hash. A missing name contributes 0, so with index 0 the result is 0.
  EXPECT_EQ(cached_object_hash_key(&probe, nullptr) ^ 1, hash_str_fn("port", nullptr));
  EXPECT_EQ(cached_object_hash_key(&none, nullptr), 0);

  cached_object_free_key(nullptr);
  cached_object_free_value(nullptr);
  // Type 9 is not one the destructor knows, so deleting the value logs the message checked below.
  // The null value leaves it nothing to free.
  delete new CachedAttribute{9, nullptr, nullptr};
  std::string log = log_text();
  EXPECT_NE(log.find("CachedObject, FreeCachKey: NULL key specified. THIS SHOULD NEVER HAPPEN!"), std::string::npos);
  EXPECT_NE(log.find("CachedObject, FreeCacheVal: NULL value specified. THIS SHOULD NEVER HAPPEN!"),
            std::string::npos);
  EXPECT_NE(log.find("CachedObject::CachedAttribute::~CachedAttribute: Illigal attribute type: 9. THIS SHOULD "
                     "NEVER HAPPEN!"),
            std::string::npos);
}

}  // namespace
