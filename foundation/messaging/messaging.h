// messaging: framed command messages between two local processes over a
// PipeInterface.
//
// A frame is a 32-bit command id, a 32-bit payload length (both
// little-endian) and the payload; frames follow each other on the stream.
// One object is one endpoint: a transport, handlers keyed by command id, and
// a reassembly buffer per connection.
//
// What callers may rely on:
// - Everything happens on the thread of the event loop that serves the
//   transport; the object takes no lock.
// - A handler gets its own copy of the payload (exactly `length` bytes,
//   freed after it returns) and the length. A frame shorter than the layout
//   its handler reads (method_wrapper below) is refused and skipped; a frame
//   of an unknown command is skipped.
// - A payload of at most MESSAGING_MAX_PAYLOAD bytes is accepted. A length
//   above that can never fit: that connection's stream is corrupt, so its
//   buffer is cleared, the connection is closed and reason 373 is reported
//   once.
// - Handlers and the error handler may call send, close and shutdown of the
//   same object (not delete it). A handler that closes its own connection
//   ends the delivery of that connection's frames; buffers are freed only
//   after the delivery pass has returned.
// - A connection's failure (reasons 341 to 344 from the transport, 373 from
//   the receive path) forgets that connection's buffer, runs close for it
//   and then, when the object was active, the error handler.
// - Results: init, send and close give non-zero on success, 0 on failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "foundation/messaging/pipe_interface.h"
#include "foundation/messaging/reason.h"

struct hash_table;

constexpr std::uint32_t CLIENTBUFFERSIZE = 51200;
constexpr std::uint32_t MESSAGING_HEADER_SIZE = 8;
constexpr std::uint32_t MESSAGING_MAX_PAYLOAD = CLIENTBUFFERSIZE - MESSAGING_HEADER_SIZE;
// A length field above this marks the stream as corrupt beyond doubt.
constexpr std::uint32_t MESSAGING_INVALID_LENGTH = 512000;

// A server whose TCP transport could not start listening (its port held by
// another socket) tries again this often, until it listens or shutdown runs.
constexpr int MESSAGING_LISTEN_RETRY_MS = 5000;

// On a server, a message whose first bytes came must be complete within
// this: a connection whose message has waited longer for its rest (a client
// that went silent in the middle, or one that trickles) is closed and
// reported with 343, so that it cannot hold the connection for ever.
constexpr int MESSAGING_RECEIVE_TIMEOUT_MS = 30000;

// Transport kinds of messaging::setup.
enum { MESSAGING_TCP_PIPE = 0, MESSAGING_NAMED_PIPE = 1, MESSAGING_TCP_MULTI_PIPE = 2 };

// What the error handler receives as its data.
struct messaging_reason {
  vell_client_reas_code code;
  const char* text;
};

// A handler.
class functor {
 public:
  virtual ~functor() = default;
  // Runs the handler on the owner with the payload (or the reason record),
  // its length and the connection.
  virtual void invoke(void* owner, void* data, std::uint32_t length, std::uint32_t pipeID) = 0;
  // The fewest payload bytes the handler reads; shorter frames are refused.
  virtual std::uint32_t layout_size() const { return 0; }
};

// The layout size of a payload type: T::layout_size when T declares it,
// otherwise sizeof(T) (a byte-array type whose size is its wire size); none
// for void.
template <class T>
constexpr std::uint32_t messaging_layout_size() {
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else if constexpr (requires { { T::layout_size } -> std::convertible_to<std::uint32_t>; }) {
    return T::layout_size;
  } else {
    return sizeof(T);
  }
}

// A member function of Owner taking (payload, length, pipeID), for the
// command whose payload type is T.
template <class Owner, class T = void>
class method_wrapper : public functor {
 public:
  using member = void (Owner::*)(T* data, std::uint32_t length, std::uint32_t pipeID);
  explicit method_wrapper(member m) : member_(m) {}
  void invoke(void* owner, void* data, std::uint32_t length, std::uint32_t pipeID) override {
    (static_cast<Owner*>(owner)->*member_)(static_cast<T*>(data), length, pipeID);
  }
  std::uint32_t layout_size() const override { return messaging_layout_size<T>(); }

