// The multi-client TCP transport's receive path with the messaging layer's
// framing over it, from bytes that local clients send: the first input byte
// sets how many clients connect (1 to 3) and the size of the writes, the
// rest is cut into writes (48 at most) that go to the clients in turn, one
// write a loop pass. Each client's stream is reassembled into the frames that a plain
// sequential reading of that stream gives, up to the first length that can
// never fit (the service then closes that client) or a handler that closes
// its client (command 4 with a payload starting with 'c').
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/messaging/messaging.h"
#include "foundation/os/yxsock.h"

namespace {

std::uint32_t le32(const std::string& s, size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3]))
                                                          << 24;
}

// What a sequential reading of one client's stream gives.
std::vector<std::string> frames_of(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 8 <= stream.size();) {
    const std::uint32_t command = le32(stream, at);
    const std::uint32_t length = le32(stream, at + 4);
    if (length > MESSAGING_MAX_PAYLOAD) break;
    if (stream.size() - at - 8 < length) break;
    const std::string payload = stream.substr(at + 8, length);
    at += 8 + length;
    if (command == 1 || command == 4) {
      out.push_back(std::to_string(command) + ":" + payload);
      if (command == 4 && length > 0 && payload[0] == 'c') break;
    }
  }
  return out;
}

struct Client {
  int fd = -1;
  std::uint16_t port = 0;  // its local port: the server side's peer port
  std::string sent;
};

struct Owner {
  messaging* msg = nullptr;
  std::map<std::uint16_t, std::vector<std::string>> got;  // by the client's port
  int errors = 0;

  static std::uint16_t peer_port(std::uint32_t pipe) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(static_cast<int>(pipe), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  void take(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipe) {
    std::string payload(static_cast<const char*>(data), length);
    got[peer_port(pipe)].push_back(std::to_string(command) + ":" + payload);
    if (command == 4 && length > 0 && payload[0] == 'c') msg->close(pipe);
  }
  void on_plain(void* d, std::uint32_t n, std::uint32_t pipe) { take(1, d, n, pipe); }
  void on_close(void* d, std::uint32_t n, std::uint32_t pipe) { take(4, d, n, pipe); }
  void on_error(messaging_reason*, std::uint32_t, std::uint32_t) { ++errors; }
};

int g_port = 0;

struct Pass {
  std::vector<Client>* clients;
  std::vector<std::string> writes;
  Owner* owner = nullptr;  // none: a few passes, for the clients' ends
  size_t next = 0;
  int after = 0;  // passes since the last write
};
Pass* g_pass = nullptr;

// Whether every client's frames have come (more than that is checked later).
bool all_delivered(const Pass* p) {
  for (const Client& c : *p->clients) {
    auto it = p->owner->got.find(c.port);
    const size_t got = it == p->owner->got.end() ? 0 : it->second.size();
    if (got < frames_of(c.sent).size()) return false;
  }
  return true;
}

// One write a loop pass; then the run ends once everything has come, or
// after 3000 passes (what has not come by then is missing).
int tick(void*) {
  Pass* p = g_pass;
  if (p->next < p->writes.size()) {
    Client& c = (*p->clients)[p->next % p->clients->size()];
    const std::string& w = p->writes[p->next++];
    if (send(c.fd, w.data(), w.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(w.size())) c.sent += w;
    return 0;
  }
  ++p->after;
  if (p->owner ? (all_delivered(p) && p->after > 1) || p->after > 3000 : p->after > 5)
    T_event_sw_abort(T_env_default());
  return 0;
}

void run_loop(Pass* p) {
  g_pass = p;
  T_event_env_sched_periodic(T_env_default(), 1, tick, nullptr);
  T_event_env_mainloop(T_env_default());
  T_event_env_desched(T_env_default(), tick, nullptr);
  g_pass = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  YxWinsockInit();
  // A loopback port for the service's listener, the same for every input.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  g_port = ntohs(a.sin_port);
  close(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const size_t clients_n = 1 + data[0] % 3;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // At most 48 writes (each takes a loop pass).
  const size_t write_size = std::max<size_t>(1 + data[0] / 3 % 64 * 8, (stream.size() + 47) / 48);

  Owner owner;
  messaging msg(&owner);
  owner.msg = &msg;
  if (!msg.setup(&owner, MESSAGING_TCP_MULTI_PIPE, 1, 1, 20)) abort();
  msg.add_msg(1, new method_wrapper<Owner>(&Owner::on_plain));
  msg.add_msg(4, new method_wrapper<Owner>(&Owner::on_close));
  msg.set_err_cb(new method_wrapper<Owner, messaging_reason>(&Owner::on_error));
  const std::string port = std::to_string(g_port);
  if (!msg.init(port.c_str())) abort();

  std::vector<Client> clients(clients_n);
  for (Client& c : clients) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(g_port));
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Says why, so that a failure under a loaded machine can be told from a fault.
      std::fprintf(stderr, "connect to the listener on port %d failed: %s\n", g_port, std::strerror(errno));
      abort();
    }
    socklen_t len = sizeof a;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &len);
    c.port = ntohs(a.sin_port);
  }
  Pass pass{&clients, {}, &owner};
  for (size_t at = 0; at < stream.size(); at += write_size) pass.writes.push_back(stream.substr(at, write_size));
  run_loop(&pass);

  // The server took one connection at a time or several: each client's
  // frames are the sequential reading of what it sent, when it was served.
  for (const Client& c : clients) {
    auto it = owner.got.find(c.port);
    std::vector<std::string> got = it == owner.got.end() ? std::vector<std::string>() : it->second;
    std::vector<std::string> want = frames_of(c.sent);
    if (got.size() > want.size()) abort();
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i]) abort();
    if (got.size() < want.size()) abort();
  }
  for (Client& c : clients) close(c.fd);
  Pass settle{&clients, {}};
  run_loop(&settle);  // the clients' ends reach the transport
  msg.shutdown();
  return 0;
}
