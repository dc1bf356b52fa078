/*
 * Provides the far ends for proxy tests: Squid, Tinyproxy and openssl s_server run as child
 * processes, and a scripted proxy runs on a thread of the test itself. The child servers share one
 * path: a configuration or command line is built for a candidate port, Daemon spawns it, and the
 * start counts once that very process holds the listener. Their files live in a TempDir. The
 * scripted proxy hands accepted connections, one after another, to callbacks that talk through a
 * Peer, while the test reads the recorded requests under a mutex.
 */
#include "tests/service/proxy/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/ports.h"
#include "tests/support/state_root.h"

extern char** environ;

namespace proxytest {

namespace {

// Uses the steady clock, so a change of the wall clock cannot stretch or cut a deadline. The value
// has meaning just as a difference.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gives the directory and its contents to the account a daemon runs under, so that it can write
// its logs and pid file there. This needs the right to change owners, in practice root. lchown
// changes a symbolic link itself and not its target.
bool chown_tree(const std::string& path, const char* user) {
  struct passwd* pw = getpwnam(user);
  if (!pw) return false;
  std::error_code ec;
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
    if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  return true;
}

}  // namespace

// Tries at least once, even with zero seconds. A new socket is made per attempt because one whose
// connect failed cannot be relied on for another.
bool wait_port(int port, double seconds) {
  double end = now_s() + seconds;
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(20000);
  } while (now_s() < end);
  return false;
}

namespace {

// Whether process `pid` holds the listener on 127.0.0.1:port (as root, ss
// names every process that holds a socket).
bool listens(pid_t pid, int port) {
  std::string out;
  if (qtest::shell("ss -Hltnp 'sport = :" + std::to_string(port) + "'", &out) != 0) return false;
  // The characters after the numbers prevent prefix matches: the space keeps port 80 from matching
  // 8080, and the comma keeps pid 12 from matching 123.
  return out.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos &&
         out.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

}  // namespace

// The port is merely free when it is chosen, and another process can take it before the daemon
// binds. Hence up to three attempts, each with a new port; *port is valid for use when the result
// is true.
bool start_on_free_port(Daemon& daemon, int* port, const std::function<bool(int port)>& start) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = qtest::free_loopback_port();
    // A failed start callback ends the attempts at once, since another port would not cure a setup
    // or spawn error.
    if (!start(*port)) return false;
    // An answer on the port shows that somebody listens; listens() then shows that it is this
    // daemon and not a process that took the port first.
    if (wait_port(*port) && listens(daemon.pid(), *port)) return true;
    daemon.stop();
  }
  return false;
}

// ---- Daemon ------------------------------------------------------------------

