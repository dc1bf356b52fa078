// The messaging layer: framing, reassembly per connection, dispatch to the
// handlers by command id, and error reports to the owner.

#include "foundation/messaging/messaging.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/messaging/transports.h"
#include "platform/base/bytes.h"

namespace {

constexpr const char* kTopic = "messaging";
constexpr int kClientsBuckets = 40;

// The tables are keyed by the id's own value carried in a pointer, so nothing is allocated for a
// key and the pointer must not be dereferenced. Id 0 becomes the null pointer.
void* key_of(std::uint32_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

// The transport's callbacks: the opaque is the messaging object.
void messaging_rcv_cb(pipe_chunk* chunk, void* opaque) {
  if (!opaque) {
    QX_LOG(kTopic, 1, 0, "%s: got a null opaque!", "messaging_rcv_cb");
    return;
  }
  static_cast<messaging*>(opaque)->_receive_callback(chunk);
}

void messaging_err_cb(std::uint32_t code, const char* text, void*, void* opaque, std::uint32_t pipeID) {
  if (!opaque) {
    QX_LOG(kTopic, 1, 0, "%s: got a null opaque!", "messaging_err_cb");
    return;
  }
  // A null text is replaced by the standard text for the code, so the reason passed on always has
  // one chosen here.
  static_cast<messaging*>(opaque)->_err_invoke(messaging_reason{code, text ? text : reason_text(code)},
                                               pipeID);
}

}  // namespace

// Reassembly state of one connection. The waiting bytes are buffer[start, end), with start <= end
// <= CLIENTBUFFERSIZE. add_client makes it with calloc, so a new record is empty and untimed, and
// it must be released with free, not delete.
struct messaging::client_record {
  std::uint32_t pipeID;
  char buffer[CLIENTBUFFERSIZE];
  std::uint32_t start;  // first unconsumed byte
  std::uint32_t end;    // one past the last received byte
  double partial_since;  // when the waiting message began (loop clock); 0 none
};

// A filed handler. The record owns it: free_callback_record deletes both together.
struct messaging::callback_record {
  std::uint32_t command;
  functor* handler;
};

// A link in the list of things waiting to be freed. One of table and record is set and the other
// is null; release_retired frees whichever is there.
struct messaging::retired_node {
  retired_node* next;
  hash_table* table;      // a whole clients table, or
  client_record* record;  // one connection's record
};

// Marks a delivery pass: what is taken out of use meanwhile is freed when the
// outermost pass ends.
class messaging::dispatch_guard {
 public:
  // Passes nest: a chunk's delivery raises the depth to 1 and the handler it calls to 2. When the
  // handler returns, the depth falls to 1 and nothing is freed, so deliver can still read its
  // record; only the fall to 0 releases the list.
  explicit dispatch_guard(messaging* m) : m_(m) { ++m_->dispatch_depth_; }
  ~dispatch_guard() {
    if (--m_->dispatch_depth_ == 0) m_->release_retired();
  }
  // A copy would lower the depth a second time without having raised it, and so free records still
  // in use.
  dispatch_guard(const dispatch_guard&) = delete;
  dispatch_guard& operator=(const dispatch_guard&) = delete;

