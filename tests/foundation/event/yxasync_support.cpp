/*
 * Runs the default environment's event loop for the connection tests and records what each
 * connection reports. connect_scene opens a connection with the Scene as its opaque; scene_handler
 * and scene_end then log the calls there and pass them to the test's callbacks. scene_end normally
 * calls loop_done, which removes the stop event that run_loop registered to keep the loop alive.
 * run_loop and loop_done share `g_watch`, which has room for one run, so runs must not be nested.
 */
#include "tests/foundation/event/yxasync_support.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "foundation/os/yxsock.h"
#include "platform/sync/sync.h"

namespace yxtest {

void winsock() {
  static std::once_flag once;
  std::call_once(once, [] { YxWinsockInit(); });
}

std::uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

Peer::Peer(const std::vector<std::string>& args)
    : child_("/usr/bin/python3", [&] {
        std::vector<std::string> all{std::string(QTEST_SOURCE_DIR) + "/tests/foundation/event/yxasync_peer.py"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
      }()) {
  std::string first = child_.read_line();
  unsigned port = 0;
  // Without a "PORT n" line `port_` stays 0, which tests check before connecting.
  if (std::sscanf(first.c_str(), "PORT %u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
}

namespace {

struct Watch {
  plat::HANDLE stop = nullptr;
  bool registered = false;
  bool done = false;  // loop_done() came (perhaps before the run)
  bool fired = false;
  std::function<void()> on_watchdog;
};
Watch g_watch;

int on_stop(void*) {
  g_watch.fired = true;
  if (g_watch.on_watchdog) g_watch.on_watchdog();
  loop_done();
  return 0;
}

}  // namespace

void loop_done() {
  g_watch.done = true;
  if (!g_watch.registered) return;
  // Cleared before the removal, so a further call returns early; scene_end, on_stop and run_loop
  // can all get here in one run.
  g_watch.registered = false;
  T_event_NT_del_object(nullptr, g_watch.stop, on_stop, nullptr);
}

bool run_loop(double limit_s, const std::function<void()>& on_watchdog) {
  winsock();
  g_watch.stop = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
  g_watch.fired = false;
  g_watch.on_watchdog = on_watchdog;
  // When connect_scene failed at once, loop_done has already been called, and registering the
  // event now would hold the loop until the watchdog fires.
  if (!g_watch.done) {
    g_watch.registered = T_event_NT_add_object(nullptr, g_watch.stop, on_stop, nullptr, 1) == 0;
    EXPECT_TRUE(g_watch.registered);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread dog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return finished; }))
      plat::set_event(g_watch.stop);
  });
  int r = T_event_mainloop();
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_all();
  // The thread may still signal the stop event, so it is joined before the handle is closed.
  dog.join();
  loop_done();
  // Must follow loop_done, which sets the flag; left set, it would make the next run skip its
  // registration.
  g_watch.done = false;
  plat::close_handle(g_watch.stop);
  g_watch.stop = nullptr;
  EXPECT_EQ(r, 0);
  return !g_watch.fired;
}

void run_loop_for(double seconds) { run_loop(seconds, [] {}); }

int scene_handler(yxasync_conn* conn, void* data, int length) {
  // A failed connect has no connection to carry the opaque, so the Scene arrives in `data`.
  Scene* s = static_cast<Scene*>(conn ? conn->opaque : data);
  if (!conn) {
    s->failures++;
    s->failed_at = T_env_now(nullptr);
    return 0;
  }
  Scene::Event event;
  // The first call passes the opaque itself as `data` with length 0; later calls carry null when
  // output has drained, or the bytes read.
  if (data == s && length == 0 && s->connected == 0) {
    event = Scene::CONNECTED;
    s->conn = conn;
    s->connected++;
  } else if (!data) {
    event = Scene::DRAINED;
    s->drains++;
  } else {
    event = Scene::READ;
    s->reads++;
    s->data.emplace_back(static_cast<char*>(data), static_cast<size_t>(length));
  }
  return s->on_event ? s->on_event(*s, conn, event, static_cast<char*>(data), length) : 1;
}

void scene_end(yxasync_conn* conn) {
  Scene* s = static_cast<Scene*>(conn->opaque);
  s->ends++;
  s->close_reason = conn->close_reason;
  s->ended_at = T_env_now(nullptr);
  if (s->on_end) s->on_end(*s, conn);
  if (s->done_on_end) loop_done();
}

yxasync_conn* connect_scene(Scene& scene, std::uint16_t port, int port_choice, int timeout_ms, bool mux,
                            std::uint32_t address) {
  winsock();
  if (!address) address = loopback();
  yxasync_conn* c = mux ? yxasync_connect(address, htons(port), port_choice, scene_handler, &scene, timeout_ms)
                        : yxasync_connect_e(address, htons(port), port_choice, scene_handler, &scene, timeout_ms);
  if (!c) {
    // The end handler is not set yet, so scene_end cannot stop the loop for this failure.
    loop_done();
    return nullptr;
  }
  scene.conn = c;
  c->end_handler = scene_end;
  return c;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    // Printable ASCII passes unchanged and other bytes become hex, so a newline shows as \x0a.
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

}  // namespace yxtest
