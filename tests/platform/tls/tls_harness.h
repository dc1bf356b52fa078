// Drives the TLS package at the token level, as an SChannel client does, over
// a link to a peer: a TCP socket to a real server process, or an OpenSSL
// server of the test's own that runs on memory buffers.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/tls.h"

namespace tlstest {

using Bytes = std::vector<std::uint8_t>;
namespace pt = plat::tls;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Link {
 public:
  virtual ~Link() = default;
  virtual bool send(const Bytes& data) = 0;
  // Appends what the peer sent; false when it sent nothing more (closed).
  virtual bool recv(Bytes* into) = 0;
};

class TcpLink : public Link {
 public:
  explicit TcpLink(int port);
  ~TcpLink() override;
  bool ok() const { return fd_ >= 0; }
  bool send(const Bytes& data) override;
  bool recv(Bytes* into) override;

 private:
  int fd_ = -1;
};

// The client side, written the way SChannel clients drive the package.
class TokenClient {
 public:
  explicit TokenClient(Link* link) : link_(link) {}
  ~TokenClient();

  pt::SECURITY_STATUS acquire(plat::DWORD protocols = 0, const plat::cert::CertContext* cert = nullptr);
  pt::SECURITY_STATUS handshake(const std::string& target);
  pt::SECURITY_STATUS write(const Bytes& data, size_t chunk = 15000);
  // Reads and decrypts until `want` plain bytes are held or the stream ends.
  pt::SECURITY_STATUS read(size_t want);
  pt::SECURITY_STATUS shutdown();

  // Called on SEC_I_INCOMPLETE_CREDENTIALS; may replace cred.
  std::function<void(TokenClient&)> on_credentials_request;
  // Called when a renegotiation's handshake has finished.
  std::function<void()> after_renegotiation;

  pt::CredHandle cred{};
  pt::CtxtHandle ctx{};
  bool have_ctx = false;
  Bytes plain;          // decrypted, not yet taken by the test
  Bytes in;             // received, not yet consumed
  bool ended = false;   // close_notify seen
  int credential_requests = 0;
  int renegotiations = 0;
  int incomplete = 0;   // SEC_E_INCOMPLETE_MESSAGE results of handshake steps
  int records_written = 0;
  std::string target;

 private:
  pt::SECURITY_STATUS loop(bool read_first);
  Link* link_;
  bool have_cred_ = false;
};

// An OpenSSL server on memory buffers, stepped by the client's sends.
class MemServer : public Link {
 public:
  struct Options {
    std::string cert, key, chain;  // PEM files; chain may be empty
    int max_version = TLS1_2_VERSION;
    int min_version = TLS1_VERSION;
    std::string client_ca;          // set: ask for a client certificate listing it
    std::string after_finished;     // application data sent in the flight of the Finished
    size_t chunk = 0;               // hand out at most this many bytes per recv
  };
  explicit MemServer(const Options& o);
  ~MemServer() override;
  bool send(const Bytes& data) override;
  bool recv(Bytes* into) override;

  void write(const std::string& text);  // application data to the client
  // Application data sent in the same flight as the Finished of the next
  // handshake the server completes (a renegotiation, say).
  void write_after_next_handshake(const std::string& text);
  void renegotiate();
  void close_notify();
  bool established() const;
  std::string peer_subject() const;      // the client certificate's subject, or ""
  SSL* ssl() const { return ssl_; }

  Bytes received;          // application data from the client
  bool got_close_notify = false;
  bool failed = false;

 private:
  void pump();
  Options o_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  Bytes out_;
  bool sent_after_finished_ = false;
};

// A child process with its standard input on a pipe and its output
// collected by a thread.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv);
  ~Proc();
  bool running() const { return pid_ > 0; }
  void input(const std::string& text);
  void close_input();
  // Waits (at most 20 s of real time, for a process to start or answer)
  // until the output holds `text`.
  bool wait_for(const std::string& text);
  std::string output();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// openssl s_server -4 -accept 0 followed by `args`; *port gets the port it
// reports (0 when it did not start).
std::unique_ptr<Proc> start_s_server(const std::vector<std::string>& args, int* port);
// gnutls-serv --echo with a certificate file (the leaf, then its chain) and
// its key, on a free port; *port gets it (0 when it did not start).
std::unique_ptr<Proc> start_gnutls_echo(const std::string& cert_file, const std::string& key_file, int* port);

}  // namespace tlstest
