// PipeInterface: the transport under the messaging layer. It moves bytes
// between two local processes and reports what it received and why a
// connection ended through two callbacks that its owner gives it.
//
// What owners may rely on:
// - Every call and every callback happens on the thread of the event loop
//   that serves the transport; nothing is locked.
// - The receive callback gets the transport's chunk record: at most
//   PIPE_CHUNK_READ bytes of one read (one whole message for a message
//   transport), valid only during the call, with the connection's pipeID
//   (the socket for TCP, 0 for the named pipe).
// - The error callback gets a reason code (341 to 344) with its text. When
//   it runs, the transport has already forgotten and closed that
//   connection's socket, so whatever the owner does inside it (closing,
//   opening a new connection that is given the same descriptor number) is
//   not undone by the transport afterwards.
// - Callbacks may call any operation of the transport, including close and
//   shutdown of the connection they report on.
#pragma once

#include <cstdint>

// The chunk record: one per transport, reused for every read.
constexpr std::uint32_t PIPE_CHUNK_SIZE = 16384;
constexpr std::uint32_t PIPE_CHUNK_READ = 4096;  // the most one read fills
struct pipe_chunk {
  char data[PIPE_CHUNK_SIZE];
  std::uint32_t length;
  std::uint32_t pipeID;
};

typedef void (*pipe_rcv_cb)(pipe_chunk* chunk, void* opaque);
typedef void (*pipe_err_cb)(std::uint32_t code, const char* text, void* third, void* opaque,
                            std::uint32_t pipeID);

class PipeInterface {
 public:
  virtual ~PipeInterface() = default;
  // Starts listening on the port (or pipe name) text: non-zero on success.
  virtual int pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                                  const char* port) = 0;
  // Connects as a client to the port (or pipe name) text: non-zero on success.
  virtual int pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                              const char* port) = 0;
  // Writes length bytes on a connection: 1 on success, 0 on failure.
  virtual int pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) = 0;
  // Closes one connection, or all of them for pipeID 0.
  virtual int pipe_if_close(std::uint32_t pipeID) = 0;
  // Closes the connections and the listener.
  virtual int pipe_if_shutdown() = 0;
  // Forgets the callbacks and the opaque; the owner deletes the object next.
  virtual void pipe_if_destroy() = 0;
};