 private:
  messaging* m_;
};

namespace {

void free_client_record(void* record) { std::free(record); }

}  // namespace

// The callbacks table gets this as its value destructor, and add_msg uses it for a record the
// table did not accept.
void messaging::free_callback_record(void* value) {
  auto* record = static_cast<messaging::callback_record*>(value);
  delete record->handler;
  delete record;
}

messaging::messaging(void* owner) : owner_(owner) {}

messaging::~messaging() {
  // The order matters: shutdown needs the transport and cancels the events that carry this
  // object's address, and it retires the clients table. The transport object itself goes last.
  shutdown();
  if (callbacks_) hash_destroy(callbacks_);
  callbacks_ = nullptr;
  delete err_handler_;
  err_handler_ = nullptr;
  release_retired();
  drop_transport();
}

void messaging::drop_transport() {
  if (!transport_) return;
  transport_->pipe_if_destroy();
  delete transport_;
  transport_ = nullptr;
}

// Builds the transport from its kind and hands it to the other overload, which takes ownership of
// it.
int messaging::setup(void* owner, int kind, int server, int multi, int callbacks_size) {
  PipeInterface* transport = messaging_make_transport(kind, server, multi);
  // An unknown kind leaves the object without a transport (init fails), but
  // its callbacks hash is still made so that handlers can be filed.
  if (!transport) QX_LOG(kTopic, 1, 0, "%s: [SEVERE] not a known transport layer", "messaging::setup");
  const int result = setup(owner, transport, server, multi, callbacks_size);
  // This has to follow the inner setup, which resets the flag to false. Only the two TCP kinds
  // made here retry a failed listen; a transport passed in by the caller does not.
  retry_listen_ = kind == MESSAGING_TCP_PIPE || kind == MESSAGING_TCP_MULTI_PIPE;
  return result;
}

// Can be called again: the previous transport is shut out and deleted, and the previous callbacks
// table is destroyed together with its handlers, so handlers must be added after setup. Returns 1
// only when there is both a table and a transport.
int messaging::setup(void* owner, PipeInterface* transport, int server, int multi, int callbacks_size) {
  owner_ = owner;
  retry_listen_ = false;
  server_ = server == 1;
  multi_ = multi != 0;
  drop_transport();
  transport_ = transport;
  if (callbacks_) hash_destroy(callbacks_);
  callbacks_ = hash_create(callbacks_size, nullptr, nullptr, free_callback_record, nullptr, nullptr, __FILE__,
                           __LINE__);
  if (!callbacks_) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] could not create callback hash!", "messaging::setup");
    return 0;
  }
  return transport_ ? 1 : 0;
}

void messaging::set_err_cb(functor* handler) {
  // Setting the handler that is already in place must do nothing, since the delete below would
  // otherwise leave err_handler_ pointing at a freed object. The object owns whatever handler is
  // set; null removes it.
  if (handler == err_handler_) return;
  delete err_handler_;
  err_handler_ = handler;
}

// Takes ownership of the handler in every case: on success the table holds it, and on each failure
// it is deleted here, so the caller must not touch it after a 0. The first handler of a command
// wins; a second add for the same command is refused.
int messaging::add_msg(std::uint32_t command, functor* handler) {
  const char* fn = "messaging::add_msg";
  if (!callbacks_) {
    QX_LOG(kTopic, 1, 0, "%s: callback_map is NULL", fn);
    delete handler;
    return 0;
  }
  if (hash_lookup(callbacks_, key_of(command))) {
    QX_LOG(kTopic, 1, 0, "%s: cmd %u already has a handler, keeping it", fn, command);
    delete handler;
    return 0;
  }
  auto* record = new (std::nothrow) callback_record{command, handler};
  if (!record) {
    QX_LOG(kTopic, 1, 0, "%s: not enough space to add callbacks", fn);
    delete handler;
    return 0;
  }
  if (hash_insert(callbacks_, key_of(command), record) == 0) {
    QX_LOG(kTopic, 1, 0, "%s: hash_insert failed!", fn);
    // The record already owns the handler at this point, so freeing the record covers both.
    free_callback_record(record);
    return 0;
  }
  return 1;
}

// Makes an empty clients table. A non-null clients_ is also what init takes as "already
// initialized", and what the receive path requires.
bool messaging::init_hash() {
  clients_ = hash_create(kClientsBuckets, nullptr, nullptr, free_client_record, nullptr, nullptr, __FILE__,
                         __LINE__);
  if (!clients_) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] could not create clients hash!", "messaging::init_hash");
    return false;
  }
  return true;
}

// Does nothing and returns 0 when a clients table exists; shutdown takes the table away, so init
// can run again after it. A 0 from a TCP server may still be followed by a working listener,
// because the retry event goes on trying. The clients table is kept after a failed start for that
// reason.
int messaging::init(const char* port) {
  const char* fn = "messaging::init";
  if (clients_) return 0;
  if (!transport_) {
    QX_LOG(kTopic, 1, 0, "%s: %s", fn, "Failed to initialize pipe");
    return 0;
  }
  if (!init_hash()) return 0;
  const int result = start_transport(port);
  QX_LOG(kTopic, active_ ? 4 : 1, 0, "%s: %s", fn, active_ ? "Successfully initialized pipe" : "Failed to initialize pipe");
  if (!active_ && server_ && retry_listen_) {
    // Another socket holds the port (or held it when we tried): whoever
    // holds it would get the control's connections, so the listener is
    // taken as soon as the port is free.
    std::strncpy(listen_port_, port ? port : "", sizeof listen_port_ - 1);
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] not listening; trying again every %d ms", fn, MESSAGING_LISTEN_RETRY_MS);
    retry_pending_ = T_event_sched(MESSAGING_LISTEN_RETRY_MS, listen_retry_cb, this) != 0;
  }
  return result;
}

