// Helpers of the connection tests: the python peer, a run of the default
// environment's loop with a watchdog, and a scene that records what the
// connection told its handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/event/yxasync.h"
#include "tests/foundation/support/child_process.h"

namespace yxtest {

// WSAStartup once per program.
void winsock();
// 127.0.0.1, network order.
std::uint32_t loopback();

// tests/foundation/event/yxasync_peer.py with its mode and steps; started at
// construction, its port read from its first line.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args);
  std::uint16_t port() const { return port_; }  // host order
  std::string line() { return child_.read_line(); }
  int wait() { return child_.wait(); }

 private:
  ftest::Child child_;
  std::uint16_t port_ = 0;
};

// Runs the default environment's loop on this thread until nothing is left
// to do: the scene calls loop_done() when it has ended. A watchdog stops a
// stalled run after `limit_s` real seconds: on_watchdog runs on the loop
// thread (to end what the test started) and run() gives false.
bool run_loop(double limit_s, const std::function<void()>& on_watchdog);
void loop_done();
// Runs the loop for `seconds` of real time (or until loop_done()).
void run_loop_for(double seconds);

// What a connection told its handler, and how the test answers.
struct Scene {
  enum Event { CONNECTED, READ, DRAINED };
  yxasync_conn* conn = nullptr;
  int connected = 0;
  int failures = 0;  // (none, opaque, 0)
  int reads = 0;
  int drains = 0;
  int ends = 0;
  int close_reason = -1;
  double failed_at = -1;  // the environment's clock at the failure
  double ended_at = -1;   // ... at the teardown
  std::vector<std::string> data;  // each read call's bytes
  // The answer to each call; default: 1.
  std::function<int(Scene&, yxasync_conn*, Event, char*, int)> on_event;
  // Called at the teardown, before loop_done().
  std::function<void(Scene&, yxasync_conn*)> on_end;
  bool done_on_end = true;
};

// The scene's handler and end handler (the scene is the opaque).
int scene_handler(yxasync_conn* conn, void* data, int length);
void scene_end(yxasync_conn* conn);

// yxasync_connect (mux) or yxasync_connect_e (select) to 127.0.0.1:port
// with the scene; sets the end handler. Calls loop_done() when the connect
// fails at once.
yxasync_conn* connect_scene(Scene& scene, std::uint16_t port, int port_choice = YXASYNC_PORT_ANY,
                            int timeout_ms = 0, bool mux = true, std::uint32_t address = 0);

// Bytes as printable text for failure messages.
std::string printable(const std::string& bytes);

}  // namespace yxtest
