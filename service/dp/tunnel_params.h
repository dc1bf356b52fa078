// Tunnel_params: what one INIT_DATA of the web control gives the tunnel.
// The dp object builds it and hands it to ssl_tunnel::connect; from then on
// the tunnel owns it and frees it (Tunnel_params_free) in its destructor.
// Strings are owned copies made with malloc.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct Tunnel_params {
  char* username;
  char* passwd;  // the session cookie: never logged
  char* gw_res;  // the name the gateway's certificate is checked against (the TLS target name)
  std::uint32_t gw_ip;  // host order
  std::uint16_t gw_port;
  std::uint32_t proxy_ip;  // host order; 0: no proxy
  std::uint16_t proxy_port;
  int ssl_alg;  // cipher preference, 0
  // Asks the control for proxy credentials: 0 sent, -1 not.
  int (*proxy_auth_request)(void* owner);
  void* proxy_auth_owner;
  std::uint8_t is_automatic_proxy_replacement;
  char* server_fingerprint;
};

// Frees the strings (the cookie is wiped first) and the record; null does
// nothing.
inline void Tunnel_params_free(Tunnel_params* params) {
  if (!params) return;
  if (params->passwd) explicit_bzero(params->passwd, std::strlen(params->passwd));
  std::free(params->username);
  std::free(params->passwd);
  std::free(params->gw_res);
  std::free(params->server_fingerprint);
  std::free(params);
}
