/*
 * Runs a TLS client by passing tokens between the security package and a link, and supplies the
 * peers it talks to. The client keeps received bytes in one buffer that handshake steps and
 * decryption both consume from the front, so whatever one leaves over is the other's next input.
 * The in-memory server has no thread: it advances when the client sends or receives, and its
 * output waits in a queue. Real servers run as child processes whose output a reader thread
 * gathers under a mutex, which is also how a chosen port is learned.
 */
#include "tests/platform/tls/tls_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/support/ports.h"

extern char** environ;

namespace tlstest {

// Connects over loopback. A failed connect leaves fd_ at -1, which is what ok() tests and what
// keeps the destructor from closing it again.
TcpLink::TcpLink(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  timeval tv{20, 0};  // a test that waits longer has failed
  // When the timeout strikes, ::recv returns -1 and recv reports false, just as it does for a
  // closed peer.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TcpLink::~TcpLink() {
  if (fd_ >= 0) close(fd_);
}

bool TcpLink::send(const Bytes& data) {
  size_t off = 0;
  while (off < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool TcpLink::recv(Bytes* into) {
  std::uint8_t buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into->insert(into->end(), buf, buf + n);
  return true;
}

TokenClient::~TokenClient() {
  if (have_ctx) pt::delete_security_context(&ctx);
  if (have_cred_) pt::free_credentials_handle(&cred);
}

// Acquires into a local handle and replaces cred only on success, so a refused call leaves the
// earlier credential usable. A credentials callback may call this in the middle of a handshake,
// and the next step then uses the new cred.
pt::SECURITY_STATUS TokenClient::acquire(plat::DWORD protocols, const plat::cert::CertContext* cert) {
  pt::SchannelCred sc;
  sc.enabled_protocols = protocols;
  sc.flags = pt::SCH_CRED_NO_SERVERNAME_CHECK | pt::SCH_CRED_MANUAL_CRED_VALIDATION | pt::SCH_CRED_NO_DEFAULT_CREDS;
  const plat::cert::CertContext* certs[1] = {cert};
  if (cert) {
    sc.cred_count = 1;
    sc.creds = certs;
  }
  pt::CredHandle h;
  pt::SECURITY_STATUS st = pt::acquire_credentials_handle(nullptr, pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, nullptr,
                                                          &sc, nullptr, nullptr, &h, nullptr);
  if (st == pt::SEC_E_OK) {
    if (have_cred_) pt::free_credentials_handle(&cred);
    cred = h;
    have_cred_ = true;
  }
  return st;
}

// The two flag sets differ only in bit 0x20, which the first step sets and later steps leave out.
constexpr plat::DWORD kFirstFlags = 0xC13C;
constexpr plat::DWORD kLaterFlags = 0xC11C;

// The first step passes no context and no input; it creates ctx and yields the opening token. The
// target is stored because loop and shutdown pass it again.
pt::SECURITY_STATUS TokenClient::handshake(const std::string& t) {
  target = t;
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  pt::SECURITY_STATUS st = pt::initialize_security_context(&cred, nullptr, target.c_str(), kFirstFlags, 0,
                                                           pt::SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &out_desc,
                                                           &attrs, nullptr);
  if (st != pt::SEC_I_CONTINUE_NEEDED) return st;
  have_ctx = true;
  // The package allocated the token, so it is copied and handed back before the send can return
  // early.
  Bytes token(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
  pt::free_context_buffer(out.data);
  if (!link_->send(token)) return pt::SEC_E_INTERNAL_ERROR;
  return loop(true);
}

// Repeats handshake steps until one gives SEC_E_OK or an error. With read_first false, as for a
// renegotiation, the first step runs at once on what `in` holds, or on no input at all if it is
// empty.
pt::SECURITY_STATUS TokenClient::loop(bool read_first) {
  bool need_read = read_first && in.empty();
  // Bounds a handshake that makes no progress. A peer that hands out one byte per recv costs about
  // one round per byte, so the limit has to stay well above the handshake's size.
  for (int guard = 0; guard < 100000; ++guard) {
    if (need_read && !link_->recv(&in)) return pt::SEC_E_INTERNAL_ERROR;
    // The second buffer starts out empty so that the package can report unconsumed input in it.
    pt::SecBuffer inb[2] = {{static_cast<plat::DWORD>(in.size()), pt::SECBUFFER_TOKEN, in.data()},
                            {0, pt::SECBUFFER_EMPTY, nullptr}};
    pt::SecBufferDesc in_desc{pt::SECBUFFER_VERSION, 2, inb};
    pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
    pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
    plat::DWORD attrs = 0;
    pt::SECURITY_STATUS st =
        pt::initialize_security_context(&cred, &ctx, target.c_str(), kLaterFlags, 0, pt::SECURITY_NATIVE_DREP,
                                        in.empty() ? nullptr : &in_desc, 0, nullptr, &out_desc, &attrs, nullptr);
    // Nothing was consumed, so `in` stays as it is and the next recv appends to it.
    if (st == pt::SEC_E_INCOMPLETE_MESSAGE) {
      ++incomplete;
      need_read = true;
      continue;
    }
    // The token goes out before the status is judged, so one that accompanies an error still
    // reaches the peer.
    if (out.size) {
      Bytes token(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
      pt::free_context_buffer(out.data);
      if (!link_->send(token)) return pt::SEC_E_INTERNAL_ERROR;
    }
    // `in` is left untouched: the same input is offered again, with whatever credential the
    // callback has put in place. Reading first could wait for bytes the peer has no reason to
    // send.
    if (st == pt::SEC_I_INCOMPLETE_CREDENTIALS) {
      ++credential_requests;
      if (on_credentials_request) on_credentials_request(*this);
      need_read = false;
      continue;
    }
    // Errors are negative, while the informational SEC_I_ results are positive and carry on below.
    if (st < 0) return st;
    // EXTRA gives the size of the unconsumed tail. With 100 bytes held and 30 extra, the first 70
    // are erased.
    if (inb[1].type == pt::SECBUFFER_EXTRA)
      in.erase(in.begin(), in.end() - inb[1].size);
    else
      in.clear();
    // `in` may already hold application data that came with the last handshake message; read picks
    // it up from there.
    if (st == pt::SEC_E_OK) return st;
    need_read = in.empty();
  }
  return pt::SEC_E_INTERNAL_ERROR;
}

// Seals each chunk as a record of its own and sends them all together. The chunk must be at least
// 1, since the offset advances by it, and no larger than the package's maximum message.
pt::SECURITY_STATUS TokenClient::write(const Bytes& data, size_t chunk) {
  pt::StreamSizes sizes{};
  pt::SECURITY_STATUS st = pt::query_context_attributes(&ctx, pt::SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (st != pt::SEC_E_OK) return st;
  Bytes wire;
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    // Header, data and trailer lie side by side because the package encrypts in place.
    Bytes rec(sizes.header + n + sizes.trailer);
    std::memcpy(rec.data() + sizes.header, data.data() + off, n);
    pt::SecBuffer b[4] = {{sizes.header, pt::SECBUFFER_STREAM_HEADER, rec.data()},
                          {static_cast<plat::DWORD>(n), pt::SECBUFFER_DATA, rec.data() + sizes.header},
                          {sizes.trailer, pt::SECBUFFER_STREAM_TRAILER, rec.data() + sizes.header + n},
                          {0, pt::SECBUFFER_EMPTY, nullptr}};
    pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 4, b};
    st = pt::encrypt_message(&ctx, 0, &desc, 0);
    if (st != pt::SEC_E_OK) return st;
    // The lengths come from the buffers after encryption, so a trailer shorter than its maximum
    // adds no stray bytes to the stream.
    wire.insert(wire.end(), rec.begin(), rec.begin() + b[0].size + b[1].size + b[2].size);
    ++records_written;
  }
  return link_->send(wire) ? pt::SEC_E_OK : pt::SEC_E_INTERNAL_ERROR;
}

// `want` is a total that includes what plain already holds: after reading 6 bytes, asking for 11
// fetches 5 more. Whole records are added, so plain may end up longer than asked.
pt::SECURITY_STATUS TokenClient::read(size_t want) {
  bool need_read = in.empty();
  while (plain.size() < want && !ended) {
    if (need_read && !link_->recv(&in)) return pt::SEC_E_INTERNAL_ERROR;
    // From the second round on, `in` is either empty or holds a partial record, so only new bytes
    // can help.
    need_read = true;
    while (!in.empty()) {
      pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(in.size()), pt::SECBUFFER_DATA, in.data()}, {}, {}, {}};
      pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 4, b};
      pt::SECURITY_STATUS st = pt::decrypt_message(&ctx, &desc, 0, nullptr);
      if (st == pt::SEC_E_INCOMPLETE_MESSAGE) break;
      if (st != pt::SEC_E_OK && st != pt::SEC_I_RENEGOTIATE && st != pt::SEC_I_CONTEXT_EXPIRED) return st;
      // The buffers point into `in`, so the tail is copied out before `in` is replaced.
      Bytes rest;
      for (auto& buf : b) {
        auto* p = static_cast<std::uint8_t*>(buf.data);
        if (buf.type == pt::SECBUFFER_DATA) plain.insert(plain.end(), p, p + buf.size);
        if (buf.type == pt::SECBUFFER_EXTRA) rest.assign(p, p + buf.size);
      }
      in = rest;
      if (st == pt::SEC_I_CONTEXT_EXPIRED) {
        ended = true;
        return st;
      }
      if (st == pt::SEC_I_RENEGOTIATE) {
        ++renegotiations;
        // The leftover bytes are already in `in`, and the handshake starts from them without a
        // read. Data that follows the new Finished stays there for this same inner loop to
        // decrypt.
        st = loop(false);
        if (st != pt::SEC_E_OK) return st;
        if (after_renegotiation) after_renegotiation();
      }
    }
  }
  return pt::SEC_E_OK;
}

// Closing takes two calls: the control token marks the context for shutdown, then one more step
// without input produces the close_notify to send.
pt::SECURITY_STATUS TokenClient::shutdown() {
  plat::DWORD code = pt::SCHANNEL_SHUTDOWN;
  pt::SecBuffer b{sizeof code, pt::SECBUFFER_TOKEN, &code};
  pt::SecBufferDesc desc{pt::SECBUFFER_VERSION, 1, &b};
  pt::SECURITY_STATUS st = pt::apply_control_token(&ctx, &desc);
  if (st != pt::SEC_E_OK) return st;
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc out_desc{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  st = pt::initialize_security_context(&cred, &ctx, target.c_str(), kLaterFlags, 0, pt::SECURITY_NATIVE_DREP, nullptr,
                                       0, nullptr, &out_desc, &attrs, nullptr);
  if (st != pt::SEC_E_OK) return st;
  Bytes token(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
  pt::free_context_buffer(out.data);
  if (token.empty()) return pt::SEC_E_INTERNAL_ERROR;
  return link_->send(token) ? pt::SEC_E_OK : pt::SEC_E_INTERNAL_ERROR;
}

MemServer::MemServer(const Options& o) : o_(o) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // OpenSSL's higher security levels rule out the old protocol versions that some tests ask for.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, o.min_version);
  SSL_CTX_set_max_proto_version(ctx_, o.max_version);
  SSL_CTX_use_certificate_file(ctx_, o.cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM);
  if (!o.chain.empty()) {
    // The chain file's certificates follow the leaf, in order.
    BIO* b = BIO_new_file(o.chain.c_str(), "r");
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx_, x);
    BIO_free(b);
    ERR_clear_error();
  }
  if (!o.client_ca.empty()) {
    SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(o.client_ca.c_str()));
    // The callback accepts whatever certificate arrives, and without
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends none gets through too.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise read as end of file; -1 makes OpenSSL report WANT_READ,
  // meaning more input may follow.
  BIO_set_mem_eof_return(rbio_, -1);
  // The SSL object now owns both BIOs, which is why the destructor does not free them itself.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_accept_state(ssl_);
}

MemServer::~MemServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Takes the server as far as its input allows, handshaking first and then reading application
// data, and afterwards moves its output to out_.
void MemServer::pump() {
  for (int i = 0; i < 100; ++i) {
    if (!SSL_is_init_finished(ssl_) || SSL_in_init(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ) failed = true;
        break;
      }
      // Written before the output is drained, so this data leaves in the same flight as the
      // server's Finished.
      if (!sent_after_finished_ && !o_.after_finished.empty()) {
        sent_after_finished_ = true;
        SSL_write(ssl_, o_.after_finished.data(), static_cast<int>(o_.after_finished.size()));
      }
      continue;
    }
    std::uint8_t buf[65536];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      received.insert(received.end(), buf, buf + n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) got_close_notify = true;
    else if (e != SSL_ERROR_WANT_READ) failed = true;
    // WANT_READ normally means the input is used up. If SSL_read has run into a new handshake, the
    // loop goes round so that SSL_do_handshake can take over.
    if (e != SSL_ERROR_WANT_READ || !SSL_in_init(ssl_)) break;
  }
  // SSL_get_error consults the thread's error queue, so stale entries would distort the next
  // result.
  ERR_clear_error();
  // Output is drained even after a failure, so the server's alert still gets to the client.
  std::uint8_t buf[65536];
  int n;
  while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out_.insert(out_.end(), buf, buf + n);
}

