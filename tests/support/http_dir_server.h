// A plain HTTP server on loopback for tests that download: Python's
// http.server serving one folder, on a free port of its own. Started by
// start(), stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qtest {

// Starts `args` (a program found on PATH and its arguments) with its
// standard output on a pipe and reads the first line it prints (the port a
// test server got); false when it cannot be started.
bool spawn_reading_first_line(const std::vector<std::string>& args, pid_t* pid, std::string* line);

class HttpDirServer {
 public:
  HttpDirServer() = default;
  HttpDirServer(const HttpDirServer&) = delete;
  HttpDirServer& operator=(const HttpDirServer&) = delete;
  ~HttpDirServer();

  // Serves `dir` (made if missing); false when the server does not answer.
  bool start(const std::string& dir);
  // "http://127.0.0.1:<port>/<path>".
  std::string url(const std::string& path) const;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qtest