// Starts listening or connecting according to server_, and is the one place that turns active_ on.
// Used by the first attempt and by each retry, so both register the same callbacks with this
// object as the opaque.
int messaging::start_transport(const char* port) {
  const int result = server_ ? transport_->pipe_if_server_init(messaging_rcv_cb, messaging_err_cb, nullptr, this, port)
                             : transport_->pipe_if_connect(messaging_rcv_cb, messaging_err_cb, nullptr, this, port);
  active_ = result != 0;
  return result;
}

int messaging::listen_retry_cb(void* self) {
  auto* m = static_cast<messaging*>(self);
  // The event has fired, so the flag is cleared before anything else; it is set again only when
  // another attempt is really scheduled. That keeps shutdown's cancelling in step with what is
  // pending.
  m->retry_pending_ = false;
  if (m->active_ || !m->clients_ || !m->transport_) return 0;
  // An empty stored port stands for the null port that init may have been given, and is turned
  // back into null here.
  if (m->start_transport(m->listen_port_[0] ? m->listen_port_ : nullptr)) {
    QX_LOG(kTopic, 0, 0, "%s: listening on port %s again", "messaging::init", m->listen_port_);
    return 0;
  }
  m->retry_pending_ = T_event_sched(MESSAGING_LISTEN_RETRY_MS, listen_retry_cb, m) != 0;
  return 0;
}

// Sends header and payload as one buffer: two little-endian 32-bit words, command then length,
// then the bytes. Command 7 with 3 bytes of payload goes out as 07 00 00 00 03 00 00 00 and the 3
// bytes. The flag in allocated tells send whether a failure came before anything reached the
// transport.
int messaging::send_all(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID,
                        bool* allocated) {
  const char* fn = "messaging::send_all";
  char* frame = static_cast<char*>(std::malloc(MESSAGING_HEADER_SIZE + length));
  *allocated = frame != nullptr;
  if (!frame) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to allocate psendall", fn);
    return 0;
  }
  plat::bytes::put_le32(frame, command);
  plat::bytes::put_le32(frame + 4, length);
  if (length) std::memcpy(frame + MESSAGING_HEADER_SIZE, data, length);
  const int sent = transport_->pipe_if_send(frame, MESSAGING_HEADER_SIZE + length, pipeID);
  std::free(frame);
  if (!sent) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Pipe data send failed", fn);
    return 0;
  }
  return 1;
}

// Writes the same byte sequence as send_all in up to three sends, with no heap buffer. Each piece
// goes out only after the one before it succeeded, because the receiver reads them as one
// continuous frame.
int messaging::send_parts(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID) {
  const char* fn = "messaging::send_parts";
  char word[4];
  plat::bytes::put_le32(word, command);
  if (!transport_->pipe_if_send(word, 4, pipeID)) {
    QX_LOG(kTopic, 1, 0, "%s: Pipe command send failed", fn);
    return 0;
  }
  plat::bytes::put_le32(word, length);
  if (!transport_ || !transport_->pipe_if_send(word, 4, pipeID)) {
    QX_LOG(kTopic, 1, 0, "%s: Pipe length send failed", fn);
    return 0;
  }
  if (length && (!transport_ || !transport_->pipe_if_send(data, length, pipeID))) {
    QX_LOG(kTopic, 1, 0, "%s: Pipe data send failed", fn);
    return 0;
  }
  return 1;
}

int messaging::send(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID) {
  const char* fn = "messaging::send";
  if (!active_ || !transport_) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] The messaging object was not initialized", fn);
    return 0;
  }
  // The limit is the one deliver applies on the receiving side, where a longer frame ends the
  // connection. Null data is accepted only with length 0.
  if (length > MESSAGING_MAX_PAYLOAD || (length && !data)) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] cannot send cmd %u with %u bytes of payload (at most %u)", fn, command, length,
           MESSAGING_MAX_PAYLOAD);
    return 0;
  }
  // A transport that failed may have written part of the frame: sending it
  // again would corrupt the stream. Only a frame that could not be built is
  // sent in parts.
  bool allocated = false;
  if (send_all(command, data, length, pipeID, &allocated)) return 1;
  if (allocated || !active_ || !transport_) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Very bad. The message could not be sent by either one or several chunks.", fn);
    return 0;
  }
  if (send_parts(command, data, length, pipeID)) return 1;
  QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Very bad. The message could not be sent by either one or several chunks.", fn);
  return 0;
}

