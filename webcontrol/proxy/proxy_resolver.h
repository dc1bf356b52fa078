// The name service that proxy detection asks: WPAD's search for a
// "wpad" host, the PAC functions dnsResolve, isResolvable, isInNet and
// myIpAddress, the reverse name of the gateway for the bypass list, and
// the proxy's own name. One resolver serves them all, so a test (or a
// deployment with its own name service) replaces every lookup at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct prx_resolver {
  // The IPv4 addresses (host order) of a name, first the preferred; false
  // when it does not resolve. A dotted address resolves to itself.
  bool (*resolve)(void *arg, const char *name, std::vector<std::uint32_t> *out) = nullptr;
  // The name of an address (reverse lookup); false when there is none.
  bool (*reverse)(void *arg, std::uint32_t address, std::string *name) = nullptr;
  // This host's own address (host order), 0 when unknown (myIpAddress
  // then gives "127.0.0.1").
  std::uint32_t (*my_address)(void *arg) = nullptr;
  // This host's DNS domain ("dept.corp.example"): WPAD looks for
  // "wpad.<domain>" and then for each shorter parent of two labels or more.
  // Empty: no domain, no detection.
  std::string (*domain)(void *arg) = nullptr;
  // The port of the WPAD server (80 on a real network; 0 means 80).
  int wpad_port = 0;
  void *arg = nullptr;
};

// The resolver in use: the one set last, else the system's (names through
// the socket layer; no reverse lookup; the domain is the host name's part
// after its first dot).
const prx_resolver &prx_current_resolver();
// Replaces the resolver (copied); null brings back the system's. Set it
// before detection starts; detection runs on one thread.
void prx_set_resolver(const prx_resolver *resolver);

// Helpers over the current resolver. The first address of a name, in host
// order; false when it does not resolve.
bool prx_resolve_first(const char *name, std::uint32_t *address);
// "a.b.c.d" of a host-order address.
std::string prx_dotted(std::uint32_t address);
// A dotted IPv4 address of four decimal parts of 0..255 → true.
bool prx_parse_dotted(const char *text, std::uint32_t *address);
