// The layer's globals: table-kind names, schema atoms, the path set, the
// "Any" object and the cached firewall properties, with their start-up and
// exit.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dormant/objdb/cached_object.h"
#include "dormant/objdb/objdb.h"
#include "dormant/objdb/objdb_trace.h"
#include "foundation/os/yxos.h"

namespace {

// Positions 53-67 and 71 are empty until the start-up names them.
const char* g_kind_names[OBJDB_KINDS] = {
    "accounting_schemes",        // 0
    "administrators",
    "applications",
    "communities",
    "credentials_manager",
    "desktop_profiles",          // 5
    "encryption",
    "globals",
    "customers",                 // 8
    "graph_objects",
    "gui_clients",               // 10
    "keys",
    "ldap",
    "licenses",
    "methods",
    "mgmt_versions",             // 15
    "packages",
    "policies_collections",
    "products",
    "protocols",
    "qos",                       // 20
    "network_objects",           // 21
    "ombrel",                    // 22
    "resources",
    "resources_types",
    "rtm",                       // 25
    "properties",                // 26
    "setup",
    "sites_objects",
    "slp_policies",
    "statuses",                  // 30
    "thresholds",
    "tracks",
    "trusts",
    "userdefaults",
    "servers",                   // 35
    "services",                  // 36
    "web_authority_allow_rules",
    "web_authority_effect_rules",
    "web_authority_must_rules",
    "web_authority_URLs",        // 40
    "web_sites",
    "product_versions",
    "times",                     // 43
    "content_security",
    "profiles",                  // 45
    "uf_predefined_categories",
    "users",                     // 47
    "url_filtering",
    "log_fields",
    "log_field_server_types",    // 50
    "log_actions",
    "antispam_policy",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 53-59
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 60-66
    nullptr,                     // 67
    "cert_authorities",          // 68
    "syslog_servers",
    "sandbox_policies",          // 70
    nullptr,                     // 71
    "quillan_clients",           // 72
};

// A table-kind name that is filled in at start-up. It carries its position because the late ones
// are not contiguous: 71 follows 67.
struct LateKind {
  int position;
  const char* name;
};
// The 16 entries match the 16 null slots of g_kind_names. objdb_startup writes by position without
// a range check, so each must stay below OBJDB_KINDS. A slot left out would keep a null name, and
// objdb_table would then return null for that kind.
constexpr LateKind kLateKinds[] = {
    {53, "ips_signatures"}, {54, "ips_contexts"}, {55, "contracts"}, {56, "remote_access_infra"},
    {57, "zq_administrators"}, {58, "yx_policies"}, {59, "farlink"}, {60, "vex_configuration"},
    {61, "morvane_gateways"}, {62, "tessaly_portals"}, {63, "kiln_workspaces"}, {64, "lease_pools"},
    {65, "endpoint_checks"}, {66, "portal_settings"}, {67, "dorv_settings"}, {71, "sso_realms"},
};

// The order is fixed: a text's index is the index of its atom in objdb_schema_atoms, and the
// OBJDB_ATOM_ constants count on it. Repeated texts such as "administrator" at 10 and 11 hold
// separate positions, so removing one would shift everything after it.
constexpr const char* kSchemaAtomTexts[] = {
    "", "any", "all", "meshed_in_center", "ZQ_high_availability", "has_iiicom", "cluster_member",
    "add_adtr_rule", "DAG", "third_party_encryption", "administrator", "administrator", "generic_profile",
    "generic_profile", "is_community_member", "type", "vendor", "exportable", "ip_pool_farlink", "ip_pool_vpn",
    "location", "zq_products_installed", "firewall", "fl_portal", "topology", "policy_server",
    "multicustomer_gateway", "management", "primary_management", "ca_type", "reporting_server",
    "event_analyzer", "ips_event_correlator", "ips_event_manager", "log_consolidator", "log_server",
    "real_time_monitor", "compression", "enforce_desktop_config", "xrs", "allow_extranet", "embedded_lictype",
    "availability_mode", "profile_type", "xxx", "default", "domain", "leads_to_internet", "netaccess",
    "ifindex", "cluster_interface", "allowed", "virtual", "is_ext", "is_natted", "host", "ipaddr",
    "ipaddr_from_mac", "machines_range", "ipaddr_first", "ipaddr_last", "resource", "is_web_server",
    "is_dns_server", "is_mail_server", "is_pop3_server", "is_imap_server", "is_smtp_server", "zq_suite_type",
    "vpn_virtual_tunnel_itf", "Uid", "Uid", "AdminInfo", "qrnyx_uid", "netmask", "orig_type",
    "is_administrator_group", "comments", "color", "show_in_menus",
    // Further products and features.
    "morvane_gateway", "tessaly_portal", "kiln_workspace", "lease_pool", "endpoint_check", "portal_url",
    "dorv_port", "sso_realm", "cert_authority", "syslog_server", "sandbox_policy", "quillan_client",
    "tunnel_mtu", "keepalive_interval", "split_tunnel", "encryption_domain", "office_mode", "hub_mode",
    "client_decrypt", "lathe_fips",
};
// The array takes its size from its texts, so a missing one would otherwise go unnoticed until
// objdb_startup read past the end.
static_assert(sizeof(kSchemaAtomTexts) / sizeof(kSchemaAtomTexts[0]) == OBJDB_SCHEMA_ATOMS,
              "one text per schema atom");
// Catches what the count cannot: adding one text before "ipaddr" and removing another after it
// keeps the total at 100 but makes the lookups read the wrong attributes.
static_assert(std::string_view(kSchemaAtomTexts[OBJDB_ATOM_IPADDR]) == "ipaddr" &&
                  std::string_view(kSchemaAtomTexts[OBJDB_ATOM_UID]) == "Uid" &&
                  std::string_view(kSchemaAtomTexts[OBJDB_ATOM_ADMININFO]) == "AdminInfo" &&
                  std::string_view(kSchemaAtomTexts[OBJDB_ATOM_QRNYX_UID]) == "qrnyx_uid",
              "the lookups' atoms");

yxset* g_any = nullptr;
// Owned here; made by objdb_startup and deleted by objdb_exit. Callers of objdb_firewall_cache
// only borrow it.
CachedObject* g_firewall_cache = nullptr;
// A library held for release at exit; none is ever loaded.
YxLibraryHolder* g_library = nullptr;

// Declared ahead because objdb_startup registers it before its definition. Both unnamed namespaces
// in this file are the same one, so the two declarations match.
void objdb_exit();

}  // namespace

