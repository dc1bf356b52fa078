#include "tools/testgw/tunpath.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "tools/testgw/gwframe.h"
#include "tools/testgw/tunio.h"

namespace tgw {

namespace {

constexpr std::size_t kNetRead = 0x40000;       // one recv; its plaintext fits the reader's room
constexpr std::size_t kBacklog = 1 << 20;       // unsent ciphertext that stops TUN reads
constexpr int kTunBatch = 64;                   // packets per TUN batch
constexpr std::size_t kBatchBytes = 256 * 1024; // plaintext per batch and connection
constexpr std::size_t kQueueMax = 4 << 20;      // framed packets waiting for the sender
constexpr std::uint64_t kDropLogs = 1000;       // drop log lines per connection
// Up to this much decrypted or read at once goes on without a hand-over to
// another thread (idle traffic); more is handed over, so that decryption and
// TUN writes, or TUN reads and encryption, run side by side under load.
constexpr std::size_t kInlineBytes = 16 * 1024;

std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "no OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Moves what TLS wrote into the memory BIO to `out`.
void take_tls_output(Conn& c, std::string& out) {
  std::size_t n = BIO_ctrl_pending(c.wbio);
  if (!n) return;
  std::size_t old = out.size();
  out.resize(old + n);
  int got = BIO_read(c.wbio, out.data() + old, static_cast<int>(n));
  out.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
}

}  // namespace

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", ch);
      o += b;
    } else {
      o += static_cast<char>(ch);
    }
  }
  return o + "\"";
}

plat::UniqueFd tun_attach(const std::string& name, std::string* why) {
  plat::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    *why = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return {};
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (name.size() >= IFNAMSIZ) {
    *why = "TUN name too long: " + name;
    return {};
  }
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    *why = "TUNSETIFF " + name + ": " + std::strerror(errno);
    return {};
  }
  // Large TCP segments and partial checksums are cut and completed on reading.
  if (::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) {
    *why = "TUNSETOFFLOAD " + name + ": " + std::strerror(errno);
    return {};
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  return fd;
}

Conn::~Conn() {
  if (ssl) SSL_free(ssl);
}

Engine::Engine(plat::UniqueFd tun, Hooks hooks, bool single_route)
    : tun_(std::move(tun)), hooks_(std::move(hooks)), single_route_(single_route) {}

Engine::~Engine() {
  {
    std::lock_guard<std::mutex> g(bp_mu_);
    stop_ = true;
    bp_cv_.notify_all();
  }
  if (wake_) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (sender_.joinable()) sender_.join();
  if (tun_reader_.joinable()) tun_reader_.join();
}

bool Engine::start(std::string* why) {
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    *why = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  sender_ = std::thread([this] { sender(); });
  tun_reader_ = std::thread([this] { tun_loop(); });
  return true;
}

