// testgw_dp: the packet path of the test gateway (tools/testgw/testgw.py).
//
// testgw.py accepts the clients' TCP connections and hands each one over
// (SCM_RIGHTS) on a SOCK_SEQPACKET socket; testgw_dp runs TLS on it,
// forwards IP packet frames to and from its TUN device and passes every
// other frame back to testgw.py, which keeps the scenario: the hello
// exchange, the lease, keep-alives and faults.
//
// Usage: testgw_dp --ipc-fd N --tun NAME
//
// Messages on the socket: op (1 byte), connection id (32-bit big-endian),
// body. From testgw.py: 'A' accept (descriptor attached; body "peer\ncert\n
// key[\nchain...]"), 'S' send (body: writes, each a 32-bit big-endian
// length and its bytes, each its own TLS write), 'B' bind (body: IPv4
// address whose packets go to this connection), 'C' close (body: 0 FIN,
// 1 reset), 'T' counters, 'Q' quit. To testgw.py: 'R' ready, 'E' TLS
// established (body "version\ncipher"), 'F' frame (body: type, 32-bit
// big-endian, and payload), 'L' log event (body "event\nJSON members"),
// 'X' closed by itself (body: reason), 'T' counters (JSON).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "tools/testgw/gwframe.h"
#include "tools/testgw/tunpath.h"

