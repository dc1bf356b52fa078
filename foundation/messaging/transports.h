// The transports of the messaging layer (see pipe_interface.h for what every
// transport guarantees).
//
// TcpPipe: one TCP connection on 127.0.0.1. The state is the process's: every
// TcpPipe object shares one listener, one connected socket and one set of
// callbacks. A port text of none or "0" means 5555. A server accepts one
// client; a further client is accepted and closed at its first readability
// while the first carries on. Reasons: 342 when the peer ends the stream,
// 341 when the connection is reset, 343 when a read fails otherwise, 344 when
// a write fails. Writes never wait: what the socket cannot take at once is
// queued for the connection and written as it drains; a peer that does not
// read (more than TCP_LINK_MAX_QUEUED bytes waiting, or bytes waiting for
// TCP_LINK_DRAIN_TIMEOUT_MS) is closed with 344 (tcp_link.h).
//
// TcpMultiPipe: the same over the object's own state; with both the server
// and the multi flags it serves any number of clients at once, each known by
// its socket. A socket whose write failed is closed (TcpPipe leaves that to
// its owner, who hears 344).
//
// NamedPipe: the message-mode pipe "\\.\pipe\Quillan" (platform/pipe), with
// the pipe's access list as the mode of its file. Process-wide state. A send
// takes 1 to 4096 bytes as one message; a received message must have 4 to
// 4096 bytes (a shorter one, an empty one included, is dropped; a longer one
// ends the connection with 343). The server serves one
// client at a time (a further client is closed at once) and waits for the
// next when it is closed; a second server of the pipe is refused while the
// first listens (a lock file beside the socket says who does). Reasons: 341
// when a server's client leaves or the connection is reset, 342 when a
// client's server leaves, 343 and 344 when a read or write fails. Starting
// (server or client) makes up to 10 tries, sleeping 20, 40, ..., 200 ms
// between them.
//
// All of them register their sockets with the process's default event loop
// environment and run on its thread.
#pragma once

#include <cstdint>

#include "foundation/messaging/pipe_interface.h"

class TcpPipe : public PipeInterface {
 public:
  int pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                          const char* port) override;
  int pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                      const char* port) override;
  int pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) override;
  int pipe_if_close(std::uint32_t pipeID) override;
  int pipe_if_shutdown() override;
  void pipe_if_destroy() override;
};

class tcp_link;

class TcpMultiPipe : public PipeInterface {
 public:
  TcpMultiPipe(int server, int multi);
  ~TcpMultiPipe() override;
  TcpMultiPipe(const TcpMultiPipe&) = delete;
  TcpMultiPipe& operator=(const TcpMultiPipe&) = delete;
  int pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                          const char* port) override;
  int pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                      const char* port) override;
  int pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) override;
  int pipe_if_close(std::uint32_t pipeID) override;
  int pipe_if_shutdown() override;
  void pipe_if_destroy() override;

 private:
  tcp_link* link_;
};

class NamedPipe : public PipeInterface {
 public:
  int pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                          const char* name) override;
  int pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                      const char* name) override;
  int pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) override;
  int pipe_if_close(std::uint32_t pipeID) override;
  int pipe_if_shutdown() override;
  void pipe_if_destroy() override;
};

// The pipe's name, and the size of its buffers (the most one message holds).
inline constexpr const char* NAMED_PIPE_NAME = "\\\\.\\pipe\\Quillan";
constexpr std::uint32_t NAMED_PIPE_BUFFER = 4096;

// For tests: the sleep between the named pipe's tries (none: the real one).
void NamedPipe_set_retry_sleep(void (*sleep_fn)(unsigned ms));

// The transport of a messaging::setup kind, or none for an unknown kind.
PipeInterface* messaging_make_transport(int kind, int server, int multi);
