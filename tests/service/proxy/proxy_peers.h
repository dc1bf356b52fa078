// Peers of the proxy tests: squid (Basic with basic_ncsa_auth, or NTLM with
// ntlm_fake_auth), tinyproxy with BasicAuth and openssl s_server, each
// started on a free loopback port with its own configuration, pid, log and
// cache folders under a temporary folder, and stopped with the object; and
// a scripted proxy of the test's own that plays a list of answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

// Waits until something accepts on 127.0.0.1:port, at most `seconds`.
bool wait_port(int port, double seconds = 20);

// A program run in the background, its output in <dir>/<name>.out; stopped
// (SIGTERM, then SIGKILL) and reaped with the object.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool start(const std::vector<std::string>& argv, const std::string& out_file);
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts `daemon` on a port that was free a moment ago: `start` writes the
// configuration for the port and starts it. Since another program may take
// the port first, the start counts only when the daemon itself listens on
// it; otherwise it is stopped and tried again on another port (three tries).
bool start_on_free_port(Daemon& daemon, int* port, const std::function<bool(int port)>& start);

// A temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Squid {
 public:
  enum Auth { BASIC, NTLM };
  // users: "name:password" pairs for BASIC.
  Squid(Auth auth, const std::vector<std::string>& users = {});
  bool start();
  int port() const { return port_; }
  std::string access_log() const;
  std::string cache_log() const;

 private:
  Auth auth_;
  std::vector<std::string> users_;
  TempDir dir_;
  int port_ = 0;
  Daemon daemon_;
};

class Tinyproxy {
 public:
  Tinyproxy(std::string user, std::string password);
  bool start();
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string user_, password_;
  TempDir dir_;
  int port_ = 0;
  Daemon daemon_;
};

// openssl s_server -www with the usual test chain (CN=localhost).
class TlsServer {
 public:
  TlsServer();
  bool start();
  int port() const { return port_; }
  const std::string& root_cert() const { return root_; }

 private:
  TempDir dir_;
  std::string root_;
  int port_ = 0;
  Daemon daemon_;
};

// One accepted connection of the scripted proxy.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  // The next request head (up to the empty line), "" when the client closed
  // or nothing came within 20 seconds.
  std::string read_head();
  // Bytes the client sent after the last head, waiting up to `seconds`.
  std::string read_some(double seconds);
  void send(const std::string& bytes);
  // Waits until the client closed its end: true when it did.
  bool wait_closed(double seconds = 20);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

// Accepts on a loopback port of its own and runs script i for the i-th
// connection on a thread of its own; connections beyond the scripts are
// counted and closed at once.
class ScriptedProxy {
 public:
  using Script = std::function<void(Peer&)>;
  explicit ScriptedProxy(std::vector<Script> scripts);
  ~ScriptedProxy();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Every request head the scripts read, in order.
  std::vector<std::string> requests();
  void record(const std::string& head);

 private:
  void run();
  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace proxytest