// Frees a record now, or when the outermost delivery pass ends if one is running. The record must
// already be out of the clients table, or the table would free it again.
void messaging::retire(client_record* client) {
  auto* node = new (std::nothrow) retired_node{retired_, nullptr, client};
  if (!node) {
    // Nothing is delivering from it when the depth is 0; otherwise keeping
    // it allocated is the only safe choice.
    if (dispatch_depth_ == 0) std::free(client);
    return;
  }
  retired_ = node;
  if (dispatch_depth_ == 0) release_retired();
}

void messaging::retire_clients() {
  if (!clients_) return;
  hash_table* table = clients_;
  // Cleared before the table is freed or queued, so find_client finds nothing from here on and a
  // delivery still running sees through still_current that its connection is gone.
  clients_ = nullptr;
  auto* node = new (std::nothrow) retired_node{retired_, table, nullptr};
  if (!node) {
    if (dispatch_depth_ == 0) hash_destroy(table);
    return;
  }
  retired_ = node;
  if (dispatch_depth_ == 0) release_retired();
}

void messaging::release_retired() {
  while (retired_) {
    retired_node* node = retired_;
    // The node is unlinked before its contents are freed, so the list head never points at a node
    // being released.
    retired_ = node->next;
    if (node->table) hash_destroy(node->table);
    if (node->record) std::free(node->record);
    delete node;
  }
}

// Harmless for a connection that has no record, which lets _err_invoke call it after close has
// already done the removal.
void messaging::forget_client(std::uint32_t pipeID) {
  if (!clients_) return;
  auto* client = static_cast<client_record*>(hash_lookup(clients_, key_of(pipeID)));
  if (!client) return;
  hash_remove(clients_, key_of(pipeID));  // the table frees on removal only when told to
  retire(client);
}

// On a client endpoint any close is a full shutdown, whatever the pipeID. On a server, 0 closes
// all connections, and another id closes that one, which needs a multi-client server and a known
// record.
int messaging::close(std::uint32_t pipeID) {
  const char* fn = "messaging::close";
  // Raised before any check, so it changes even when the close fails. A client endpoint raises it
  // twice, here and in shutdown, so only the fact that it changed carries meaning, not by how
  // much.
  ++connection_generation_;
  if (!server_) return shutdown();
  if (!transport_) return 0;
  int result = 0;
  if (pipeID != 0) {
    if (!multi_ || !find_client(pipeID)) {
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] could not close connection. Connection %d was not found", fn,
             static_cast<int>(pipeID));
      return 0;
    }
    result = transport_->pipe_if_close(pipeID);
    forget_client(pipeID);
  } else {
    QX_LOG(kTopic, 4, 0, "%s: Calling pipe_if_close...", fn);
    result = transport_->pipe_if_close(0);
    retire_clients();
    // The server goes on accepting after closing its connections, so it needs a fresh empty table;
    // without one each later chunk would be refused.
    if (!init_hash()) return 0;
  }
  QX_LOG(kTopic, result ? 4 : 1, 0, "%s: %s", fn, result ? "Successfully closed pipe" : "Failed to close pipe");
  return result;
}

int messaging::shutdown() {
  const char* fn = "messaging::shutdown";
  QX_LOG(kTopic, 4, 0, "%s: Calling pipe_if_shutdown...", fn);
  ++connection_generation_;
  // Both events carry this object's address, so they are cancelled before the object can go away.
  // The transport object is kept, so that a later init can start it again.
  if (retry_pending_) T_event_desched(listen_retry_cb, this);
  retry_pending_ = false;
  if (receive_timer_) T_event_desched(receive_timeout_cb, this);
  receive_timer_ = false;
  const int result = transport_ ? transport_->pipe_if_shutdown() : 0;
  active_ = false;
  retire_clients();
  QX_LOG(kTopic, result ? 4 : 1, 0, "%s: %s", fn, result ? "Successfully shutdown pipe" : "Failed to shutdown pipe");
  return result;
}

