/*
 * Runs a server as a child process, learns its port from the first line it prints, and ends it
 * with SIGTERM. A positive pid_ marks a child that still has to be signalled and reaped, which the
 * destructor does. start() overwrites pid_, so call it only while no server is running.
 */
#include "tests/support/http_dir_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>


extern char** environ;

namespace qtest {
namespace {

bool answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool spawn_reading_first_line(const std::vector<std::string>& args, pid_t* pid, std::string* line) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
  // output does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this write end stayed open, the read below would never see end of file if the child died
  // without printing a newline.
  close(out[1]);
  if (rc != 0) {
    *pid = -1;
    close(out[0]);
    return false;
  }
  // End of file also ends the loop, and the result is still true, so the caller must check what
  // the line holds.
  char c;
  while (line->find('\n') == std::string::npos && read(out[0], &c, 1) == 1) *line += c;
  close(out[0]);
  return true;
}

HttpDirServer::~HttpDirServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool HttpDirServer::start(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // The server binds port 0 and says which port it got, so no other
  // process can hold the port it is asked to use.
  // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
  std::string line;
  if (!spawn_reading_first_line({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"},
                                &pid_, &line))
    return false;
  std::size_t at = line.find(" port ");
  // The 6 skips " port ", and atoi stops at the space after the digits.
  port_ = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6);
  if (port_ > 0 && answers(port_)) return true;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // The child is already reaped, so the destructor must not signal this pid again.
  pid_ = -1;
  port_ = 0;
  return false;
}

std::string HttpDirServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace qtest
