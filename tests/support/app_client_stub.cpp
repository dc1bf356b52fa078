// Plays the application client's proxy program (NaskProxy.exe), which this
// system does not build: it listens on 127.0.0.1:<argv[1], default 7777>,
// notes each start as a line "started <pid>" in $QUILLAN_ROOT/app_client.log,
// and appends the bytes of every connection to $QUILLAN_ROOT/app_client.bin.
// It runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("QUILLAN_ROOT");
  if (!root) return 2;
  int port = argc > 1 ? std::atoi(argv[1]) : 7777;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) return 3;
  if (std::FILE* log = std::fopen((std::string(root) + "/app_client.log").c_str(), "a")) {
    std::fprintf(log, "started %d\n", static_cast<int>(::getpid()));
    std::fclose(log);
  }
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (std::FILE* out = std::fopen((std::string(root) + "/app_client.bin").c_str(), "ab")) {
        std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
        std::fclose(out);
      }
    }
    ::close(c);
  }
}