bool Daemon::start(const std::vector<std::string>& argv, const std::string& out_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that errors land in the same file as the output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // After a failed spawn the pid has no defined value; -1 makes a later stop() do nothing.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void Daemon::stop() {
  // Besides making a second stop() harmless, this keeps 0 and -1 away from kill(), where they
  // address a process group or every process that may be signalled.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits up to 300 * 10 ms, about 3 seconds, for an orderly exit. After that SIGKILL is sent and
  // a blocking waitpid reaps the child, so no zombie remains.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- TempDir -----------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp writes the final name into the template, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qproxy.XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
  // mkdtemp creates the directory with mode 0700; daemons that run under another account must be
  // able to enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Setting QTEST_KEEP to any value leaves the directory in place, for reading logs after a
  // failure.
  if (path_.empty() || std::getenv("QTEST_KEEP")) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- Squid -------------------------------------------------------------------

Squid::Squid(Auth auth, const std::vector<std::string>& users) : auth_(auth), users_(users) {}

bool Squid::start() {
  // The callback runs again for each attempt and rewrites the configuration, because the port is
  // part of it.
  return start_on_free_port(daemon_, &port_, [this](int port) {
    const std::string& d = dir_.path();
    std::string conf;
    conf += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
    conf += "pid_filename " + d + "/squid.pid\n";
    conf += "cache_log " + d + "/cache.log\n";
    conf += "access_log " + d + "/access.log\n";
    conf += "cache deny all\n";
    conf += "coredump_dir " + d + "\n";
    conf += "netdb_filename none\n";
    conf += "pinger_enable off\n";
    conf += "visible_hostname quillan-test\n";
    // Squid then does not wait for clients when it gets SIGTERM, which keeps it within the grace
    // period of Daemon::stop().
    conf += "shutdown_lifetime 0 seconds\n";
    conf += "dns_nameservers 127.0.0.1\n";
    if (auth_ == BASIC) {
      std::string users;
      for (const std::string& u : users_) {
        // Splits at the first colon, so "bob:a:b" gives user bob and password "a:b".
        size_t colon = u.find(':');
        std::string hash;
        // openssl ends the hash with a newline, which has to be removed below or it would add an
        // empty line to the password file.
        if (qtest::shell("openssl passwd -apr1 '" + u.substr(colon + 1) + "'", &hash) != 0) return false;
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        users += u.substr(0, colon) + ":" + hash + "\n";
      }
      qtest::write_file(d + "/passwd", users);
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n";
      conf += "auth_param basic children 2\n";
      conf += "auth_param basic realm quillan\n";
    } else {
      conf += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";
      conf += "auth_param ntlm children 2\n";
      // The NTLM handshake belongs to one connection, so Squid must keep it open after its first
      // 407.
      conf += "auth_param ntlm keep_alive on\n";
    }
    conf += "acl authed proxy_auth REQUIRED\n";
    // Squid applies the first http_access rule that matches, so the allow line has to stand before
    // the general deny.
    conf += "http_access allow authed\n";
    conf += "http_access deny all\n";
    qtest::write_file(d + "/squid.conf", conf);
    // Comes after the files are written, so that they change owner together with the directory.
    if (!chown_tree(d, "proxy")) return false;
    // -N keeps Squid in the foreground as a single process. Otherwise the spawned pid would not be
    // the one that listens() looks for.
    return daemon_.start({"squid", "-N", "-f", d + "/squid.conf"}, d + "/squid.out");
  });
}

std::string Squid::access_log() const { return qtest::read_file(dir_.path() + "/access.log"); }
std::string Squid::cache_log() const { return qtest::read_file(dir_.path() + "/cache.log"); }

// ---- Tinyproxy ---------------------------------------------------------------

Tinyproxy::Tinyproxy(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

bool Tinyproxy::start() {
  return start_on_free_port(daemon_, &port_, [this](int port) {
    const std::string& d = dir_.path();
    std::string conf;
    conf += "User nobody\nGroup nogroup\n";
    conf += "Port " + std::to_string(port) + "\n";
    conf += "Listen 127.0.0.1\n";
    conf += "Timeout 60\n";
    conf += "LogFile \"" + d + "/tinyproxy.log\"\n";
    conf += "LogLevel Info\n";
    conf += "PidFile \"" + d + "/tinyproxy.pid\"\n";
    conf += "MaxClients 10\n";
    conf += "Allow 127.0.0.1\n";
    conf += "BasicAuth " + user_ + " " + password_ + "\n";
    qtest::write_file(d + "/tinyproxy.conf", conf);
    // The configuration makes Tinyproxy run as nobody, so that account must own the directory with
    // its log and pid file.
    if (!chown_tree(d, "nobody")) return false;
    // -d keeps Tinyproxy in the foreground, so the spawned pid stays the one that holds the port.
    return daemon_.start({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.out");
  });
}

std::string Tinyproxy::log() const { return qtest::read_file(dir_.path() + "/tinyproxy.log"); }

// ---- TlsServer ---------------------------------------------------------------

TlsServer::TlsServer() = default;

bool TlsServer::start() {
  // The certificates are made once, before the attempts, as they do not depend on the port. The
  // callback may capture pki by reference because it runs within this call.
  qtest::Pki pki(dir_.path());
  if (!pki.make_server_chain()) return false;
  root_ = pki.cert("root");
  return start_on_free_port(daemon_, &port_, [&](int port) {
    return daemon_.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          pki.cert("leaf"), "-key", pki.key("leaf"), "-cert_chain", pki.chain_file(), "-www"},
                         dir_.path() + "/s_server.out");
  });
}

// ---- Scripted proxy ------------------------------------------------------------

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

// The 20 seconds cover the whole head, not one read, so a client that sends slowly cannot extend
// them. Timeout, close and error all give an empty string.
std::string Peer::read_head() {
  double end = now_s() + 20;
  for (;;) {
    size_t at = pending_.find("\r\n\r\n");
    if (at != std::string::npos) {
      std::string head = pending_.substr(0, at + 4);
      // Bytes that arrived behind the head stay in pending_ for the next read_head() or
      // read_some().
      pending_.erase(0, at + 4);
      return head;
    }
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>((end - now_s()) * 1000);
    if (left <= 0 || poll(&p, 1, left) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Returns what read_head() left over before touching the socket; otherwise it does one wait and
// one read. An empty result can mean timeout, close or error.
std::string Peer::read_some(double seconds) {
  if (!pending_.empty()) {
    std::string out;
    out.swap(pending_);
    return out;
  }
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return "";
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void Peer::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Discards what still arrives until the other side closes. A reset counts as closed too, and the
// deadline covers the whole wait.
bool Peer::wait_closed(double seconds) {
  double end = now_s() + seconds;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>((end - now_s()) * 1000);
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

ScriptedProxy::ScriptedProxy(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port in the address is 0, so the kernel picks a free one and getsockname reads it back. As
  // the socket already listens when the constructor returns, early clients wait in the backlog.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "scripted proxy: cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  if (pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy() {
  if (stop_fds_[1] >= 0) {
    // The byte wakes run() from its endless poll. The pipe is looked at between connections, so a
    // script in progress finishes first. Joining before the closes below keeps the thread from
    // using a closed descriptor.
    char c = 0;
    (void)!write(stop_fds_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]})
    if (fd >= 0) close(fd);
}

void ScriptedProxy::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return;
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small writes at once, so that pieces a script sends separately are not held back and
    // merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections get scripts by order of arrival. With two scripts, the third connection is
    // accepted, counted and closed at once when peer leaves scope.
    size_t index = static_cast<size_t>(connections_.fetch_add(1));
    Peer peer(fd);
    if (index < scripts_.size()) scripts_[index](peer);
  }
}

// Returns a copy made under the lock, so the caller can examine it while the proxy thread goes on
// recording.
std::vector<std::string> ScriptedProxy::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedProxy::record(const std::string& head) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(head);
}

}  // namespace proxytest
