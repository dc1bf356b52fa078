// Symbol tables: names mapped to 32-bit values and values to names, per
// symbol kind (protocols, services, RPC, hosts, networks, netmasks), in two
// process-wide hash tables: by name (exact names), each entry heading the
// chain of that name's definitions, newest first; and by value, each entry
// heading the chain of the symbols with that value, newest first. Loaders
// fill them from the system's services and protocol databases and the
// netmasks file; a table of kind descriptors gives each kind's loader and
// its lookups through the system's resolver.
//
// Symbols live as long as the process. Use the tables from one thread at a
// time, as the database readers they load from.
//
// Setting the environment variable YX_GETSYM_DEBUG before the first
// sym_add turns on trace lines on standard output.
#pragma once

#include <netdb.h>
#include <stdint.h>

struct getsym_symbol {
  char* name;        // shared by the by-name and by-value entries of a name
  const char* kind;  // not owned
  uint32_t value;
  getsym_symbol* next;  // the next symbol of the same chain
};

// Adds a definition (see the chains above): the symbol that now holds it,
// or null when a table cannot be made. With no_overwrite an existing value
// keeps its head (which is then the result), while the name is still
// defined.
getsym_symbol* sym_add(const char* kind, const char* name, uint32_t value, int no_overwrite);

// Searches: the symbol of a kind (letter case ignored) in a name's chain,
// or in a value's chain; null when there is none.
getsym_symbol* sym_find_name(const char* kind, const char* name);
getsym_symbol* sym_find_value(const char* kind, uint32_t value);

// Loaders; each returns 1. Service symbols hold the port in host order.
// "services" takes every entry of the services database, another kind the
// entries of its protocol ("tcp"); "_novw" kinds filter by the kind's text
// before its first "_" and never overwrite a value.
int getsym_load_services(const char* kind);
int getsym_load_services_novw(const char* kind);
int getsym_load_proto(const char* kind);
// "/etc/netmasks" (a Windows path): lines "network mask" of dotted quads;
// symbols named by the network's dotted text, the mask as value in network
// byte order. -1 when the file is missing.
int getsym_read_netmasks(const char* kind);

// gethostbyname with a fallback for "localhost"; null (the local host) is
// looked up as the local host.
struct hostent* resolver_gethostbyname(const char* name);

// Kind descriptors. A by-name lookup returns 4 and stores the value, or 0
// when the name is unknown; a by-value lookup returns the name or null.
struct getsym_kind {
  const char* name;
  int flags;  // 0 in every row
  int (*loader)(const char* kind);
  int (*by_name)(const char* name, uint32_t* value);
  const char* (*by_value)(uint32_t value);
};
enum { GETSYM_KINDS = 11 };
extern const getsym_kind getsym_kinds[GETSYM_KINDS];
// The descriptor of a kind name (letter case ignored), or null.
const getsym_kind* getsym_kind_find(const char* name);
