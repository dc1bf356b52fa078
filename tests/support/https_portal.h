// The test portal: Python's HTTPS server over one folder (https_portal.py),
// on a free loopback port of its own, with a 404 for anything missing and
// /truncated/ and /slow/ paths that cut or throttle a file. Stopped with the
// object.
#pragma once

#include <sys/types.h>

#include <string>

namespace qtest {

class HttpsPortal {
 public:
  HttpsPortal() = default;
  HttpsPortal(const HttpsPortal&) = delete;
  HttpsPortal& operator=(const HttpsPortal&) = delete;
  ~HttpsPortal();

  // Serves `dir` with this certificate chain and key; false when it does not start.
  bool start(const std::string& dir, const std::string& cert, const std::string& key);
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qtest