// Returns true even if the server rejects the data; that shows in `failed` and in the alert that
// recv hands out.
bool MemServer::send(const Bytes& data) {
  BIO_write(rbio_, data.data(), static_cast<int>(data.size()));
  pump();
  return true;
}

bool MemServer::recv(Bytes* into) {
  pump();
  // Nothing runs in the background, so an empty queue means waiting would not help.
  if (out_.empty()) return false;
  size_t n = o_.chunk ? std::min(o_.chunk, out_.size()) : out_.size();
  into->insert(into->end(), out_.begin(), out_.begin() + static_cast<long>(n));
  out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
  return true;
}

void MemServer::write(const std::string& text) {
  SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
  pump();
}

void MemServer::write_after_next_handshake(const std::string& text) {
  o_.after_finished = text;
  sent_after_finished_ = false;
}

// SSL_renegotiate only schedules the handshake; SSL_do_handshake writes the HelloRequest, and pump
// queues it for the client.
void MemServer::renegotiate() {
  SSL_renegotiate(ssl_);
  SSL_do_handshake(ssl_);
  pump();
}

void MemServer::close_notify() {
  SSL_shutdown(ssl_);
  pump();
}

bool MemServer::established() const { return SSL_is_init_finished(ssl_) && !failed; }

std::string MemServer::peer_subject() const {
  X509* x = SSL_get0_peer_certificate(ssl_);
  if (!x) return std::string();
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// Both pipes are close-on-exec, so the child keeps just the copies made on descriptors 0 to 2. If
// it inherited the write end of its own input, it would never see end of file there.
Proc::Proc(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; holding out_pipe[1] open would keep the reader from ever
  // reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  reader_ = std::thread([this] {
    char buf[65536];
    ssize_t n;
    // The read happens outside the lock, so wait_for and output are not blocked while the child is
    // silent.
    while ((n = ::read(out_, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  });
}

// The order matters: ending the child closes its side of the pipe, that lets the reader thread
// finish, and only after the join is the descriptor closed.
Proc::~Proc() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  close_input();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void Proc::input(const std::string& text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

void Proc::close_input() {
  if (in_ >= 0) close(in_);
  // Makes a second call harmless; the destructor calls this even when a test already has.
  in_ = -1;
}

// Searches everything printed since the start, so text that appeared before the call matches at
// once.
bool Proc::wait_for(const std::string& text) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (text_.find(text) != std::string::npos) return true;
    }
    poll(nullptr, 0, 20);
  }
  return false;
}