namespace {

constexpr std::size_t kIpcMax = 4 << 20;

int g_ipc = -1;
std::mutex g_ipc_mu;

void ipc_send(char op, std::uint32_t id, const void* body, std::size_t n, const void* more = nullptr,
              std::size_t more_n = 0) {
  unsigned char hdr[5];
  hdr[0] = static_cast<unsigned char>(op);
  plat::bytes::put_be32(hdr + 1, id);
  struct iovec iov[3] = {{hdr, sizeof hdr}, {const_cast<void*>(body), n}, {const_cast<void*>(more), more_n}};
  struct msghdr mh;
  std::memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = more_n ? 3 : 2;
  std::lock_guard<std::mutex> g(g_ipc_mu);
  while (::sendmsg(g_ipc, &mh, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "testgw_dp: message to testgw.py lost: %s\n", std::strerror(errno));
    return;
  }
}

void ipc_send(char op, std::uint32_t id, const std::string& body) { ipc_send(op, id, body.data(), body.size()); }

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One server context per certificate entry.
SSL_CTX* server_ctx(const std::vector<std::string>& files, std::string* why) {
  static std::map<std::vector<std::string>, SSL_CTX*> cache;
  auto it = cache.find(files);
  if (it != cache.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  // As testgw.py: TLS 1.0 to 1.2, whatever cipher the client offers.
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  bool ok = SSL_CTX_use_certificate_file(ctx, files[0].c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, files[1].c_str(), SSL_FILETYPE_PEM) == 1;
  for (std::size_t i = 2; ok && i < files.size(); ++i) {
    FILE* f = std::fopen(files[i].c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    ok = x && SSL_CTX_add0_chain_cert(ctx, x) == 1;
    if (!ok) X509_free(x);
  }
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *why = std::string("certificate entry ") + files[0] + ": " + buf;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  cache[files] = ctx;
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun_name;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--ipc-fd")) g_ipc = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--tun")) tun_name = argv[i + 1];
  }
  if (g_ipc < 0 || tun_name.empty()) {
    std::fprintf(stderr, "usage: testgw_dp --ipc-fd N --tun NAME\n");
    return 2;
  }
  int sz = static_cast<int>(kIpcMax);
  ::setsockopt(g_ipc, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  ::setsockopt(g_ipc, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
  std::string why;
  plat::UniqueFd tun = tgw::tun_attach(tun_name, &why);
  if (!tun) {
    std::fprintf(stderr, "testgw_dp: %s\n", why.c_str());
    return 1;
  }

  tgw::Engine::Hooks hooks;
  hooks.established = [](tgw::Conn& c, const std::string& version, const std::string& cipher) {
    ipc_send('E', c.id, version + "\n" + cipher);
  };
  hooks.frame = [](tgw::Conn& c, std::uint32_t type, const unsigned char* p, std::uint32_t n) {
    unsigned char t[4];
    plat::bytes::put_be32(t, type);
    ipc_send('F', c.id, t, sizeof t, p, n);
  };
  hooks.log = [](tgw::Conn* c, const std::string& event, const std::string& fields) {
    ipc_send('L', c ? c->id : 0, event + "\n" + fields);
  };
  hooks.closed = [](tgw::Conn& c, const std::string& reason) { ipc_send('X', c.id, reason); };
  tgw::Engine engine(std::move(tun), hooks, false);
  if (!engine.start(&why)) {
    std::fprintf(stderr, "testgw_dp: %s\n", why.c_str());
    return 1;
  }
  ipc_send('R', 0, std::string());

  std::map<std::uint32_t, std::weak_ptr<tgw::Conn>> conns;
  std::vector<unsigned char> buf(kIpcMax);
  for (;;) {
    struct iovec iov = {buf.data(), buf.size()};
    alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = ::recvmsg(g_ipc, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // testgw.py is gone
    int fd = -1;
    for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    plat::UniqueFd passed(fd);
    if (n < 5) continue;
    char op = static_cast<char>(buf[0]);
    std::uint32_t id = plat::bytes::be32(buf.data() + 1);
    const unsigned char* body = buf.data() + 5;
    std::size_t len = static_cast<std::size_t>(n) - 5;
    if (op == 'Q') break;
    if (op == 'T') {
      auto& k = engine.counters();
      auto v = [](const std::atomic<std::uint64_t>& a) { return static_cast<unsigned long long>(a.load()); };
      char text[768];
      std::snprintf(text, sizeof text,
                    "{\"packets_in\": %llu, \"packets_out\": %llu, \"bytes_in\": %llu, \"bytes_out\": %llu, "
                    "\"dropped_in\": %llu, \"unrouted_out\": %llu, \"tun_reads\": %llu, \"tun_writes\": %llu, "
                    "\"net_recvs\": %llu, \"net_sends\": %llu, \"polls\": %llu}",
                    v(k.packets_in), v(k.packets_out), v(k.bytes_in), v(k.bytes_out), v(k.dropped_in),
                    v(k.unrouted_out), v(k.tun_reads), v(k.tun_writes), v(k.net_recvs), v(k.net_sends), v(k.polls));
      ipc_send('T', id, std::string(text));
      continue;
    }
    if (op == 'A') {
      auto lines = split_lines(std::string(reinterpret_cast<const char*>(body), len));
      if (!passed || lines.size() < 3) {
        ipc_send('X', id, "bad accept request");
        continue;
      }
      std::vector<std::string> files(lines.begin() + 1, lines.end());
      SSL_CTX* ctx = server_ctx(files, &why);
      if (!ctx) {
        ipc_send('L', id, "tls_failed\n\"error\": " + tgw::json_string(why));
        ipc_send('X', id, "handshake failed");
        continue;
      }
      auto c = engine.add(id, std::move(passed), ctx, true, lines[0], "");
      if (!c) {
        ipc_send('X', id, "out of memory");
        continue;
      }
      conns[id] = c;
      continue;
    }
    auto it = conns.find(id);
    std::shared_ptr<tgw::Conn> c = it == conns.end() ? nullptr : it->second.lock();
    if (!c) {
      if (it != conns.end()) conns.erase(it);
      continue;
    }
    if (op == 'S') {
      std::vector<std::string> writes;
      std::size_t off = 0;
      while (off + 4 <= len) {
        std::uint32_t w = plat::bytes::be32(body + off);
        off += 4;
        if (w > len - off) break;
        writes.emplace_back(reinterpret_cast<const char*>(body + off), w);
        off += w;
      }
      engine.send(c, std::move(writes));
    } else if (op == 'B' && len == 4) {
      std::uint32_t addr;
      std::memcpy(&addr, body, 4);
      engine.bind(c, addr);
    } else if (op == 'C') {
      engine.close(c, len && body[0] == 1 ? 1 : 0);
      conns.erase(id);
    }
  }
  ::_exit(0);
}
