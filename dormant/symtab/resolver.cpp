// resolver_gethostbyname: the system's lookup with a "localhost" fallback.
#include <cstring>

#include "dormant/symtab/getsym.h"
#include "foundation/data/lib_trace.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/yxos.h"
#include "platform/sock/sock.h"

struct hostent* resolver_gethostbyname(const char* name) {
  const char* shown = name ? name : "NULL";
  lib_trace("resolver_gethostbyname: Performing gethostbyname for %s", shown);
  // A null name is the local host, as Winsock has it.
  hostent* h = plat::sock::gethostbyname(name);
  if (h && h->h_addr_list && h->h_addr_list[0]) return h;
  if (name && std::strcmp(name, "localhost") == 0) {
    if (hostent* local = resolver_retrieve_hostent_if_localhost(name)) return local;
  }
  lib_trace("resolver_gethostbyname: Failed to resolve hostname '%s'", shown);
  return nullptr;
}