std::string Proc::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

// Port 0 lets the system choose. The number is read from after the first colon that follows
// ACCEPT, so a line ending in ":40123" gives 40123.
std::unique_ptr<Proc> start_s_server(const std::vector<std::string>& args, int* port) {
  std::vector<std::string> argv = {"openssl", "s_server", "-4", "-accept", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto proc = std::make_unique<Proc>(argv);
  *port = 0;
  if (proc->wait_for("ACCEPT")) {
    std::string out = proc->output();
    size_t colon = out.find(':', out.find("ACCEPT"));
    if (colon != std::string::npos) *port = std::atoi(out.c_str() + colon + 1);
  }
  return proc;
}

std::unique_ptr<Proc> start_gnutls_echo(const std::string& cert_file, const std::string& key_file, int* port) {
  std::unique_ptr<Proc> proc;
  *port = 0;
  // The port was free a moment ago; another may take it first.
  for (int attempt = 0; attempt < 3 && !*port; ++attempt) {
    int p = qtest::free_loopback_port();
    // Assigning a new process destroys the one from the failed attempt, which ends and reaps that
    // child first.
    proc = std::make_unique<Proc>(std::vector<std::string>{"gnutls-serv", "--echo", "-p", std::to_string(p),
                                                           "--x509certfile", cert_file, "--x509keyfile", key_file});
    if (proc->wait_for("listening on IPv4")) *port = p;
  }
  return proc;
}

}  // namespace tlstest
