/*
 * Starts the Python HTTPS server as a child and stops and reaps it on a failed start or with the
 * object.
 */
#include "tests/support/https_portal.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/http_dir_server.h"

namespace qtest {

HttpsPortal::~HttpsPortal() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool HttpsPortal::start(const std::string& dir, const std::string& cert, const std::string& key) {
  std::filesystem::create_directories(dir);
  std::string line;
  if (!spawn_reading_first_line({"python3", "-u", std::string(QTEST_SOURCE_DIR) + "/tests/support/https_portal.py", dir,
                                 cert, key},
                                &pid_, &line))
    return false;
  // "port 8443" gives 8443; a line with another beginning, or none, gives 0 and the child is
  // stopped below.
  port_ = line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
  if (port_ > 0) return true;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

}  // namespace qtest
