// Lookups of the objects-database layer.
#include "dormant/objdb/objdb.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dormant/objdb/objdb_trace.h"
#include "foundation/data/hash.h"
#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "platform/base/bytes.h"
#include "platform/base/text.h"

namespace {

// These are positions in objdb_schema_atoms. The text "Uid" stands at both 70 and 71, and the
// lookups here use 70.
constexpr int kAtomUid = OBJDB_ATOM_UID;
constexpr int kAtomAdminInfo = OBJDB_ATOM_ADMININFO;
constexpr int kAtomQrnyxUid = OBJDB_ATOM_QRNYX_UID;

// The "Any" objects of references and of network-object references, made
// on first use.
yxset* g_ref_any = nullptr;
yxset* g_netobj_any = nullptr;

// Returns the shared object behind a holder, making it on first use. The lock spans both the test
// and the creation, so two threads cannot each make one. If creation fails the holder stays null
// and the next call tries again.
yxset* any_holder(yxset** holder) {
  MtGlobalLock();
  if (!*holder) {
    *holder = yxset_new("Any");
    // This reference belongs to the holder, not to the caller, and objdb_release_any_holders gives
    // it back.
    if (*holder) yxset_addref(*holder);
  }
  yxset* any = *holder;
  MtGlobalUnlock();
  return any;
}

yxset* attr_by_text(const yxset* set, const char* name) {
  // Null input gives null here and in attr_by_atom, so callers can nest lookups and test only the
  // final result.
  if (!set || !name) return nullptr;
  return yxset_get_attr_create(const_cast<yxset*>(set), name, false);
}

yxset* attr_by_atom(const yxset* set, int atom) {
  if (!set) return nullptr;
  return yxset_get_attr(set, &objdb_schema_atoms[atom]);
}

// The text of an attribute's value, null when the attribute is missing.
const char* text_of(const yxset* value) { return value ? yxset_name(value) : nullptr; }

// Takes a non-null text. An all-blank text yields a pointer to its terminator, so callers test the
// first character, not the pointer. The cast is needed because isspace is undefined for negative
// char values.
const char* skip_blanks(const char* s) {
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

bool is_any(const char* name) { return name && std::strcmp(name, "Any") == 0; }

// The member of a table with this name.
yxset* member(const yxset* table, const char* name) {
  if (!table || !name) return nullptr;
  return yxset_find_member(table, name);
}

// The root's table of a name: the loaded database's, else the alternative
// root's.
yxset* root_table(const char* name) {
  // A loaded database decides alone: if it lacks the table, the alternative root is not tried.
  if (objdb_globals.database) return attr_by_text(objdb_globals.database, name);
  if (objdb_globals.alt_root) return attr_by_text(objdb_globals.alt_root, name);
  return nullptr;
}

yxset* network_cache_lookup(const char* name, const char* table) {
  if (!objdb_globals.network_cache || !name || !table) return nullptr;
  // An object "gw1" of "network_objects" is looked up as "gw1+network_objects".
  std::string key = std::string(name) + "+" + table;
  return static_cast<yxset*>(hash_lookup(objdb_globals.network_cache, key.c_str()));
}

// A reference object {Name, Table}, count 0.
yxset* make_reference(const char* name, const char* table) {
  yxset* ref = yxset_new("ReferenceObject");
  if (!ref) return nullptr;
  if (yxset_set_str(ref, "Name", name) < 0 || yxset_set_str(ref, "Table", table) < 0) {
    // A new set starts with count 0, so raising the count to 1 and dropping it again is what
    // disposes of it.
    yxset_addref(ref);
    yxset_release(ref);
    return nullptr;
  }
  return ref;
}

void release_new(yxset* set) {
  if (!set) return;
  yxset_addref(set);
  yxset_release(set);
}

// Predicate for objdb_find_by_uid, with the wanted uid text as data. An object without a uid does
// not match.
int uid_matches(yxset* object, void* data) {
  const char* uid = objdb_get_uid(object);
  return uid && plat::text::iequals(uid, static_cast<const char*>(data)) ? 1 : 0;
}

}  // namespace

void objdb_release_any_holders() {
  MtGlobalLock();
  yxset_release(g_ref_any);
  yxset_release(g_netobj_any);
  // Clearing the holders under the same lock keeps any_holder from handing out a released object;
  // a later call would make a new one.
  g_ref_any = g_netobj_any = nullptr;
  MtGlobalUnlock();
}

const char* objdb_refname(const yxset* object) {
  if (!object) return nullptr;
  if (yxset* ref = attr_by_text(object, "refname")) {
    const char* text = yxset_name(ref);
    // "#_gw1" gives "gw1", while a plain "gw1" gives null and does not fall back to the "Name"
    // attribute. The result points into the attribute's text, so it must not outlive it.
    return std::strncmp(text, "#_", 2) == 0 ? text + 2 : nullptr;
  }
  if (yxset* name = attr_by_text(object, "Name")) return yxset_name(name);
  return yxset_name(object);
}

yxset* objdb_resolve_ref(const yxset* object, const yxset* table) {
  if (!table) table = objdb_globals.default_table;
  // This test comes before the one for "Any", so without any table even "Any" resolves to null.
  if (!table) return nullptr;
  const char* name = objdb_refname(object);
  if (!name) return nullptr;
  if (is_any(name)) return any_holder(&g_ref_any);
  return member(table, name);
}

const char* objdb_get_uid(const yxset* object) {
  if (!object) return nullptr;
  const char* uid = text_of(attr_by_atom(object, kAtomUid));
  // An empty "Uid" counts as missing, which lets the administrative uid below take over.
  if (uid && *uid) return uid;
  const char* admin_uid = text_of(attr_by_atom(attr_by_atom(object, kAtomAdminInfo), kAtomQrnyxUid));
  return admin_uid && *admin_uid ? admin_uid : nullptr;
}

yxset* objdb_table(int kind) {
  const char* name = objdb_kind_name(kind);
  // Besides skipping unnamed kinds, this keeps kind within 0-72 before it indexes kind_cache
  // below.
  if (!name) return nullptr;
  if (objdb_globals.database) return attr_by_text(objdb_globals.database, name);
  if (objdb_globals.alt_root) {
    if (objdb_globals.kind_cache[kind]) return objdb_globals.kind_cache[kind];
    return attr_by_text(objdb_globals.alt_root, name);
  }
  return nullptr;
}

yxset* objdb_lookup(int kind, const char* name) {
  if (!name) return nullptr;
  // "Any" is answered before the kind is looked at, so it works for every kind and bypasses the
  // hook.
  if (is_any(name)) return objdb_any();
  if (objdb_globals.reference_hook) {
    const char* table = objdb_kind_name(kind);
    if (!table) return nullptr;
    // With the hook installed, objdb_lookup_reference passes this temporary reference straight to
    // it. The reference is dropped right after the call, so it serves for that one lookup only.
    yxset* ref = make_reference(name, table);
    yxset* found = ref ? objdb_lookup_reference(ref) : nullptr;
    release_new(ref);
    return found;
  }
  return member(objdb_table(kind), name);
}

yxset* objdb_lookup_refname(int kind, const yxset* object) { return objdb_lookup(kind, objdb_refname(object)); }

yxset* objdb_find_in_kind(int kind, objdb_predicate predicate, void* data) {
  if (!predicate) return nullptr;
  // The hook replaces the table lookup as well as the walk, so it also gets kinds that have no
  // table.
  if (objdb_globals.search_hook) return objdb_globals.search_hook(kind, predicate, data);
  yxset* table = objdb_table(kind);
  if (!table) return nullptr;
  yxset_iter it;
  yxset_iter_init(&it, table);
  yxset* found = nullptr;
  while (yxset* v = yxset_iter_next(&it)) {
    if (predicate(v, data)) {
      found = v;
      // Leaves the loop instead of returning, so the iterator is destroyed on both outcomes.
      break;
    }
  }
  yxset_iter_destroy(&it);
  return found;
}

yxset* objdb_find_in_all_kinds(objdb_predicate predicate, void* data) {
  // Kinds are tried in ascending order, so when several objects satisfy the predicate the lowest
  // kind wins.
  for (int kind = 0; kind < OBJDB_KINDS; ++kind)
    if (yxset* found = objdb_find_in_kind(kind, predicate, data)) return found;
  return nullptr;
}

yxset* objdb_find_by_uid(const char* uid) {
  if (!uid || !*uid) return nullptr;
  // The const_cast only fits the text into the predicate's data argument; uid_matches just reads
  // it.
  return objdb_find_in_all_kinds(uid_matches, const_cast<char*>(uid));
}

yxset* objdb_get_network_object(const char* name) {
  if (!name) return nullptr;
  // This must come before the general lookup, which would return the start-up "Any" object instead
  // of the one kept for network objects.
  if (is_any(name)) return any_holder(&g_netobj_any);
  if (yxset* cached = network_cache_lookup(name, "network_objects")) return cached;
  return objdb_lookup(OBJDB_KIND_NETWORK_OBJECTS, name);
}

yxset* objdb_firewall_properties() {
  // An alternative root alone is not enough to search: without a database or reference hook the
  // preset default is returned.
  if (objdb_globals.database || objdb_globals.reference_hook)
    return objdb_lookup(OBJDB_KIND_PROPERTIES, "firewall_properties");
  return objdb_globals.default_properties;
}

// Resolves a reference in a fixed order: the reference hook, the user hook for "users", the
// network cache, the named table, and last the reference's own uid. The first two are final, so a
// null from either hook is returned without trying the later steps.
yxset* objdb_lookup_reference(const yxset* reference) {
  if (!reference) return nullptr;
  if (objdb_globals.reference_hook) return objdb_globals.reference_hook(reference);
  const char* table = text_of(attr_by_text(reference, "Table"));
  if (!table || !*table) return nullptr;
  if (std::strcmp(table, "users") == 0 && objdb_globals.user_hook) return objdb_globals.user_hook(reference);
  if (yxset* cached = network_cache_lookup(text_of(attr_by_text(reference, "Name")), table)) return cached;
  // These kinds go through objdb_table so that the alternative root's kind_cache is used. Their
  // names are present before the start-up; a kind from 53-67 or 71 would give strcmp a null until
  // then.
  static const int kByKind[] = {OBJDB_KIND_NETWORK_OBJECTS, OBJDB_KIND_SERVICES, OBJDB_KIND_SERVERS,
                                OBJDB_KIND_OMBREL,          OBJDB_KIND_TIMES,    OBJDB_KIND_CUSTOMERS,
                                OBJDB_KIND_ACCOUNTING_SCHEMES};
  yxset* found = nullptr;
  bool by_kind = false;
  for (int kind : kByKind) {
    if (std::strcmp(table, objdb_kind_name(kind)) == 0) {
      // If the kind has no table, objdb_resolve_ref gets null and turns to default_table.
      found = objdb_resolve_ref(reference, objdb_table(kind));
      by_kind = true;
      break;
    }
  }
  if (!by_kind) {
    if (yxset* t = root_table(table)) found = objdb_resolve_ref(reference, t);
  }
  // The uid search covers every kind, so the object found may sit in another table than the one
  // the reference names.
  if (!found) {
    const char* uid = text_of(attr_by_atom(reference, kAtomUid));
    if (uid && *uid) found = objdb_find_by_uid(uid);
  }
  return found;
}

// Walks from object along the names listed in the "path" attribute. With steps "AdminInfo" and
// "qrnyx_uid" it goes to the object's AdminInfo, then to that set's qrnyx_uid. Without a path the
// object itself is the result; a step that cannot be found makes the whole result null.
yxset* objdb_follow_path(yxset* object, const yxset* path_object) {
  yxset* path = attr_by_text(path_object, "path");
  if (!path) return object;
  yxset_iter it;
  yxset_iter_init(&it, path);
  yxset* current = object;
  while (current) {
    yxset* step = yxset_iter_next(&it);
    if (!step) break;
    const char* name = yxset_name(step);
    yxset* next = attr_by_text(current, name);
    // An attribute takes precedence over a list member of the same name.
    current = next ? next : member(current, name);
  }
  yxset_iter_destroy(&it);
  return current;
}

yxset* objdb_lookup_by_reference(const char* name, const char* table) {
  if (!name || !table) return nullptr;
  yxset* ref = make_reference(name, table);
  if (!ref) return nullptr;
  // The reference is held across both calls because objdb_follow_path still reads it after the
  // lookup has finished.
  yxset_addref(ref);
  yxset* found = objdb_follow_path(objdb_lookup_reference(ref), ref);
  yxset_release(ref);
  return found;
}

// ---- Ports and addresses ----

std::optional<std::string> objdb_service_port(const yxset* service, int report) {
  // "exp" is consulted only when there is no "port" attribute at all; a port that is present but
  // blank goes on to the report.
  yxset* port = attr_by_text(service, "port");
  if (port) {
    const char* text = skip_blanks(yxset_name(port));
    if (*text) return std::string(text);
  } else if (const char* exp = text_of(attr_by_text(service, "exp"))) {
    if (*skip_blanks(exp)) {
      // An "exp" of "80,443" becomes "(80,443)". Unlike a port, the text keeps its leading blanks.
      if (std::strchr(exp, ',')) return "(" + std::string(exp) + ")";
      return std::string(exp);
    }
  }
  if (report) QxReportError(0, 0, "Unknown service '%s'", service ? yxset_name(service) : "");
  return std::nullopt;
}

int objdb_service_port_number(const yxset* service, int report) {
  std::optional<std::string> text = objdb_service_port(service, report);
  if (!text) return -1;
  uint16_t net = 0;
  // Port 80 is stored as bytes 00 50, which a little-endian machine returns as 20480, so compare
  // the result with network-order values. atoi stops at the first non-digit, so "80-90" also
  // counts as 80.
  plat::bytes::put_be16(&net, static_cast<uint16_t>(std::atoi(text->c_str())));
  return net;
}

int objdb_object_ipaddr(const yxset* object, int report, uint32_t* address) {
  const char* fn = "objdb_object_ipaddr";
  if (!object) {
    QxReportError(0, 0, "Bad object");
    return -1;
  }
  const char* raw = text_of(attr_by_atom(object, OBJDB_ATOM_IPADDR));
  // A missing attribute is read as an empty text, so it fails the same way as a blank one.
  const char* text = skip_blanks(raw ? raw : "");
  if (!*text) {
    OBJDB_TRACE("Bad object %s", yxset_name(object));
    return -1;
  }
  // A text that does not start with a digit fails without a message, even when report is set.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return -1;
  // YxStrToIp is inet_addr's result in host order; all ones is also its
  // failure, so that address must be spelt out.
  uint32_t host = YxStrToIp(text);
  if (host != 0xFFFFFFFFu || std::strcmp(text, "255.255.255.255") == 0) {
    if (address) plat::bytes::put_be32(address, host);
    return 1;
  }
  if (report) QxReportError(0, 0, "%s: Badly formed IP address %s", fn, text);
  return -1;
}

int64_t objdb_object_address(const yxset* object, int report) {
  uint32_t address = 0;
  if (objdb_object_ipaddr(object, report, &address) != 1) return -1;
  return static_cast<int64_t>(address);
}