bool messaging::recognize_command(std::uint32_t command) const {
  if (callbacks_ && hash_lookup(callbacks_, key_of(command))) return true;
  QX_LOG(kTopic, 2, 0, "%s: received UNKNOWN OR UNSUPPORTED COMMAND %d", "messaging::recognize_command",
         static_cast<int>(command));
  return false;
}

// Runs the handler for one message. The payload belongs to the caller, and deliver frees it as
// soon as this returns, so a handler that needs the bytes later must copy them.
void messaging::msg_invoke(std::uint32_t command, void* payload, std::uint32_t length, std::uint32_t pipeID) {
  const char* fn = "messaging::msg_invoke";
  if (!active_) return;
  auto* record = callbacks_ ? static_cast<callback_record*>(hash_lookup(callbacks_, key_of(command))) : nullptr;
  if (!record) {
    QX_LOG(kTopic, 1, 0, "%s: Could not find a command to run for %d", fn, static_cast<int>(command));
    return;
  }
  if (!record->handler) {
    QX_LOG(kTopic, 1, 0, "%s: cmd %d's function is NULL!", fn, static_cast<int>(command));
    return;
  }
  // The handler may close connections or shut the object down; the guard keeps the records that
  // this takes out of use allocated until the delivery above has finished with them.
  dispatch_guard guard(this);
  record->handler->invoke(owner_, payload, length, pipeID);
}

messaging::client_record* messaging::find_client(std::uint32_t pipeID) const {
  return clients_ ? static_cast<client_record*>(hash_lookup(clients_, key_of(pipeID))) : nullptr;
}

messaging::client_record* messaging::add_client(std::uint32_t pipeID) {
  const char* fn = "messaging::_receive_callback";
  auto* client = static_cast<client_record*>(std::calloc(1, sizeof(client_record)));
  if (!client) {
    QX_LOG(kTopic, 1, 0, "%s: not enough space to add clients", fn);
    return nullptr;
  }
  client->pipeID = pipeID;
  if (hash_insert(clients_, key_of(pipeID), client) == 0) {
    QX_LOG(kTopic, 1, 0, "%s: hash_insert failed!", fn);
    std::free(client);
    return nullptr;
  }
  QX_LOG(kTopic, 4, 0, "%s: added a new client item: pipeID - %d", fn, static_cast<int>(pipeID));
  return client;
}

// Compares addresses, not just ids: a connection closed and opened again under the same pipeID has
// a new record and does not count as the old one. Reading client here relies on the dispatch
// guard, which keeps a retired record allocated.
bool messaging::still_current(const client_record* client) const {
  return find_client(client->pipeID) == client;
}

// The stream of this connection cannot be followed any more: its buffer is
// cleared, the connection closed, and 373 reported once.
void messaging::corrupt(client_record* client) {
  // The id is copied first because the record is taken out of the table by the calls below.
  // Callers must return straight after corrupt and not go on parsing.
  const std::uint32_t pipeID = client->pipeID;
  std::memset(client->buffer, 0, sizeof(client->buffer));
  client->start = client->end = 0;
  end_connection(pipeID, VELL_REAS_MSG_NO_FIT);
}

void messaging::end_connection(std::uint32_t pipeID, vell_client_reas_code code) {
  // A multi-client server and a client endpoint close the connection in
  // _err_invoke; a single-connection server is closed here.
  if (server_ && !multi_ && transport_) {
    forget_client(pipeID);
    transport_->pipe_if_close(pipeID);
  }
  _err_invoke(messaging_reason{code, reason_text(code)}, pipeID);
}

// After a chunk: a message that waits for its rest is timed from its first
// bytes (a server's connections only).
void messaging::watch_partial(client_record* client, bool consumed) {
  if (client->start == client->end) {
    client->partial_since = 0;
    return;
  }
  if (!server_) return;
  // The clock starts with the first waiting bytes and restarts only when this chunk completed a
  // frame. If a message begins at 1000 and more of it arrives at 1500 without completing it, the
  // time stays 1000, so a slow trickle of bytes cannot hold a connection open.
  if (consumed || client->partial_since == 0) client->partial_since = T_env_now(nullptr);
  // One event serves all connections; receive_timeout_cb works out which of them are late and
  // schedules the next check.
  if (!receive_timer_) receive_timer_ = T_event_sched(MESSAGING_RECEIVE_TIMEOUT_MS, receive_timeout_cb, this) != 0;
}

