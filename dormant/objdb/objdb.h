// The objects-database access layer: a database is a tree of set objects
// whose root holds one table per table kind; a table holds named objects
// (list members named by the object's name); objects refer to each other by
// reference objects {Name, Table} or by a reference name "#_<name>".
//
// The service loads no database and installs no hook, so every lookup finds
// nothing but the shared "Any" objects; the start-up (objdb_startup) builds
// the layer's globals: the table-kind names, the "Any" object, the cached
// firewall properties, the schema atoms and the path set.
//
// Lookups run on one thread at a time; the lazily made "Any" holders are
// made under the process-wide lock.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "foundation/data/yxatom.h"
#include "foundation/data/yxset.h"

struct hash_table;

// Table kinds (positions 0-72).
enum {
  OBJDB_KIND_ACCOUNTING_SCHEMES = 0,
  OBJDB_KIND_CUSTOMERS = 8,
  OBJDB_KIND_NETWORK_OBJECTS = 21,
  OBJDB_KIND_OMBREL = 22,
  OBJDB_KIND_PROPERTIES = 26,
  OBJDB_KIND_SERVERS = 35,
  OBJDB_KIND_SERVICES = 36,
  OBJDB_KIND_TIMES = 43,
  OBJDB_KIND_USERS = 47,
  OBJDB_KINDS = 73,
};

// The name of a table kind; null outside 0-72 and, before the start-up, for
// the positions it fills (53-67 and 71).
const char* objdb_kind_name(int kind);

// Schema atoms: 100 global atoms, made at start-up and released at exit.
enum {
  OBJDB_SCHEMA_ATOMS = 100,
  // The atoms the lookups use.
  OBJDB_ATOM_IPADDR = 56,
  OBJDB_ATOM_UID = 70,
  OBJDB_ATOM_ADMININFO = 72,
  OBJDB_ATOM_QRNYX_UID = 73,
};
extern YxAtom objdb_schema_atoms[OBJDB_SCHEMA_ATOMS];
// The text each schema atom holds (some texts twice).
const char* objdb_schema_atom_text(int index);

// The path set: seven slots of up to 1023 characters, each "conf" after
// the start-up.
enum {
  OBJDB_PATHS = 7,
  OBJDB_PATH_SIZE = 1024,
};
struct objdb_path_set {
  char paths[OBJDB_PATHS][OBJDB_PATH_SIZE];
};
extern objdb_path_set objdb_paths;
// Copies the seven texts into the slots: 0, or -1 (reported, nothing
// copied) when a text is missing or does not fit in its slot.
int objdb_set_paths(objdb_path_set* set, const char* const texts[OBJDB_PATHS]);

// ---- References and lookups ----

// The reference name: the "refname" attribute without its "#_" (null when it
// has another form), or else the object's "Name" attribute (its own name
// when it has none).
const char* objdb_refname(const yxset* object);
// The object a reference names in table (null: the default table, and none
// is set); "Any" gives the shared "Any" object of references.
yxset* objdb_resolve_ref(const yxset* object, const yxset* table);
// The "Uid" text, or the "qrnyx_uid" of the "AdminInfo" attribute; null when
// there is none.
const char* objdb_get_uid(const yxset* object);

yxset* objdb_table(int kind);
// "Any" gives the start-up "Any" object.
yxset* objdb_lookup(int kind, const char* name);
yxset* objdb_lookup_refname(int kind, const yxset* object);

typedef int (*objdb_predicate)(yxset* object, void* data);
yxset* objdb_find_in_kind(int kind, objdb_predicate predicate, void* data);
yxset* objdb_find_in_all_kinds(objdb_predicate predicate, void* data);
// Case-insensitive match of objdb_get_uid.
yxset* objdb_find_by_uid(const char* uid);

yxset* objdb_get_network_object(const char* name);
yxset* objdb_firewall_properties();
yxset* objdb_lookup_reference(const yxset* reference);
yxset* objdb_follow_path(yxset* object, const yxset* path_object);
yxset* objdb_lookup_by_reference(const char* name, const char* table);

// ---- Ports and addresses ----

// The "port" text without leading white space, else a non-blank "exp" text
// (in parentheses when it holds a comma); none when the service has neither
// ("Unknown service '%s'" reported when report is set).
std::optional<std::string> objdb_service_port(const yxset* service, int report);
// The port's decimal value as a 16-bit number in network byte order, or -1.
int objdb_service_port_number(const yxset* service, int report);
// The "ipaddr" address in network byte order into *address: 1, or -1.
int objdb_object_ipaddr(const yxset* object, int report, uint32_t* address);
// The "ipaddr" address in network byte order (0 to 0xFFFFFFFF), or -1.
int64_t objdb_object_address(const yxset* object, int report);

// ---- Process-wide state ----

typedef yxset* (*objdb_reference_hook)(const yxset* reference);
typedef yxset* (*objdb_search_hook)(int kind, objdb_predicate predicate, void* data);

struct objdb_state {
  yxset* database;                     // the loaded database, or null
  yxset* alt_root;                     // used when no database is loaded
  yxset* kind_cache[OBJDB_KINDS];      // per-kind tables of the alternative root
  objdb_reference_hook reference_hook;  // replaces lookup by kind and name
  objdb_search_hook search_hook;        // replaces the walk over one table
  objdb_reference_hook user_hook;       // references into "users"
  hash_table* network_cache;           // "<name>+<table>" -> object
  yxset* default_properties;
  yxset* default_table;                // of objdb_resolve_ref
};
// Nothing in the program fills it; tests may.
extern objdb_state objdb_globals;

// Start-up: the kind names of positions 53-67 and 71, the "Any" object, the
// cached firewall properties, the schema atoms and the path set; registers
// the exit handler that releases them. Run once, before other threads start.
void objdb_startup();
// The start-up "Any" object (null before the start-up).
yxset* objdb_any();
// The start-up's cache of the firewall properties (null before the start-up).
class CachedObject;
const CachedObject* objdb_firewall_cache();