// The two holders of their own "Any" object (objdb.cpp).
void objdb_release_any_holders();

YxAtom objdb_schema_atoms[OBJDB_SCHEMA_ATOMS];
objdb_path_set objdb_paths;
// Static storage starts zeroed, so every root, table and hook is null until set, and the lookups
// take null to mean not installed.
objdb_state objdb_globals;

const char* objdb_kind_name(int kind) {
  // objdb_table relies on this range check before it uses the same kind as an array index.
  if (kind < 0 || kind >= OBJDB_KINDS) return nullptr;
  return g_kind_names[kind];
}

const char* objdb_schema_atom_text(int index) {
  if (index < 0 || index >= OBJDB_SCHEMA_ATOMS) return nullptr;
  // Reads the constant table rather than the atoms, so it gives the text before the start-up and
  // after the exit handler too.
  return kSchemaAtomTexts[index];
}

yxset* objdb_any() { return g_any; }
const CachedObject* objdb_firewall_cache() { return g_firewall_cache; }

int objdb_set_paths(objdb_path_set* set, const char* const texts[OBJDB_PATHS]) {
  if (!set || !texts) return -1;
  // All seven texts are checked before the first is copied, so a bad one in the last position
  // still leaves the set unchanged.
  for (int i = 0; i < OBJDB_PATHS; ++i) {
    // The terminator needs a byte of the slot: 1023 characters fit, 1024 are refused.
    if (!texts[i] || std::strlen(texts[i]) >= OBJDB_PATH_SIZE) {
      QxReportError(0, 0, "%s: path %d is missing or longer than %d characters", "objdb_set_paths", i,
                    OBJDB_PATH_SIZE - 1);
      return -1;
    }
  }
  // The unbounded copy depends on the length check in the loop above.
  for (int i = 0; i < OBJDB_PATHS; ++i) std::strcpy(set->paths[i], texts[i]);
  return 0;
}

// Fills the globals in one pass. A second run would overwrite g_any and g_firewall_cache without
// releasing the first objects, and would register the exit handler again.
void objdb_startup() {
  // Comes first so that every kind has its name before the firewall properties are looked up
  // below.
  for (const LateKind& k : kLateKinds) g_kind_names[k.position] = k.name;
  g_any = yxset_new("Any");
  if (g_any) yxset_addref(g_any);
  // While objdb_globals is still all null, objdb_firewall_properties returns null. The cache
  // object is then made without a hash table, so a reader must be ready for a null hash.
  g_firewall_cache = new CachedObject(objdb_firewall_properties());
  for (int i = 0; i < OBJDB_SCHEMA_ATOMS; ++i) yxatom_from_str(&objdb_schema_atoms[i], kSchemaAtomTexts[i]);
  const char* conf[OBJDB_PATHS] = {"conf", "conf", "conf", "conf", "conf", "conf", "conf"};
  objdb_set_paths(&objdb_paths, conf);
  // Exit handlers run in reverse order of registration, so objdb_exit runs before those registered
  // ahead of this start-up.
  std::atexit(objdb_exit);
}

namespace {

void objdb_exit() {
  objdb_release_any_holders();
  delete g_firewall_cache;
  // Makes objdb_firewall_cache return null from here on instead of a deleted object.
  g_firewall_cache = nullptr;
  // After this the lookups that go by atom, such as objdb_get_uid and objdb_object_ipaddr, must no
  // longer be called.
  for (YxAtom& atom : objdb_schema_atoms) yxatom_release(&atom);
  if (g_library) {
    YxLibraryFree(g_library);
    g_library = nullptr;
  }
}

}  // namespace
