// The TCP transports' common part (not for other modules: use
// transports.h). TcpPipe runs one process-wide link; each TcpMultiPipe owns
// one. The two differ in their log names and in two rules: a TcpMultiPipe
// closes a socket whose write failed and may serve several clients.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/messaging/pipe_interface.h"

struct hash_table;

// Writes never wait: what a connection's socket cannot take at once waits
// in that connection's queue and is written as the socket drains. A
// connection whose queue would grow beyond TCP_LINK_MAX_QUEUED bytes, or
// that has not drained its queue within TCP_LINK_DRAIN_TIMEOUT_MS (a peer
// that sends and never reads), is closed and reported with 344.
constexpr std::size_t TCP_LINK_MAX_QUEUED = 256 * 1024;
constexpr int TCP_LINK_DRAIN_TIMEOUT_MS = 30000;
// When the process has no descriptor left for an accepted connection, the
// listener is paused (the pending connection would keep it readable and the
// loop busy) and tried again this much later, or as soon as one of the
// link's own connections closes.
constexpr int TCP_LINK_ACCEPT_PAUSE_MS = 1000;

struct tcp_link_names {
  const char* init;
  const char* socket_init;
  const char* accept;
  const char* connect;
  const char* socket_connect;
  const char* send;
  const char* close;
  const char* shutdown;
  const char* rcv;
  const char* broken;
  const char* onerror;
  const char* reject;
};

class tcp_link {
 public:
  // per_object: the TcpMultiPipe rules. chunk: the read buffer it shares.
  tcp_link(const tcp_link_names& names, bool per_object, pipe_chunk* chunk);
  ~tcp_link();
  tcp_link(const tcp_link&) = delete;
  tcp_link& operator=(const tcp_link&) = delete;

  // Several clients at once (a server only); the sockets' table is made when
  // `multi` is set. False when the table cannot be made.
  bool set_mode(bool server, bool multi);

  int server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port);
  int connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port);
  int send(const void* bytes, std::uint32_t length, std::uint32_t pipeID);
  int close(std::uint32_t pipeID);
  int shutdown();
  void destroy();

 private:
  static int accept_handler(T_socket listener, void* link);
  static int rcv_handler(T_socket socket, void* link);
  static int broken_handler(T_socket socket, void* link);
  static int reject_handler(T_socket socket, void* link);
  static int write_handler(T_socket socket, void* link);
  static int drain_check(void* link);
  static int accept_resume(void* link);

  void keep_callbacks(pipe_rcv_cb receive, pipe_err_cb error, void* third);
  bool socket_init(int port);
  bool socket_connect(const char* host, int port);
  bool watch(T_socket s);
  void close_connection(T_socket s);
  bool filed(T_socket s) const;
  bool connection_ended(T_socket s);
  void onerror(std::uint32_t reason, T_socket s, bool close_it);
  bool queue(T_socket s, const char* bytes, std::size_t length);
  void forget_output(T_socket s);
  void drop_writer(T_socket s, const char* why);
  T_socket accept_one(T_socket listener);
  void resume_accepting();

  const tcp_link_names& names_;
  const bool per_object_;
  pipe_chunk* chunk_;
  T_socket listenfd_;
  T_socket sendingfd_;
  bool server_ = false;
  bool multi_ = false;
  // The last try to listen failed: the next failures are not logged again.
  bool listen_failing_ = false;
  hash_table* clients_ = nullptr;
  // Clients turned away that have not yet been closed at their first
  // readability; shutdown closes them.
  std::vector<T_socket> rejected_;
  // Bytes accepted by send that a connection's socket has not taken yet,
  // and when its queue last became non-empty (the loop's clock).
  struct output {
    std::string bytes;
    double since = 0;
  };
  std::unordered_map<T_socket, output> output_;
  bool drain_timer_ = false;
  // Accepting is paused for want of descriptors; the pause has been logged
  // (until an accept succeeds again).
  bool accept_paused_ = false;
  bool accept_pause_logged_ = false;
  bool accept_timer_ = false;
  pipe_rcv_cb receive_ = nullptr;
  pipe_err_cb error_ = nullptr;
  void* third_ = nullptr;
  void* opaque_ = nullptr;
};