void Engine::push(Cmd cmd) {
  {
    std::lock_guard<std::mutex> g(cmd_mu_);
    cmds_.push_back(std::move(cmd));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::shared_ptr<Conn> Engine::add(std::uint32_t id, plat::UniqueFd sock, SSL_CTX* ctx, bool server,
                                  const std::string& peer, const std::string& sni) {
  auto c = std::make_shared<Conn>();
  c->id = id;
  c->peer = peer;
  c->sock = std::move(sock);
  int one = 1;
  ::setsockopt(c->sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->ssl = SSL_new(ctx);
  c->rbio = BIO_new(BIO_s_mem());
  c->wbio = BIO_new(BIO_s_mem());
  if (!c->ssl || !c->rbio || !c->wbio) {
    BIO_free(c->rbio);
    BIO_free(c->wbio);
    return nullptr;
  }
  BIO_set_mem_eof_return(c->rbio, -1);
  SSL_set_bio(c->ssl, c->rbio, c->wbio);
  if (server) {
    SSL_set_accept_state(c->ssl);
  } else {
    SSL_set_connect_state(c->ssl);
    if (!sni.empty()) {
      SSL_set_tlsext_host_name(c->ssl, sni.c_str());
      SSL_set1_host(c->ssl, sni.c_str());
    }
  }
  std::thread([this, c, server] { receiver(c, server); }).detach();
  return c;
}

void Engine::send(const std::shared_ptr<Conn>& c, std::vector<std::string> writes) {
  push({Cmd::kSend, c, std::move(writes), 0});
}

void Engine::bind(const std::shared_ptr<Conn>& c, std::uint32_t addr) {
  std::lock_guard<std::mutex> g(route_mu_);
  routes_[addr] = c;
}

void Engine::close(const std::shared_ptr<Conn>& c, int mode) {
  c->requested = true;
  push({Cmd::kClose, c, {}, mode});
}

// --- receiver side -------------------------------------------------------

bool Engine::handshake(Conn& c, std::string* why) {
  struct timeval tv = {30, 0};
  ::setsockopt(c.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(kNetRead);
  std::string out;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    out.clear();
    take_tls_output(c, out);
    if (!out.empty() && !send_all(c.sock.get(), out.data(), out.size())) {
      *why = std::string("send: ") + std::strerror(errno);
      return false;
    }
    if (r == 1) break;
    int e = SSL_get_error(c.ssl, r);
    if (e != SSL_ERROR_WANT_READ) {
      *why = tls_error_text();
      return false;
    }
    ssize_t n = ::recv(c.sock.get(), buf.data(), buf.size(), 0);
    if (n == 0) {
      *why = "peer closed TCP during the handshake";
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::string("receive failed: ") + std::strerror(errno);
      return false;
    }
    BIO_write(c.rbio, buf.data(), static_cast<int>(n));
  }
  tv = {0, 0};
  ::setsockopt(c.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

void Engine::packet_frame(Conn& c, TunWriter& w, const unsigned char* p, std::uint32_t n) {
  std::size_t ip_len = 0;
  PacketCheck chk = packet_check(p, n, &ip_len);
  if (chk != kPacketOk) {
    counters_.dropped_in++;
    if (c.dropped_logged++ < kDropLogs && hooks_.log)
      hooks_.log(&c, "packet_dropped",
                 "\"reason\": " + json_string(packet_check_text(chk)) + ", \"length\": " + std::to_string(n));
    return;
  }
  w.add(p, ip_len);
  counters_.packets_in++;
  counters_.bytes_in += ip_len;
}

void Engine::write_packets(Conn& c, TunWriter& w) {
  int err = 0;
  int failed = w.flush(&err);
  counters_.tun_writes += w.take_writes();
  if (!failed) return;
  counters_.dropped_in += static_cast<std::uint64_t>(failed);
  if (c.dropped_logged++ < kDropLogs && hooks_.log)
    hooks_.log(&c, "packet_dropped", "\"reason\": " + json_string(std::string("TUN write: ") + std::strerror(err)));
}

// Decrypted data on its way from a connection's receiver thread to its
// delivery thread: readers filled in turn from a small pool, and how the
// connection ended. Whoever holds `busy` (the delivery thread, or the
// receiver delivering a small read itself while nothing is queued) owns
// the TUN writer and the last reader.
struct Engine::Pipe {
  static constexpr int kReaders = 4;
  std::mutex mu;
  std::condition_variable cv;       // the delivery thread waits here
  std::condition_variable cv_free;  // the receiver waits here for a reader
  std::vector<std::unique_ptr<FrameReader>> readers;
  std::vector<FrameReader*> free;
  std::deque<FrameReader*> full;
  bool ended = false;
  bool busy = false;
  std::string reason, why;
  int end_kind = 0;  // 0 TCP, 1 close_notify, 2 TLS error
  TunWriter writer;
  FrameReader* prev = nullptr;  // delivered; may hold the start of a frame

  Pipe(int tun, bool join) : writer(tun, join) {
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<FrameReader>(true));
      free.push_back(readers.back().get());
    }
  }
  // Takes `busy` when nothing is queued or being delivered.
  bool claim_idle() {
    std::lock_guard<std::mutex> g(mu);
    if (busy || !full.empty()) return false;
    busy = true;
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    busy = false;
    if (!full.empty() || ended) cv.notify_all();
  }
  FrameReader* take_free() {
    std::unique_lock<std::mutex> g(mu);
    cv_free.wait(g, [this] { return !free.empty(); });
    FrameReader* r = free.back();
    free.pop_back();
    return r;
  }
  void give_back(FrameReader* r) {
    std::lock_guard<std::mutex> g(mu);
    free.push_back(r);
    cv_free.notify_all();
  }
  void deliver(FrameReader* r) {
    std::lock_guard<std::mutex> g(mu);
    full.push_back(r);
    cv.notify_all();
  }
  void end(int kind, std::string reason_text, std::string detail) {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    end_kind = kind;
    reason = std::move(reason_text);
    why = std::move(detail);
    cv.notify_all();
  }
};

// Receives and decrypts; the delivery thread takes what it decrypted, so
// decryption and the TUN writes run side by side.
void Engine::receiver(std::shared_ptr<Conn> c, bool server) {
  (void)server;
  std::string why;
  if (!handshake(*c, &why)) {
    if (hooks_.log) hooks_.log(c.get(), "tls_failed", "\"error\": " + json_string(why));
    if (!c->requested && hooks_.closed) hooks_.closed(*c, "handshake failed");
    return;
  }
  if (hooks_.established) {
    const char* cipher = SSL_get_cipher_name(c->ssl);
    hooks_.established(*c, SSL_get_version(c->ssl), cipher ? cipher : "");
  }
  push({Cmd::kAdd, c, {}, 0});

  auto pipe = std::make_shared<Pipe>(tun_.get(), join_writes_);
  std::thread([this, c, pipe] { deliver(c, pipe); }).detach();
  FrameReader* reader = pipe->take_free();
  std::vector<char> net(kNetRead);
  bool feed = false;  // the first round decrypts what came with the handshake
  for (;;) {
    if (feed) {
      ssize_t n = ::recv(c->sock.get(), net.data(), net.size(), 0);
      counters_.net_recvs++;
      if (n == 0) {
        pipe->end(0, "peer closed TCP", "");
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        pipe->end(0, std::string("receive failed: ") + std::strerror(errno), "");
        break;
      }
      std::lock_guard<std::mutex> g(c->tls_mu);
      BIO_write(c->rbio, net.data(), static_cast<int>(n));
    }
    feed = true;
    int err = SSL_ERROR_WANT_READ;
    bool tls_out = false;
    std::size_t got_total = 0;
    {
      std::lock_guard<std::mutex> g(c->tls_mu);
      for (;;) {
        unsigned char* sp = reader->space(0x4000);
        std::size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(c->ssl, sp, reader->room(), &got);
        if (r == 1) {
          reader->commit(got);
          got_total += got;
          continue;
        }
        err = SSL_get_error(c->ssl, r);
        if (err == SSL_ERROR_ZERO_RETURN) SSL_shutdown(c->ssl);  // answer the close_notify
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) why = tls_error_text();
        break;
      }
      tls_out = BIO_ctrl_pending(c->wbio) > 0;
    }
    if (tls_out) push({Cmd::kTlsOut, c, {}, 0});
    if (got_total) {
      // A few packets while the delivery thread is idle (a ping, an ACK)
      // go to the TUN from here: no wake-up of another thread on the way.
      if (got_total <= kInlineBytes && pipe->claim_idle()) {
        deliver_one(*c, *pipe, reader);
        pipe->release();
        // An answer from this host (a ping of the gateway, a local
        // server's ACK) is often queued on the TUN by the time the write
        // returns: read it here too rather than wake the TUN reader (only
        // while the sender has nothing queued, i.e. not under a bulk flow
        // the TUN reader is busy with).
        bool sender_idle;
        {
          std::lock_guard<std::mutex> g(bp_mu_);
          sender_idle = queued_ == 0;
        }
        std::unique_lock<std::mutex> t(tun_read_mu_, std::defer_lock);
        if (sender_idle && t.try_lock()) read_tun();
      } else {
        pipe->deliver(reader);
      }
      reader = pipe->take_free();
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      pipe->end(1, "client sent close_notify", "");
      break;
    }
    if (err != SSL_ERROR_WANT_READ) {
      pipe->end(2, "TLS error", why);
      break;
    }
  }
  pipe->give_back(reader);
}

// Splits one reader's decrypted data into frames: packets to the TUN, the
// rest to the owner. The caller holds pipe.busy.
void Engine::deliver_one(Conn& c, Pipe& pipe, FrameReader* reader) {
  TunWriter& writer = pipe.writer;
  if (pipe.prev) {
    reader->carry(*pipe.prev);
    pipe.give_back(pipe.prev);
  }
  FrameReader::Frame f;
  for (FrameReader::Next r; (r = reader->next(&f)) != FrameReader::kNone;) {
    if (r == FrameReader::kTooLong) {
      counters_.dropped_in++;
      if (hooks_.log)
        hooks_.log(&c, "frame_in_too_long",
                   "\"type\": " + std::to_string(f.type) + ", \"length\": " + std::to_string(f.length));
    } else if (f.type == kFramePacket) {
      packet_frame(c, writer, f.payload, f.length);
    } else if (hooks_.frame) {
      write_packets(c, writer);  // packets before it go first
      hooks_.frame(c, f.type, f.payload, f.length);
    }
  }
  write_packets(c, writer);
  pipe.prev = reader;
}

// Delivers what the receiver queued; then reports the end of the
// connection.
void Engine::deliver(std::shared_ptr<Conn> c, std::shared_ptr<Pipe> pipe) {
  for (;;) {
    FrameReader* reader = nullptr;
    {
      std::unique_lock<std::mutex> g(pipe->mu);
      pipe->cv.wait(g, [&] { return !pipe->busy && (!pipe->full.empty() || pipe->ended); });
      if (pipe->full.empty()) break;
      reader = pipe->full.front();
      pipe->full.pop_front();
      pipe->busy = true;
    }
    deliver_one(*c, *pipe, reader);
    pipe->release();
  }
  int close_mode = 0;
  if (pipe->end_kind == 1) {
    if (hooks_.log) hooks_.log(c.get(), "close_notify", "");
    close_mode = 2;
  } else if (pipe->end_kind == 2) {
    if (hooks_.log) hooks_.log(c.get(), "tls_error", "\"error\": " + json_string(pipe->why));
  }
  if (!c->requested) {
    if (hooks_.closed) hooks_.closed(*c, pipe->reason);
    push({Cmd::kClose, c, {}, close_mode});
  }
}

// --- sender side ---------------------------------------------------------

void Engine::encrypt(Conn& c, const std::vector<std::string>* writes) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> g(c.tls_mu);
    auto write_one = [&](const std::string& s) {
      if (s.empty() || failed) return;
      std::size_t done = 0;
      ERR_clear_error();
      if (SSL_write_ex(c.ssl, s.data(), s.size(), &done) != 1 || done != s.size()) failed = true;
    };
    if (writes) {
      for (const auto& w : *writes) write_one(w);
    } else {
      write_one(c.batch);
    }
    take_tls_output(c, c.out);
  }
  if (failed && hooks_.log) hooks_.log(&c, "tls_error", "\"error\": " + json_string("write: " + tls_error_text()));
}

