// The packet path of the test gateway and its benchmark client: TLS
// connections whose IP packet frames are forwarded to and from one TUN
// device, everything else handed to the owner through callbacks.
//
// Threads: each connection has a receiver thread (TLS handshake, then
// recv -> decrypt) and a delivery thread (frames -> packets written to the
// TUN, other frames to the owner), side by side; one TUN reader thread
// reads the TUN in batches and frames each connection's packets into one
// write; one sender thread encrypts those writes and the owner's frames,
// sends them and closes connections. At idle (a small read while the next
// thread has nothing queued) the receiver writes to the TUN and the TUN
// reader encrypts and sends themselves, so that a lone packet crosses
// without a wake-up of a second thread. The TLS object of a connection is
// shared by the receiver and the sender under a lock held only for
// encryption and decryption (memory BIOs); the sockets and the TUN are used
// outside it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"

namespace tgw {

// Attaches to (or creates) the TUN device `name` without packet information,
// with a virtio-net header (tunio.h), non-blocking for reads; an invalid descriptor with *why on failure.
plat::UniqueFd tun_attach(const std::string& name, std::string* why);

class Engine;
class TunWriter;
class FrameReader;

struct Conn {
  std::uint32_t id = 0;
  std::string peer;  // "address:port"
  plat::UniqueFd sock;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext in (owned by ssl)
  BIO* wbio = nullptr;  // ciphertext out (owned by ssl)
  std::mutex tls_mu;    // ssl and its BIOs
  // Ciphertext not yet sent, under out_mu: the sender thread's, or the TUN
  // reader's when it sends a small batch itself.
  std::mutex out_mu;
  std::string out;
  std::size_t out_off = 0;
  // Under the engine's tun_read_mu_: packets framed by the current batch.
  std::string batch;
  std::atomic<bool> gone{false};       // the sender dropped it
  std::atomic<bool> requested{false};  // the owner closed it
  std::uint64_t dropped_logged = 0;
  ~Conn();
};

struct Counters {
  std::atomic<std::uint64_t> packets_in{0}, packets_out{0}, bytes_in{0}, bytes_out{0};
  std::atomic<std::uint64_t> dropped_in{0}, unrouted_out{0};
  // System calls of the packet path: TUN reads and writes, socket receives
  // and sends, and the sender's waits.
  std::atomic<std::uint64_t> tun_reads{0}, tun_writes{0}, net_recvs{0}, net_sends{0}, polls{0};
};

class Engine {
 public:
  struct Hooks {
    // The TLS handshake ended (version and cipher names).
    std::function<void(Conn&, const std::string& version, const std::string& cipher)> established;
    // A frame that is not an IP packet (control messages, unknown types).
    std::function<void(Conn&, std::uint32_t type, const unsigned char* p, std::uint32_t n)> frame;
    // A log event: its name and members as JSON text (`"k": v, ...`).
    std::function<void(Conn*, const std::string& event, const std::string& fields)> log;
    // The connection ended by itself (its reason); not after close().
    std::function<void(Conn&, const std::string& reason)> closed;
  };

  // `tun` is the device; `single_route` sends every TUN packet to the one
  // connection (the client), else packets go by destination address to the
  // connection bound to it.
  Engine(plat::UniqueFd tun, Hooks hooks, bool single_route);
  ~Engine();
  bool start(std::string* why);

  // Starts a connection on an accepted or connected socket: the handshake
  // runs on its receiver thread as server (ctx with certificate) or client.
  // `id` names it to the owner.
  std::shared_ptr<Conn> add(std::uint32_t id, plat::UniqueFd sock, SSL_CTX* ctx, bool server,
                            const std::string& peer, const std::string& sni);
  // Sends frames, each string written as one TLS write (its own records).
  void send(const std::shared_ptr<Conn>& c, std::vector<std::string> writes);
  // Packets to `addr` (network order) go to this connection from now on.
  void bind(const std::shared_ptr<Conn>& c, std::uint32_t addr);
  // Ends a connection: mode 0 FIN, 1 reset (RST), 2 after the output is sent.
  void close(const std::shared_ptr<Conn>& c, int mode);

  Counters& counters() { return counters_; }
  // Joined TCP segments on TUN writes (tunio.h); on by default. Set before
  // the first connection.
  void set_join_writes(bool on) { join_writes_ = on; }

 private:
  struct Cmd {
    enum Kind { kAdd, kSend, kClose, kTlsOut } kind;
    std::shared_ptr<Conn> conn;
    std::vector<std::string> writes;
    int mode = 0;
  };
  void push(Cmd cmd);
  struct Pipe;
  void receiver(std::shared_ptr<Conn> c, bool server);
  void deliver(std::shared_ptr<Conn> c, std::shared_ptr<Pipe> pipe);
  void deliver_one(Conn& c, Pipe& pipe, FrameReader* reader);
  bool handshake(Conn& c, std::string* why);
  void packet_frame(Conn& c, TunWriter& w, const unsigned char* p, std::uint32_t n);
  void write_packets(Conn& c, TunWriter& w);
  void sender();
  void run_commands();
  void read_tun();
  void tun_loop();
  void encrypt(Conn& c, const std::vector<std::string>* writes);
  void flush(Conn& c);
  void drop(const std::shared_ptr<Conn>& c, int mode);

  plat::UniqueFd tun_;
  plat::UniqueFd wake_;  // eventfd
  Hooks hooks_;
  bool single_route_;
  bool join_writes_ = true;
  Counters counters_;
  std::mutex cmd_mu_;
  std::deque<Cmd> cmds_;
  std::mutex tun_read_mu_;  // read_tun(): the TUN reader, or a receiver after its TUN write
  std::mutex route_mu_;
  std::map<std::uint32_t, std::shared_ptr<Conn>> routes_;
  std::shared_ptr<Conn> default_conn_;  // single_route_: the connection
  // Framed packets the TUN reader handed to the sender and not yet
  // encrypted, and whether a connection's unsent output is over the limit:
  // the TUN reader waits while either is too much.
  std::mutex bp_mu_;
  std::condition_variable bp_cv_;
  std::size_t queued_ = 0;
  bool backlogged_ = false;
  std::vector<std::string> spares_;  // batch buffers the sender is done with
  // Sender thread only.
  std::vector<std::shared_ptr<Conn>> live_;
  std::vector<std::pair<std::shared_ptr<Conn>, int>> closing_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  std::thread tun_reader_;
};

std::string json_string(const std::string& s);

}  // namespace tgw