// Works in two passes: the ids of late connections are collected first, and closed after the
// iterator is freed, because closing removes records from the table being walked.
int messaging::receive_timeout_cb(void* self) {
  auto* m = static_cast<messaging*>(self);
  m->receive_timer_ = false;
  if (!m->clients_) return 0;
  const double now = T_env_now(nullptr);
  double oldest = now;
  bool waiting = false;
  std::vector<std::uint32_t> late;
  hash_iter* it = hash_iter_create(m->clients_);
  for (int n = it ? hash_count(m->clients_) : 0; n > 0; --n) {
    auto* client = static_cast<client_record*>(hash_iter_next_value(it));
    if (!client || client->partial_since == 0) continue;
    if (now - client->partial_since >= MESSAGING_RECEIVE_TIMEOUT_MS)
      late.push_back(client->pipeID);
    else if (!waiting || client->partial_since < oldest)
      oldest = client->partial_since, waiting = true;
  }
  hash_iter_free(it);
  for (std::uint32_t pipeID : late) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] connection %u: a message was not completed within %d ms; closing it",
           "messaging::_receive_callback", pipeID, MESSAGING_RECEIVE_TIMEOUT_MS);
    // The error handler run for an earlier id may have closed this connection too, so it is looked
    // up again.
    if (m->find_client(pipeID)) m->end_connection(pipeID, VELL_REAS_PIPE_READ_FAILED);
  }
  // Reschedules for the oldest message still waiting, unless the error handlers above led to a new
  // event or to a shutdown, which leaves no table.
  if (waiting && !m->receive_timer_ && m->clients_) {
    // If the oldest message began 400 ms ago, the wait is the timeout less 400, plus 1. The extra
    // millisecond makes up for the fraction the cast drops, so the event does not come just short
    // of the deadline.
    const auto wait = static_cast<std::int64_t>(oldest + MESSAGING_RECEIVE_TIMEOUT_MS - now) + 1;
    m->receive_timer_ = T_event_sched(wait, receive_timeout_cb, m) != 0;
  }
  return 0;
}

void messaging::_receive_callback(pipe_chunk* chunk) {
  const char* fn = "messaging::_receive_callback";
  if (!chunk) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] got a null pipe buffer", fn);
    return;
  }
  if (!clients_) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] the clients map was not initialized", fn);
    return;
  }
  dispatch_guard guard(this);
  client_record* client = find_client(chunk->pipeID);
  // The first chunk from an unknown pipeID creates its record, so a connection needs no separate
  // announcement.
  if (!client) client = add_client(chunk->pipeID);
  if (!client) return;
  if (chunk->length > PIPE_CHUNK_SIZE) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Received message that's loo long %d>%d", fn, static_cast<int>(chunk->length),
           static_cast<int>(PIPE_CHUNK_SIZE));
    corrupt(client);
    return;
  }
  deliver(client, chunk->data, chunk->length);
}

