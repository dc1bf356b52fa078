// The tunnel's connection to the gateway as the tunnel uses it: the TLS link
// with its DORV frames (ssl_link) stands behind it in the service; tests put
// a double in its place through tunnel_link_set_factory.
//
// The link reports to its tunnel through the callbacks given at creation,
// on the event-loop thread: established once the gateway check passed,
// failure (with a reason code and its text) once per attempt that ended,
// and every received frame (the payload is the link's buffer, valid only for
// the call).
#pragma once

#include "service/dp/tunnel_params.h"

typedef void (*tunnel_link_established_cb)(void* tunnel);
typedef void (*tunnel_link_failure_cb)(void* tunnel, int code, const char* text);
typedef void (*tunnel_link_packet_cb)(const char* payload, void* tunnel, int type, int length);
typedef void (*tunnel_link_done_cb)(void* tunnel);

class tunnel_link {
 public:
  virtual ~tunnel_link() = default;
  // Starts a connection attempt (again, on a link used before): 1, or -1.
  virtual int init() = 0;
  // Sends one frame; the payload starts `headroom` bytes into `buffer` and
  // `length` counts from the buffer's start: 0 or more sent, -1 not.
  virtual int send_packet(int type, int length, char* buffer, int headroom) = 0;
  // Closes the link cleanly; completion runs when the output has drained.
  virtual void clean_disconnect(tunnel_link_done_cb completion) = 0;
  // Credentials the user gave for the proxy: 1 when a proxy attempt with
  // them started, 0 when not.
  virtual int proxy_credentials(const char* user, const char* password) = 0;
  // Tries the gateway directly again: 1 started, 0 not.
  virtual int connect_direct() = 0;
};

typedef tunnel_link* (*tunnel_link_factory)(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                                            tunnel_link_failure_cb failure, tunnel_link_packet_cb packet);

// A new link for the parameters (kept by the caller), or none.
tunnel_link* tunnel_link_new(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                             tunnel_link_failure_cb failure, tunnel_link_packet_cb packet);
// Replaces the service's link (tests); none puts it back.
void tunnel_link_set_factory(tunnel_link_factory factory);
