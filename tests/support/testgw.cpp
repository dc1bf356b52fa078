/*
 * Runs the gateway script as a child process and talks to it through files and a Unix socket. The
 * constructor makes certificates, writes the configuration, forks, then polls for the port file;
 * port_, which ok() reads, is set from that file. command() opens a new connection for each line,
 * while events() rereads the log from the start on each call. stop() also uses command(), so the
 * destructor calls it before removing the folder that holds the socket.
 */
#include "tests/support/testgw.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/netns.h"

namespace qtest {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

TestGw::TestGw(const std::string& extra_json, const std::string& cn) {
  char tmpl[] = "/tmp/quillan-testgw-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  const std::string src = QTEST_SOURCE_DIR;
  std::string out;
  if (shell("bash " + src + "/tests/support/make_chain.sh " + dir_ + "/certs --cn " + cn, &out) != 0) {
    ADD_FAILURE() << "make_chain.sh failed: " << out;
    return;
  }
  std::string config = "{\"certs\": [{\"cert\": \"" + cert("leaf.pem") + "\", \"key\": \"" + cert("leaf.key") +
                       "\", \"chain\": [\"" + cert("inter.pem") + "\", \"" + cert("root.pem") +
                       "\"]}], \"cookie\": \"c00kie\"";
  // extra_json is spliced in as raw JSON members after the cookie, so it has to carry its own
  // quotes and no leading comma.
  if (!extra_json.empty()) config += ", " + extra_json;
  config += "}\n";
  const std::string config_path = dir_ + "/gw.json";
  {
    // The inner scope closes the stream, so the whole configuration is written out before the
    // child opens it.
    std::ofstream f(config_path);
    f << config;
  }
  control_ = dir_ + "/ctl.sock";
  events_path_ = dir_ + "/events.jsonl";
  const std::string port_file = dir_ + "/port";
  const std::string script = src + "/tools/testgw/testgw.py";

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
    execl("/usr/bin/python3", "python3", script.c_str(), "--config", config_path.c_str(), "--control",
          control_.c_str(), "--events", events_path_.c_str(), "--port-file", port_file.c_str(), "--max-runtime",
          "300", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the forked copy without running the test program's
    // exit handlers, and the parent's waitpid below sees an early exit.
    _exit(127);
  }
  // Waits for the gateway to listen (it writes the port file then).
  for (int i = 0; i < 1000; ++i) {
    if (access(port_file.c_str(), F_OK) == 0) {
      port_ = std::atoi(slurp(port_file).c_str());
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so pid_ is cleared to keep stop() from signalling a process
      // id that may be reused.
      pid_ = -1;
      ADD_FAILURE() << "testgw exited at start";
      return;
    }
    pause_ms(10);
  }
  ADD_FAILURE() << "testgw did not start";
}

TestGw::~TestGw() {
  stop();
  if (!dir_.empty() && !std::getenv("QTEST_KEEP")) shell("rm -rf '" + dir_ + "'");
}

void TestGw::stop() {
  if (pid_ <= 0) return;
  command("quit");
  // Up to 300 polls of 10 ms give the gateway about three seconds to leave, whether or not quit
  // reached it.
  for (int i = 0; i < 300; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    pause_ms(10);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TestGw::command(const std::string& line) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return "";
  }
  std::string msg = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end the
  // test program.
  if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    close(s);
    return "";
  }
  std::string answer;
  char buf[4096];
  while (answer.empty() || answer.back() != '\n') {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(s);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

std::vector<std::string> TestGw::events(const std::string& kind) const {
  std::vector<std::string> out;
  std::istringstream in(slurp(events_path_));
  std::string line;
  while (std::getline(in, line)) {
    if (json_member(line, "event") == kind) out.push_back(line);
  }
  return out;
}

std::string json_member(const std::string& line, const std::string& name) {
  // The search expects exactly one space after the colon: in {"event": "open", "n": 5}, the name n
  // matches its key and the value runs from 5 up to the closing brace.
  const std::string key = "\"" + name + "\": ";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (at < line.size() && line[at] == '"') {
    std::string text;
    for (size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        // The increment steps over the backslash, so an escaped quote is added as text and does
        // not end the string.
        text += line[++i];
      } else if (line[i] == '"') {
        break;
      } else {
        text += line[i];
      }
    }
    return text;
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<unsigned char> cert_sha1(const std::string& pem_file) {
  std::string out;
  if (shell("openssl x509 -in '" + pem_file + "' -noout -fingerprint -sha1", &out) != 0) return {};
  // "SHA1 Fingerprint=AB:CD:..."
  size_t eq = out.find('=');
  if (eq == std::string::npos) return {};
  std::vector<unsigned char> hash;
  // Each byte is two hex digits and a separator, hence the step of 3: AB:CD gives 0xAB at offset 0
  // and 0xCD at offset 3.
  for (size_t i = eq + 1; i + 1 < out.size(); i += 3) {
    hash.push_back(static_cast<unsigned char>(std::strtoul(out.substr(i, 2).c_str(), nullptr, 16)));
  }
  return hash.size() == 20 ? hash : std::vector<unsigned char>{};
}

}  // namespace qtest
