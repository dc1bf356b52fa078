// testgw_client: a plain TLS client of the tunnel framing, for tests and the
// gateway benchmark. It connects to the gateway, sends client_hello with the
// cookie, prints the lease of the hello_reply ("lease <address>") and then
// forwards IP packets between its TUN device and the tunnel until the
// gateway ends the connection or the process is stopped.
//
// Usage: testgw_client --connect ADDR:PORT --tun NAME --ca ROOT.pem
//                      --name CN --cookie COOKIE [--cipher LIST]
//                      [--plain-writes 1]
// --plain-writes writes every received packet to the TUN as it came, so the
// kernel checks each one's checksums (else runs of TCP segments are joined).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/testgw/gwframe.h"
#include "tools/testgw/tunpath.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_established = false;

std::string client_hello(const std::string& cookie) {
  return "(client_hello\n\t:client_version (1)\n\t:protocol_version (1)\n\t:protocol_minor_version (1)\n"
         "\t:HL (\n\t\t:ipaddr (0.0.0.0)\n\t\t:keep_address (false)\n\t)\n\t:cookie (" +
         cookie + ")\n)\n";
}

// The value of the first ":ipaddr (...)" of a hello_reply.
std::string lease_address(const std::string& text) {
  auto at = text.find(":ipaddr (");
  if (at == std::string::npos) return "";
  at += 9;
  auto end = text.find(')', at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
  std::string connect_to, tun_name, ca, name, cookie, cipher;
  bool plain_writes = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--connect") connect_to = v;
    else if (a == "--tun") tun_name = v;
    else if (a == "--ca") ca = v;
    else if (a == "--name") name = v;
    else if (a == "--cookie") cookie = v;
    else if (a == "--cipher") cipher = v;
    else if (a == "--plain-writes") plain_writes = v == "1";
  }
  auto colon = connect_to.rfind(':');
  if (colon == std::string::npos || tun_name.empty() || ca.empty() || name.empty()) {
    std::fprintf(stderr,
                 "usage: testgw_client --connect ADDR:PORT --tun NAME --ca ROOT.pem --name CN --cookie C "
                 "[--cipher LIST]\n");
    return 2;
  }
  // A cookie is a word of the set text: no blank or parenthesis may end it early.
  for (char ch : cookie)
    if (ch == ' ' || ch == '(' || ch == ')' || ch == '\n' || ch == '\t' || ch == '"' || ch == ':') {
      std::fprintf(stderr, "testgw_client: the cookie must be one plain word\n");
      return 2;
    }
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "testgw_client: cannot load %s\n", ca.c_str());
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!cipher.empty() && SSL_CTX_set_cipher_list(ctx, cipher.c_str()) != 1) {
    std::fprintf(stderr, "testgw_client: no cipher of %s\n", cipher.c_str());
    return 2;
  }

  std::string why;
  plat::UniqueFd tun = tgw::tun_attach(tun_name, &why);
  if (!tun) {
    std::fprintf(stderr, "testgw_client: %s\n", why.c_str());
    return 1;
  }
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(connect_to.c_str() + colon + 1)));
  if (inet_pton(AF_INET, connect_to.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "testgw_client: bad address %s\n", connect_to.c_str());
    return 2;
  }
  plat::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    std::fprintf(stderr, "testgw_client: connect %s: %s\n", connect_to.c_str(), std::strerror(errno));
    return 1;
  }

  tgw::Engine::Hooks hooks;
  hooks.established = [](tgw::Conn&, const std::string& version, const std::string& c) {
    std::printf("tls %s %s\n", version.c_str(), c.c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> g(g_mu);
    g_established = true;
    g_cv.notify_all();
  };
  hooks.frame = [](tgw::Conn&, std::uint32_t type, const unsigned char* p, std::uint32_t n) {
    std::string text(reinterpret_cast<const char*>(p), n);
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (type != tgw::kFrameControl) {
      std::fprintf(stderr, "testgw_client: frame of type %u dropped\n", type);
    } else if (text.rfind("(hello_reply", 0) == 0) {
      std::printf("lease %s\n", lease_address(text).c_str());
    } else if (text.rfind("(hello_again", 0) == 0) {
      std::printf("hello_again\n");
    } else if (text.rfind("(disconnect", 0) == 0) {
      std::printf("disconnect %s\n", text.c_str());
      std::fflush(stdout);
      ::_exit(3);
    }
    std::fflush(stdout);
  };
  hooks.log = [](tgw::Conn*, const std::string& event, const std::string& fields) {
    std::fprintf(stderr, "testgw_client: %s %s\n", event.c_str(), fields.c_str());
  };
  hooks.closed = [](tgw::Conn&, const std::string& reason) {
    std::printf("closed %s\n", reason.c_str());
    std::fflush(stdout);
    ::_exit(1);
  };
  tgw::Engine engine(std::move(tun), hooks, true);
  engine.set_join_writes(!plain_writes);
  if (!engine.start(&why)) {
    std::fprintf(stderr, "testgw_client: %s\n", why.c_str());
    return 1;
  }
  auto c = engine.add(1, std::move(sock), ctx, false, connect_to, name);
  if (!c) return 1;
  {
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait(g, [] { return g_established; });
  }
  std::string frame;
  std::string hello = client_hello(cookie);
  hello.push_back('\0');
  tgw::frame_append(frame, tgw::kFrameControl, hello.data(), hello.size());
  engine.send(c, {frame});
  for (;;) ::pause();
}
