// The test gateway (tools/testgw/testgw.py) as a child process, for tests of
// the link and the tunnel: a certificate chain made by
// tests/support/make_chain.sh, the configuration, control socket and event
// log in a temporary folder of its own, commands over the control socket, and
// the events the gateway logged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qtest {

class TestGw {
 public:
  // Starts the gateway listening on 127.0.0.1 with a chain for `cn` and the
  // session cookie "c00kie". `extra_json` holds more members of the
  // configuration object ("\"fragment\": \"byte\""), or nothing. ok() tells
  // whether it runs (the reason is a test failure otherwise).
  explicit TestGw(const std::string& extra_json = "", const std::string& cn = "gw.quillan.test");
  ~TestGw();
  TestGw(const TestGw&) = delete;
  TestGw& operator=(const TestGw&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The chain's files: leaf.pem, leaf.key, inter.pem, root.pem.
  std::string cert(const std::string& name) const { return dir_ + "/certs/" + name; }

  // One control command (tools/testgw/testgw.py lists them: frames, faults,
  // renegotiations); its answer line ("ok ..." or "error ..."), empty
  // when the gateway could not be reached.
  std::string command(const std::string& line);

  // The logged events (JSON lines) whose "event" is `kind`, in order.
  std::vector<std::string> events(const std::string& kind) const;

  // Stops the gateway (quit, then SIGKILL when it does not go).
  void stop();

 private:
  std::string dir_;
  std::string control_;
  std::string events_path_;
  pid_t pid_ = -1;
  int port_ = -1;
};

// The value of a member of a flat JSON object line: a string's text (escapes
// other than \" and \\ are kept as they are), or the literal of a number,
// true, false or null; empty when the member is absent.
std::string json_member(const std::string& line, const std::string& name);

// The SHA-1 hash of the certificate in a PEM file, from `openssl x509`; empty
// when it cannot be read.
std::vector<unsigned char> cert_sha1(const std::string& pem_file);

}  // namespace qtest
