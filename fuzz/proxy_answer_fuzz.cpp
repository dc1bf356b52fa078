// The proxy connection's reading of a proxy's answers, with its buffering,
// body skipping, NTLM challenge (Base64 and all) and credential rounds. The
// input is a script of answers, each {flags, piece size, length (2 bytes,
// big-endian), bytes}; a proxy of the fuzzer's own on loopback, served by
// the same event loop, answers each request head the entity sends with the
// next answer, in pieces that arrive on separate loop passes, and closes the
// connection after an answer whose flag bit 0 is set. Credential requests
// are answered with a typed NTLM-capable account. However the answers go,
// the entity reports at most once and ends cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/event/yxasync.h"
#include "foundation/os/yxsock.h"
#include "platform/ntlm/ntlm.h"
#include "service/proxy/proxy.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

struct Answer {
  bool close_after;
  size_t piece;
  std::string bytes;
};

struct Run;

struct ProxyConn {
  Run* run;
  int fd;
  std::string in;
  std::deque<std::string> pieces;
  bool close_after = false;
  bool closed = false;
};

struct Run {
  std::deque<Answer> answers;
  std::vector<std::unique_ptr<ProxyConn>> conns;
  ProxyEntity entity;
  int results = 0;
  bool connected = false;
  int auth_requests = 0;
  int ticks = 0;
  bool stop = false;
};

int g_listen = -1;
int g_port = 0;
Run* g_run = nullptr;

void close_conn(ProxyConn* c) {
  if (c->closed) return;
  c->closed = true;
  T_event_env_del_in(T_env_default(), c->fd);
  close(c->fd);
}

// A request head came: the next answer, cut into pieces.
void answer(ProxyConn* c) {
  Run* r = c->run;
  if (r->answers.empty()) return;
  Answer a = r->answers.front();
  r->answers.pop_front();
  for (size_t at = 0; at < a.bytes.size(); at += a.piece) c->pieces.push_back(a.bytes.substr(at, a.piece));
  c->close_after = a.close_after;
}

int on_read(T_socket s, void* arg) {
  auto* c = static_cast<ProxyConn*>(arg);
  char buf[8192];
  ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_conn(c);
    return 0;
  }
  c->in.append(buf, static_cast<size_t>(n));
  for (size_t end; (end = c->in.find("\r\n\r\n")) != std::string::npos;) {
    c->in.erase(0, end + 4);
    answer(c);
  }
  return 0;
}

int on_accept(T_socket s, void*) {
  int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0 || !g_run) {
    if (fd >= 0) close(fd);
    return 0;
  }
  auto c = std::make_unique<ProxyConn>();
  c->run = g_run;
  c->fd = fd;
  T_event_env_set_in(T_env_default(), fd, on_read, c.get());
  g_run->conns.push_back(std::move(c));
  return 0;
}

// Every loop pass of the check: one piece per connection; the run stops
// once the entity has reported, or nothing is left to say.
int tick(void*) {
  Run* r = g_run;
  if (!r || r->stop) return 0;
  ++r->ticks;
  bool pending = false;
  for (auto& c : r->conns) {
    if (c->closed) continue;
    if (!c->pieces.empty()) {
      std::string piece = c->pieces.front();
      c->pieces.pop_front();
      if (send(c->fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) close_conn(c.get());
      pending = true;
    } else if (c->close_after) {
      close_conn(c.get());
    }
  }
  // Quiet passes: the entity waits for a proxy that says nothing more (the
  // script ran out, or the answer never ends its head).
  static int quiet = 0;
  quiet = pending ? 0 : quiet + 1;
  if (r->results > 0 || quiet > 8 || r->ticks > 600) {
    r->stop = true;
    T_event_sw_abort(T_env_default());
  }
  return 0;
}

void on_result(yxasync_conn* conn, void*, void* link) {
  auto* r = static_cast<Run*>(link);
  if (++r->results > 1) abort();
  // The link would run TLS over it; here it ends at once.
  if (conn) {
    r->connected = true;
    yxasync_end_conn(conn);
  }
}

int give(void* arg) {
  auto* r = static_cast<Run*>(arg);
  r->entity.gotUserPassFromGUI("FUZZ\\user", "pass word");
  return 0;
}

int on_auth(void* arg) {
  auto* r = static_cast<Run*>(arg);
  ++r->auth_requests;
  T_event_env_sched(T_env_default(), 0, give, r);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/quillan-fuzz-proxy-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  setenv("QUILLAN_ROOT", tmpl, 1);
  static std::string root = tmpl;
  std::atexit([] { std::filesystem::remove_all(root); });
  YxWinsockInit();
  // The service's own NTLM account, used when nobody is logged on, so that
  // a challenge is answered.
  const std::string creds = plat::ntlm::logon_credentials_path();
  if (FILE* f = std::fopen(creds.c_str(), "w")) {
    std::fputs("root FUZZ\\svc service password\n", f);
    std::fclose(f);
  }
  chmod(creds.c_str(), 0600);
  g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listen, 16) != 0) abort();
  socklen_t len = sizeof a;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
  g_port = ntohs(a.sin_port);
  T_event_env_set_in(T_env_default(), g_listen, on_accept, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  auto run = std::make_unique<Run>();
  for (size_t at = 0; at + 4 <= size && run->answers.size() < 12;) {
    Answer a;
    a.close_after = data[at] & 1;
    a.piece = 1 + data[at + 1] % 64 * 16 + data[at + 1] / 64;
    size_t len = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    at += 4;
    if (len > size - at) len = size - at;
    a.bytes.assign(reinterpret_cast<const char*>(data) + at, len);
    at += len;
    run->answers.push_back(std::move(a));
  }
  g_run = run.get();
  if (run->entity.init(on_result, run.get(), kLoopback, 443, kLoopback, g_port, on_auth, run.get(), 1) != 1) abort();
  if (run->entity.connectToProxy(nullptr) == 1) {
    T_event_env_sched_periodic(T_env_default(), 1, tick, nullptr);
    T_event_env_mainloop(T_env_default());
    T_event_env_desched(T_env_default(), tick, nullptr);
  }
  if (run->auth_requests > 4) abort();  // three credential sets at most, and the request after them
  run->entity.end();
  T_event_env_desched(T_env_default(), give, run.get());
  for (auto& c : run->conns) close_conn(c.get());
  // The ended connections' teardowns run on the loop's next pass.
  run->stop = false;
  run->answers.clear();
  run->results = 1;
  T_event_env_sched_periodic(T_env_default(), 1, tick, nullptr);
  T_event_env_mainloop(T_env_default());
  T_event_env_desched(T_env_default(), tick, nullptr);
  g_run = nullptr;
  return 0;
}