// Appends the bytes to the connection's buffer piece by piece and delivers
// every whole frame, in order. A frame never exceeds the buffer, so after the
// whole frames are consumed there is always room for more.
void messaging::deliver(client_record* client, const char* bytes, std::uint32_t length) {
  const char* fn = "messaging::_receive_callback";
  bool consumed = false;
  std::uint32_t offset = 0;
  while (offset < length) {
    std::uint32_t room = CLIENTBUFFERSIZE - client->end;
    // Moves the waiting bytes to the front only when the rest of the chunk would not fit behind
    // them. With start 20 and end 50, the 30 bytes go to offset 0, end becomes 30 and the room
    // grows by 20. memmove is needed because the two ranges can overlap.
    if (room < length - offset && client->start > 0) {
      const std::uint32_t unconsumed = client->end - client->start;
      std::memmove(client->buffer, client->buffer + client->start, unconsumed);
      client->start = 0;
      client->end = unconsumed;
      room = CLIENTBUFFERSIZE - unconsumed;
    }
    if (room == 0) {
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Not enough space to hold pipe messages. Consider increasing CLIENTBUFFERSIZE",
             fn);
      corrupt(client);
      return;
    }
    const std::uint32_t piece = length - offset < room ? length - offset : room;
    std::memcpy(client->buffer + client->end, bytes + offset, piece);
    client->end += piece;
    offset += piece;

    // One chunk can hold several frames, or the end of one and the start of the next; the loop
    // stops when less than a header or less than a whole frame is left.
    while (client->end - client->start >= MESSAGING_HEADER_SIZE) {
      const char* frame = client->buffer + client->start;
      const std::uint32_t command = plat::bytes::le32(frame);
      const std::uint32_t size = plat::bytes::le32(frame + 4);
      // The length comes from the peer, so it is checked before it is used in any sum or
      // allocation. Both branches end the connection and differ only in what they log.
      if (size > MESSAGING_MAX_PAYLOAD) {
        if (size > MESSAGING_INVALID_LENGTH) {
          QX_LOG(kTopic, 1, 0, "%s: Received Invalid Length: %d", fn, static_cast<int>(size));
          QX_LOG(kTopic, 1, 0, "%s: cleaning trashed buffer", fn);
        } else {
          QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Received length %u can never fit (at most %u)", fn, size,
                 MESSAGING_MAX_PAYLOAD);
        }
        corrupt(client);
        return;
      }
      const std::uint32_t available = client->end - client->start;
      // With 12 bytes available and a size of 10, the frame needs 18 with its 8-byte header, so it
      // waits; 6 more bytes complete it.
      if (available < size + MESSAGING_HEADER_SIZE) {
        QX_LOG(kTopic, 5, 0, "%s: Waiting for more data... (we only have %d out of promised %d+%d)", fn,
               static_cast<int>(available), static_cast<int>(size), static_cast<int>(MESSAGING_HEADER_SIZE));
        break;
      }
      if (recognize_command(command)) {
        auto* record = static_cast<callback_record*>(hash_lookup(callbacks_, key_of(command)));
        const std::uint32_t layout = record->handler ? record->handler->layout_size() : 0;
        // A handler's layout is a minimum: with a layout of 12, a payload of 8 is skipped and one
        // of 16 is delivered whole. A skipped frame is still consumed, so the stream stays in
        // step.
        if (size < layout) {
          QX_LOG(kTopic, 1, 0, "%s: [SEVERE] cmd %u: %u bytes of payload, its layout has %u; skipping it", fn, command,
                 size, layout);
        } else {
          void* copy = std::malloc(size);
          if (!copy && size != 0) {
            QX_LOG(kTopic, 1, 0, "%s: Failed to allocate userbuf, skipping...", fn);
            break;  // the frame stays; the next bytes retry it
          }
          // The handler gets its own copy, since the payload in the buffer sits at whatever offset
          // the stream left it and the buffer is reused.
          if (size) std::memcpy(copy, frame + MESSAGING_HEADER_SIZE, size);
          msg_invoke(command, copy, size, client->pipeID);
          std::free(copy);
          // The handler closed this connection (or all of them): its
          // remaining bytes are not delivered.
          if (!still_current(client)) return;
        }
      } else {
        QX_LOG(kTopic, 2, 0, "%s: Skipping unknown command", fn);
      }
      client->start += size + MESSAGING_HEADER_SIZE;
      consumed = true;
    }
    // With nothing waiting, both indexes go back to 0, which gives the next piece the whole buffer
    // without a move.
    if (client->start == client->end) client->start = client->end = 0;
  }
  watch_partial(client, consumed);
}

void messaging::_err_invoke(const messaging_reason& reason, std::uint32_t pipeID) {
  QX_LOG(kTopic, 2, 0, "%s: enter. the messaging object is %s", "messaging::_err_invoke",
         active_ ? "active" : "not active");
  dispatch_guard guard(this);
  // The owner hears of the failure when the object was active when it came,
  // also on a client endpoint, whose close is a shutdown.
  const bool was_active = active_;
  // was_active had to be read before this, because on a client endpoint close clears active_.
  close(pipeID);
  // Needed for a single-connection server, where close turns down a nonzero pipeID before it
  // reaches its own removal.
  forget_client(pipeID);
  if (err_handler_ && was_active) {
    // The handler gets the address of a local copy, valid only during the call. It runs last, when
    // the connection is already closed and its record gone from the table.
    messaging_reason copy = reason;
    err_handler_->invoke(owner_, &copy, sizeof(copy), pipeID);
  }
}