void Engine::flush(Conn& c) {
  while (c.out_off < c.out.size()) {
    ssize_t w = ::send(c.sock.get(), c.out.data() + c.out_off, c.out.size() - c.out_off,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    counters_.net_sends++;
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) c.out_off = c.out.size();  // the receiver sees the failure
      break;
    }
    c.out_off += static_cast<std::size_t>(w);
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
  } else if (c.out_off > kBacklog) {
    c.out.erase(0, c.out_off);
    c.out_off = 0;
  }
}

void Engine::drop(const std::shared_ptr<Conn>& c, int mode) {
  c->gone = true;
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (*it == c) {
      live_.erase(it);
      break;
    }
  {
    std::lock_guard<std::mutex> g(route_mu_);
    for (auto it = routes_.begin(); it != routes_.end();)
      it = it->second == c ? routes_.erase(it) : std::next(it);
    if (default_conn_ == c) default_conn_.reset();
  }
  if (mode == 1) {
    struct linger lg = {1, 0};
    ::setsockopt(c->sock.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::shutdown(c->sock.get(), SHUT_RD);  // wakes the receiver; the last close resets
  } else {
    ::shutdown(c->sock.get(), SHUT_RDWR);
  }
}

void Engine::run_commands() {
  std::deque<Cmd> cmds;
  {
    std::lock_guard<std::mutex> g(cmd_mu_);
    cmds.swap(cmds_);
  }
  std::size_t done = 0;
  std::vector<std::string> spares;
  for (auto& cmd : cmds) {
    Conn& c = *cmd.conn;
    if (c.gone) continue;
    switch (cmd.kind) {
      case Cmd::kAdd:
        live_.push_back(cmd.conn);
        if (single_route_) {
          std::lock_guard<std::mutex> g(route_mu_);
          default_conn_ = cmd.conn;
        }
        break;
      case Cmd::kSend: {
        std::lock_guard<std::mutex> o(c.out_mu);
        encrypt(c, &cmd.writes);
        break;
      }
      case Cmd::kTlsOut: {
        std::lock_guard<std::mutex> o(c.out_mu);
        std::lock_guard<std::mutex> g(c.tls_mu);
        take_tls_output(c, c.out);
        break;
      }
      case Cmd::kClose:
        if (cmd.mode == 2) {
          {
            std::lock_guard<std::mutex> o(c.out_mu);
            std::lock_guard<std::mutex> g(c.tls_mu);
            take_tls_output(c, c.out);
          }
          closing_.emplace_back(cmd.conn, 2);
        } else {
          drop(cmd.conn, cmd.mode);
        }
        break;
    }
  }
  // Batches of the TUN reader: their buffers go back for its next ones.
  for (auto& cmd : cmds)
    if (cmd.kind == Cmd::kSend && cmd.mode == 1) {
      done += cmd.writes.front().size();
      cmd.writes.front().clear();
      spares.push_back(std::move(cmd.writes.front()));
    }
  if (done) {
    std::lock_guard<std::mutex> g(bp_mu_);
    queued_ -= done;
    for (auto& b : spares)
      if (spares_.size() < 16) spares_.push_back(std::move(b));
    bp_cv_.notify_all();
  }
}

// Reads the TUN in batches and frames each connection's packets into one
// write for the sender, which encrypts and sends; it waits while the sender
// is behind.
void Engine::read_tun() {
  static thread_local std::vector<unsigned char> pkt(kVnetHeader + 0x10000);
  std::vector<std::shared_ptr<Conn>> touched;
  {
    std::lock_guard<std::mutex> routes(route_mu_);
    for (int i = 0; i < kTunBatch; ++i) {
      ssize_t got = ::read(tun_.get(), pkt.data(), pkt.size());
      counters_.tun_reads++;
      if (got < 0) break;  // EAGAIN: the queue is empty
      if (static_cast<std::size_t>(got) < kVnetHeader + 20) {
        counters_.unrouted_out++;
        continue;
      }
      const unsigned char* ip = pkt.data() + kVnetHeader;
      const std::shared_ptr<Conn>* c = nullptr;
      if (single_route_) {
        if (default_conn_) c = &default_conn_;
      } else if ((ip[0] >> 4) == 4) {
        std::uint32_t dst;
        std::memcpy(&dst, ip + 16, 4);
        auto it = routes_.find(dst);
        if (it != routes_.end()) c = &it->second;
      }
      if (!c || (*c)->gone) {
        counters_.unrouted_out++;
        continue;
      }
      std::string& batch = (*c)->batch;
      bool first = batch.empty();
      std::size_t before = batch.size();
      int frames = tun_read_frames(pkt.data(), static_cast<std::size_t>(got), batch);
      if (frames < 0) {
        counters_.unrouted_out++;
        continue;
      }
      if (first) touched.push_back(*c);
      counters_.packets_out += static_cast<std::uint64_t>(frames);
      counters_.bytes_out += batch.size() - before - kFrameHeader * static_cast<std::size_t>(frames);
      if (batch.size() >= kBatchBytes) break;
    }
  }
  if (touched.empty()) return;
  // A small batch, with nothing of earlier ones left at the sender, is
  // encrypted and sent from here: no wake-up of the sender on the way.
  bool sender_idle;
  {
    std::lock_guard<std::mutex> g(bp_mu_);
    sender_idle = queued_ == 0;
  }
  if (sender_idle) {
    bool wake = false;
    for (auto it = touched.begin(); it != touched.end();) {
      Conn& c = **it;
      std::unique_lock<std::mutex> o(c.out_mu, std::try_to_lock);
      if (c.batch.size() > kInlineBytes || !o || c.out_off < c.out.size()) {
        ++it;
        continue;
      }
      encrypt(c, nullptr);
      c.batch.clear();
      flush(c);
      wake = wake || c.out_off < c.out.size();  // the sender waits for room
      it = touched.erase(it);
    }
    if (wake) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (touched.empty()) return;
  }
  std::size_t bytes = 0;
  for (auto& c : touched) bytes += c->batch.size();
  {
    std::lock_guard<std::mutex> g(bp_mu_);
    queued_ += bytes;
  }
  for (auto& c : touched) {
    // The connection keeps a spare buffer of the sender's for its next batch.
    std::string batch;
    {
      std::lock_guard<std::mutex> g(bp_mu_);
      if (!spares_.empty()) {
        batch = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    batch.swap(c->batch);
    push({Cmd::kSend, c, {std::move(batch)}, 1});
  }
}

void Engine::tun_loop() {
  while (!stop_) {
    {
      std::unique_lock<std::mutex> g(bp_mu_);
      bp_cv_.wait(g, [this] { return stop_ || (queued_ < kQueueMax && !backlogged_); });
    }
    pollfd p = {tun_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r > 0 && (p.revents & POLLIN)) {
      std::lock_guard<std::mutex> t(tun_read_mu_);
      read_tun();
    }
  }
}

void Engine::sender() {
  std::vector<pollfd> pfds;
  while (!stop_) {
    bool backlog = false;
    pfds.clear();
    pfds.push_back({wake_.get(), POLLIN, 0});
    for (auto& c : live_) {
      std::size_t pending;
      {
        std::lock_guard<std::mutex> o(c->out_mu);
        pending = c->out.size() - c->out_off;
      }
      if (pending > kBacklog) backlog = true;
      pfds.push_back({c->sock.get(), static_cast<short>(pending ? POLLOUT : 0), 0});
    }
    for (auto& cm : closing_) pfds.push_back({cm.first->sock.get(), POLLOUT, 0});
    {
      std::lock_guard<std::mutex> g(bp_mu_);
      if (backlogged_ != backlog) {
        backlogged_ = backlog;
        bp_cv_.notify_all();
      }
    }
    counters_.polls++;
    if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) break;
    if (pfds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_.get(), &v, sizeof v);
      run_commands();
    }
    for (auto& c : live_) {
      std::lock_guard<std::mutex> o(c->out_mu);
      if (c->out_off < c->out.size()) flush(*c);
    }
    for (auto it = closing_.begin(); it != closing_.end();) {
      bool left;
      {
        std::lock_guard<std::mutex> o(it->first->out_mu);
        flush(*it->first);
        left = it->first->out_off < it->first->out.size();
      }
      if (left && !it->first->gone) {
        ++it;
        continue;
      }
      drop(it->first, 0);
      it = closing_.erase(it);
    }
  }
}

}  // namespace tgw