 private:
  member member_;
};

class messaging {
 public:
  explicit messaging(void* owner);
  ~messaging();
  messaging(const messaging&) = delete;
  messaging& operator=(const messaging&) = delete;

  // Creates the transport of the kind (MESSAGING_*; server when `server` is
  // 1, several connections at once when `multi` is set) and the handler
  // table. 1, or 0 when either could not be made. A second setup replaces
  // the transport and the handlers.
  int setup(void* owner, int kind, int server, int multi, int callbacks_size);
  // The same over a transport made by the caller, which the object then owns.
  int setup(void* owner, PipeInterface* transport, int server, int multi, int callbacks_size);
  // Installs the error handler; the object owns it.
  void set_err_cb(functor* handler);
  // Files the handler of a command id; the object owns it, filed or not. A
  // command that has a handler keeps it: 0.
  int add_msg(std::uint32_t command, functor* handler);
  // Listens (server) or connects (client) on the port or pipe name text.
  // Does nothing and gives 0 while connections are held (after an earlier
  // init, or close(0), until shutdown). A TCP server that could not listen
  // gives 0 and tries again every MESSAGING_LISTEN_RETRY_MS on the default
  // event loop; it becomes active when a try succeeds. Its log says so when
  // the outcome changes, not at every try.
  int init(const char* port);
  int send(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID);
  // Ends one connection (multi-client server), or all of them (pipeID 0).
  // On a client endpoint close is shutdown.
  int close(std::uint32_t pipeID);
  // Stops the transport; the handlers stay filed, init may run again.
  int shutdown();

  bool recognize_command(std::uint32_t command) const;
  void msg_invoke(std::uint32_t command, void* payload, std::uint32_t length, std::uint32_t pipeID);

  // The transport's callbacks.
  void _receive_callback(pipe_chunk* chunk);
  void _err_invoke(const messaging_reason& reason, std::uint32_t pipeID);

  bool active() const { return active_; }
  PipeInterface* transport() const { return transport_; }
  // Changes whenever a connection of this endpoint ends (closed here, by the
  // peer or by a failure), so that work deferred for one connection can tell
  // that it has gone, even when its successor got the same pipeID.
  std::uint32_t connection_generation() const { return connection_generation_; }

 private:
  struct client_record;
  struct callback_record;
  class dispatch_guard;

  bool init_hash();
  client_record* find_client(std::uint32_t pipeID) const;
  client_record* add_client(std::uint32_t pipeID);
  bool still_current(const client_record* client) const;
  void deliver(client_record* client, const char* bytes, std::uint32_t length);
  void corrupt(client_record* client);
  int send_all(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID,
               bool* allocated);
  int send_parts(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID);
  void forget_client(std::uint32_t pipeID);
  void retire_clients();
  void retire(client_record* client);
  void release_retired();
  void drop_transport();
  static void free_callback_record(void* value);
  static int listen_retry_cb(void* self);
  static int receive_timeout_cb(void* self);
  void watch_partial(client_record* client, bool consumed);
  void end_connection(std::uint32_t pipeID, vell_client_reas_code code);
  int start_transport(const char* port);

  void* owner_ = nullptr;
  functor* err_handler_ = nullptr;
  hash_table* clients_ = nullptr;
  hash_table* callbacks_ = nullptr;
  PipeInterface* transport_ = nullptr;
  bool multi_ = false;
  bool server_ = false;
  bool active_ = false;
  std::uint32_t connection_generation_ = 0;
  // TCP servers try to listen again while their port is held.
  bool retry_listen_ = false;
  bool retry_pending_ = false;
  bool receive_timer_ = false;
  char listen_port_[16] = {};
  // Tables and records taken out of use while a delivery pass runs; freed
  // when the outermost pass returns.
  int dispatch_depth_ = 0;
  struct retired_node;
  retired_node* retired_ = nullptr;
};
