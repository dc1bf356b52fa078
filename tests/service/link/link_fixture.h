// What the link's tests share: the tunnel's side of a link (its callbacks,
// recorded as the tunnel would receive them) and driving the event loop on
// the test thread until an expected outcome or a bound on the loop's clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "service/link/ssl_link.h"

namespace linktest {

struct Packet {
  int type;
  std::string bytes;
};

struct Failure {
  vell_client_reas_code code;
  std::string text;
};

// The tunnel as the link sees it. Its address is what the link gets as its
// tunnel; the link never looks behind it.
struct Tunnel {
  int established = 0;
  std::vector<Failure> failures;
  std::vector<Packet> packets;
  int completions = 0;
  // Called inside the packet callback, after the packet was recorded.
  std::function<void(const Packet&)> on_packet;
  // Called inside the established callback.
  std::function<void()> on_established;

  ssl_tunnel* as_tunnel() { return reinterpret_cast<ssl_tunnel*>(this); }
  static Tunnel* of(ssl_tunnel* t) { return reinterpret_cast<Tunnel*>(t); }

  static void established_cb(ssl_tunnel* t) {
    of(t)->established++;
    if (of(t)->on_established) of(t)->on_established();
  }
  static void failure_cb(ssl_tunnel* t, vell_client_reas_code code, const char* text) {
    of(t)->failures.push_back({code, text ? text : "(null)"});
  }
  static void packet_cb(unsigned char* payload, ssl_tunnel* t, int type, int length) {
    Packet p{type, std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length))};
    of(t)->packets.push_back(p);
    if (of(t)->on_packet) of(t)->on_packet(of(t)->packets.back());
  }
  static void completion_cb(ssl_tunnel* t) { of(t)->completions++; }
};

// Runs the loop of `env` on this thread until `done` holds (checked every few
// milliseconds of the loop's clock) or `limit_ms` of the loop's clock have
// passed. Whether `done` held.
bool run_until(T_env* env, const std::function<bool()>& done, double limit_ms = 20000);

}  // namespace linktest
